// The program's message boxes, offscreen: a box with a short text is still wide
// enough for its caption's title bar, and a box whose text is wider than that
// keeps its own width.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QMessageBox>

#include "dialogs/dialog_font.h"
#include "dialogs/message_box.h"

namespace pelmora {
namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

struct BoxCase {
    const char* name;
    const char* caption;
    const char* text;
    QMessageBox::StandardButtons buttons;
};

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class FitCaptionTest : public ::testing::TestWithParam<BoxCase> {};

// The width the box takes when shown, with or without FitCaption.
int ShownWidth(const BoxCase& c, bool fit) {
    QMessageBox box(QMessageBox::Information, Q(c.caption), Q(c.text), c.buttons);
    UseChineseButtonTexts(box);
    if (fit) FitCaption(box);
    box.show();
    (void)QTest::qWaitForWindowExposed(&box);
    const int width = box.width();
    box.close();
    return width;
}

TEST_P(FitCaptionTest, CaptionFitsAndTheTextKeepsItsWidth) {
    const BoxCase& c = GetParam();
    const int fitted = ShownWidth(c, true);
    EXPECT_GE(fitted, TitleBarWidthFor(Q(c.caption)));
    EXPECT_GE(fitted, ShownWidth(c, false)) << "a box is never made narrower";
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, FitCaptionTest,
    ::testing::Values(BoxCase{"UpdateSucceeded", "数据更新服务", "更新成功！", QMessageBox::Ok},
                      BoxCase{"SettingsDone", "数据更新服务", "配置成功！", QMessageBox::Ok},
                      BoxCase{"ErrorCaption", "错误", "未连接硬件！", QMessageBox::Ok},
                      BoxCase{"ShortQuestion", "数据更新服务", "是否恢复？", QMessageBox::Yes | QMessageBox::No},
                      BoxCase{"LongText", "数据更新服务",
                              "进入省份选择界面（更新分省全部类型数据包）请选择‘是’；直接升级全国数据包测速照相类精简包"
                              "(无生活安全提示数据类)请选择‘否’，建议选择‘是’！",
                              QMessageBox::Yes | QMessageBox::No}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora
