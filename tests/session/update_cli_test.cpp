// pelmora-cli update as a program: its options, its output and its exit codes
// (0 success, 1 update failed, 2 bad input) on the local route, against an
// emulated device. The network route is update_cli_network_test.cpp, Ctrl-C and
// the terminal's questions update_cli_test_posix.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "session/update_texts.h"
#include "tests/session/update_cli_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::CliCase;
using test::Refusing;
using test::UnpluggedAfter;
using test::UpdateCliTest;

TEST_P(UpdateCliTest, ExitCodeAndOutput) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateCliTest,
    ::testing::Values(
        // Bad input: 2, nothing sent.
        CliCase{"NoRoute", {"update", "--yes"}, 2, {"give either a package file or --network"}},
        CliCase{"BothRoutes", {"update", "{file}", "--network", "--yes"}, 2, {"give either"}},
        CliCase{"NationalAndProvinces", {"update", "{file}", "--national", "--provinces", "北京"}, 2,
                {"choose either"}},
        CliCase{"UnknownProvince", {"update", "{file}", "--provinces", "北京,火星", "--yes"}, 2,
                {"unknown province: 火星"}},
        CliCase{"NotAPackage", {"update", "{garbage}", "--yes"}, 2, {texts::kWrongPackage}},
        CliCase{"ProvincesWithoutProvinceData", {"update", "{plain}", "--provinces", "北京", "--yes"}, 2,
                {"carries no province data"}},
        CliCase{"NoConfirmationWithoutTerminal", {"update", "{file}"}, 2, {"add --yes"}},
        // Failed updates: 1.
        CliCase{"NoDevice", {"update", "{plain}", "--yes"}, 1, {texts::kNotConnected}, false},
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
        // Every read a settings write rests on: a refused or corrupted one
        // refuses it before anything is written.
        CliCase{"SettingsSetAfterARefusedBootVersion", {"settings", "set", "timezone=3"}, 1,
                {texts::kTransferFailed, "boot loader version"}, true, Refusing({kCmdBootVersion, 1, 0}),
                {texts::kSettingsDone}},
        CliCase{"SettingsSetAfterACorruptBootVersion", {"settings", "set", "timezone=3"}, 1,
                {texts::kTransferFailed, "boot loader version"}, true,
                test::Corrupting({CorruptKind::kSum, kCmdBootVersion, 1}), {texts::kSettingsDone}},
        CliCase{"SettingsSetAfterARefusedMemorySize", {"settings", "set", "timezone=3"}, 1,
                {texts::kTransferFailed, "memory size"}, true, Refusing({kCmdMemorySize, 1, 0}),
                {texts::kSettingsDone}},
        // The data date decides nothing that is written: unread, it is unknown,
        // and the update goes on.
        CliCase{"UpdateAfterARefusedDataDateShowsItUnknown", {"update", "{plain}", "--yes"}, 0,
                {std::string(texts::kCurrentVersion) + kUnknownVersionText, texts::kUpdateSucceeded}, true,
                Refusing({kCmdReadBlock, 1, 3})},
        // An unread brand block is not this build's brand.
        CliCase{"InfoWithAnUnreadBrand", {"info"}, 1,
                {"unknown (the brand block could not be read)", "accepted          no", "brand block"}, true,
                Refusing({kCmdReadBlock, 1, 2}), {"accepted          yes"}, false, "old"},
        // Success: 0.
        CliCase{"LocalWithProvincesAndVerify", {"update", "{file}", "--provinces", "北京,上海", "--verify", "--yes"}, 0,
                {"是: 北京,上海", "verified", texts::kUpdateSucceeded}},
        CliCase{"LocalWithoutProvinceQuestion", {"update", "{plain}", "--yes"}, 0, {texts::kUpdateSucceeded}},
        CliCase{"LocalUnderAChineseName", {"update", "{chinese}", "--yes"}, 0, {texts::kUpdateSucceeded}},
        CliCase{"SaysWhereTheSettingsWereSaved", {"update", "{plain}", "--yes"}, 0,
                {"settings saved to {state}settings/", "pelmora-cli settings import '{state}settings/"}},
        // Writing the national package must be a choice: --yes alone is refused
        // for a package with province data, before (local) or at (network) the question.
        CliCase{"YesWithoutProvinceChoice", {"update", "{file}", "--yes"}, 2,
                {"pelmora-cli: ", "choose --national or --provinces"}},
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
    };
    const Case cases[] = {
        {"StateHomeIsAFile",
         [](const std::string& home, const std::string&) { test::WriteAll(home, "not a folder"); }, "settings/"},
        {"JournalIsAFolder",
         [](const std::string&, const std::string& state) { fs::create_directories(state + "updates.jsonl"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(root_ + "/state", ec);
        c.prepare(root_ + "/state", stateFolder_);
        StartDevice();
        std::string output;
        EXPECT_EQ(Cli({"update", root_ + "/plain.dpq", "--yes"}, &output), 1) << output;
        EXPECT_NE(output.find(texts::kTransferFailed), std::string::npos) << output;
        EXPECT_NE(output.find(stateFolder_ + c.folderInReason), std::string::npos) << output;
        EXPECT_NE(output.find("nothing was written to the device"), std::string::npos) << output;
        // No way back is offered for settings the device still holds.
        EXPECT_EQ(output.find("bring them back"), std::string::npos) << output;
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

}  // namespace
}  // namespace pelmora
