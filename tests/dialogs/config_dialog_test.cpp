// The real settings dialog, offscreen: its band boxes and controls for each
// settings kind, OK with a refused value answered like a user, Cancel and the
// close paths, and what reaches the working block.
#include <gtest/gtest.h>

#include <QtGui/QAccessible>

#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <functional>

#include "config/build_config.h"
#include "device/command_frame.h"
#include "dialogs/config_dialog.h"
#include "emulator/device_profile.h"
#include "message_box_answer.h"

namespace pelmora {
namespace {

using namespace settings;
using namespace config_dialog;

// What one dialog run needs, copied out of a device profile so that a test can alter the settings
// block or the brand before opening. When there is no layout, RunDialog hands the dialog a null
// pointer.
struct Device {
    DeviceSettings block;
    int32_t kind = 0;
    int32_t boot = 0;
    std::array<uint8_t, 256> brand{};
    std::optional<FlashLayout> layout;
};

// MakeProfile's result is dereferenced unchecked, so the name must be a profile it knows.
Device Profile(const char* name) {
    const DeviceProfile p = *MakeProfile(name, BrandedBuildConfig());
    // The braces fill Device by position, so this order has to follow the order of its members:
    // block, kind, boot, brand, layout.
    return {DeviceSettings{p.defaultSettings}, p.settingsKind, p.bootVersion, p.brandBlock, p.layout};
}

// Each control is looked up by an object name that is its id in decimal. The result is null when
// no child of type T has that name, which one test uses to prove that a box is gone.
template <typename T>
T* Control(QWidget& dialog, int id) {
    return dialog.findChild<T*>(QString::number(id));
}

class ConfigDialogTest : public ::testing::Test {
protected:
    // Opens the dialog on `working`; `user` runs inside it once it is shown.
    int RunDialog(const Device& d, DeviceSettings* working, std::function<void()> user) {
        // Queued before the dialog opens, because ShowSettingsDialog returns after the dialog has
        // closed; the timer then fires from the event loop that runs inside that call.
        QTimer::singleShot(0, &dialog, [this, user] {
            // A failed ASSERT inside the user action leaves that lambda alone, so the visibility
            // check below still runs and closes the dialog.
            user();
            // A user action that leaves the dialog open is ended with Cancel, so
            // a failing test never waits for ever.
            if (dialog.isVisible()) Control<QPushButton>(dialog, kCancelId)->click();
        });
        return dialog.ShowSettingsDialog(QStringLiteral("配置"), d.boot, d.kind, d.brand.data(),
                                         d.layout ? &*d.layout : nullptr, working);
    }

    // One dialog object serves every run of a test, so anything a run leaves behind would show in
    // the next one.
    CConfigDialog dialog{BrandedBuildConfig()};
};

TEST_F(ConfigDialogTest, Kind3BoxesAreBuiltInTwoColumnsAndRemovedOnClose) {
    Device d = Profile("kind3");
    uint8_t* b = d.block.block.data();
    // The five counts add up to 9 (1 + 2 + 3 + 1 + 2), the number of boxes expected below. The
    // flags alternate, so boxes 1, 3, 5 and 7 start checked. The block is edited before it is
    // copied to the working block.
    const int8_t counts[5] = {1, 2, 3, 1, 2};
    for (int i = 0; i < 5; ++i) b[kK3BandCounts + i] = static_cast<uint8_t>(counts[i]);
    for (int i = 0; i < 9; ++i) b[kK3Bands + i] = static_cast<uint8_t>(i % 2);
    b[kK3SubVersion] = 5;
    DeviceSettings working = d.block;

    const int result = RunDialog(d, &working, [&] {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("配置              AMI     Boot:1012     程序版本：%1")
                                            .arg(static_cast<int32_t>(d.layout->Word(layout::kFirmwareVersion))));
        const QRect first = Control<QCheckBox>(dialog, kBandColumn1Id)->geometry();
        const QRect second = Control<QCheckBox>(dialog, kBandColumn2Id)->geometry();
        ASSERT_EQ(dialog.BandBoxes().size(), 9u);
        for (int i = 0; i < 9; ++i) {
            QCheckBox* box = Control<QCheckBox>(dialog, kFirstBandBoxId + i);
            ASSERT_NE(box, nullptr) << i;
            EXPECT_TRUE(box->isVisible()) << i;
            EXPECT_EQ(box->isChecked(), i % 2 == 1) << i;
            const QRect r = box->geometry();
            // Seven boxes fill the first column: box 6 is its row 6, while box 7 is row 0 and box
            // 8 is row 1 of the second column.
            const int row = i < 7 ? i : i - 7;
            const QRect& start = i < 7 ? first : second;
            EXPECT_EQ(r.left(), start.left()) << i;
            EXPECT_EQ(r.top(), start.top() + row * (first.height() + kBandRowGapPx)) << i;
            EXPECT_EQ(r.height(), first.height()) << i;
        }
        EXPECT_TRUE(Control<QCheckBox>(dialog, 102)->text().startsWith(QStringLiteral("Ku2频段(")));
        EXPECT_TRUE(Control<QCheckBox>(dialog, 108)->text().startsWith(QStringLiteral("雷射2频段")));
        Control<QPushButton>(dialog, kOkId)->click();
    });
    EXPECT_EQ(result, kDialogOk);
    EXPECT_TRUE(dialog.BandBoxes().empty());
    // The boxes must be destroyed by the time the call returns, not merely hidden, or this lookup
    // would still find the first one.
    EXPECT_EQ(Control<QCheckBox>(dialog, kFirstBandBoxId), nullptr);
    EXPECT_EQ(working.block, d.block.block);  // nothing changed by the user
}

TEST_F(ConfigDialogTest, Kind1KA3ToggleWritesOnlyByte19) {
    Device d = Profile("old");
    d.brand = MakeBrandBlock("OTHER BRAND");
    DeviceSettings working = d.block;
    const int result = RunDialog(d, &working, [&] {
        ASSERT_EQ(dialog.BandBoxes().size(), 12u);
        QCheckBox* ka3 = Control<QCheckBox>(dialog, kFirstBandBoxId + 8);
        // The click below is meaningful for byte 19 if index 8 really is the KA3 box, so a wrong
        // label ends the user action here.
        ASSERT_EQ(ka3->text(), QStringLiteral("KA3频段(34.600~35.450)"));
        EXPECT_TRUE(Control<QCheckBox>(dialog, kShowFrequencyId)->isVisible());
        EXPECT_FALSE(Control<QCheckBox>(dialog, kTwelveHourId)->isVisible());
        ka3->click();
        Control<QPushButton>(dialog, kOkId)->click();
    });
    ASSERT_EQ(result, kDialogOk);
    // Compares the whole block: the click must leave byte 19 at 0, and any other byte that OK
    // touched fails with its index.
    for (std::size_t i = 0; i < 256; ++i)
        EXPECT_EQ(working.block[i], i == 19 ? uint8_t{0} : d.block.block[i]) << "byte " << i;
}

TEST_F(ConfigDialogTest, BrightnessStart11IsRefusedAndTheDialogStaysOpen) {
    const Device d = Profile("kind2");
    DeviceSettings working = d.block;
    MessageBoxAnswer seen;
    bool openAfterRefusal = false;
    const int result = RunDialog(d, &working, [&] {
        Control<QLineEdit>(dialog, kBrightStartEditId)->setText(QStringLiteral("11"));
        // Armed before the click, because the click does not return until the message box is
        // answered; the answer comes from a timer that runs inside the box's own event loop.
        seen.Arm(QMessageBox::Ok);
        Control<QPushButton>(dialog, kOkId)->click();
        openAfterRefusal = dialog.isVisible();
        EXPECT_EQ(working.block, d.block.block);
        // The same dialog accepts 9 after refusing 11, so a refusal must leave it usable and the
        // second OK must store the corrected value.
        Control<QLineEdit>(dialog, kBrightStartEditId)->setText(QStringLiteral("9"));
        Control<QPushButton>(dialog, kOkId)->click();
    });
    // Stops the test if no box appeared, since the text, caption and buttons compared next are
    // filled in when one is answered.
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.text, QStringLiteral("白天亮度开始时间 出错！"));
    EXPECT_EQ(seen.caption, QStringLiteral("错误")) << "an empty caption shows the program's name";
    EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_TRUE(openAfterRefusal);
    EXPECT_EQ(result, kDialogOk);
    EXPECT_EQ(working.block[kOldBrightStart], 9);
}

// A screen reader names each of the three fields by the label beside it.
TEST_F(ConfigDialogTest, TheThreeFieldsAreNamedByTheirLabels) {
    const Device d = Profile("kind2");
    DeviceSettings working = d.block;
    RunDialog(d, &working, [&] {
        // The first element spells out std::pair because the type of the list is deduced from it;
        // the bare braces that follow are converted to that type.
        for (const auto& [edit, label] : {std::pair{kTimeZoneEditId, kTimeZoneLabelId},
                                          {kBrightStartEditId, kBrightStartLabelId},
                                          {kBrightEndEditId, kBrightEndLabelId}}) {
            QAccessibleInterface* field = QAccessible::queryAccessibleInterface(Control<QLineEdit>(dialog, edit));
            ASSERT_NE(field, nullptr) << edit;
            // Without this check an unnamed field beside an empty label would pass the comparison
            // below.
            EXPECT_FALSE(Control<QLabel>(dialog, label)->text().isEmpty()) << label;
            EXPECT_EQ(field->text(QAccessible::Name), Control<QLabel>(dialog, label)->text()) << edit;
        }
        Control<QPushButton>(dialog, kCancelId)->click();
    });
}

TEST_F(ConfigDialogTest, OutOfRangeTimeZoneAndMissingBrightnessAreHiddenAndKept) {
    Device d = Profile("kind3");
    // Both values are ones the dialog does not offer for editing: its fields for them stay hidden,
    // and OK must write back neither a default nor an empty text in their place.
    d.block.block[kK3TimeZone] = 14;
    d.block.block[kK3BrightStart] = 0xFF;
    DeviceSettings working = d.block;
    const int result = RunDialog(d, &working, [&] {
        for (int id : {kTimeZoneEditId, kTimeZoneLabelId, kBrightStartLabelId, kBrightStartEditId})
            EXPECT_FALSE(dialog.findChild<QWidget*>(QString::number(id))->isVisible()) << id;
        EXPECT_TRUE(Control<QLineEdit>(dialog, kBrightEndEditId)->isVisible());
        EXPECT_EQ(Control<QLabel>(dialog, kBrightEndLabelId)->text(), QStringLiteral("白天亮度结束时间(15~23)"));
        Control<QPushButton>(dialog, kOkId)->click();
    });
    EXPECT_EQ(result, kDialogOk);
    EXPECT_EQ(working.block[kK3TimeZone], 14);
    EXPECT_EQ(working.block[kK3BrightStart], 0xFF);
}

TEST_F(ConfigDialogTest, CancelEscapeAndTheCloseBoxStoreNothing) {
    const Device d = Profile("kind2");
    for (int how = 0; how < 3; ++how) {
        // A fresh copy for each way of leaving: 0 is the Cancel button, 1 the Escape key, 2 the
        // close box. A text and a band box are both changed first, so a partial store would show.
        DeviceSettings working = d.block;
        const int result = RunDialog(d, &working, [&] {
            Control<QLineEdit>(dialog, kTimeZoneEditId)->setText(QStringLiteral("3"));
            dialog.BandBoxes().front()->click();
            if (how == 0) Control<QPushButton>(dialog, kCancelId)->click();
            if (how == 1) QTest::keyClick(&dialog, Qt::Key_Escape);
            if (how == 2) dialog.close();
        });
        EXPECT_EQ(result, kDialogCancel) << how;
        EXPECT_EQ(working.block, d.block.block) << how;
        EXPECT_TRUE(dialog.BandBoxes().empty()) << how;
    }
}

TEST_F(ConfigDialogTest, WithoutAWorkingBlockNothingIsShown) {
    const Device d = Profile("kind2");
    bool shown = false;
    QTimer::singleShot(0, &dialog, [&] { shown = dialog.isVisible(); });
    EXPECT_EQ(dialog.ShowSettingsDialog(QStringLiteral("配置"), d.boot, d.kind, d.brand.data(), nullptr, nullptr),
              kDialogCancel);
    // Gives the queued timer its turn. Without it, shown would stay false because the lambda had
    // not run, and the check below would prove nothing.
    QCoreApplication::processEvents();
    EXPECT_FALSE(shown);
}

TEST_F(ConfigDialogTest, EachOpeningRebuildsTheBandList) {
    Device five = Profile("kind2");  // five boxes
    Device entries = Profile("old");
    entries.brand = MakeBrandBlock("OTHER BRAND");  // twelve boxes
    DeviceSettings working = five.block;
    std::size_t count = 0;
    // This action closes nothing itself; RunDialog ends the run with Cancel, so the same dialog
    // object can be opened again for the other device.
    RunDialog(five, &working, [&] { count = dialog.BandBoxes().size(); });
    EXPECT_EQ(count, 5u);
    working = entries.block;
    RunDialog(entries, &working, [&] {
        count = dialog.BandBoxes().size();
        EXPECT_EQ(Control<QCheckBox>(dialog, kFirstBandBoxId + 11)->text(), QStringLiteral("雷射频段"));
    });
    EXPECT_EQ(count, 12u);
}

}  // namespace
}  // namespace pelmora
