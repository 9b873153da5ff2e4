// The owner's settings across an update: the merge rules as a table over the
// emulator's settings blocks, the save → update → restart → restore round trip
// for each settings kind through the update worker and the emulated device,
// damaged files, and pelmora-cli settings export / import.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "device/device_settings.h"
#include "device/settings_form.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "package/package_writer.h"
#include "package/sample_package.h"
#include "recording_host.h"
#include "session/saved_settings.h"
#include "tests/shown_texts.h"
#include "session_test_util.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// Follows the owner's settings from capture through the saved file to the merge into a device's
// current block. The table cases need no device: they fill a DeviceLink from a profile, take an
// edited copy, may then change the link's block as an update could, and compare the merge result
// by name. The round trip and the command line test share a fixture with a package and a temporary
// folder, and talk to an emulated device there. Their final checks look at what the device holds,
// not only at what was reported.
const BuildConfig& Config() { return DefaultBuildConfig(); }

// A link that holds `profile`'s factory settings as if read from the device.
std::unique_ptr<DeviceLink> LinkWith(const DeviceProfile& profile) {
    auto link = std::make_unique<DeviceLink>(Config());
    link->info.settingsKind = profile.settingsKind;
    // std::copy does not check the target, so the link's buffers must be at least as long as the
    // profile's blocks.
    std::copy(profile.defaultSettings.begin(), profile.defaultSettings.end(), link->info.settings.block.begin());
    std::copy(profile.brandBlock.begin(), profile.brandBlock.end(), link->info.brandBlock.begin());
    if (profile.layout) link->info.layout = *profile.layout;
    return link;
}

// The owner's changes to a form: every band flipped, show-frequency flipped and
// the values moved, where the device has them.
void OwnerEdits(SettingsForm& f) {
    for (SettingsBand& b : f.bands) b.checked = !b.checked;
    f.showFrequency = !f.showFrequency;
    // Each number goes to one of two fixed values, whichever it does not hold yet, so the edit is
    // a change whatever the factory value was: a time zone of 3 becomes 4, and another value
    // becomes 3.
    f.timeZone = f.timeZone == 3 ? 4 : 3;
    f.brightStart = f.brightStart == 9 ? 8 : 9;
    f.brightEnd = f.brightEnd == 20 ? 21 : 20;
}

// OwnerEdits changes the form and leaves s.block as captured. `edit` runs after it and so has the
// last word: a case can undo the edits, put a value out of range or change the block too. An empty
// function skips that step.
SavedSettings SavedFrom(const DeviceLink& link, const std::function<void(SavedSettings&)>& edit) {
    SavedSettings s = CaptureSettings(link);
    OwnerEdits(s.form);
    if (edit) edit(s);
    return s;
}

// --- the merge rules ----------------------------------------------------------

struct MergeCase {
    const char* name;
    const char* profile;
    // Empty when the edits of OwnerEdits are all the case needs.
    std::function<void(SavedSettings&)> saved;       // the saved copy, after the owner's edits
    // Runs after the saved copy was taken, so the copy does not see the change; empty leaves the
    // device as it was.
    std::function<void(DeviceSettings&)> device;     // the device's block after the update (then stamped)
    std::set<std::string> restored;                  // names expected restored (empty: none)
    std::vector<std::string> leftPrefixes;           // each left entry starts with one of these, in order
};

// gtest finds this by argument-dependent lookup and uses it to name the case in its messages;
// without it, it would print the bytes of the struct.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class SettingsMergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(SettingsMergeTest, TakesOnlyWhatFits) {
    const MergeCase& c = GetParam();
    const std::optional<DeviceProfile> profile = MakeProfile(c.profile, Config());
    ASSERT_TRUE(profile);
    std::unique_ptr<DeviceLink> link = LinkWith(*profile);
    // Must come before c.device runs: the copy has to show the block as it was before the update
    // for the two to disagree.
    const SavedSettings saved = SavedFrom(*link, c.saved);
    // A case without a device change keeps the profile's block exactly as it is, with no new
    // stamp.
    if (c.device) {
        c.device(link->info.settings);
        StampSettings(link->info.settings, link->info.settingsKind);
    }
    // A copy, so that the comparisons below hold even if the merge were to touch the link.
    const DeviceSettings before = link->info.settings;

    const SettingsMerge merge = MergeSavedSettings(saved, *link);

    // As a set, so the order of the restored names does not count, unlike that of the left
    // entries.
    const std::set<std::string> restored(merge.restored.begin(), merge.restored.end());
    EXPECT_EQ(restored, c.restored);
    // ASSERT, because the loop indexes leftPrefixes by the size of merge.left. Only the start of
    // an entry is compared, so "all: " accepts whatever reason follows it.
    ASSERT_EQ(merge.left.size(), c.leftPrefixes.size()) << ::testing::PrintToString(merge.left);
    for (std::size_t i = 0; i < merge.left.size(); ++i)
        EXPECT_EQ(merge.left[i].rfind(c.leftPrefixes[i], 0), 0u) << merge.left[i];

    // What the merge wrote reads back as the saved values, field by field, and
    // the rest of the block is the device's.
    SettingsForm now = MakeSettingsForm(merge.block, link->info.settingsKind, link->info.brandBlock.data(),
                                        link->info.layout, Config());
    for (const std::string& name : merge.restored) {
        // The dot matters: "band.3" gives index 3 from the text after its first five characters,
        // while the single name "bands" does not match and is checked only by its presence in the
        // set.
        if (name.rfind("band.", 0) == 0) {
            const std::size_t i = std::stoul(name.substr(5));
            EXPECT_EQ(now.bands[i].checked, saved.form.bands[i].checked) << name;
        } else if (name == "timezone") {
            EXPECT_EQ(now.timeZone, saved.form.timeZone);
        } else if (name == "bright-start") {
            EXPECT_EQ(now.brightStart, saved.form.brightStart);
        } else if (name == "bright-end") {
            EXPECT_EQ(now.brightEnd, saved.form.brightEnd);
        } else if (name == "show-frequency") {
            EXPECT_EQ(now.showFrequency, saved.form.showFrequency);
        }
    }
    // With nothing restored, the result must be the device's block byte for byte. This covers the
    // "all: " cases as well as the one where nothing differs.
    if (merge.restored.empty()) {
        EXPECT_EQ(merge.block.block, before.block);
    }
    if (link->info.settingsKind == kSettingsKind3) {
        // Compared with the device's block after the update, not with the saved one: in
        // Kind3SubVersionChanged it is the raised sub version that has to stay.
        for (std::size_t at : {settings::kK3ModelId, settings::kK3FirmwareVersion, settings::kK3SubVersion,
                               settings::kK3RadarStatus, settings::kK3ParamVersion, settings::kK3Marker,
                               settings::kK3Ranges})
            EXPECT_EQ(merge.block.block[at], before.block[at]) << "firmware byte " << at << " changed";
    }
}

// Counts from zero, like the names the merge reports: Bands(5) is band.0 to band.4.
std::set<std::string> Bands(int n) {
    std::set<std::string> s;
    for (int i = 0; i < n; ++i) s.insert("band." + std::to_string(i));
    return s;
}
// Takes `a` by value, so a table entry can extend a fresh set in one expression.
std::set<std::string> Plus(std::set<std::string> a, std::initializer_list<const char*> b) {
    for (const char* x : b) a.insert(x);
    return a;
}

// OwnerEdits changes the whole form, so the expected set shows what a kind can carry over: twelve
// bands and show-frequency for "old", five bands and no show-frequency for "kind2" and "kind3".
// One bad value costs only its own field: a time zone of 14 or an end hour of 24 is left, and the
// others are still restored. A changed kind, sub version or band count leaves everything.
INSTANTIATE_TEST_SUITE_P(
    Rules, SettingsMergeTest,
    ::testing::Values(
        MergeCase{"Kind3SameLayout", "kind3", {}, {}, Plus(Bands(5), {"timezone", "bright-start", "bright-end"}), {}},
        MergeCase{"Kind2SameLayout", "kind2", {}, {}, Plus(Bands(5), {"timezone", "bright-start", "bright-end"}), {}},
        MergeCase{"Kind1SameLayout", "old", {}, {},
                  Plus(Bands(12), {"show-frequency", "timezone", "bright-start", "bright-end"}), {}},
        MergeCase{"Kind3BandCountsChanged", "kind3", {},
                  [](DeviceSettings& d) { d.block[settings::kK3BandCounts + 2] += 1; }, {}, {"all: "}},
        MergeCase{"Kind3SubVersionChanged", "kind3", {},
                  [](DeviceSettings& d) { d.block[settings::kK3SubVersion] += 1; }, {}, {"all: "}},
        MergeCase{"KindChanged", "kind2", [](SavedSettings& s) { s.kind = kSettingsKind1; }, {}, {}, {"all: "}},
        MergeCase{"TimeZoneOutOfRange", "kind3", [](SavedSettings& s) { s.form.timeZone = 14; }, {},
                  Plus(Bands(5), {"bright-start", "bright-end"}), {"timezone: 时区 出错！"}},
        MergeCase{"BrightnessOutOfRange", "kind2", [](SavedSettings& s) { s.form.brightEnd = 24; }, {},
                  Plus(Bands(5), {"timezone", "bright-start"}), {"bright-end: 白天亮度结束时间 出错！"}},
        MergeCase{"FieldGoneFromTheFirmware", "kind2", {},
                  [](DeviceSettings& d) { d.block[settings::kOldBrightStart] = 0xFF; },
                  Plus(Bands(5), {"timezone", "bright-end"}), {"bright-start: "}},
        MergeCase{"Kind3BandListChanged", "kind3", [](SavedSettings& s) { s.form.bands.pop_back(); }, {},
                  {"timezone", "bright-start", "bright-end"}, {"bands: "}},
        // Five boxes then, one per band now (a new layout record): the twelve
        // switches come back as they were.
        MergeCase{"Kind2BandViewChanged", "kind2",
                  [](SavedSettings& s) {
                      // One box fewer than the device shows, so the boxes no longer match one to
                      // one.
                      s.form.bands.pop_back();
                      // OwnerEdits touched only the form, so this flipped bit is what makes the
                      // band switches in the saved block differ from the device's.
                      s.block.block[settings::kOldBands] ^= 1;
                  },
                  {}, {"bands", "timezone", "bright-start", "bright-end"}, {}},
        MergeCase{"NothingDiffers", "kind3", [](SavedSettings& s) { s.form = MakeSettingsForm(
                      s.block, s.kind, MakeProfile("kind3", Config())->brandBlock.data(),
                      *MakeProfile("kind3", Config())->layout, Config()); },
                  {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- files ------------------------------------------------------------------------

TEST(SavedSettingsFileTest, RoundTripsAndRefusesWhatIsNotOurs) {
    std::unique_ptr<DeviceLink> link = LinkWith(*MakeProfile("kind3", Config()));
    const SavedSettings saved = SavedFrom(*link, {});
    SavedSettings back;
    std::string error;
    ASSERT_TRUE(SavedSettingsFromJson(SavedSettingsToJson(saved), back, &error)) << error;
    EXPECT_EQ(back.kind, saved.kind);
    EXPECT_EQ(back.block.block, saved.block.block);
    EXPECT_EQ(back.device, saved.device);
    // Stands in for a comparison of the form's fields: if the parsed copy had lost or changed a
    // value that the file holds, its text would differ.
    EXPECT_EQ(SavedSettingsToJson(back), SavedSettingsToJson(saved));

    const std::string good = SavedSettingsToJson(saved);
    // Replaces one key of an otherwise good file, so that a refusal comes down to that key.
    auto with = [&good](const char* key, const nlohmann::json& value) {
        nlohmann::json j = nlohmann::json::parse(good);
        j[key] = value;
        return j.dump();
    };
    const std::string block = nlohmann::json::parse(good)["block"];
    // Two hex digits make a byte, so substr(2) drops exactly one. Putting "zz" in front of the
    // rest restores the length, which leaves the digits as the only thing wrong. The time zone "8"
    // is a string, and 99999999999 does not fit in 32 bits.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"empty", ""},
        {"not JSON", "{\"format\": \"pelmora-settings\""},
        {"another program's", with("format", "other")},
        {"kind out of range", with("kind", 7)},
        {"block one byte short", with("block", block.substr(2))},
        {"block not hex", with("block", "zz" + block.substr(2))},
        {"no band list", with("bands", nullptr)},
        {"value not an integer", with("timeZone", "8")},
        {"value beyond 32 bits", with("timeZone", 99999999999LL)},
        // Found by fuzzing: read with a default, it threw instead of refusing.
        {"perEntryList not true or false", with("perEntryList", 1)},
        {"showFrequency not true or false", with("showFrequency", "on")},
    };
    for (const auto& [name, text] : bad) {
        SCOPED_TRACE(name);
        SavedSettings out;
        EXPECT_FALSE(SavedSettingsFromJson(text, out, &error));
    }
}

// --- round trip through an update ---------------------------------------------------

class SettingsRoundTripTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests can rely
        // on the folder and the package.
        ASSERT_FALSE(folder_.Path().empty());
        root_ = folder_.Path();
        fs::create_directories(root_ + "/sim");
        // Optional, because its argument is known only once folder_ has been checked.
        tempFolder_.emplace(root_);
        PackageContents contents = BuildSampleContents({}, Config());
        // Taken out so that the update needs no province answer: none is scripted here, and
        // RecordingHost records a test failure when it is asked without one.
        contents.hasProvinceTable = false;
        contents.provinces.clear();
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(WritePackage(contents, Config(), bytes));
        test::WriteAll(root_ + "/update.dpq", std::string(bytes.begin(), bytes.end()));
    }
    void TearDown() override {
        // The host and its link go before the server they are connected to. Resetting a null
        // host_, as after the command line test, does nothing.
        host_.reset();
        server_.reset();
        tempFolder_.reset();
    }

    // What the device holds now, read again.
    void ReadAgain() {
        // The reset comes first, so that nothing from an earlier read can pass for the device's
        // present state. A failed ASSERT leaves only this function; the calling test goes on.
        host_->link.ResetDeviceInfo();
        ASSERT_TRUE(host_->link.ReadDeviceInfo());
    }

    const test::TempFolder folder_{"pelmora-saved-"};
    std::optional<test::ScopedTempFolder> tempFolder_;
    std::string root_;
    // Still null after SetUp: the test body chooses the device profile, and only the round trip
    // makes a host.
    std::unique_ptr<SimLinkServer> server_;
    std::unique_ptr<test::RecordingHost> host_;
};

// Writes the owner's edits to the device, captures them, runs the update, and restarts the device
// so that it makes new settings. Then the file the worker saved is merged into those and written
// back.
TEST_P(SettingsRoundTripTest, SavedBeforeTheUpdateAndRestoredAfterTheRestart) {
    const std::optional<DeviceProfile> profile = MakeProfile(GetParam(), Config());
    ASSERT_TRUE(profile);
    server_ = std::make_unique<SimLinkServer>(root_ + "/sim", "owner", StrictDevice(*profile, Config()));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    host_ = std::make_unique<test::RecordingHost>(Config());
    // Must be the folder the server was started on, since that is how the link finds the emulated
    // device.
    host_->link.hid.SetSimDir(root_ + "/sim");
    host_->stateFolder = root_ + "/state/pelmora/";
    ASSERT_TRUE(ConnectDevice(host_->link, &error)) << error;
    DeviceLink& link = host_->link;

    // The owner's own settings, set as the settings dialog sets them.
    SettingsForm owner = CaptureSettings(link).form;
    OwnerEdits(owner);
    // An empty text means that the form is accepted; edits that do not suit the profile stop the
    // test here.
    ASSERT_EQ(ValidateSettingsForm(owner), "");
    DeviceSettings edited = link.info.settings;
    ApplySettingsForm(owner, edited);
    // Written, applied and read again, so that `before` holds what the device reports and not the
    // local copy.
    link.WriteSettings(edited.block.data());
    ASSERT_TRUE(link.ApplySettings());
    ASSERT_TRUE(link.ReadDeviceInfo());
    const SavedSettings before = CaptureSettings(link);

    host_->fields.localPackagePath = root_ + "/update.dpq";
    ASSERT_TRUE(host_->Run(60000)) << "the worker hung";
    // Exactly one message: a warning beside the success text would also fail the test.
    ASSERT_EQ(host_->messages.size(), 1u);
    ASSERT_EQ(host_->messages[0].text, shown::kUpdateSucceeded);
    // Worked out from the device's identity, independently of the worker, which must have reported
    // this one path and no other.
    const std::string path = SavedSettingsPath(host_->stateFolder, IdentityOf(link.info));
    ASSERT_EQ(host_->savedSettings, std::vector<std::string>{path});

    // The device starts again with its factory settings.
    server_->WithDevice([](EmulatedDevice& d) {
        d.Restart();
        return 0;
    });
    ReadAgain();
    // The device must have made its settings anew exactly once, and the next check makes sure that
    // they differ from the owner's. Otherwise the restore would prove nothing.
    ASSERT_EQ(server_->WithDevice([](EmulatedDevice& d) { return d.Counters().settingsRecreated; }), 1u);
    ASSERT_NE(link.info.settings.block, before.block.block);

    const std::optional<SavedSettings> saved = ReadSavedSettings(path, &error);
    ASSERT_TRUE(saved) << error;
    const SettingsMerge merge = MergeSavedSettings(*saved, link);
    EXPECT_TRUE(merge.left.empty()) << ::testing::PrintToString(merge.left);
    ASSERT_TRUE(merge.Changes());
    ASSERT_TRUE(RestoreSettings(link, merge));

    // What the device holds now, read from its memory: the owner's fields are
    // back, and the block is the factory one wherever the owner had no say.
    ReadAgain();
    const SettingsForm after = CaptureSettings(link).form;
    // (A p68 shows one box per band once the update stored its layout record.)
    if (after.bands.size() == before.form.bands.size()) {
        for (std::size_t i = 0; i < after.bands.size(); ++i)
            EXPECT_EQ(after.bands[i].checked, before.form.bands[i].checked) << i;
    }
    EXPECT_EQ(after.showFrequency, before.form.showFrequency);
    EXPECT_EQ(after.timeZone, before.form.timeZone);
    EXPECT_EQ(after.brightStart, before.form.brightStart);
    EXPECT_EQ(after.brightEnd, before.form.brightEnd);
    // The whole block is compared, so the band switches are covered even where the number of boxes
    // changed and the loop above was skipped.
    EXPECT_EQ(link.info.settings.block, before.block.block)
        << "the owner's block and the factory block differ only in the owner's fields";
}

// The parameter is a profile name; the first ASSERT of the test stops a name that MakeProfile does
// not know.
INSTANTIATE_TEST_SUITE_P(Kinds, SettingsRoundTripTest, ::testing::Values("old", "kind2", "p68", "kind3"));

// pelmora-cli settings export, then other settings, then import: the device has
// the exported ones again, and the program says what it changed and what it left.
TEST_F(SettingsRoundTripTest, CliExportAndImport) {
    // A TEST_F runs once, outside the list of parameters, so the profile is fixed here and
    // GetParam() must not be called.
    server_ = std::make_unique<SimLinkServer>(root_ + "/sim", "owner",
                                              StrictDevice(*MakeProfile("kind3", Config()), Config()));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    // Reads the block straight from the emulated device's memory, at block number times block
    // size, so the checks do not depend on what the program prints.
    auto block = [this] {
        return server_->WithDevice([](EmulatedDevice& d) {
            return d.Peek(0, kSettingsBlockNumber * kSettingsBlockSize, kSettingsBlockSize);
        });
    };
    // Each call is a process of its own, so only the device and the files carry anything over to
    // the next one. Gives the exit code and the output.
    auto cli = [this](std::vector<std::string> args) {
        args.insert(args.begin(), {PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim"});
        const int rc = test::RunProgram(args, root_ + "/out.txt");
        return std::make_pair(rc, test::ReadAll(root_ + "/out.txt"));
    };
    const std::string file = root_ + "/mine.json";
    ASSERT_EQ(cli({"settings", "export", file}).first, 0);
    const std::vector<uint8_t> mine = block();
    ASSERT_EQ(cli({"settings", "set", "timezone=-5", "band.1=off"}).first, 0);
    // Without this, the equality after the import would also hold if "set" had changed nothing.
    ASSERT_NE(block(), mine);

    // An edited file: an impossible brightness is left, and said so.
    nlohmann::json j = nlohmann::json::parse(test::ReadAll(file));
    // Above 24, which the merge rules already refuse, so the import has to leave this field and
    // take the others.
    j["brightEnd"] = 30;
    test::WriteAll(root_ + "/edited.json", j.dump());

    // One field that is left does not make the import fail: the exit code stays 0.
    const auto [rc, out] = cli({"settings", "import", root_ + "/edited.json", "--yes"});
    EXPECT_EQ(rc, 0) << out;
    for (const char* text : {"restore  band.1", "restore  timezone", "left     bright-end: 白天亮度结束时间 出错！", "配置成功！"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    // The whole block can match although bright-end was left, because "set" changed only the time
    // zone and one band, and the device still held the exported end hour.
    EXPECT_EQ(block(), mine);

    const auto [againRc, again] = cli({"settings", "import", file});  // nothing to change: no question
    EXPECT_EQ(againRc, 0) << again;
    EXPECT_NE(again.find("nothing to restore"), std::string::npos) << again;

    // The closing brace is missing, so this is not JSON. The exit code 2 sets a file that cannot
    // be read apart from one with a field left out.
    test::WriteAll(root_ + "/broken.json", "{\"format\": 1");
    EXPECT_EQ(cli({"settings", "import", root_ + "/broken.json", "--yes"}).first, 2);
}

}  // namespace
}  // namespace pelmora
