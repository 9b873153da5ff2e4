/*
 * Keeps the ticks, the label's count and the resulting selection, and answers clicks and OK with a
 * step for the view to carry out. Province ticks and the national tick exclude each other: setting
 * one kind clears the other. The selection is written only when OK is pressed.
 */
#include "dialogs/province_dialog_model.h"

#include <string>

namespace pelmora {

int ProvinceDialogModel::Count() const {
    int k = 0;
    for (bool t : ticked_) k += t ? 1 : 0;
    return k;
}

std::string ProvinceDialogModel::CountLabelText(int count) {
    return "分省全部类型数据包，最多可自行勾选(" + std::to_string(kMaxChosenProvinces) +
           ")个省数据，超过无法升级，请在地图上勾选。已勾选(" + std::to_string(count) + ")省份。";
}

std::string ProvinceDialogModel::LabelText() const { return CountLabelText(labelCount_); }

ProvinceDialogStep ProvinceDialogModel::ClickProvince(std::size_t index, bool nowTicked) {
    ProvinceDialogStep step;
    if (index >= kProvinceCount) return step;
    ticked_[index] = nowTicked;
    const int k = Count();
    if (k > static_cast<int>(kMaxChosenProvinces)) {
        // With 12 ticked, a 13th click gives k = 13 and its flag is cleared again. Returning here
        // leaves labelCount_ at 12, which still matches the ticks, and the national flag
        // untouched.
        ticked_[index] = false;
        step.action = ProvinceDialogStep::kMessage;
        step.text = "已经选择12个省份，分省数据包最多只能选择12个省份！请取消勾选省份后再选择。";
        return step;
    }
    labelCount_ = k;
    if (k > 0 && national_) national_ = false;
    return step;
}

void ProvinceDialogModel::ClickNational(bool nowTicked) {
    national_ = nowTicked;
    // Unticking the national box brings back no province ticks; they were cleared when it was
    // ticked.
    if (!nowTicked) return;
    ticked_.fill(false);
    labelCount_ = 0;
}

ProvinceDialogStep ProvinceDialogModel::PressOk() {
    ProvinceDialogStep step;
    if (national_) {
        // The national slim package: the flags are left as they are, nobody reads them.
        selection_.mode = 0;
        step.action = ProvinceDialogStep::kCloseOk;
        return step;
    }
    selection_.mode = 1;
    int k = 0;
    for (std::size_t i = 0; i < kProvinceCount; ++i) {
        // Every flag is rewritten on each press, so ticks removed since an earlier OK that did not
        // close the dialog leave nothing behind.
        selection_.selected[i] = ticked_[i] ? 1 : 0;
        k += selection_.selected[i];
    }
    const int limit = static_cast<int>(kMaxChosenProvinces);
    if (k == 0) {
        step.action = ProvinceDialogStep::kMessage;
        step.text = "至少需选择一个省数据或者选择全国包！";
    } else if (k < limit) {
        step.action = ProvinceDialogStep::kAskYesNo;
        step.text = "只选择了" + std::to_string(k) +
                    "个省份，最多可以选择12个省份，更好的体验建议选满12个省份，确定不选择直接更新？";
    } else if (k == limit) {
        step.action = ProvinceDialogStep::kCloseOk;
    } else {
        step.action = ProvinceDialogStep::kMessage;
        step.text = "最多只能选择12个省分更新！";
    }
    return step;
}

}  // namespace pelmora
