// The province dialog's rules: the 12-province limit, the national box against
// the province boxes, the count label, and the OK rules that make the selection
// the update's province assembly then uses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/build_config.h"
#include "dialogs/province_dialog_model.h"
#include "package/package_format.h"
#include "package/update_package.h"

namespace pelmora {
namespace {

// Checks the province rules on ProvinceDialogModel alone, without a window. Clicks go in as method
// calls, and ClickProvince and PressOk return a step saying whether to stay, show a message, ask
// or close. The tests follow the count, the label and Selection() through the limit, the national
// box and OK, and the last one hands the selection to ApplyProvinceSelection and checks the
// resulting data length. Tick() asserts kStay for each click, so it suits only ticks within the
// limit.
void Tick(ProvinceDialogModel& m, std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i)
        ASSERT_EQ(m.ClickProvince(i, true).action, ProvinceDialogStep::kStay) << i;
}

TEST(ProvinceDialogModel, StartsEmptyWithTheTemplateCount) {
    const ProvinceDialogModel m;
    EXPECT_EQ(m.Count(), 0);
    EXPECT_FALSE(m.NationalTicked());
    EXPECT_EQ(m.LabelText(),
              "分省全部类型数据包，最多可自行勾选(12)个省数据，超过无法升级，请在地图上勾选。已勾选(0)省份。");
}

TEST(ProvinceDialogModel, ThirteenthTickIsTakenBack) {
    ProvinceDialogModel m;
    Tick(m, 0, 12);
    EXPECT_EQ(m.LabelText(), ProvinceDialogModel::CountLabelText(12));

    // The model takes the thirteenth tick back itself; the returned step only tells the caller
    // which message to show.
    const ProvinceDialogStep step = m.ClickProvince(20, true);
    EXPECT_EQ(step.action, ProvinceDialogStep::kMessage);
    EXPECT_EQ(step.text, "已经选择12个省份，分省数据包最多只能选择12个省份！请取消勾选省份后再选择。");
    EXPECT_FALSE(m.ProvinceTicked(20));
    EXPECT_EQ(m.Count(), 12);
    EXPECT_NE(m.LabelText().find("已勾选(12)省份"), std::string::npos);

    // Unticking one makes room again, and the label follows.
    EXPECT_EQ(m.ClickProvince(3, false).action, ProvinceDialogStep::kStay);
    EXPECT_NE(m.LabelText().find("已勾选(11)省份"), std::string::npos);
    EXPECT_EQ(m.ClickProvince(20, true).action, ProvinceDialogStep::kStay);
    EXPECT_TRUE(m.ProvinceTicked(20));
}

TEST(ProvinceDialogModel, NationalBoxAndProvinceBoxesExcludeEachOther) {
    ProvinceDialogModel m;
    Tick(m, 5, 4);
    m.ClickNational(true);
    EXPECT_TRUE(m.NationalTicked());
    EXPECT_EQ(m.Count(), 0);
    EXPECT_NE(m.LabelText().find("已勾选(0)省份"), std::string::npos);

    // A province tick clears the national box.
    Tick(m, 30, 1);
    EXPECT_FALSE(m.NationalTicked());
    EXPECT_EQ(m.Count(), 1);

    // Unticking the national box changes nothing else.
    m.ClickNational(true);
    // Ticking and unticking the national box must not bring back the province ticked before, so
    // the count stays 0.
    m.ClickNational(false);
    EXPECT_FALSE(m.NationalTicked());
    EXPECT_EQ(m.Count(), 0);
}

TEST(ProvinceDialogModel, OkRulesByCount) {
    struct Case {
        std::size_t ticks;
        ProvinceDialogStep::Action action;
        const char* text;
    };
    // The cases sit on both sides of each change of rule: 0 is refused, 1 and 11 ask with their
    // count in the text, and 12 closes at once.
    const Case cases[] = {
        {0, ProvinceDialogStep::kMessage, "至少需选择一个省数据或者选择全国包！"},
        {1, ProvinceDialogStep::kAskYesNo,
         "只选择了1个省份，最多可以选择12个省份，更好的体验建议选满12个省份，确定不选择直接更新？"},
        {5, ProvinceDialogStep::kAskYesNo,
         "只选择了5个省份，最多可以选择12个省份，更好的体验建议选满12个省份，确定不选择直接更新？"},
        {11, ProvinceDialogStep::kAskYesNo,
         "只选择了11个省份，最多可以选择12个省份，更好的体验建议选满12个省份，确定不选择直接更新？"},
        {12, ProvinceDialogStep::kCloseOk, ""},
    };
    for (const Case& c : cases) {
        ProvinceDialogModel m;
        // Starting at index 2 makes a shifted flag visible: five ticks must set flags 2 to 6,
        // twelve must set 2 to 13.
        Tick(m, 2, c.ticks);
        const ProvinceDialogStep step = m.PressOk();
        EXPECT_EQ(step.action, c.action) << c.ticks;
        EXPECT_EQ(step.text, c.text) << c.ticks;
        // The mode is 1 even for the refused OK with no ticks.
        EXPECT_EQ(m.Selection().mode, 1) << c.ticks;
        for (std::size_t i = 0; i < kProvinceCount; ++i)
            EXPECT_EQ(m.Selection().selected[i], (i >= 2 && i < 2 + c.ticks) ? 1 : 0) << c.ticks << " flag " << i;
    }
}

TEST(ProvinceDialogModel, NationalBoxOnOkTakesTheSlimPackage) {
    ProvinceDialogModel m;
    Tick(m, 0, 7);
    m.ClickNational(true);
    const ProvinceDialogStep step = m.PressOk();
    // Ticking the national box has brought the count down to 0, but OK must close here instead of
    // giving the message for an empty choice.
    EXPECT_EQ(step.action, ProvinceDialogStep::kCloseOk);
    EXPECT_EQ(m.Selection().mode, 0);
}

// Ticking the box captioned 台湾 sets flag 33, and the assembly then takes the
// block named 台湾 (told apart from its neighbours by its record count).
TEST(ProvinceDialogModel, TaiwanBoxSelectsTheTaiwanBlock) {
    const auto& names = ProvinceNames();
    // Everything below relies on index 33 being this province, so the test stops here if the table
    // has another order.
    ASSERT_STREQ(names[33].utf8, "台湾");

    UpdatePackage package;
    struct Block {
        std::size_t province;
        uint32_t records;
    };
    // The blocks are deliberately not in index order, with 33 in second place, so they must be
    // matched by name and not by position. The different record counts let the final length show
    // which block was taken.
    for (const Block b : {Block{32, 7}, Block{33, 3}, Block{0, 11}, Block{22, 5}}) {
        ProvinceBlock block;
        // Copies the GBK bytes without the terminating zero; the rest of the name field is left as
        // the block was constructed.
        std::memcpy(block.name.data(), names[b.province].gbk, std::strlen(names[b.province].gbk));
        block.recordCount = b.records;
        // The filler value does not matter, since only the length of the records is checked.
        block.records.assign(b.records * pointrec::kSize, 0x11);
        package.provinceBlocks.push_back(block);
    }
    package.provinceBlockCount = static_cast<uint32_t>(package.provinceBlocks.size());

    ProvinceDialogModel m;
    ASSERT_EQ(m.ClickProvince(33, true).action, ProvinceDialogStep::kStay);
    // A single province leads to the question, and the selection can already be read at that step,
    // before any answer.
    ASSERT_EQ(m.PressOk().action, ProvinceDialogStep::kAskYesNo);
    EXPECT_EQ(m.Selection().selected[33], 1);

    const BuildConfig config = BrandedBuildConfig();
    ASSERT_TRUE(ApplyProvinceSelection(package, m.Selection(), config));
    // Three records on top of the fixed part can only come from block 33; taking its neighbour 32
    // would add 7 * kSize instead.
    EXPECT_EQ(package.pointData.scrambledLength, pointrec::kAssembledRecords + 3 * pointrec::kSize);
}

}  // namespace
}  // namespace pelmora
