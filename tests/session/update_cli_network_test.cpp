// pelmora-cli update on the network route up to the package download: the
// version file and the package from a local HTTP server, against an emulated
// device. The cases that unpack the package are update_cli_archive_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "tests/shown_texts.h"
#include "tests/session/update_cli_network_fixture.h"

namespace pelmora {
namespace {

using test::CliCase;
using test::UpdateCliNetworkTest;

TEST_P(UpdateCliNetworkTest, ExitCodeAndOutput) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateCliNetworkTest,
    ::testing::Values(
        CliCase{"EndpointWithoutNetwork", {"update", "{file}", "--endpoint", "{base}/version.txt"}, 2, {}},
        CliCase{"VersionFileMissing", {"update", "--network", "--endpoint", "{base}/none.txt", "--yes"}, 1,
                {"pelmora-cli: 获取版本失败！请使用本地文件更新！", "pelmora-cli: 服务器返回 HTTP 状态 404"}, true, {}, {}, false,
                "kind3", test::DeviceAfter::kAsBefore},
        CliCase{"PackageDownloadFails", {"update", "--network", "--endpoint", "{base}/nopackage.txt", "--yes"}, 1,
                {"网络版本号：20250314", shown::kDownloadFailed, "pelmora-cli: 服务器返回 HTTP 状态 404"}, true, {}, {}, false,
                "kind3", test::DeviceAfter::kAsBefore},
        // The version check alone, where it cannot be made.
        CliCase{"CheckVersionFileMissing", {"check", "--endpoint", "{base}/none.txt"}, 1,
                {"pelmora-cli: check: version file failed: ", "{base}/none.txt"}, true, {}, {}, false, "kind3",
                test::DeviceAfter::kAsBefore},
        CliCase{"CheckWithoutADevice", {"check"}, 1, {"pelmora-cli: check: no device (", "give --brand or --endpoint"},
                false},
        CliCase{"CheckOfABrandNotInGbk", {"check", "--brand", "\xF0\x9F\x98\x80"}, 2,
                {"pelmora-cli: check: the brand text cannot be written in GBK"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora
