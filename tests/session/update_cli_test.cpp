// pelmora-cli update as a program: its options, its output and its exit codes
// (0 success, 1 update failed, 2 bad input) on the local route, against an
// emulated device. The network route is update_cli_network_test.cpp, Ctrl-C and
// the terminal's questions update_cli_test_posix.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/shown_texts.h"
#include "tests/session/update_cli_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::CliCase;
using test::FlippedAfterWrite;
using enum test::DeviceAfter;
using test::Refusing;
using test::UnpluggedAfter;
using test::UpdateCliTest;

TEST_P(UpdateCliTest, ExitCodeAndOutput) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateCliTest,
    ::testing::Values(
        // Bad input: 2, nothing sent.
        CliCase{"NoRoute", {"update", "--yes"}, 2, {"give either a package file or --network"}, true, {}, {}, false,
                "kind3", kAsBefore},
        CliCase{"BothRoutes", {"update", "{file}", "--network", "--yes"}, 2, {"give either"}, true, {}, {}, false,
                "kind3", kAsBefore},
        CliCase{"NationalAndProvinces", {"update", "{file}", "--national", "--provinces", "北京"}, 2,
                {"choose either"}, true, {}, {}, false, "kind3", kAsBefore},
        CliCase{"UnknownProvince", {"update", "{file}", "--provinces", "北京,火星", "--yes"}, 2,
                {"unknown province: 火星"}, true, {}, {}, false, "kind3", kAsBefore},
        CliCase{"NotAPackage", {"update", "{garbage}", "--yes"}, 2, {shown::kWrongPackage, "不是升级文件：没有有效的文件尾"},
                true, {}, {}, false,
                "kind3", kAsBefore},
        // The reason names whose package it is.
        CliCase{"AnotherMakersPackage", {"update", "{other}", "--yes"}, 2,
                {shown::kWrongPackage, "该升级文件是为“别的公司"}, true, {}, {}, false, "kind3", kAsBefore},
        CliCase{"ProvincesWithoutProvinceData", {"update", "{plain}", "--provinces", "北京", "--yes"}, 2,
                {"carries no province data"}, true, {}, {}, false, "kind3", kAsBefore},
        CliCase{"NoConfirmationWithoutTerminal", {"update", "{file}"}, 2, {"add --yes"}, true, {}, {}, false, "kind3",
                kAsBefore},
        // Failed updates: 1.
        CliCase{"NoDevice", {"update", "{plain}", "--yes"}, 1, {shown::kNotConnected}, false},
        CliCase{"InfoWithAFailedRead", {"info", "--json"}, 1,
                {"\"failedReads\": [\n    \"layout record\"", "pelmora-cli: 没有读出：存储布局记录；读取存储布局记录：0xF2：设备回答了失败状态"}, true,
                Refusing({kCmdReadBlock, 1, 0}), {}, false, "kind3", kAsBefore},
        CliCase{"IncompleteReading",
                {"update", "{plain}", "--yes"},
                1,
                {shown::kTransferFailed, "配置数据块", "请重新读取设备"},
                true,
                Refusing({kCmdReadBlock, 1, 1}),
                {},
                false,
                "kind3",
                kAsBefore},
        CliCase{"DryRunDoesNotFit", {"update", "{big}", "--dry-run"}, 1,
                {"fits              no", shown::kTooLarge, "区域 A（声音数据）需要 0x201000 字节"}, true, {}, {},
                false, "kind3", kAsBefore},
        CliCase{"DryRunOnAnIncompleteReading",
                {"update", "{plain}", "--dry-run"},
                1,
                {"fits              unknown", "存储容量"},
                true,
                Refusing({kCmdMemorySize, 1, 0}),
                {},
                false,
                "kind3",
                kAsBefore},
        // A transfer cut off half-way: the last progress line shows what was
        // written, never 100 %, and the reason names the region.
        CliCase{"UnpluggedDuringTheWrite",
                {"update", "{plain}", "--yes"},
                1,
                {shown::kTransferFailed, "已更新", "设备已断开"},
                true,
                UnpluggedAfter(300),
                {"100.00%"},
                false,
                "kind3",
                kNotThePackage},
        // A refused write: the owner reads the region and the device's
        // answer in Chinese, --verbose adds the same reason in English.
        CliCase{"DataWriteRefused",
                {"update", "{plain}", "--yes"},
                1,
                {shown::kTransferFailed, "pelmora-cli: 写入固件块（存储区 1，地址 0x19000", "：0xF3：设备回答了失败状态 1"},
                true,
                Refusing({kCmdWriteBlocks, 0, 0}),
                {"reason: ", "the device answered"},
                false,
                "kind3",
                kAsBefore},
        CliCase{"VerboseKeepsTheEnglishReason",
                {"--verbose", "update", "{plain}", "--yes"},
                1,
                {"pelmora-cli: 写入固件块", "reason: writing the firmware block at area 1 address 0x19000",
                 ": 0xF3: the device answered with status 1"},
                true,
                Refusing({kCmdWriteBlocks, 0, 0}),
                {},
                false,
                "kind3",
                kAsBefore},
        // A byte that did not hold after its write: the read-back names where,
        // and the update is not called a success.
        CliCase{"VerifyFindsAByteThatDidNotHold",
                {"update", "{plain}", "--verify", "--yes"},
                1,
                {"verify failed: ", "differs at area ", "pelmora-cli: 写入后从设备读回的数据与升级文件不一致"},
                true,
                FlippedAfterWrite(3),
                {shown::kUpdateSucceeded, "verified"},
                false,
                "kind3",
                kNotThePackage},
        CliCase{"SettingsNotWritten",
                {"settings", "set", "timezone=8"},
                1,
                {"pelmora-cli: 配置没有写入设备：0xF3：设备回答了失败状态 1"},
                true,
                Refusing({kCmdWriteBlocks, 0, 0}),
                {shown::kSettingsDone},
                false,
                "kind3",
                kAsBefore},
        CliCase{"SettingsWritten", {"settings", "set", "timezone=5"}, 0, {shown::kSettingsDone}, true, {}, {}, false,
                "kind3", kNewSettings},
        // The device is left as it was when the request is refused before it.
        CliCase{"SettingsUnknownSetting", {"settings", "set", "colour=red"}, 2, {"pelmora-cli: unknown setting: colour"},
                true, {}, {}, false, "kind3", kAsBefore},
        CliCase{"SettingsOutOfRange", {"settings", "set", "timezone=99"}, 2, {"pelmora-cli: 时区 出错！"}, true, {}, {},
                false, "kind3", kAsBefore},
        // Written into the device but not applied: said so, never the success text.
        CliCase{"SettingsNotApplied",
                {"settings", "set", "timezone=5"},
                1,
                {"pelmora-cli: 配置已写入，但设备没有应用：0xF4："},
                true,
                Refusing({kCmdApplySettings, 0, 0}),
                {shown::kSettingsDone},
                false,
                "kind3",
                kNewSettings},
        CliCase{"SettingsImportOfNoFile", {"settings", "import", "{root}/none.json", "--yes"}, 2,
                {"pelmora-cli: cannot read {root}/none.json"}, true, {}, {}, false, "kind3", kAsBefore},
        // Under a regular file no folder can be made for the copy.
        CliCase{"SettingsExportWhereNoFileCanBeMade", {"settings", "export", "{root}/update.dpq/saved.json"}, 1,
                {"pelmora-cli: ", "update.dpq 不是文件夹"}, true, {}, {"settings saved to"}, false, "kind3",
                kAsBefore},
        CliCase{"TraceFileCannotBeMade", {"--trace", "{root}/none/trace.txt", "info"}, 2,
                {"pelmora-cli: cannot create the trace file {root}/none/trace.txt"}, true, {}, {}, false, "kind3",
                kAsBefore},
        // Every read a settings write rests on: a refused or corrupted one
        // refuses it before anything is written.
        CliCase{"SettingsSetAfterARefusedBootVersion", {"settings", "set", "timezone=3"}, 1,
                {shown::kSettingsReadIncomplete, "引导程序版本"}, true, Refusing({kCmdBootVersion, 1, 0}),
                {shown::kSettingsDone}, false, "kind3", kAsBefore},
        CliCase{"SettingsSetAfterACorruptBootVersion", {"settings", "set", "timezone=3"}, 1,
                {shown::kSettingsReadIncomplete, "引导程序版本"}, true,
                test::Corrupting({CorruptKind::kSum, kCmdBootVersion, 1}), {shown::kSettingsDone}, false, "kind3",
                kAsBefore},
        CliCase{"SettingsSetAfterARefusedMemorySize", {"settings", "set", "timezone=3"}, 1,
                {shown::kSettingsReadIncomplete, "存储容量"}, true, Refusing({kCmdMemorySize, 1, 0}),
                {shown::kSettingsDone}, false, "kind3", kAsBefore},
        // The data date decides nothing that is written: unread, it is unknown,
        // and the update goes on.
        CliCase{"UpdateAfterARefusedDataDateShowsItUnknown", {"update", "{plain}", "--yes"}, 0,
                {std::string(shown::kCurrentVersion) + "未知", shown::kUpdateSucceeded}, true,
                Refusing({kCmdReadBlock, 1, 3})},
        // An unread brand block is not this build's brand.
        CliCase{"InfoWithAnUnreadBrand", {"info"}, 1,
                {"unknown (the brand block could not be read)", "accepted          no", "品牌数据块"}, true,
                Refusing({kCmdReadBlock, 1, 2}), {"accepted          yes"}, false, "old", kAsBefore},
        // Success: 0.
        CliCase{"LocalWithProvincesAndVerify", {"update", "{file}", "--provinces", "北京,上海", "--verify", "--yes"}, 0,
                {"是: 北京,上海", "verified", shown::kUpdateSucceeded}, true, {}, {}, false, "kind3", kHoldsThePackage},
        CliCase{"LocalWithoutProvinceQuestion", {"update", "{plain}", "--yes"}, 0, {shown::kUpdateSucceeded}, true, {},
                {}, false, "kind3", kHoldsThePackage},
        CliCase{"LocalUnderAChineseName", {"update", "{chinese}", "--yes"}, 0, {shown::kUpdateSucceeded}, true, {}, {},
                false, "kind3", kHoldsThePackage},
        CliCase{"SaysWhereTheSettingsWereSaved", {"update", "{plain}", "--yes"}, 0,
                {"settings saved to {state}settings/", "pelmora-cli settings import '{state}settings/"}},
        // Writing the national package must be a choice: --yes alone is refused
        // for a package with province data, before (local) or at (network) the question.
        CliCase{"YesWithoutProvinceChoice", {"update", "{file}", "--yes"}, 2,
                {"pelmora-cli: ", "choose --national or --provinces"}, true, {}, {}, false, "kind3", kAsBefore},
        // The older layout writes no region D, which the total counts: a
        // complete transfer still ends full.
        CliCase{"OldLayoutEndsFull", {"update", "{file}", "--yes", "--national"}, 0,
                {"已更新 100.00%", shown::kUpdateSucceeded}, true, {}, {}, false, "old", kHoldsThePackage},
        CliCase{"OldLayoutWithProvincesEndsFull", {"update", "{file}", "--yes", "--provinces", "北京"}, 0,
                {"已更新 100.00%", shown::kUpdateSucceeded}, true, {}, {}, false, "old", kHoldsThePackage},
        CliCase{"DryRun", {"update", "{file}", "--dry-run"}, 0, {"fits              yes"}, true, {}, {}, false, "kind3",
                kAsBefore},
        // Conventions of the tool.
        CliCase{"Version", {"--version"}, 0, {"pelmora-cli 1.0.0 (tool version 202)"}, false},
        CliCase{"HelpNamesTheSimFolderVariable", {"--help"}, 0, {"PELMORA_SIM_DIR"}, false},
        CliCase{"UnknownCommandNamesTheTool", {"bogus"}, 2, {"pelmora-cli: "}, false},
        CliCase{"InfoJsonVersionIsANumber", {"info", "--json"}, 0, {"\"dataVersion\": 20240115,"}, true, {}, {}, false,
                "kind3", kAsBefore},
        CliCase{"EmptyHistory", {"history"}, 0, {"no updates recorded"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The cases whose words or inputs are the system's own.
INSTANTIATE_TEST_SUITE_P(Platform, UpdateCliTest, ::testing::ValuesIn(test::PlatformCliCases()),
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
    std::string SettingsFolder() const { return stateFolder_ + "settings/"; }
};

// The settings copy and the journal's start line are what make the settings
// erase and an interruption safe: when either cannot be written, nothing is
// written to the device and the reason names the folder.
TEST_F(CliStateTest, AnUnwritableStateFolderStopsTheUpdateBeforeTheDevice) {
    struct Case {
        const char* name;
        // Makes the state folder unwritable one way, given the folder it lies in and itself.
        void (*prepare)(const std::string& stateHome, const std::string& stateFolder);
        std::string folderInReason;  // relative to the state folder
        const char* systemsFault;    // the owner's words for what the system refused
    };
    const Case cases[] = {
        {"StateHomeIsAFile",
         [](const std::string& home, const std::string&) { test::WriteAll(home, "not a folder"); }, "settings/",
         "无法创建 "},
        {"JournalIsAFolder",
         [](const std::string&, const std::string& state) { fs::create_directories(state + "updates.jsonl"); }, "",
         "无法打开 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(root_ + "/state", ec);
        c.prepare(root_ + "/state", stateFolder_);
        StartDevice();
        std::string output;
        EXPECT_EQ(Cli({"update", root_ + "/plain.dpq", "--yes"}, &output), 1) << output;
        EXPECT_NE(output.find(shown::kTransferFailed), std::string::npos) << output;
        EXPECT_NE(output.find(stateFolder_ + c.folderInReason), std::string::npos) << output;
        EXPECT_NE(output.find("没有向设备写入任何数据"), std::string::npos) << output;
        EXPECT_NE(output.find(c.systemsFault), std::string::npos) << output;
        // No way back is offered for settings the device still holds.
        EXPECT_EQ(output.find("bring them back"), std::string::npos) << output;
        const DeviceCounters counters = server_->WithDevice([](EmulatedDevice& d) { return d.Counters(); });
        EXPECT_EQ(counters.writesDone, 0u);
        EXPECT_EQ(counters.erases, 0u);
        server_.reset();
    }
}

// A restore the device refuses says so and leaves the settings the device held;
// without a terminal to ask on, a restore needs --yes.
TEST_F(CliStateTest, ARefusedRestoreSaysSoAndLeavesTheDevicesSettings) {
    StartDevice();
    std::string output;
    const std::string saved = root_ + "/saved.json";
    ASSERT_EQ(Cli({"settings", "export", saved}, &output), 0) << output;
    ASSERT_EQ(Cli({"settings", "set", "timezone=4"}, &output), 0) << output;
    const std::vector<uint8_t> before = DeviceMemory();
    EXPECT_EQ(Cli({"settings", "import", saved}, &output), 2) << output;
    EXPECT_NE(output.find("pelmora-cli: writing needs confirmation: add --yes"), std::string::npos) << output;
    EXPECT_EQ(FirstDifference(before, DeviceMemory()), std::nullopt);
    server_->WithDevice([](EmulatedDevice& d) { d.Faults().refuse = {RefuseCommand{kCmdWriteBlocks, 0, 0}}; });

    EXPECT_EQ(Cli({"settings", "import", saved, "--yes"}, &output), 1) << output;
    EXPECT_NE(output.find("pelmora-cli: 恢复配置失败！"), std::string::npos) << output;
    EXPECT_EQ(output.find(shown::kSettingsDone), std::string::npos) << output;
    const std::optional<std::size_t> changed = FirstDifference(before, DeviceMemory());
    EXPECT_FALSE(changed) << "the device's memory changed at 0x" << std::hex << changed.value_or(0);
}

// What the window checks before its settings dialog, every settings command
// checks: settings never initialised (a blank block) are refused, a radar
// never detected needs --yes; the device is left as it was.
TEST_F(CliStateTest, SettingsTheDeviceCannotTakeAreRefusedByEveryCommand) {
    StartDevice();
    std::string output;
    const std::string saved = root_ + "/saved.json";
    ASSERT_EQ(Cli({"settings", "export", saved}, &output), 0) << output;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        void (*spoil)(std::vector<uint8_t>& settingsBlock);
        int exitCode;
        std::vector<std::string> output;
    };
    const auto blank = [](std::vector<uint8_t>& b) { std::fill(b.begin(), b.end(), uint8_t{0xFF}); };
    const auto noRadar = [](std::vector<uint8_t>& b) {
        b[settings::kK3RadarStatus] |= 0x80;
        StampSettings(b.data(), kSettingsKind3);
    };
    const Case cases[] = {
        {"set, radar never detected", {"settings", "set", "timezone=5"}, noRadar, 2,
         {shown::kRadarNeverConnected, "(add --yes to go on)"}},
        {"show, blank", {"settings", "show"}, blank, 1, {shown::kSettingsNotInitialised}},
        {"set, blank", {"settings", "set", "timezone=5"}, blank, 1, {shown::kSettingsNotInitialised}},
        {"export, blank", {"settings", "export", root_ + "/other.json"}, blank, 1, {shown::kSettingsNotInitialised}},
        {"import, blank", {"settings", "import", saved, "--yes"}, blank, 1, {shown::kSettingsNotInitialised}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->WithDevice([&](EmulatedDevice& d) {
            std::vector<uint8_t> block = d.Peek(0, memory_map::kSettingsAddress, kSettingsBlockSize);
            c.spoil(block);
            ASSERT_TRUE(d.Poke(0, memory_map::kSettingsAddress, block));
        });
        const std::vector<uint8_t> before = DeviceMemory();
        EXPECT_EQ(Cli(c.args, &output), c.exitCode) << output;
        for (const std::string& text : c.output) EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
        EXPECT_EQ(output.find(shown::kSettingsDone), std::string::npos) << output;
        const std::optional<std::size_t> changed = FirstDifference(before, DeviceMemory());
        EXPECT_FALSE(changed) << "the device's memory changed at 0x" << std::hex << changed.value_or(0);
        server_->WithDevice([](EmulatedDevice& d) { d.Restart(); });  // factory settings again for a blank block
    }
    EXPECT_FALSE(std::filesystem::exists(root_ + "/other.json"));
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

// history --json gives what a program reading it needs without knowing the
// journal's own spelling: the chosen provinces as a list, and the package by its
// whole path although the owner typed it relative to the folder they were in.
TEST_F(CliStateTest, HistoryJsonListsProvincesAndTheWholePackagePath) {
    StartDevice();
    std::string output;
    const fs::path before = fs::current_path();
    fs::current_path(root_);  // the CLI inherits it
    const int rc = Cli({"update", "update.dpq", "--provinces", "北京,上海", "--yes"}, &output);
    fs::current_path(before);
    ASSERT_EQ(rc, 0) << output;
    ASSERT_EQ(Cli({"history", "--json"}, &output), 0) << output;
    const nlohmann::json history = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(history.is_array() && history.size() == 1) << output;
    EXPECT_EQ(history[0]["provinces"], nlohmann::json::array({"北京", "上海"})) << output;
    EXPECT_EQ(history[0]["national"], false) << output;
    EXPECT_EQ(fs::path(history[0]["source"].get<std::string>()), fs::path(root_) / "update.dpq") << output;
}

}  // namespace
}  // namespace pelmora
