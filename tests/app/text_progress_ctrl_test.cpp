/*
 * Checks two custom widgets, a progress bar that paints its own text and an icon button, through
 * their public calls and, where drawing matters, through grabbed pixels. The bar tests share a
 * fixture that shows a bar with 200 pixels inside its frame; the button tests build their own
 * widgets. Repaints are read from a request counter compared before and after a call, so no
 * painting has to be awaited. Keys and hovering arrive as synthetic Qt events sent from the test
 * itself.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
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
    // 64 of 4000000 over 200 pixels is 0.0032 of a pixel, so the filled length stays 0 and no
    // repaint is requested.
    bar.SetPos(64);  // far below one pixel of 200
    EXPECT_EQ(bar.RepaintRequests(), start);
    bar.SetPos(2000000);  // half way
    EXPECT_EQ(bar.RepaintRequests(), start + 1);
    // The half-way fill is 100 pixels; another 64 units leave it at 100, so the counter must stand
    // still here too.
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
    // The grab is in device pixels, hence the ratio. At 50 of 100 about 100 of the 200 pixels are
    // filled, so x = 20 lies well inside the fill and x = 180 well beyond it.
    EXPECT_EQ(image.pixelColor(20 * ratio, 3 * ratio), fill);
    EXPECT_EQ(image.pixelColor(180 * ratio, 3 * ratio), base);
}

TEST_F(TextProgressCtrlTest, PositionBeyondTheRangeFillsAtMostTheBar) {
    bar.SetRange(10, 20);
    // 5 lies below the lower bound 10 and must draw an empty bar; 500 lies above the upper bound
    // 20 and must fill it up to its right end.
    bar.SetPos(5);
    EXPECT_EQ(bar.grab().toImage().pixelColor(100, 10), bar.palette().color(QPalette::Base));
    bar.SetPos(500);
    EXPECT_EQ(bar.grab().toImage().pixelColor(199, 10), bar.palette().color(QPalette::Highlight));
}

// Assistive technology reads the bar as a progress bar with a name, its
// position as the value and its own text as the value's text.
TEST_F(TextProgressCtrlTest, IsAnAccessibleProgressBar) {
    // This local bar hides the fixture's and is not shown, so the accessible values must be right
    // without a visible window.
    CTextProgressCtrl bar;
    bar.SetRange(0, 200);
    bar.SetPos(50);
    bar.SetWindowText(QString::fromUtf8("已更新 25.00%"));
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&bar);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::ProgressBar);
    EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf8("进度"));
    EXPECT_EQ(a->text(QAccessible::Value), QString::fromUtf8("已更新 25.00%"));
    QAccessibleValueInterface* value = a->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentValue().toULongLong(), 50u);
    EXPECT_EQ(value->minimumValue().toULongLong(), 0u);
    EXPECT_EQ(value->maximumValue().toULongLong(), 200u);
}

// Enter (and the keypad's Enter) presses the focused button as Space does; a
// disabled one stays unpressed.
TEST(ShadeButtonTest, EnterPressesTheFocusedButton) {
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool enabled;
        int clicks;
    };
    const Case cases[] = {{Qt::Key_Return, Qt::NoModifier, true, 1},
                          {Qt::Key_Enter, Qt::KeypadModifier, true, 1},
                          {Qt::Key_Space, Qt::NoModifier, true, 1},
                          {Qt::Key_Return, Qt::NoModifier, false, 0}};
    for (const Case& c : cases) {
        CShadeButtonST button;
        button.setText(QString::fromUtf8("发送"));
        button.setEnabled(c.enabled);
        int clicks = 0;
        QObject::connect(&button, &QPushButton::clicked, [&] { ++clicks; });
        button.show();
        button.setFocus();
        QTest::keyClick(&button, c.key, c.modifiers);
        EXPECT_EQ(clicks, c.clicks) << "key " << c.key << (c.enabled ? "" : " on a disabled button");
    }
}

TEST(ShadeButtonTest, AutoGreyButtonShowsColourOnlyWhileHovered) {
    QPixmap red(16, 16);
    red.fill(Qt::red);
    CShadeButtonST button;
    button.SetIcon(QIcon(red), true);
    EXPECT_TRUE(button.ShowsGreyIcon());
    const QColor shown = button.icon().pixmap(16, 16).toImage().pixelColor(8, 8);
    // A grey pixel has equal channels, while the red icon itself would give 255 and 0 here.
    EXPECT_EQ(shown.red(), shown.green());

    // Sending the enter and leave events directly keeps the result independent of where the real
    // pointer is.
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
