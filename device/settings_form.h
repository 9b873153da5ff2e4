// SettingsForm: what the device settings dialog shows for one settings block and
// how its answers go back into the block — the band list (five boxes or one per
// entry), the show-frequency box, the time zone and the daytime-brightness hours,
// with their visibility, range checks and messages. Pure logic, shared by the
// settings dialog and pelmora-cli.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "device/device_settings.h"
#include "device/flash_layout.h"

namespace pelmora {

struct SettingsBand {
    std::string label;  // UTF-8, e.g. "K1频段(22.700~23.660)"
    bool checked = false;
    int column = 1;     // 1 or 2
};

struct SettingsForm {
    int32_t kind = kSettingsNone;
    bool perEntryList = false;
    std::vector<SettingsBand> bands;

    bool twelveHour = false;          // read for completeness; never shown, never stored
    bool showFrequencyVisible = false;
    bool showFrequency = false;
    bool timeZoneVisible = false;
    int timeZone = 0;
    bool brightStartVisible = false;
    int brightStart = 0;
    bool brightEndVisible = false;
    int brightEnd = 0;
};

// Valid ranges of the editable values.
constexpr int kTimeZoneMin = -12;
constexpr int kTimeZoneMax = 13;
constexpr int kBrightStartMin = 3;
constexpr int kBrightStartMax = 10;
constexpr int kBrightEndMin = 15;
constexpr int kBrightEndMax = 23;

// The form for a block of `kind` (1, 2 or 3). brandBlock: the device's 256-byte
// brand block; layoutRecord: its layout record (all zero when none).
SettingsForm MakeSettingsForm(const DeviceSettings& block, int32_t kind, const uint8_t* brandBlock,
                              const FlashLayout& layoutRecord, const BuildConfig& config);

// The dialog's checks on OK, in its order, for visible values only: the message
// to show ("时区 出错！", "白天亮度开始时间 出错！", "白天亮度结束时间 出错！"), or
// empty when everything is in range. Values are never clipped.
std::string ValidateSettingsForm(const SettingsForm& form);

// Stores the band states and the visible values into `block` (other bits and
// bytes stay). The caller validates first.
void ApplySettingsForm(const SettingsForm& form, DeviceSettings& block);

}  // namespace pelmora
