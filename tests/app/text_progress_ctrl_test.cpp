/*
 * Drives the text progress bar and the shade button as live widgets and checks both what they draw
 * and when. The bar tests compare RepaintRequests() before and after a change, so that a needless
 * repaint shows up as a count, or grab the bar and compare single pixels with its palette. A
 * fresh, shown bar is set up for each of them, while the button test makes its own buttons.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include "app/shade_button.h"
#include "app/text_progress_ctrl.h"

namespace pelmora {
namespace {

class TextProgressCtrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        bar.resize(202, 20);  // 200 pixels inside the frame
        bar.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    }
    CTextProgressCtrl bar;
};

TEST_F(TextProgressCtrlTest, SameTextDoesNotRepaint) {
    bar.SetWindowText(QString::fromUtf8("正在更新"));
    const uint64_t after = bar.RepaintRequests();
    bar.SetWindowText(QString::fromUtf8("正在更新"));
    EXPECT_EQ(bar.RepaintRequests(), after);
    bar.SetWindowText(QString::fromUtf8("正在更新时间 1   "));
    EXPECT_EQ(bar.RepaintRequests(), after + 1);
    EXPECT_EQ(bar.WindowText(), QString::fromUtf8("正在更新时间 1   "));
}

TEST_F(TextProgressCtrlTest, RepaintsOnlyWhenTheFillChangesItsLength) {
    bar.SetRange(0, 4000000);
    const uint64_t start = bar.RepaintRequests();
    // 64 of 4000000 is 0.0032 of a pixel on a bar of 200, so the drawn length stays 0.
    bar.SetPos(64);  // far below one pixel of 200
    EXPECT_EQ(bar.RepaintRequests(), start);
    bar.SetPos(2000000);  // half way
    EXPECT_EQ(bar.RepaintRequests(), start + 1);
    // 2000064 gives 100.0032 pixels, the same whole length as 2000000.
    bar.SetPos(2000064);
    EXPECT_EQ(bar.RepaintRequests(), start + 1);
}

TEST_F(TextProgressCtrlTest, DrawsFillAndTextInsideTheBar) {
    bar.SetRange(0, 100);
    bar.SetPos(50);
    bar.SetWindowText("X");
    const QImage image = bar.grab().toImage();
    const QColor fill = bar.palette().color(QPalette::Highlight);
    const QColor base = bar.palette().color(QPalette::Base);
    const int ratio = static_cast<int>(image.devicePixelRatio());
    // At 50 of 100 the fill ends near x = 101, between the two probes. A grab is in device pixels,
    // hence the ratio.
    EXPECT_EQ(image.pixelColor(20 * ratio, 3 * ratio), fill);
    EXPECT_EQ(image.pixelColor(180 * ratio, 3 * ratio), base);
}

TEST_F(TextProgressCtrlTest, PositionBeyondTheRangeFillsAtMostTheBar) {
    bar.SetRange(10, 20);
    bar.SetPos(5);
    EXPECT_EQ(bar.grab().toImage().pixelColor(100, 10), bar.palette().color(QPalette::Base));
    bar.SetPos(500);
    EXPECT_EQ(bar.grab().toImage().pixelColor(199, 10), bar.palette().color(QPalette::Highlight));
}

TEST(ShadeButtonTest, AutoGreyButtonShowsColourOnlyWhileHovered) {
    QPixmap red(16, 16);
    red.fill(Qt::red);
    CShadeButtonST button;
    button.SetIcon(QIcon(red), true);
    EXPECT_TRUE(button.ShowsGreyIcon());
    const QColor shown = button.icon().pixmap(16, 16).toImage().pixelColor(8, 8);
    // Equal channels mean grey; plain red would give 255 and 0.
    EXPECT_EQ(shown.red(), shown.green());

    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(&button, &enter);
    EXPECT_FALSE(button.ShowsGreyIcon());
    EXPECT_EQ(button.icon().pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    EXPECT_TRUE(button.ShowsGreyIcon());

    CShadeButtonST plain;
    plain.SetIcon(QIcon(red));
    EXPECT_FALSE(plain.ShowsGreyIcon());
}

}  // namespace
}  // namespace pelmora
