// The window brings the owner's settings back after an update: a device that
// connects with other settings than those saved before its last update gets the
// question once; Yes writes the saved owner fields into it, No forgets the copy.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "app/pelmora_dlg.h"
#include "device/device_settings.h"
#include "device/settings_form.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "session/saved_settings.h"
#include "session/state_folder.h"
#include "tests/nothing_happens.h"
#include "tests/shown_texts.h"
#include "tests/app/window_test_support.h"

namespace pelmora {
namespace {

// Plays the two halves of an owner's update without running one. The test first connects with a
// link of its own, alters the captured settings and writes them as the saved copy, leaving the
// device itself untouched. It then opens the real window, lets a prepared answer meet the
// question, and compares the device's settings block, the window's reading of it and the saved
// file with what the case expects. The first link has to be closed before the window connects to
// the same server.
QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

// `saved` may be empty and then changes nothing. `closingText` also decides how many boxes are
// expected: one when it is empty, two otherwise.
struct RestoreCase {
    const char* name;
    QMessageBox::StandardButton answer;
    std::function<void(SettingsForm&)> saved;  // the owner's settings as saved
    bool restored;                             // the device holds them afterwards
    std::string closingText;                   // the box after the question; empty: none
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class RestoreSettingsTest : public ::testing::TestWithParam<RestoreCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        simDir_ = tmp_.filePath("sim").toStdString();
        ASSERT_TRUE(QDir().mkpath(Q(simDir_)));
        config_ = test::ConfigWithoutEndpoints();
        server_ = std::make_unique<SimLinkServer>(simDir_, "owner",
                                                  StrictDevice(*MakeProfile("kind3", config_), config_));
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
    }
    void TearDown() override {
        // The window lets go of its link before the server behind it stops.
        window_.reset();
        server_->Stop();
    }

    // The settings block as the emulated device holds it.
    std::array<uint8_t, kSettingsBlockSize> DeviceBlock() {
        // Reads the emulator's memory directly, past the window and its link, so the result does
        // not depend on the code under test. Block n begins at byte n * kSettingsBlockSize.
        return server_->WithDevice([](EmulatedDevice& d) {
            std::array<uint8_t, kSettingsBlockSize> b{};
            const std::vector<uint8_t> bytes = d.Peek(0, kSettingsBlockNumber * kSettingsBlockSize, kSettingsBlockSize);
            std::copy(bytes.begin(), bytes.end(), b.begin());
            return b;
        });
    }

    QTemporaryDir tmp_;
    std::string simDir_;
    BuildConfig config_;
    std::unique_ptr<SimLinkServer> server_;
    std::unique_ptr<CPelmoraDlg> window_;
};

TEST_P(RestoreSettingsTest, AskedOnceWhenTheDeviceComesBack) {
    const RestoreCase& c = GetParam();
    // What was saved before the update: the owner's settings, unlike the
    // factory settings the device holds now.
    std::string path;
    SavedSettings saved;
    {
        DeviceLink link(config_);
        link.SetSimDir(simDir_);
        std::string error;
        ASSERT_TRUE(ConnectDevice(link, &error)) << error;
        saved = CaptureSettings(link);
        // Inverting each band makes it differ from the device whatever the factory values are, so
        // a band that was not restored shows up.
        for (SettingsBand& b : saved.form.bands) b.checked = !b.checked;
        saved.form.timeZone = 3;
        saved.form.brightStart = 9;
        // Runs last, so a case can replace the values above, as the one that turns time zone 3
        // into 14 does.
        if (c.saved) c.saved(saved.form);
        // The path comes from the captured device's identity, which is how the window can find the
        // copy for the device it connects to.
        path = SavedSettingsPath(StateFolder(), saved.device);
        ASSERT_FALSE(path.empty());
        Reason written;
        ASSERT_TRUE(WriteSavedSettings(path, saved, &written)) << written;
        link.EndSession();
        link.Close();
    }
    ASSERT_TRUE(server_->WaitForHost(false, 10000));
    // The baseline: the bytes that No must leave alone, and the source of the time zone kept when
    // the saved one is refused.
    const auto factory = DeviceBlock();

    test::ModalAnswerer answerer;
    // Set before the window opens, because the question comes up on its own once the device
    // connects.
    answerer.Answer(c.answer);
    window_ = std::make_unique<CPelmoraDlg>(config_, CPelmoraDlg::Options{simDir_, false, {}, {}});
    window_->OnInitDialog();
    window_->show();
    const std::size_t boxes = c.closingText.empty() ? 1 : 2;
    ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.Seen().size() >= boxes; }, 30000));
    // The wait above ends as soon as enough boxes were seen; this pause gives a surplus one time
    // to appear before the exact count is checked.
    QTest::qWait(test::kNothingHappensMs);  // no further box follows

    ASSERT_EQ(answerer.Seen().size(), boxes);
    EXPECT_EQ(answerer.Seen()[0].text, Q(kRestoreSettingsQuestion));
    EXPECT_EQ(answerer.Seen()[0].buttons, QMessageBox::Yes | QMessageBox::No);
    if (boxes == 2) {
        EXPECT_EQ(answerer.Seen()[1].text, Q(c.closingText));
    }
    // Holds for both answers: Yes uses the copy up, No drops it.
    EXPECT_FALSE(std::filesystem::exists(path)) << "the saved copy stays after the question";

    const auto now = DeviceBlock();
    if (!c.restored) {
        EXPECT_EQ(now, factory);
        return;
    }
    // The form is built from what the window holds, not from the device. The block comparison that
    // follows ties the two together, so the field checks after it speak for the device as well.
    const SettingsForm form = MakeSettingsForm(window_->deviceLink().info.settings, kSettingsKind3,
                                               window_->deviceLink().info.brandBlock.data(),
                                               window_->deviceLink().info.layout, config_);
    EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.end()),
              std::vector<uint8_t>(window_->deviceLink().info.settings.block.begin(),
                                   window_->deviceLink().info.settings.block.end()))
        << "the window read the information again";
    for (std::size_t i = 0; i < form.bands.size(); ++i) EXPECT_EQ(form.bands[i].checked, saved.form.bands[i].checked);
    EXPECT_EQ(form.brightStart, 9);
    // A time zone out of range stays as the device has it.
    const bool zoneInRange = saved.form.timeZone >= kTimeZoneMin && saved.form.timeZone <= kTimeZoneMax;
    // A saved zone of 3 is expected back as 3. A saved 14 is refused, so the factory byte is
    // expected instead, read as signed because zones can be negative. The other fields are
    // restored either way.
    EXPECT_EQ(form.timeZone, zoneInRange ? saved.form.timeZone : static_cast<int8_t>(factory[settings::kK3TimeZone]));

    // Connected again later: nothing left to ask about.
    window_->OfferSavedSettings();
    QTest::qWait(test::kNothingHappensMs);
    EXPECT_EQ(answerer.Seen().size(), boxes);
}

// The out-of-range case still counts as restored: one refused field does not stop the rest, and
// the closing box names it on a line after the usual success text.
INSTANTIATE_TEST_SUITE_P(
    Answers, RestoreSettingsTest,
    ::testing::Values(
        RestoreCase{"Yes", QMessageBox::Yes, {}, true, shown::kSettingsDone},
        RestoreCase{"YesWithAFieldOutOfRange", QMessageBox::Yes, [](SettingsForm& f) { f.timeZone = 14; }, true,
                    std::string(shown::kSettingsDone) + "\n" + kRestoreSettingsLeft + "timezone: 时区 出错！"},
        RestoreCase{"No", QMessageBox::No, {}, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora
