// pelmora-cli update on the network route through the unpacking of the
// downloaded archive in process. Linux only: the Windows test machine has no
// archiver registered.
#include <gtest/gtest.h>

#include <string>

#include "net/net_bounds.h"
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

namespace pelmora {
namespace {

// A disk that fills while the archive unpacks (a small tmpfs as the temporary
// folder, in a mount namespace of the program's own): "更新失败！" with the
// disk named full, nothing written to the device, and no file left on the
// disk. The archive is small, so the checks before the download and before the
// unpacking pass; what it unpacks to is not.
TEST_F(UpdateCliNetworkTest, DiskFullWhileUnpackingFailsBeforeTheDeviceIsTouched) {
    if (!std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare";
    StartDevice();
    http_.Serve("/full.zip", {.body = test::MakeZeroBombZip("data/filler.bin", 8 * kMiB)});
    const std::string tmp = root_ + "/tmp";
    std::vector<std::string> args{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                  "mount -t tmpfs -o size=2m none \"$0\" || exit 99; \"$@\"; rc=$?; "
                                  "find \"$0\" -type f -printf 'left: %p\\n'; exit $rc",
                                  tmp, PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim", "update", "--network",
                                  "--endpoint", http_.Url("/full.zip"), "--national", "--yes"};
    const std::string outputPath = root_ + "/output.txt";
    const int rc = test::RunProgram(args, outputPath);
    const std::string output = test::ReadAll(outputPath);
    if (rc == 99) GTEST_SKIP() << "no tmpfs can be mounted here: " << output;
    EXPECT_EQ(rc, 1) << output;
    EXPECT_NE(output.find(texts::kTransferFailed), std::string::npos) << output;
    EXPECT_NE(output.find("磁盘已满：压缩包中的条目 \"data/filler.bin\""), std::string::npos) << output;
    EXPECT_EQ(output.find("left: "), std::string::npos) << output;
    const DeviceCounters counters = server_->WithDevice([](EmulatedDevice& d) { return d.Counters(); });
    EXPECT_EQ(counters.writesDone, 0u);
    EXPECT_EQ(counters.erases, 0u);
}

}  // namespace
}  // namespace pelmora
