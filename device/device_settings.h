// DeviceSettings: the device's 256-byte settings block (block 0x110 of area 0) in
// its three layouts. Offsets and widths are described once here, with the rule
// that recognises the layout and the writer that stamps its sum, and are shared by
// the host, the emulator and the settings dialog.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pelmora {

constexpr std::size_t kSettingsBlockSize = 256;
constexpr uint32_t kSettingsBlockNumber = 0x110;  // area 0
constexpr uint32_t kSettingsSector = 17;           // 0x110 * 256 / 4096
constexpr uint32_t kRecordMarker = 0x12345678;     // marks kind-3 settings and layout records

// Settings layouts (DeviceInfo::settingsKind): -1 not read yet, 0 none recognised.
enum SettingsKind : int32_t {
    kSettingsNotRead = -1,
    kSettingsNone = 0,
    kSettingsKind1 = 1,
    kSettingsKind2 = 2,
    kSettingsKind3 = 3,
};

// Block offsets. "Old" fields are shared by kinds 1 and 2; "K3" fields are kind 3.
namespace settings {
constexpr std::size_t kSum = 0;  // ByteSum of the payload bytes the kind covers

// Each kind's sum covers block bytes 4 .. (end - 1).
constexpr std::size_t kSumStart = 4;
constexpr std::size_t kKind1SumEnd = 28;  // 24 payload bytes
constexpr std::size_t kKind2SumEnd = 76;  // 72 payload bytes
constexpr std::size_t kKind3SumEnd = 63;  // 59 payload bytes

// Display flag bits.
constexpr uint8_t kFlag12Hour = 0x20;
constexpr uint8_t kFlagShowFrequency = 0x40;
constexpr uint8_t kFlagShowFrequencyOption = 0x80;  // kind 3: the option exists

// Kinds 1 and 2.
constexpr std::size_t kOldDisplayFlags = 8;
constexpr std::size_t kOldTimeZone = 10;      // signed, -12..13
constexpr std::size_t kOldBands = 11;         // 12 switches: X KU K1 K2 K3 K4 KA1..KA5 laser
constexpr std::size_t kOldBandCount = 12;
constexpr std::size_t kOldBrightStart = 24;   // signed, 3..10; negative = no such setting
constexpr std::size_t kOldBrightEnd = 25;     // signed, 15..23; negative = no such setting
constexpr std::size_t kKind2ModelId = 28;     // 4 ASCII bytes
constexpr std::size_t kKind2FirmwareVersion = 32;
constexpr std::size_t kModelIdWidth = 4;

// Kind 3.
constexpr std::size_t kK3ModelId = 4;
constexpr std::size_t kK3FirmwareVersion = 8;
constexpr std::size_t kK3DisplayFlags = 16;
constexpr std::size_t kK3TimeZone = 18;
constexpr std::size_t kK3BandCounts = 19;     // 5 signed counts: X, Ku, K, Ka, laser
constexpr std::size_t kK3BandCountGroups = 5;
constexpr std::size_t kK3Bands = 24;          // one switch per entry, in the order of the counts
constexpr std::size_t kK3SubVersion = 48;     // signed
constexpr std::size_t kK3BrightStart = 50;
constexpr std::size_t kK3BrightEnd = 51;
constexpr std::size_t kK3RadarStatus = 52;    // signed; bit 7 = radar never detected
constexpr std::size_t kK3ParamVersion = 55;
constexpr std::size_t kK3Marker = 59;
constexpr std::size_t kK3Ranges = 63;         // entry i: low MHz at 63 + 4i, high at 65 + 4i
constexpr std::size_t kK3RangeStride = 4;
}  // namespace settings

// Offsets of the fields that every layout has, for the given kind (kinds other than
// 3 use the old positions).
struct SettingsFieldMap {
    std::size_t displayFlags = settings::kOldDisplayFlags;
    std::size_t timeZone = settings::kOldTimeZone;
    std::size_t brightStart = settings::kOldBrightStart;
    std::size_t brightEnd = settings::kOldBrightEnd;
    std::size_t modelId = settings::kKind2ModelId;
};
SettingsFieldMap SettingsFieldsFor(int32_t kind);

struct DeviceSettings {
    std::array<uint8_t, kSettingsBlockSize> block{};
};

// The layout a block has, by which sum matches, tested in the order 3, 2, 1;
// kSettingsNone when none does (a blank block is kind 0).
int32_t SettingsKindOf(const uint8_t* block256);
inline int32_t SettingsKindOf(const DeviceSettings& s) { return SettingsKindOf(s.block.data()); }

// Last byte (exclusive) covered by the sum of `kind`; kinds other than 2 and 3 use
// the kind-1 range, as the device's own writer does.
std::size_t SettingsSumEnd(int32_t kind);

// Recomputes bytes 0..3 for `kind` (and, for kind 3, puts the marker at 59 first).
void StampSettings(uint8_t* block256, int32_t kind);
inline void StampSettings(DeviceSettings& s, int32_t kind) { StampSettings(s.block.data(), kind); }

}  // namespace pelmora
