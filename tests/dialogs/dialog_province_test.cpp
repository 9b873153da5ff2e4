// The real province dialog, offscreen: ticks on the map, the 12-province limit,
// the national box, OK with its questions answered like a user, the close paths,
// and the picture drawn stretched behind the boxes.
#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <functional>

#include "dialogs/dialog_province.h"
#include "message_box_answer.h"
#include "resources/resources.h"

namespace pelmora {
namespace {

using namespace province_dialog;

// Runs the real CDialogProvince over the map picture, clicks its controls by id and checks the
// ticks, the count label, the message texts, the exec() result and Selection(). RunDialog queues
// the user's actions and then blocks in exec(), so they run while the dialog is open. Where a
// message box is expected, a MessageBoxAnswer is armed just before the click that raises it,
// because that click returns only after the box is answered. Tests build a new dialog for each
// run, so no ticks carry over.
QPixmap Map() {
    InitResources();
    return QPixmap(BitmapPath(kBackgroundBitmapId));
}

// Returns null for an unknown id, and the callers use the result unchecked. A province's id is the
// base plus its index, so 2033 is the box for flag 33.
QCheckBox* Box(QWidget& dialog, int id) { return dialog.findChild<QCheckBox*>(QString::number(id)); }

QString Label(QWidget& dialog) { return dialog.findChild<QLabel*>(QString::number(kCountLabelId))->text(); }

// click() toggles, so the boxes in the range must be unticked beforehand; a ticked one would be
// cleared.
void Tick(QWidget& dialog, int first, int count) {
    for (int i = first; i < first + count; ++i) Box(dialog, kProvinceControlIdBase + i)->click();
}

// Runs the dialog; `user` acts inside it, and a dialog it leaves open is closed.
int RunDialog(CDialogProvince& dialog, std::function<void()> user) {
    // Closing a dialog that `user` left open makes exec() return, with kDialogCancel as its
    // result. Without it a failed expectation could leave the test waiting.
    QTimer::singleShot(0, &dialog, [&dialog, user] {
        user();
        if (dialog.isVisible()) dialog.close();
    });
    return dialog.exec();
}

TEST(DialogProvince, ThirteenthProvinceIsRefusedWithItsMessage) {
    CDialogProvince dialog(Map());
    MessageBoxAnswer seen;
    RunDialog(dialog, [&] {
        // Indices 0 to 11 use up the limit of twelve, so the next click, on index 30, is the
        // thirteenth.
        Tick(dialog, 0, 12);
        seen.Arm(QMessageBox::Ok);
        Box(dialog, 2030)->click();
        // Only the refused box goes back to unticked; the twelfth tick, 2011, and the count of 12
        // must stand.
        EXPECT_FALSE(Box(dialog, 2030)->isChecked());
        EXPECT_TRUE(Box(dialog, 2011)->isChecked());
        EXPECT_NE(Label(dialog).indexOf(QStringLiteral("已勾选(12)省份")), -1);
    });
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.text, QStringLiteral("已经选择12个省份，分省数据包最多只能选择12个省份！请取消勾选省份后再选择。"));
    EXPECT_EQ(seen.caption, QStringLiteral("省份选择"));
}

TEST(DialogProvince, NationalBoxClearsProvincesAndAProvinceClearsIt) {
    CDialogProvince dialog(Map());
    RunDialog(dialog, [&] {
        Tick(dialog, 3, 4);
        EXPECT_NE(Label(dialog).indexOf(QStringLiteral("已勾选(4)省份")), -1);
        Box(dialog, kNationalId)->click();
        // Checks the whole range, not just indices 3 to 6 that were ticked.
        for (int i = 0; i < static_cast<int>(kProvinceCount); ++i)
            EXPECT_FALSE(Box(dialog, kProvinceControlIdBase + i)->isChecked()) << i;
        EXPECT_NE(Label(dialog).indexOf(QStringLiteral("已勾选(0)省份")), -1);
        Box(dialog, 2020)->click();
        EXPECT_FALSE(Box(dialog, kNationalId)->isChecked());
        EXPECT_TRUE(Box(dialog, 2020)->isChecked());
    });
}

TEST(DialogProvince, FiveProvincesAskFirstNoKeepsThemYesCloses) {
    CDialogProvince dialog(Map());
    // One object per question: Arm() does not reset `seen` or the noted text, so a reused object
    // would still report the first box.
    MessageBoxAnswer first;
    MessageBoxAnswer second;
    bool openAfterNo = false;
    int ticksAfterNo = 0;
    const int result = RunDialog(dialog, [&] {
        Tick(dialog, 10, 5);
        first.Arm(QMessageBox::No);
        dialog.findChild<QPushButton*>(QString::number(kOkId))->click();
        openAfterNo = dialog.isVisible();
        // Answering No must return to the dialog with all five ticks in place, so that the user
        // can add more.
        for (int i = 10; i < 15; ++i) ticksAfterNo += Box(dialog, kProvinceControlIdBase + i)->isChecked() ? 1 : 0;
        second.Arm(QMessageBox::Yes);
        dialog.findChild<QPushButton*>(QString::number(kOkId))->click();
    });
    ASSERT_TRUE(first.seen && second.seen);
    EXPECT_EQ(first.text, QStringLiteral("只选择了5个省份，最多可以选择12个省份，更好的体验建议选满12个省份，确定不选择直接更新？"));
    EXPECT_EQ(first.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_TRUE(openAfterNo);
    EXPECT_EQ(ticksAfterNo, 5);
    EXPECT_EQ(result, kDialogOk);
    EXPECT_EQ(dialog.Selection().mode, 1);
    // Exactly flags 10 to 14 may be set, which catches both a lost tick and a shifted index.
    for (std::size_t i = 0; i < kProvinceCount; ++i)
        EXPECT_EQ(dialog.Selection().selected[i], (i >= 10 && i < 15) ? 1 : 0) << i;
}

TEST(DialogProvince, TwelveProvincesCloseAtOnceAndTaiwanIsFlag33) {
    CDialogProvince dialog(Map());
    MessageBoxAnswer seen;
    const int result = RunDialog(dialog, [&] {
        QCheckBox* taiwan = Box(dialog, 2033);
        EXPECT_EQ(taiwan->text(), QStringLiteral("台湾"));
        taiwan->click();
        // Taiwan plus indices 0 to 10 makes exactly twelve, the one count of provinces that closes
        // without a question.
        Tick(dialog, 0, 11);
        // No box is expected here. Arming anyway means that an unexpected one is noted and
        // answered instead of blocking the click.
        seen.Arm(QMessageBox::Ok, 300);
        dialog.findChild<QPushButton*>(QString::number(kOkId))->click();
    });
    EXPECT_EQ(result, kDialogOk);
    EXPECT_FALSE(seen.seen);
    EXPECT_EQ(dialog.Selection().selected[33], 1);
    // The neighbouring flag is checked too, because an index off by one would set 32 instead of
    // 33.
    EXPECT_EQ(dialog.Selection().selected[32], 0);
}

TEST(DialogProvince, OkWithoutAnyChoiceIsRefused) {
    CDialogProvince dialog(Map());
    MessageBoxAnswer seen;
    bool open = false;
    const int result = RunDialog(dialog, [&] {
        seen.Arm(QMessageBox::Ok);
        dialog.findChild<QPushButton*>(QString::number(kOkId))->click();
        open = dialog.isVisible();
    });
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.text, QStringLiteral("至少需选择一个省数据或者选择全国包！"));
    EXPECT_TRUE(open);
    EXPECT_EQ(result, kDialogCancel);  // closed afterwards by the close box
}

TEST(DialogProvince, ProvincesThenNationalThenOkTakesTheSlimPackage) {
    CDialogProvince dialog(Map());
    const int result = RunDialog(dialog, [&] {
        Tick(dialog, 0, 6);
        Box(dialog, kNationalId)->click();
        // The national box has cleared the six ticks, yet OK must close without the refusal for an
        // empty choice or the question for a partial one.
        dialog.findChild<QPushButton*>(QString::number(kOkId))->click();
    });
    EXPECT_EQ(result, kDialogOk);
    EXPECT_EQ(dialog.Selection().mode, 0);
}

TEST(DialogProvince, CloseBoxAndEscapeCancelAndEveryOpeningStartsEmpty) {
    for (int how = 0; how < 2; ++how) {
        CDialogProvince dialog(Map());
        // Starts at -1 so that the check for 0 also fails if the callback never ran.
        int ticked = -1;
        const int result = RunDialog(dialog, [&] {
            ticked = 0;
            for (int i = 0; i < static_cast<int>(kProvinceCount); ++i)
                ticked += Box(dialog, kProvinceControlIdBase + i)->isChecked() ? 1 : 0;
            Tick(dialog, 0, 12);
            if (how == 0) dialog.close();
            else QTest::keyClick(&dialog, Qt::Key_Escape);
        });
        EXPECT_EQ(ticked, 0) << how;
        EXPECT_EQ(result, kDialogCancel) << how;
    }
}

TEST(DialogProvince, MapIsDrawnStretchedOverTheClientArea) {
    const QPixmap map = Map();
    ASSERT_EQ(map.size(), QSize(kMapWidthPx, kMapHeightPx));
    CDialogProvince dialog(map);
    // grab() renders the dialog into a pixmap without exec(), so no event loop or user action is
    // needed here.
    const QImage shot = dialog.grab().toImage();
    const QImage source = map.toImage();
    // Points away from every control: the picture's colour at the same relative place.
    for (const QPointF at : {QPointF(0.30, 0.20), QPointF(0.75, 0.45), QPointF(0.95, 0.97), QPointF(0.05, 0.6)}) {
        // Positions are fractions of each image's own size, since the map is stretched and the two
        // sizes may differ.
        const QColor want = source.pixelColor(static_cast<int>(at.x() * source.width()),
                                              static_cast<int>(at.y() * source.height()));
        const QColor got = shot.pixelColor(static_cast<int>(at.x() * shot.width()),
                                           static_cast<int>(at.y() * shot.height()));
        // The summed difference over three channels may reach 24, which leaves room for blending
        // when scaling: 8 off in each channel still passes, 25 in all does not.
        EXPECT_LE(std::abs(want.red() - got.red()) + std::abs(want.green() - got.green()) +
                      std::abs(want.blue() - got.blue()),
                  24)
            << at.x() << "," << at.y();
    }
}

}  // namespace
}  // namespace pelmora
