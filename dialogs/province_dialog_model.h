// ProvinceDialogModel: the rules of the province dialog without a window — the
// 12-province limit on clicks, the national box against the province boxes, the
// label with its count, and the OK rules that produce a ProvinceSelection.
// The template's layout (dialog 145) is described here too, so the view only
// draws what this says.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "dialogs/dialog_result.h"
#include "dialogs/dialog_units.h"
#include "package/province_names.h"

namespace pelmora {

namespace province_dialog {
constexpr int kTemplateId = 145;
constexpr int kWidthDu = 624;
constexpr int kHeightDu = 342;
constexpr int kFontPoints = 8;
constexpr int kOkId = 1;
constexpr int kCountLabelId = 1039;
constexpr int kHintLabelId = 1040;
constexpr int kNationalId = 1042;
constexpr int kMapBitmapId = 147;
constexpr int kMapWidthPx = 717;
constexpr int kMapHeightPx = 593;

constexpr DialogRect kOkRect{271, 318, 82, 24};
constexpr DialogRect kCountLabelRect{7, 6, 373, 11};
constexpr DialogRect kHintLabelRect{8, 22, 160, 11};
constexpr DialogRect kNationalRect{15, 319, 221, 10};

// Box i (control 2000 + i) stands on its province of the map.
constexpr std::array<DialogRect, kProvinceCount> kProvinceBoxRects = {{
    {461, 125, 32, 10}, {539, 204, 32, 10}, {475, 136, 32, 10}, {363, 218, 32, 10},
    {555, 47, 40, 10},  {549, 79, 32, 10},  {523, 102, 32, 10}, {358, 124, 40, 10},
    {444, 143, 32, 10}, {408, 149, 32, 10}, {367, 185, 32, 10}, {478, 156, 32, 10},
    {119, 102, 32, 10}, {100, 196, 32, 10}, {208, 167, 32, 10}, {320, 177, 32, 10},
    {344, 156, 32, 10}, {425, 186, 32, 10}, {511, 188, 32, 10}, {413, 211, 32, 10},
    {516, 227, 32, 10}, {476, 206, 32, 10}, {495, 258, 32, 10}, {463, 244, 32, 10},
    {409, 246, 32, 10}, {349, 258, 32, 10}, {297, 220, 32, 10}, {443, 284, 32, 10},
    {275, 280, 32, 10}, {375, 283, 32, 10}, {396, 328, 32, 10}, {459, 299, 32, 10},
    {444, 308, 32, 10}, {542, 274, 32, 10},
}};

constexpr const char* kCaption = "省份选择";
constexpr const char* kOkText = "确定";
constexpr const char* kHintText = "建议使用:分省全部类型数据包。";
constexpr const char* kNationalText = "全国数据包测速照相类精简包(无生活安全提示数据类)";
}  // namespace province_dialog

// What the dialog does after a click or OK: nothing more, close with OK, show a
// message with an OK button and stay, or ask Yes/No (Yes closes with OK, No stays).
struct ProvinceDialogStep {
    enum Action { kStay, kCloseOk, kMessage, kAskYesNo };
    Action action = kStay;
    std::string text;  // UTF-8; the caption is province_dialog::kCaption
};

class ProvinceDialogModel {
public:
    // Every opening starts here: no box ticked, label count 0.
    ProvinceDialogModel() = default;

    bool ProvinceTicked(std::size_t index) const { return index < kProvinceCount && ticked_[index]; }
    bool NationalTicked() const { return national_; }
    int Count() const;            // ticked province boxes
    std::string LabelText() const;  // text of label 1039 (its count as last updated)

    // Province box `index` was clicked and its tick is now `nowTicked`. A 13th
    // tick is taken back at once and answered with the 12-province message.
    ProvinceDialogStep ClickProvince(std::size_t index, bool nowTicked);
    // The national box was clicked and is now `nowTicked`; ticking it clears the
    // province ticks.
    void ClickNational(bool nowTicked);
    // OK pressed: fills Selection() and says whether to close, refuse or ask.
    ProvinceDialogStep PressOk();

    const ProvinceSelection& Selection() const { return selection_; }

    // "分省全部类型数据包，最多可自行勾选(12)个省数据，…已勾选(k)省份。"
    static std::string CountLabelText(int count);

private:
    std::array<bool, kProvinceCount> ticked_{};
    bool national_ = false;
    int labelCount_ = 0;
    ProvinceSelection selection_;
};

}  // namespace pelmora
