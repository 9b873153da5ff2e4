// SettingsDialogModel: the settings dialog without a window. For one opening it
// decides, from the device's settings block, brand block and layout record, the
// title, the band boxes (five boxes or one per entry, with their labels, columns
// and ticks), which controls are shown and with what texts; on OK it reads the
// edits, checks the shown values in the dialog's order and stores the answers
// back into the working block (hidden controls are never stored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "device/device_settings.h"
#include "device/flash_layout.h"
#include "device/settings_form.h"
#include "dialogs/dialog_result.h"
#include "dialogs/dialog_units.h"

namespace pelmora {

namespace config_dialog {
constexpr int kTemplateId = 141;
constexpr int kFontPoints = 9;
constexpr int kWidthDu = 266;
constexpr int kHeightDu = 222;

constexpr int kOkId = 1;
constexpr int kCancelId = 2;
constexpr int kBandColumn1Id = 1013;  // hidden placeholder: first row of column 1, row height
constexpr int kBandColumn2Id = 1014;  // hidden placeholder: first row of column 2
constexpr int kTimeZoneEditId = 1025;
constexpr int kTimeZoneLabelId = 1026;
constexpr int kBrightStartLabelId = 1027;
constexpr int kBrightStartEditId = 1028;
constexpr int kBrightEndLabelId = 1029;
constexpr int kBrightEndEditId = 1030;
constexpr int kTwelveHourId = 1033;
constexpr int kShowFrequencyId = 1034;
constexpr int kFirstBandBoxId = 100;  // band box i is 100 + i

// Gap in pixels between one band row and the next.
constexpr int kBandRowGapPx = 15;

constexpr DialogRect kBandColumn1Rect{7, 7, 122, 10};
constexpr DialogRect kBandColumn2Rect{136, 7, 122, 10};
constexpr DialogRect kTimeZoneLabelRect{7, 140, 120, 10};
constexpr DialogRect kTimeZoneEditRect{136, 138, 60, 13};
constexpr DialogRect kBrightStartLabelRect{7, 158, 120, 10};
constexpr DialogRect kBrightStartEditRect{136, 156, 60, 13};
constexpr DialogRect kBrightEndLabelRect{7, 176, 120, 10};
constexpr DialogRect kBrightEndEditRect{136, 174, 60, 13};
constexpr DialogRect kTwelveHourRect{7, 194, 80, 10};
constexpr DialogRect kShowFrequencyRect{7, 194, 120, 10};
constexpr DialogRect kOkRect{146, 202, 50, 14};
constexpr DialogRect kCancelRect{206, 202, 50, 14};

// Texts as the template has them, before initialisation sets the shown ones.
constexpr const char* kTemplateTitle = "Dialog";
constexpr const char* kTemplateTimeZoneLabel = "时区 -12~13";
constexpr const char* kTemplateBrightStartLabel = "白天亮度开始时间 3~10";
constexpr const char* kTemplateBrightEndLabel = "白天亮度结束 15~23";
constexpr const char* kTemplateShowFrequency = "SHOW_NUMBER";

constexpr const char* kTimeZoneLabel = "时区(-12~13)";
constexpr const char* kBrightStartLabel = "白天亮度开始时间(3~10)";
constexpr const char* kBrightEndLabel = "白天亮度结束时间(15~23)";
constexpr const char* kTwelveHourText = "12小时制";
constexpr const char* kShowFrequencyText = "是否显示频点";
constexpr const char* kOkText = "确定";
constexpr const char* kCancelText = "取消";

// Shown when an edit does not hold an integer; the dialog stays open.
constexpr const char* kNotAnInteger = "请输入一个整数。";
}  // namespace config_dialog

// The texts of the three edits (1025, 1028, 1030) when OK is pressed.
struct SettingsDialogEdits {
    std::string timeZone;
    std::string brightStart;
    std::string brightEnd;
};

// What OK does: close, or show `message` (an OK-only box) and stay open.
struct SettingsOkResult {
    bool close = false;
    std::string message;
};

// Decimal integer text as an edit holds it (blanks around, optional sign);
// nullopt for anything else, including values outside 32 bits.
std::optional<int> ParseDialogInt(const std::string& text);

class SettingsDialogModel {
public:
    // One opening. brandBlock: 256 bytes, or null; layout: the layout record, or
    // null when the device has none (then the title shows no model and version 0).
    void Open(const BuildConfig& config, const std::string& titleBase, int32_t bootVersion,
              int32_t settingsKind, const uint8_t* brandBlock, const FlashLayout* layout,
              const DeviceSettings& block);

    const std::string& Title() const { return title_; }
    const SettingsForm& Form() const { return form_; }
    bool PerEntryList() const { return form_.perEntryList; }

    // Visibility and text of the fixed controls after initialisation.
    bool ControlVisible(int controlId) const;
    std::string ControlText(int controlId) const;

    // The values put into the edits. The time zone keeps the value of an earlier
    // opening when this build hides it.
    int TimeZone() const { return timeZone_; }
    int BrightStart() const { return brightStart_; }
    int BrightEnd() const { return brightEnd_; }

    // OK: reads the edits, checks the shown values (time zone, brightness start,
    // brightness end, in that order) and, when all pass, stores the band states,
    // the shown check box and the shown values into `block`.
    // bandChecked[i] is the tick of band box 100 + i.
    SettingsOkResult PressOk(const SettingsDialogEdits& edits, const std::vector<bool>& bandChecked,
                             bool showFrequencyChecked, DeviceSettings& block);

    // Where the band boxes go: the first at `column1` (the placeholder 1013), each
    // next one a row lower (top = previous bottom + 15, height of 1013); the first
    // box of column 2 restarts at `column2` (the placeholder 1014).
    static std::vector<PixelRect> PlaceBandBoxes(const std::vector<SettingsBand>& bands,
                                                 const PixelRect& column1, const PixelRect& column2);

    // titleBase + 14 blanks + model id + "    Boot:" + boot version +
    // "     程序版本：" + firmware version of the layout record.
    static std::string MakeTitle(const std::string& titleBase, int32_t bootVersion, const FlashLayout* layout);

private:
    std::string title_;
    SettingsForm form_;
    bool timeZoneTextSet_ = false;
    int timeZone_ = 0;
    int brightStart_ = 0;
    int brightEnd_ = 0;
};

}  // namespace pelmora
