/*
 * Holds one opening of the settings dialog as plain data. Open builds the form from the device's
 * blocks and loads three numbers from it; the visibility and text queries then answer from that
 * form, and PressOk parses the typed texts, validates a copy of the form and writes it to the
 * caller's block. Open has to run first, because the queries and PressOk read the form it stored.
 * The three numbers outlive a refused OK, and the time zone can even outlive the opening.
 */
#include "dialogs/settings_dialog_model.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "text/gbk.h"

namespace pelmora {

using namespace config_dialog;

// Narrows a begin/end window past the blanks, steps over one sign and accumulates the digits. "
// -12 " gives -12, while "", "+" and "1 2" give nullopt.
std::optional<int> ParseDialogInt(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    std::size_t digits = begin;
    if (digits < end && (text[digits] == '-' || text[digits] == '+')) ++digits;
    // Catches blank text and a lone sign. It also guarantees that text[begin] exists when the sign
    // is looked at again after the loop.
    if (digits == end) return std::nullopt;
    long long value = 0;
    for (std::size_t i = digits; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        value = value * 10 + (text[i] - '0');
        // The bound is one above the int maximum so that 2147483648, the magnitude of the smallest
        // int, gets through. Testing after each digit also stops long texts before the long long
        // can overflow.
        if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
    }
    if (text[begin] == '-') value = -value;
    // Here the sign decides: 2147483648 is refused, -2147483648 is kept.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

std::string SettingsDialogModel::MakeTitle(const std::string& titleBase, int32_t bootVersion,
                                           const FlashLayout* layout) {
    std::string model;
    int32_t firmwareVersion = 0;
    if (layout) {
        // Up to four ASCII characters, ending early at a NUL.
        for (std::size_t i = 0; i < settings::kModelIdWidth; ++i) {
            const uint8_t c = layout->Byte(layout::kModelId + i);
            if (c == 0) break;
            model.push_back(static_cast<char>(c));
        }
        // Converted before joining, because the record's bytes are taken as GBK while the rest of
        // the title is UTF-8.
        model = GbkToUtf8(model);
        firmwareVersion = static_cast<int32_t>(layout->Word(layout::kFirmwareVersion));
    }
    return titleBase + std::string(14, ' ') + model + "    Boot:" + std::to_string(bootVersion) +
           "     程序版本：" + std::to_string(firmwareVersion);
}

void SettingsDialogModel::Open(const BuildConfig& config, const std::string& titleBase, int32_t bootVersion,
                               int32_t settingsKind, const uint8_t* brandBlock, const FlashLayout* layout,
                               const DeviceSettings& block) {
    // Replacements for null inputs, so the form builder gets a real layout and a full 256-byte
    // brand block in either case.
    const FlashLayout none;
    const std::array<uint8_t, 256> noBrand = [] {
        std::array<uint8_t, 256> b{};
        b.fill(0xFF);
        return b;
    }();
    // Takes the original pointer, not the replacement layout, so that a missing record is still
    // recognised as missing.
    title_ = MakeTitle(titleBase, bootVersion, layout);
    form_ = MakeSettingsForm(block, settingsKind, brandBlock ? brandBlock : noBrand.data(),
                             layout ? *layout : none, config);
    // A build whose maker hides the time zone leaves the value (and the label's
    // template text) as they were.
    timeZoneTextSet_ = config.makerText != config.settingsSecondMaker;
    // If the first opening hides the time zone, the edit shows the initial 0.
    if (timeZoneTextSet_) timeZone_ = form_.timeZone;
    brightStart_ = form_.brightStart;
    brightEnd_ = form_.brightEnd;
}

bool SettingsDialogModel::ControlVisible(int controlId) const {
    switch (controlId) {
        case kOkId:
        case kCancelId:
            return true;
        case kBandColumn1Id:
        case kBandColumn2Id:
        case kTwelveHourId:  // never shown: the device keeps its clock format
            return false;
        case kTimeZoneEditId:
        case kTimeZoneLabelId:
            return form_.timeZoneVisible;
        case kBrightStartLabelId:
        case kBrightStartEditId:
            return form_.brightStartVisible;
        case kBrightEndLabelId:
        case kBrightEndEditId:
            return form_.brightEndVisible;
        case kShowFrequencyId:
            return form_.showFrequencyVisible;
        default:
            // Band boxes exist for as many ids as the form has bands: with five bands, 100 to 104
            // are visible and 105 is not.
            return controlId >= kFirstBandBoxId && controlId < kFirstBandBoxId + static_cast<int>(form_.bands.size());
    }
}

std::string SettingsDialogModel::ControlText(int controlId) const {
    switch (controlId) {
        case kOkId: return kOkText;
        case kCancelId: return kCancelText;
        case kTimeZoneLabelId: return timeZoneTextSet_ ? kTimeZoneLabel : kTemplateTimeZoneLabel;
        case kBrightStartLabelId: return kBrightStartLabel;
        case kBrightEndLabelId: return kBrightEndLabel;
        case kTwelveHourId: return kTwelveHourText;
        case kShowFrequencyId: return form_.showFrequencyVisible ? kShowFrequencyText : kTemplateShowFrequency;
        case kTimeZoneEditId: return std::to_string(timeZone_);
        case kBrightStartEditId: return std::to_string(brightStart_);
        case kBrightEndEditId: return std::to_string(brightEnd_);
        default: break;
    }
    // Ids below 100 give a negative index, which the next test rejects before it can reach the
    // vector.
    const int band = controlId - kFirstBandBoxId;
    if (band >= 0 && band < static_cast<int>(form_.bands.size())) return form_.bands[band].label;
    return std::string();
}

// Runs in the order parse, validate, store, so `block` stays untouched unless every earlier step
// passed.
SettingsOkResult SettingsDialogModel::PressOk(const SettingsDialogEdits& edits, const std::vector<bool>& bandChecked,
                                              bool showFrequencyChecked, DeviceSettings& block) {
    SettingsOkResult result;
    // Every edit is read, shown or not, as the dialog's data exchange does; a text
    // that is no integer stops the read and keeps the earlier value.
    for (auto [text, value] : {std::pair{&edits.timeZone, &timeZone_}, std::pair{&edits.brightStart, &brightStart_},
                               std::pair{&edits.brightEnd, &brightEnd_}}) {
        // Values are taken one by one: with "9", "x" and "20" the time zone becomes 9, the start
        // keeps its old value and the end is not read.
        const std::optional<int> parsed = ParseDialogInt(*text);
        if (!parsed) {
            result.message = kNotAnInteger;
            return result;
        }
        *value = *parsed;
    }

    // The checks work on a copy, so form_ stays as Open built it and OK can be pressed again after
    // a message.
    SettingsForm answer = form_;
    answer.timeZone = timeZone_;
    answer.brightStart = brightStart_;
    answer.brightEnd = brightEnd_;
    result.message = ValidateSettingsForm(answer);
    if (!result.message.empty()) return result;

    // A tick list shorter than the bands counts as unticked for the rest; surplus ticks are
    // ignored.
    for (std::size_t i = 0; i < answer.bands.size(); ++i) answer.bands[i].checked = i < bandChecked.size() && bandChecked[i];
    answer.showFrequency = showFrequencyChecked;
    ApplySettingsForm(answer, block);
    result.close = true;
    return result;
}

// Expects the bands grouped by column, since each change of column starts again at the top of a
// placeholder. With column 1 at top 10 and height 16, the rows span 10 to 26, then 41 to 57.
std::vector<PixelRect> SettingsDialogModel::PlaceBandBoxes(const std::vector<SettingsBand>& bands,
                                                           const PixelRect& column1, const PixelRect& column2) {
    std::vector<PixelRect> rects;
    rects.reserve(bands.size());
    // Column 1's height is used for both columns; only the position and width of `column2` matter.
    const int rowHeight = column1.Height();
    int column = 0;
    PixelRect r;
    for (const SettingsBand& band : bands) {
        // The empty test makes the first band start from a placeholder whatever its column number
        // is.
        if (rects.empty() || band.column != column) {
            r = band.column == 2 ? column2 : column1;
            r.bottom = r.top + rowHeight;
            column = band.column;
        } else {
            r.top = r.bottom + kBandRowGapPx;
            r.bottom = r.top + rowHeight;
        }
        rects.push_back(r);
    }
    return rects;
}

}  // namespace pelmora
