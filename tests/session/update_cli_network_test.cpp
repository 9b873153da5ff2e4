// pelmora-cli update on the network route: the version file and the package
// from a local HTTP server, against an emulated device.
#include <gtest/gtest.h>

#include <string>

#include "session/update_texts.h"
#include "tests/net/archive_writers.h"
#include "tests/net/test_http_server.h"
#include "tests/session/update_cli_fixture.h"

namespace pelmora {
namespace {

using test::CliCase;

class UpdateCliNetworkTest : public test::UpdateCliTest {
protected:
    void SetUp() override {
        UpdateCliTest::SetUp();
        ASSERT_TRUE(http_.Start());
        const std::string base = http_.BaseUrl();
        http_.Serve("/update.zip", {.body = test::MakeStoredZip({{"update.dpq", package_}})});
        http_.Serve("/version.txt", {.body = "20250314\r\n" + base + "/update.zip\r\n"});
        http_.Serve("/same.txt", {.body = "20240115\r\n" + base + "/update.zip\r\n"});
        http_.Serve("/nopackage.txt", {.body = "20250314\r\n" + base + "/missing.7z\r\n"});
        moreNames_ = {{"{base}", base}};
    }
    void TearDown() override {
        UpdateCliTest::TearDown();
        http_.Stop();
    }

    test::TestHttpServer http_;
};

TEST_P(UpdateCliNetworkTest, ExitCodeAndOutput) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateCliNetworkTest,
    ::testing::Values(
        CliCase{"EndpointWithoutNetwork", {"update", "{file}", "--endpoint", "{base}/version.txt"}, 2, {}},
        CliCase{"VersionFileMissing", {"update", "--network", "--endpoint", "{base}/none.txt", "--yes"}, 1,
                {"pelmora-cli: 获取版本失败！请使用本地文件更新！", "pelmora-cli: HTTP status 404"}},
        CliCase{"PackageDownloadFails", {"update", "--network", "--endpoint", "{base}/nopackage.txt", "--yes"}, 1,
                {"网络版本号：20250314", texts::kDownloadFailed, "pelmora-cli: HTTP status 404"}},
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
