// pelmora-cli update on the network route through the unpacking of the
// downloaded archive with an installed archiver. Linux only: no archiver for
// Windows is packaged, so the Windows test machine has none.
#include <gtest/gtest.h>

#include <string>

#include "session/update_texts.h"
#include "tests/session/update_cli_network_fixture.h"

namespace pelmora {
namespace {

using test::CliCase;
using test::UpdateCliNetworkTest;

INSTANTIATE_TEST_SUITE_P(
    Archives, UpdateCliNetworkTest,
    ::testing::Values(
        CliCase{"Network", {"update", "--network", "--endpoint", "{base}/version.txt", "--national", "--yes"}, 0,
                {"网络版本号：20250314", "{base}/update.zip", texts::kUnpacking, "否 (--national)",
                 texts::kUpdateSucceeded}},
        CliCase{"NetworkAlreadyNewest", {"update", "--network", "--endpoint", "{base}/same.txt", "-y", "--national"},
                0, {texts::kAlreadyNewest, "否 (--national)", texts::kUpdateSucceeded}},
        CliCase{"NetworkYesWithoutProvinceChoice", {"update", "--network", "--endpoint", "{base}/version.txt", "-y"},
                2, {"choose --national or --provinces"}},
        CliCase{"PackageAddressAsEndpoint", {"update", "--network", "--endpoint", "{base}/update.zip", "--yes", "--national"}, 0,
                {texts::kUpdateSucceeded}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora
