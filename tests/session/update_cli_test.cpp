// pelmora-cli update as a program: its options, its output and its exit codes
// (0 success, 1 update failed, 2 bad input), on both routes, against an emulated
// device and a local HTTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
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
#include "session/update_journal.h"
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
    const char* profile = "kind3";        // the emulated device's profile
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
        if (const char* old = std::getenv("XDG_STATE_HOME")) oldState_ = old;
        ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);  // the journal stays in the test's folder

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
        if (oldState_) ::setenv("XDG_STATE_HOME", oldState_->c_str(), 1);
        else ::unsetenv("XDG_STATE_HOME");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // `reportUs`: time the emulated link takes per report (0: as fast as it can).
    void StartDevice(const FaultSettings& faults = {}, uint32_t reportUs = 0, const char* profileName = "kind3") {
        const BuildConfig& config = DefaultBuildConfig();
        const std::optional<DeviceProfile> profile = MakeProfile(profileName, config);
        ASSERT_TRUE(profile);
        EmulatedDevice device(*profile, config);
        device.SetStrict(true);
        device.Faults() = faults;
        device.Timing().reportUs = reportUs;
        server_ = std::make_unique<SimLinkServer>(root_ + "/sim", "cli", std::move(device));
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
    }

    // A package without firmware whose sound set is one sector larger than the
    // room the emulated device's layout record gives region A; made only for
    // the case that names it.
    void WriteBigPackage() const {
        PackageContents big = BuildSampleContents({}, DefaultBuildConfig());
        big.hasProvinceTable = false;
        big.provinces.clear();
        big.hasFirmwareTable = false;
        big.firmwareImages.clear();
        big.sound.assign(0x200000 + 0x1000, 0x5A);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(WritePackage(big, DefaultBuildConfig(), bytes));
        test::WriteAll(root_ + "/big.dpq", std::string(bytes.begin(), bytes.end()));
    }

    std::string Fill(std::string arg) const {
        if (arg.find("{big}") != std::string::npos && !fs::exists(root_ + "/big.dpq")) WriteBigPackage();
        const std::pair<const char*, std::string> names[] = {{"{file}", root_ + "/update.dpq"},
                                                             {"{plain}", root_ + "/plain.dpq"},
                                                             {"{garbage}", root_ + "/garbage.dpq"},
                                                             {"{fifo}", root_ + "/pipe.dpq"},
                                                             {"{big}", root_ + "/big.dpq"},
                                                             {"{pid}", std::to_string(::getpid())},
                                                             {"{base}", http_.BaseUrl()},
                                                             {"{root}", root_}};
        for (const auto& [key, value] : names)
            for (std::size_t at = arg.find(key); at != std::string::npos; at = arg.find(key))
                arg.replace(at, std::string(key).size(), value);
        return arg;
    }

    std::string root_;
    std::optional<std::string> oldTmpdir_, oldState_;
    std::optional<std::string> oldSystemBus_;
    std::string package_;
    test::TestHttpServer http_;
    std::unique_ptr<SimLinkServer> server_;
};

TEST_P(UpdateCliTest, ExitCodeAndOutput) {
    const CliCase& c = GetParam();
    if (c.withDevice) StartDevice(c.faults, 0, c.profile);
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
        CliCase{"NoDevice", {"update", "{plain}", "--yes"}, 1, {texts::kNotConnected}, false},
        CliCase{"DeviceInUse", {"info"}, 1, {"the device is in use by another program (PID {pid})"}, true, {}, {}, true},
        CliCase{"InfoWithAFailedRead", {"info", "--json"}, 1,
                {"\"failedReads\": [\n    \"layout record\"", "could not be read: layout record"}, true,
                Refusing({kCmdReadBlock, 1, 0})},
        CliCase{"IncompleteReading",
                {"update", "{plain}", "--yes"},
                1,
                {texts::kTransferFailed, "settings block", "read the device again"},
                true,
                Refusing({kCmdReadBlock, 1, 1})},
        CliCase{"DryRunDoesNotFit", {"update", "{big}", "--dry-run"}, 1,
                {"fits              no", texts::kTooLarge, "region A (sound set) needs 0x201000 bytes"}},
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
                Refusing({kCmdWriteBlocks, 0, 0}),
                {texts::kSettingsDone}},
        CliCase{"SettingsWritten", {"settings", "set", "timezone=5"}, 0, {texts::kSettingsDone}},
        CliCase{"VersionFileMissing", {"update", "--network", "--endpoint", "{base}/none.txt", "--yes"}, 1,
                {"pelmora-cli: 获取版本失败！请使用本地文件更新！", "pelmora-cli: HTTP status 404"}},
        CliCase{"PackageDownloadFails", {"update", "--network", "--endpoint", "{base}/nopackage.txt", "--yes"}, 1,
                {"网络版本号：20250314", texts::kDownloadFailed, "pelmora-cli: HTTP status 404"}},
        // Success: 0.
        CliCase{"LocalWithProvincesAndVerify", {"update", "{file}", "--provinces", "北京,上海", "--verify", "--yes"}, 0,
                {"是: 北京,上海", "verified", texts::kUpdateSucceeded}},
        CliCase{"LocalWithoutProvinceQuestion", {"update", "{plain}", "--yes"}, 0, {texts::kUpdateSucceeded}},
        CliCase{"SaysWhereTheSettingsWereSaved", {"update", "{plain}", "--yes"}, 0,
                {"settings saved to {root}/state/pelmora/settings/", "pelmora-cli settings import '{root}/state/"}},
        CliCase{"VerboseSaysNoSleepLockWasTaken", {"--verbose", "update", "{plain}", "--yes"}, 0,
                {"no sleep lock taken: no system bus", texts::kUpdateSucceeded}},
        CliCase{"Network", {"update", "--network", "--endpoint", "{base}/version.txt", "--national", "--yes"}, 0,
                {"网络版本号：20250314", "{base}/update.zip", texts::kUnpacking, "否 (--national)",
                 texts::kUpdateSucceeded}},
        CliCase{"NetworkAlreadyNewest", {"update", "--network", "--endpoint", "{base}/same.txt", "-y", "--national"},
                0, {texts::kAlreadyNewest, "否 (--national)", texts::kUpdateSucceeded}},
        // Writing the national package must be a choice: --yes alone is refused
        // for a package with province data, before (local) or at (network) the question.
        CliCase{"YesWithoutProvinceChoice", {"update", "{file}", "--yes"}, 2,
                {"pelmora-cli: ", "choose --national or --provinces"}},
        CliCase{"NetworkYesWithoutProvinceChoice", {"update", "--network", "--endpoint", "{base}/version.txt", "-y"},
                2, {"choose --national or --provinces"}},
        CliCase{"PackageAddressAsEndpoint", {"update", "--network", "--endpoint", "{base}/update.zip", "--yes", "--national"}, 0,
                {texts::kUpdateSucceeded}},
        // The older layout writes no region D, which the total counts: a
        // complete transfer still ends full.
        CliCase{"OldLayoutEndsFull", {"update", "{file}", "--yes", "--national"}, 0,
                {"已更新 100.00%", texts::kUpdateSucceeded}, true, {}, {}, false, "old"},
        CliCase{"OldLayoutWithProvincesEndsFull", {"update", "{file}", "--yes", "--provinces", "北京"}, 0,
                {"已更新 100.00%", texts::kUpdateSucceeded}, true, {}, {}, false, "old"},
        CliCase{"DryRun", {"update", "{file}", "--dry-run"}, 0, {"fits              yes"}},
        // Conventions of the tool.
        CliCase{"Version", {"--version"}, 0, {"pelmora-cli 1.0.0 (tool version 202)"}, false},
        CliCase{"HelpNamesTheSimFolderVariable", {"--help"}, 0, {"PELMORA_SIM_DIR"}, false},
        CliCase{"UnknownCommandNamesTheTool", {"bogus"}, 2, {"pelmora-cli: "}, false},
        CliCase{"InfoJsonVersionIsANumber", {"info", "--json"}, 0, {"\"dataVersion\": 20240115,"}},
        CliCase{"EmptyHistory", {"history"}, 0, {"no updates recorded"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The owner's state folder ----------------------------------------------------

class CliStateTest : public UpdateCliTest {
protected:
    // Runs pelmora-cli on the emulated device; its output in `output`.
    int Cli(const std::vector<std::string>& args, std::string* output = nullptr) const {
        std::vector<std::string> all{PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim"};
        all.insert(all.end(), args.begin(), args.end());
        const std::string path = root_ + "/output.txt";
        const int rc = test::RunProgram(all, path);
        if (output) *output = test::ReadAll(path);
        return rc;
    }
    std::string SettingsFolder() const { return root_ + "/state/pelmora/settings/"; }
};

// The settings copy and the journal's start line are what make the settings
// erase and an interruption safe: when either cannot be written, nothing is
// written to the device and the reason names the folder.
TEST_F(CliStateTest, AnUnwritableStateFolderStopsTheUpdateBeforeTheDevice) {
    struct Case {
        const char* name;
        void (*prepare)(const std::string& root);  // makes the state folder unwritable one way
        std::string folderInReason;                // relative to the test's folder
    };
    const Case cases[] = {
        {"StateHomeIsAFile",
         [](const std::string& root) { test::WriteAll(root + "/state", "not a folder"); },
         "/state/pelmora/settings/"},
        {"JournalIsAFolder",
         [](const std::string& root) { fs::create_directories(root + "/state/pelmora/updates.jsonl"); },
         "/state/pelmora/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(root_ + "/state", ec);
        c.prepare(root_);
        StartDevice();
        std::string output;
        EXPECT_EQ(Cli({"update", root_ + "/plain.dpq", "--yes"}, &output), 1) << output;
        EXPECT_NE(output.find(texts::kTransferFailed), std::string::npos) << output;
        EXPECT_NE(output.find(root_ + c.folderInReason), std::string::npos) << output;
        EXPECT_NE(output.find("nothing was written to the device"), std::string::npos) << output;
        const DeviceCounters counters = server_->WithDevice([](EmulatedDevice& d) { return d.Counters(); });
        EXPECT_EQ(counters.writesDone, 0u);
        EXPECT_EQ(counters.erases, 0u);
        server_.reset();
    }
}

// An owner who updates twice before bringing the settings back keeps them: the
// second update finds the device with its factory settings and must not put
// those in place of the owner's copy.
TEST_F(CliStateTest, ASecondUpdateBeforeTheRestoreKeepsTheOwnersCopy) {
    StartDevice();
    std::string output;
    ASSERT_EQ(Cli({"settings", "set", "timezone=4"}, &output), 0) << output;
    for (int update = 0; update < 2; ++update) {
        ASSERT_EQ(Cli({"update", root_ + "/plain.dpq", "--yes"}, &output), 0) << output;
        server_->WithDevice([](EmulatedDevice& d) { d.Restart(); });  // factory settings again
    }
    const std::string secondUpdate = output;
    ASSERT_EQ(Cli({"settings", "show", "--json"}, &output), 0) << output;
    ASSERT_EQ(output.find("\"timeZone\": 4"), std::string::npos) << "the device was not restarted:\n" << output;

    // The copy the window offers: <identity>.json (what the device held later lies beside it).
    std::string copy;
    for (const auto& entry : fs::directory_iterator(SettingsFolder())) {
        const std::string name = entry.path().filename().string();
        if (std::count(name.begin(), name.end(), '.') == 1) copy = entry.path().string();
    }
    EXPECT_NE(test::ReadAll(copy).find("\"timeZone\": 4"), std::string::npos) << copy;
    EXPECT_NE(secondUpdate.find("settings import '" + copy + "'"), std::string::npos) << secondUpdate;
    ASSERT_EQ(Cli({"settings", "import", copy, "--yes"}, &output), 0) << output;
    ASSERT_EQ(Cli({"settings", "show", "--json"}, &output), 0) << output;
    EXPECT_NE(output.find("\"timeZone\": 4"), std::string::npos) << output;
}

// --- Ctrl-C during an update ------------------------------------------------------

class CliInterruptTest : public UpdateCliTest {
protected:
    std::string JournalPath() const { return root_ + "/state/pelmora/updates.jsonl"; }

    // Starts an update of the plain package on a slow link and waits until the
    // journal says the device write has begun.
    pid_t StartWriting() {
        StartDevice({}, 3000);  // a few seconds of writing
        const pid_t pid = test::StartProgram(
            {PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim", "update", root_ + "/plain.dpq", "--yes"}, Output());
        for (int i = 0; i < 600 && UpdateJournal(JournalPath()).Read().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(UpdateJournal(JournalPath()).Read().size(), 1u) << "the write did not begin";
        return pid;
    }
    std::string Output() const { return root_ + "/output.txt"; }
    std::vector<JournalEntry> Journal() const { return UpdateJournal(JournalPath()).Read(); }
};

TEST_F(CliInterruptTest, OneCtrlCDuringTheWriteOnlyWarns) {
    const pid_t pid = StartWriting();
    ::kill(pid, SIGINT);
    const int rc = test::WaitProgram(pid);
    const std::string output = test::ReadAll(Output());
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("press Ctrl-C again within 5 s to stop anyway"), std::string::npos) << output;
    EXPECT_NE(output.find(texts::kUpdateSucceeded), std::string::npos) << output;
    const std::vector<JournalEntry> entries = Journal();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].result, journal_result::kSucceeded);
}

TEST_F(CliInterruptTest, TwoWithinFiveSecondsStopTheWrite) {
    const pid_t pid = StartWriting();
    for (const int signal : {SIGINT, SIGTERM}) {
        ::kill(pid, signal);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const int rc = test::WaitProgram(pid);
    const std::string output = test::ReadAll(Output());
    EXPECT_EQ(rc, 130) << output;
    EXPECT_NE(output.find("pelmora-cli: interrupted: the device holds incomplete data; run the update again"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find(texts::kUpdateSucceeded), std::string::npos) << output;
    const std::vector<JournalEntry> entries = Journal();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].result, journal_result::kInterrupted);
    const DeviceCounters counters = server_->WithDevice([](EmulatedDevice& d) { return d.Counters(); });
    EXPECT_EQ(counters.finishes, 0u);

    // The history shows it, newest first.
    const std::string historyPath = root_ + "/history.txt";
    EXPECT_EQ(test::RunProgram({PELMORA_CLI_PATH, "history", "--json"}, historyPath), 0);
    const std::string history = test::ReadAll(historyPath);
    EXPECT_NE(history.find("\"result\": \"interrupted\""), std::string::npos) << history;
    EXPECT_NE(history.find(root_ + "/plain.dpq"), std::string::npos) << history;

    // The next look at the device says so.
    const std::string infoPath = root_ + "/info.txt";
    EXPECT_EQ(test::RunProgram({PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim", "info"}, infoPath), 0);
    EXPECT_NE(test::ReadAll(infoPath).find(texts::kLastUpdateIncomplete), std::string::npos)
        << test::ReadAll(infoPath);
}

// pelmora-cli update of the province package with its standard input on a
// terminal (a pseudo-terminal this test writes the answers into).
class CliTerminalTest : public CliInterruptTest {
protected:
    void TearDown() override {
        if (master_ >= 0) ::close(master_);
        CliInterruptTest::TearDown();
    }
    pid_t StartOnTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        EXPECT_EQ(::unlockpt(master_), 0);
        const std::string slave = ::ptsname(master_);
        std::vector<std::string> args{PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim", "update", root_ + "/update.dpq"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, slave.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_addopen(&actions, 1, Output().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // Waits until the output holds `text` `times` times.
    bool WaitFor(const std::string& text, std::size_t times = 1) const {
        const auto count = [&] {
            const std::string output = test::ReadAll(Output());
            std::size_t n = 0;
            for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
            return n;
        };
        for (int i = 0; i < 400 && count() < times; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return count() >= times;
    }
    void Type(const std::string& keys) const {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    int master_ = -1;
};

// On a terminal, end of input at the province prompt is no answer: the
// national package is not written by default.
TEST_F(CliTerminalTest, EndOfInputAtTheProvincePromptIsRefused) {
    StartDevice();
    const pid_t pid = StartOnTerminal();

    // Yes to writing, then, at the province question, end of input (Ctrl-D).
    EXPECT_TRUE(WaitFor("into the device?")) << test::ReadAll(Output());
    Type("y\n");
    EXPECT_TRUE(WaitFor("是 (y) / 否 (n)?")) << test::ReadAll(Output());
    Type("\x04");
    const int rc = test::WaitProgram(pid);
    const std::string output = test::ReadAll(Output());
    EXPECT_EQ(rc, 2) << output;
    EXPECT_NE(output.find("pelmora-cli: the package carries province data: choose --national or --provinces"),
              std::string::npos)
        << output;
    EXPECT_TRUE(Journal().empty()) << "nothing was written";
}

// The province question has no default: Enter or an unknown word asks again,
// and only the answer given decides.
TEST_F(CliTerminalTest, TheProvinceQuestionAsksAgainUntilAnswered) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // one per time the question is asked
        int exitCode;
        bool written;
    };
    const Case cases[] = {
        {"Enter, then end of input", {"\n", "\x04"}, 2, false},
        {"Enter and a typo, then n", {"\n", "x\n", "n\n"}, 0, true},
        {"a blank, then 否", {" \n", "否\n"}, 0, true},
    };
    StartDevice();
    std::size_t journalLines = 0;
    for (const Case& c : cases) {
        const pid_t pid = StartOnTerminal();
        EXPECT_TRUE(WaitFor("into the device?")) << c.name << test::ReadAll(Output());
        Type("y\n");
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            EXPECT_TRUE(WaitFor("是 (y) / 否 (n)?", i + 1)) << c.name << ": asked " << i << " times\n"
                                                            << test::ReadAll(Output());
            Type(c.answers[i]);
        }
        const int rc = test::WaitProgram(pid);
        ::close(master_);
        master_ = -1;
        const std::string output = test::ReadAll(Output());
        EXPECT_EQ(rc, c.exitCode) << c.name << "\n" << output;
        if (c.written) {
            journalLines += 2;
            EXPECT_NE(output.find(texts::kUpdateSucceeded), std::string::npos) << c.name << "\n" << output;
        }
        ASSERT_EQ(Journal().size(), journalLines) << c.name;
        if (c.written) {
            EXPECT_EQ(Journal().back().provinces, "national") << c.name;
        }
    }
}

TEST_F(CliInterruptTest, CtrlCOutsideTheWriteEndsAtOnceAndCleansUp) {
    // The package download stalls; Ctrl-C there ends the run without waiting for it.
    StartDevice();
    http_.Serve("/slow.txt", {.body = "20250314\r\n" + http_.BaseUrl() + "/slow.zip\r\n"});
    http_.Serve("/slow.zip", {.body = std::string(100000, 'z'), .fault = test::HttpFault::kStall, .sendBytes = 100});
    const pid_t pid = test::StartProgram({PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim", "update", "--network",
                                          "--endpoint", http_.BaseUrl() + "/slow.txt", "--national", "--yes"},
                                         Output());
    for (int i = 0; i < 400 && http_.Requests("/slow.zip").count == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, SIGINT);
    const int rc = test::WaitProgram(pid);
    EXPECT_EQ(rc, 130) << test::ReadAll(Output());
    EXPECT_TRUE(Journal().empty()) << "nothing was written";
    EXPECT_EQ(server_->WithDevice([](EmulatedDevice& d) { return d.Counters().writesDone; }), 0u);
}

}  // namespace
}  // namespace pelmora
