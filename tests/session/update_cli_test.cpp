// pelmora-cli update as a program: its options, its output and its exit codes
// (0 success, 1 update failed, 2 bad input), on both routes, against an emulated
// device and a local HTTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "device/device_link.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "package/package_writer.h"
#include "package/sample_package.h"
#include "session/update_texts.h"
#include "session_test_util.h"
#include "tests/net/archive_writers.h"
#include "tests/net/test_http_server.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

struct CliCase {
    const char* name;
    std::vector<std::string> args;  // after "--sim-dir DIR"; {file} {plain} {garbage} {base} are filled in
    int exitCode;
    std::vector<std::string> output;  // texts the output must hold
    bool withDevice = true;
    FaultSettings faults = {};            // the device's misbehaviour
    std::vector<std::string> absent = {}; // texts the output must not hold
    bool holdDevice = false;              // this test process has the device open meanwhile
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

FaultSettings Refusing(RefuseCommand refuse) {
    FaultSettings f;
    f.refuse = {refuse};
    return f;
}

FaultSettings UnpluggedAfter(uint64_t reports) {
    FaultSettings f;
    f.unplugAfterReports = reports;
    return f;
}

class UpdateCliTest : public ::testing::TestWithParam<CliCase> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pelmora-ses-cli-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ + "/tmp");
        fs::create_directories(root_ + "/sim");
        if (const char* old = std::getenv("TMPDIR")) oldTmpdir_ = old;
        ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);  // the program inherits it
        // No system bus, so no run takes a real sleep lock on the machine running the tests.
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) oldSystemBus_ = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_ + "/no-bus").c_str(), 1);

        const BuildConfig& config = DefaultBuildConfig();
        const std::vector<uint8_t> sample = BuildSamplePackage({}, config);
        package_.assign(sample.begin(), sample.end());
        test::WriteAll(root_ + "/update.dpq", package_);
        PackageContents plain = BuildSampleContents({}, config);
        plain.hasProvinceTable = false;
        plain.provinces.clear();
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(WritePackage(plain, config, bytes));
        test::WriteAll(root_ + "/plain.dpq", std::string(bytes.begin(), bytes.end()));
        test::WriteAll(root_ + "/garbage.dpq", std::string(3000, 'x'));
        ASSERT_EQ(::mkfifo((root_ + "/pipe.dpq").c_str(), 0600), 0);

        ASSERT_TRUE(http_.Start());
        const std::string base = http_.BaseUrl();
        http_.Serve("/update.zip", {.body = test::MakeStoredZip({{"update.dpq", package_}})});
        http_.Serve("/version.txt", {.body = "20250314\r\n" + base + "/update.zip\r\n"});
        http_.Serve("/same.txt", {.body = "20240115\r\n" + base + "/update.zip\r\n"});
        http_.Serve("/nopackage.txt", {.body = "20250314\r\n" + base + "/missing.7z\r\n"});
    }

    void TearDown() override {
        server_.reset();
        http_.Stop();
        if (oldTmpdir_) ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        if (oldSystemBus_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", oldSystemBus_->c_str(), 1);
        else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void StartDevice(const FaultSettings& faults = {}) {
        const BuildConfig& config = DefaultBuildConfig();
        const std::optional<DeviceProfile> profile = MakeProfile("kind3", config);
        ASSERT_TRUE(profile);
        EmulatedDevice device(*profile, config);
        device.Faults() = faults;
        server_ = std::make_unique<SimLinkServer>(root_ + "/sim", "cli", std::move(device));
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
    }

    std::string Fill(std::string arg) const {
        const std::pair<const char*, std::string> names[] = {{"{file}", root_ + "/update.dpq"},
                                                             {"{plain}", root_ + "/plain.dpq"},
                                                             {"{garbage}", root_ + "/garbage.dpq"},
                                                             {"{fifo}", root_ + "/pipe.dpq"},
                                                             {"{pid}", std::to_string(::getpid())},
                                                             {"{base}", http_.BaseUrl()}};
        for (const auto& [key, value] : names)
            for (std::size_t at = arg.find(key); at != std::string::npos; at = arg.find(key))
                arg.replace(at, std::string(key).size(), value);
        return arg;
    }

    std::string root_;
    std::optional<std::string> oldTmpdir_;
    std::optional<std::string> oldSystemBus_;
    std::string package_;
    test::TestHttpServer http_;
    std::unique_ptr<SimLinkServer> server_;
};

TEST_P(UpdateCliTest, ExitCodeAndOutput) {
    const CliCase& c = GetParam();
    if (c.withDevice) StartDevice(c.faults);
    DeviceLink holder(DefaultBuildConfig());
    if (c.holdDevice) {
        holder.SetSimDir(root_ + "/sim");
        ASSERT_TRUE(holder.Open());
    }
    std::vector<std::string> args{PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim"};
    for (const std::string& a : c.args) args.push_back(Fill(a));
    const std::string outputPath = root_ + "/output.txt";

    const int rc = test::RunProgram(args, outputPath);

    const std::string output = test::ReadAll(outputPath);
    EXPECT_EQ(rc, c.exitCode) << output;
    for (const std::string& text : c.output)
        EXPECT_NE(output.find(Fill(text)), std::string::npos) << Fill(text) << "\n" << output;
    for (const std::string& text : c.absent) EXPECT_EQ(output.find(text), std::string::npos) << text << "\n" << output;
    // Whatever happened, no extraction folder is left behind.
    EXPECT_FALSE(fs::exists(root_ + "/tmp/pelmora-" + std::to_string(::geteuid()) + "/update/TmpTmp"));
    EXPECT_TRUE(fs::exists(root_ + "/update.dpq"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateCliTest,
    ::testing::Values(
        // Bad input: 2, nothing sent.
        CliCase{"NoRoute", {"update", "--yes"}, 2, {"give either a package file or --network"}},
        CliCase{"BothRoutes", {"update", "{file}", "--network", "--yes"}, 2, {"give either"}},
        CliCase{"EndpointWithoutNetwork", {"update", "{file}", "--endpoint", "{base}/version.txt"}, 2, {}},
        CliCase{"NationalAndProvinces", {"update", "{file}", "--national", "--provinces", "北京"}, 2,
                {"choose either"}},
        CliCase{"UnknownProvince", {"update", "{file}", "--provinces", "北京,火星", "--yes"}, 2,
                {"unknown province: 火星"}},
        CliCase{"NotAPackage", {"update", "{garbage}", "--yes"}, 2, {texts::kWrongPackage}},
        CliCase{"ProvincesWithoutProvinceData", {"update", "{plain}", "--provinces", "北京", "--yes"}, 2,
                {"carries no province data"}},
        CliCase{"NoConfirmationWithoutTerminal", {"update", "{file}"}, 2, {"add --yes"}},
        CliCase{"NotARegularFile", {"update", "{fifo}", "--yes"}, 2, {"not a regular file"}},
        // Failed updates: 1.
        CliCase{"NoDevice", {"update", "{file}", "--yes"}, 1, {texts::kNotConnected}, false},
        CliCase{"DeviceInUse", {"info"}, 1, {"the device is in use by another program (PID {pid})"}, true, {}, {}, true},
        CliCase{"IncompleteReading",
                {"update", "{plain}", "--yes"},
                1,
                {texts::kTransferFailed, "settings block", "read the device again"},
                true,
                Refusing({kCmdReadBlock, 1, 1})},
        CliCase{"DryRunOnAnIncompleteReading",
                {"update", "{plain}", "--dry-run"},
                1,
                {"fits              unknown", "memory size"},
                true,
                Refusing({kCmdMemorySize, 1, 0})},
        // A transfer cut off half-way: the last progress line shows what was
        // written, never 100 %, and the reason names the region.
        CliCase{"UnpluggedDuringTheWrite",
                {"update", "{plain}", "--yes"},
                1,
                {texts::kTransferFailed, "已更新", "went away"},
                true,
                UnpluggedAfter(300),
                {"100.00%"}},
        CliCase{"SettingsNotWritten",
                {"settings", "set", "timezone=8"},
                1,
                {"the settings were not written"},
                true,
                Refusing({kCmdWriteBlocks, 0, 0})},
        CliCase{"VersionFileMissing", {"update", "--network", "--endpoint", "{base}/none.txt", "--yes"}, 1,
                {"获取版本失败！请使用本地文件更新！"}},
        CliCase{"PackageDownloadFails", {"update", "--network", "--endpoint", "{base}/nopackage.txt", "--yes"}, 1,
                {"网络版本号：20250314", texts::kDownloadFailed}},
        // Success: 0.
        CliCase{"LocalWithProvincesAndVerify", {"update", "{file}", "--provinces", "北京,上海", "--verify", "--yes"}, 0,
                {"是: 北京,上海", "verified", texts::kUpdateSucceeded}},
        CliCase{"LocalWithoutProvinceQuestion", {"update", "{plain}", "--yes"}, 0, {texts::kUpdateSucceeded}},
        CliCase{"VerboseSaysNoSleepLockWasTaken", {"--verbose", "update", "{plain}", "--yes"}, 0,
                {"no sleep lock taken: no system bus", texts::kUpdateSucceeded}},
        CliCase{"Network", {"update", "--network", "--endpoint", "{base}/version.txt", "--national", "--yes"}, 0,
                {"网络版本号：20250314", "{base}/update.zip", texts::kUnpacking, "否 (--national)",
                 texts::kUpdateSucceeded}},
        CliCase{"NetworkAlreadyNewest", {"update", "--network", "--endpoint", "{base}/same.txt", "--yes"}, 0,
                {texts::kAlreadyNewest, "否 (no terminal to ask)", texts::kUpdateSucceeded}},
        CliCase{"PackageAddressAsEndpoint", {"update", "--network", "--endpoint", "{base}/update.zip", "--yes"}, 0,
                {texts::kUpdateSucceeded}},
        CliCase{"DryRun", {"update", "{file}", "--dry-run"}, 0, {"fits              yes"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora
