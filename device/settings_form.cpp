/*
 * Translates a raw settings block into the state of a form and back. MakeSettingsForm chooses the
 * shape of the band list from the kind and the model, sub-version or brand, then reads the flags
 * and numbers and decides which are visible. ValidateSettingsForm checks the edited values, and
 * ApplySettingsForm writes them back. A band is tied to its bytes by its position in the list
 * alone, so the order of f.bands must stay the same between reading and writing.
 */
#include "device/settings_form.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/command_frame.h"
#include "package/model_id.h"

namespace pelmora {
namespace {

using namespace settings;

struct OldBand {
    const char* label;
    int lowMHz;
    int highMHz;
};

// One entry per band byte from kOldBands on, in block order. With five boxes, entries 2 to 5 share
// the K box and 6 to 10 the KA box, so a change of order here also affects MakeSettingsForm and
// ApplySettingsForm. A range of 0, 0 leaves the label without frequencies.
constexpr OldBand kOldBandTable[kOldBandCount] = {
    {"X频段", 10480, 10720},   {"KU频段", 13350, 13540},  {"K1频段", 22700, 23660},
    {"K2频段", 23660, 24060},  {"K3频段", 24060, 24410},  {"K4频段", 24410, 24900},
    {"KA1频段", 33700, 34200}, {"KA2频段", 34200, 34600}, {"KA3频段", 34600, 35450},
    {"KA4频段", 35450, 35950}, {"KA5频段", 35950, 36300}, {"雷射频段", 0, 0},
};

constexpr const char* kFiveBoxLabels[5] = {"X频段", "KU频段", "K频段", "KA频段", "雷射频段"};
constexpr const char* kK3BandNames[kK3BandCountGroups] = {"X", "Ku", "K", "Ka", "雷射"};

// The most per-entry switches a kind-3 block can hold: they run from offset 24 up
// to the sub-version byte at 48. Counts that add up to more (a damaged block)
// must not let the band states overwrite the bytes after the switches.
constexpr int kK3MaxEntries = static_cast<int>(kK3SubVersion - kK3Bands);

// Reads a byte as signed, so 0xFF is -1 and not 255; the visibility and count tests below depend
// on it.
int8_t Signed(const uint8_t* b, std::size_t offset) { return static_cast<int8_t>(b[offset]); }

// Takes MHz and prints GHz: 22700 and 23660 give "(22.700~23.660)".
std::string Range(double low, double high) {
    char text[48] = {};
    std::snprintf(text, sizeof text, "(%.03f~%.03f)", low / 1000.0, high / 1000.0);
    return text;
}

// Used for both reading and writing, so the entries listed are the ones stored. Group counts that
// add up to 30 are cut to 24, and a negative sum gives 0.
int K3EntryCount(const uint8_t* b) {
    int n = 0;
    for (std::size_t i = 0; i < kK3BandCountGroups; ++i) n += Signed(b, kK3BandCounts + i);
    return std::clamp(n, 0, kK3MaxEntries);
}

}  // namespace

SettingsForm MakeSettingsForm(const DeviceSettings& block, int32_t kind, const uint8_t* brandBlock,
                              const FlashLayout& layoutRecord, const BuildConfig& config) {
    const uint8_t* b = block.block.data();
    const SettingsFieldMap fields = SettingsFieldsFor(kind);
    SettingsForm f;
    f.kind = kind;

    if (kind == kSettingsKind2) {
        f.perEntryList = std::memcmp(layoutRecord.record.data() + layout::kModelId, model_id::kP68, 4) == 0;
    } else if (kind == kSettingsKind3) {
        // Five boxes appear only while the sub-version is below 5 and the radar status is below 1;
        // either one at or above its limit gives the full list.
        f.perEntryList = !(Signed(b, kK3SubVersion) < 5 && Signed(b, kK3RadarStatus) < 1);
    } else {
        const std::string& prefix = config.settingsBrandPrefix5;
        // An empty prefix is ruled out first, because memcmp over zero bytes reports a match and
        // would make every device branded. The min keeps the comparison inside the 256-byte brand
        // block.
        const bool branded = !prefix.empty() && std::memcmp(brandBlock, prefix.data(), std::min<std::size_t>(prefix.size(), 256)) == 0;
        f.perEntryList = !branded;
    }

    if (!f.perEntryList) {
        for (int i = 0; i < 5; ++i) {
            bool on = false;
            if (kind == kSettingsKind3) {
                on = b[kK3Bands + i] != 0;
            } else if (i == 0) {
                on = b[kOldBands] != 0;
            } else if (i == 1) {
                on = b[kOldBands + 1] != 0;
            } else if (i == 2) {
                // One box stands for four bytes and is ticked when any is set. ApplySettingsForm
                // writes the box to all four, so 1, 0, 0, 0 is stored back as 1, 1, 1, 1.
                on = std::any_of(b + kOldBands + 2, b + kOldBands + 6, [](uint8_t v) { return v != 0; });
            } else if (i == 3) {
                on = std::any_of(b + kOldBands + 6, b + kOldBands + 11, [](uint8_t v) { return v != 0; });
            } else {
                on = b[kOldBands + 11] != 0;
            }
            f.bands.push_back({kFiveBoxLabels[i], on, 1});
        }
    } else if (kind == kSettingsKind3) {
        const int n = K3EntryCount(b);
        int group = 0;
        int firstOfGroup = 0;
        for (int i = 0; i < n; ++i) {
            // Moves on to the group that holds entry i, stepping over empty groups. With counts 1,
            // 0, 2, entry 0 is X, and entries 1 and 2 belong to K with firstOfGroup at 1, so they
            // are labelled K1 and K2. A group with one entry gets no number.
            while (group < static_cast<int>(kK3BandCountGroups) &&
                   i >= firstOfGroup + std::max<int>(0, Signed(b, kK3BandCounts + group))) {
                firstOfGroup += std::max<int>(0, Signed(b, kK3BandCounts + group));
                ++group;
            }
            if (group >= static_cast<int>(kK3BandCountGroups)) break;  // negative counts: no band left
            const int inGroup = Signed(b, kK3BandCounts + group);
            std::string label = kK3BandNames[group];
            if (inGroup > 1) label += std::to_string(i - firstOfGroup + 1);
            label += "频段";
            const uint16_t low = ReadLe16(b + kK3Ranges + kK3RangeStride * i);
            const uint16_t high = ReadLe16(b + kK3Ranges + kK3RangeStride * i + 2);
            // The range is added only when both ends are above 1000 MHz; otherwise the label is
            // the band name alone.
            if (low > 1000 && high > 1000) label += Range(low, high);
            f.bands.push_back({label, b[kK3Bands + i] != 0, i < 7 ? 1 : 2});
        }
    } else {
        for (std::size_t i = 0; i < kOldBandCount; ++i) {
            std::string label = kOldBandTable[i].label;
            if (kOldBandTable[i].lowMHz > 10 && kOldBandTable[i].highMHz > 10)
                label += Range(kOldBandTable[i].lowMHz, kOldBandTable[i].highMHz);
            f.bands.push_back({label, b[kOldBands + i] != 0, i < 6 ? 1 : 2});
        }
    }

    const uint8_t flags = b[fields.displayFlags];
    f.twelveHour = (flags & kFlag12Hour) != 0;
    if (!f.perEntryList) {
        f.showFrequencyVisible = false;
    } else if (kind == kSettingsKind3 && Signed(b, kK3SubVersion) > 2) {
        // From sub-version 3 on, the block itself decides: the option bit must be set and the
        // radar status must not be zero.
        f.showFrequencyVisible = (flags & kFlagShowFrequencyOption) != 0 && b[kK3RadarStatus] != 0;
    } else {
        f.showFrequencyVisible = std::memcmp(b + fields.modelId, model_id::kKind3, 4) != 0;
    }
    // Read even when the box is hidden; ApplySettingsForm tests the visibility first and then
    // leaves the bit alone.
    f.showFrequency = (flags & kFlagShowFrequency) != 0;

    if (config.makerText != config.settingsSecondMaker) {
        f.timeZone = Signed(b, fields.timeZone);
        // A stored value outside -12 to 13 hides the field, so it is neither checked nor
        // overwritten later.
        f.timeZoneVisible = f.timeZone >= kTimeZoneMin && f.timeZone <= kTimeZoneMax;
    }
    f.brightStart = Signed(b, fields.brightStart);
    // Only a negative hour hides the field. A stored 12 is shown, and ValidateSettingsForm then
    // refuses it until it is changed to 3 to 10.
    f.brightStartVisible = f.brightStart >= 0;
    f.brightEnd = Signed(b, fields.brightEnd);
    f.brightEndVisible = f.brightEnd >= 0;
    return f;
}

std::string ValidateSettingsForm(const SettingsForm& f) {
    // Visibility was settled when the form was made, but the value may have been edited since, so
    // the range is tested again.
    if (f.timeZoneVisible && (f.timeZone < kTimeZoneMin || f.timeZone > kTimeZoneMax)) return "时区 出错！";
    if (f.brightStartVisible && (f.brightStart < kBrightStartMin || f.brightStart > kBrightStartMax))
        return "白天亮度开始时间 出错！";
    if (f.brightEndVisible && (f.brightEnd < kBrightEndMin || f.brightEnd > kBrightEndMax))
        return "白天亮度结束时间 出错！";
    return std::string();
}

void ApplySettingsForm(const SettingsForm& f, DeviceSettings& block) {
    uint8_t* b = block.block.data();
    const SettingsFieldMap fields = SettingsFieldsFor(f.kind);
    // A box missing from the list counts as not ticked, so a short list never leads to a read past
    // its end.
    auto state = [&f](std::size_t i) -> uint8_t { return i < f.bands.size() && f.bands[i].checked ? 1 : 0; };

    if (f.kind == kSettingsKind3) {
        // Both list shapes of kind 3 map one box to one byte. A five-box form therefore writes at
        // most five bytes and leaves the later switches as they were.
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(K3EntryCount(b)), f.bands.size());
        for (std::size_t i = 0; i < n; ++i) b[kK3Bands + i] = state(i);
    } else if (f.perEntryList) {
        for (std::size_t i = 0; i < kOldBandCount && i < f.bands.size(); ++i) b[kOldBands + i] = state(i);
    } else {
        b[kOldBands] = state(0);
        b[kOldBands + 1] = state(1);
        for (std::size_t i = 2; i < 6; ++i) b[kOldBands + i] = state(2);
        for (std::size_t i = 6; i < 11; ++i) b[kOldBands + i] = state(3);
        b[kOldBands + 11] = state(4);
    }

    // The 12-hour box is never shown, so its bit is never changed here.
    if (f.showFrequencyVisible) {
        if (f.showFrequency)
            b[fields.displayFlags] |= kFlagShowFrequency;
        else
            b[fields.displayFlags] &= static_cast<uint8_t>(~kFlagShowFrequency);
    }
    // A negative zone is stored as its low byte: -5 becomes 0xFB, which Signed reads back as -5.
    if (f.timeZoneVisible) b[fields.timeZone] = static_cast<uint8_t>(f.timeZone & 0xFF);
    if (f.brightStartVisible) b[fields.brightStart] = static_cast<uint8_t>(f.brightStart & 0xFF);
    if (f.brightEndVisible) b[fields.brightEnd] = static_cast<uint8_t>(f.brightEnd & 0xFF);
}

}  // namespace pelmora
