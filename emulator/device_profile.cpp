/*
 * Builds the factory state of the named devices as byte images. MakeProfile chooses the numbers by
 * name and has a settings builder fill the settings block; for "kind3" it also attaches a layout
 * record. Whether that record is present then decides which addresses the region and brand
 * functions return. The settings builders share one order: blank block, fields, stamp, because the
 * stamp has to be made over the final contents.
 */
#include "emulator/device_profile.h"

#include <algorithm>
#include <cstring>

#include "device/command_frame.h"
#include "device/device_settings.h"
#include "text/data_date.h"

namespace pelmora {
namespace {

using namespace settings;

constexpr uint32_t kDefaultFirmwareVersion = 20240301;
constexpr int32_t kKind3ParamVersion = 201;

// Payload bytes the sum covers start zeroed; the rest of the block is unwritten flash.
std::array<uint8_t, 256> EmptySettings(int32_t kind) {
    std::array<uint8_t, 256> b;
    b.fill(0xFF);
    std::fill(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(SettingsSumEnd(kind)), uint8_t{0});
    return b;
}

// Kinds 1 and 2: all twelve bands on, 24-hour clock with the frequency shown,
// UTC+8, daytime brightness 7 to 18.
std::array<uint8_t, 256> OldSettings(int32_t kind, const char* modelId) {
    // `modelId` is read for kind 2 alone, so the kind 1 caller may pass null. For kind 2 it must
    // have at least kModelIdWidth readable bytes.
    std::array<uint8_t, 256> b = EmptySettings(kind);
    b[kOldDisplayFlags] = kFlagShowFrequency;
    b[kOldTimeZone] = 8;
    for (std::size_t i = 0; i < kOldBandCount; ++i) b[kOldBands + i] = 1;
    b[kOldBrightStart] = 7;
    b[kOldBrightEnd] = 18;
    if (kind == kSettingsKind2) {
        std::memcpy(&b[kKind2ModelId], modelId, kModelIdWidth);
        WriteLe32(&b[kKind2FirmwareVersion], kDefaultFirmwareVersion);
    }
    // Stamped after the last field; a byte changed later would leave the block with an outdated
    // stamp.
    StampSettings(b.data(), kind);
    return b;
}

// Kind 3: X 1, Ku 1, K 2, Ka 4 and laser 1 entries, all on, with their ranges.
std::array<uint8_t, 256> Kind3Settings(const char* modelId) {
    std::array<uint8_t, 256> b = EmptySettings(kSettingsKind3);
    std::memcpy(&b[kK3ModelId], modelId, kModelIdWidth);
    WriteLe32(&b[kK3FirmwareVersion], kDefaultFirmwareVersion);
    b[kK3DisplayFlags] = kFlagShowFrequencyOption | kFlagShowFrequency;
    b[kK3TimeZone] = 8;
    // One count per band group, adding up to 1 + 1 + 2 + 4 + 1 = 9 entries.
    const int8_t counts[kK3BandCountGroups] = {1, 1, 2, 4, 1};
    struct Range {
        uint16_t low;
        uint16_t high;
    };
    // One row per entry in group order: row 0 for X, 1 for Ku, 2 and 3 for K, 4 to 7 for Ka. The
    // laser entry has no range and gets zeros. Raising a count needs a matching row, or the loop
    // below reads past the array.
    const Range ranges[] = {{10475, 10575}, {13400, 13500}, {24050, 24150}, {24150, 24250},
                            {33400, 33700}, {34000, 34300}, {34600, 34900}, {35400, 35700}, {0, 0}};
    std::size_t entries = 0;
    for (std::size_t g = 0; g < kK3BandCountGroups; ++g) {
        b[kK3BandCounts + g] = static_cast<uint8_t>(counts[g]);
        entries += static_cast<std::size_t>(counts[g]);
    }
    for (std::size_t i = 0; i < entries; ++i) {
        b[kK3Bands + i] = 1;
        // Each entry takes one stride, with the low limit first and the high limit two bytes after
        // it.
        WriteLe16(&b[kK3Ranges + kK3RangeStride * i], ranges[i].low);
        WriteLe16(&b[kK3Ranges + kK3RangeStride * i + 2], ranges[i].high);
    }
    b[kK3SubVersion] = 2;
    b[kK3BrightStart] = 7;
    b[kK3BrightEnd] = 18;
    b[kK3RadarStatus] = 0;
    WriteLe32(&b[kK3ParamVersion], static_cast<uint32_t>(kKind3ParamVersion));
    StampSettings(b.data(), kSettingsKind3);
    return b;
}

// The record a computed layout would leave behind with region base X and the
// usual region sizes of a full national package.
FlashLayout Kind3Layout(uint32_t memorySize) {
    FlashLayout l;
    l.SetWord(layout::kZero, 0);
    l.SetWord(layout::kModelId, ModelIdWord(model_id::kKind3));
    l.SetWord(layout::kFirmwareVersion, kDefaultFirmwareVersion);
    l.SetByte(layout::kCreated, 1);
    l.SetByte(layout::kSoundVariant, 0);
    l.SetWord(layout::kMemorySize, memorySize);
    l.SetWord(layout::kDataStart, layout::kDataStartValue);
    l.SetWord(layout::kRegionBase, kKind3RegionBase);
    const uint32_t soundSize = 0x200000;
    const uint32_t auxSize = 0xC8000;
    const uint32_t pointSize = 0x522000;
    // The regions are packed end to end, each starting where the previous one stops. Relative to
    // `sound`, `aux` lies at 0x200000, `point` at 0x2C8000 and `extra` at 0x7EA000.
    const uint32_t sound = kKind3RegionBase + layout::kDataStartValue;
    const uint32_t aux = sound + soundSize;
    const uint32_t point = aux + auxSize;
    const uint32_t extra = point + pointSize;
    l.SetWord(layout::kSoundAddress, sound);
    l.SetWord(layout::kSoundSize, soundSize);
    l.SetWord(layout::kAuxAddress, aux);
    l.SetWord(layout::kAuxSize, auxSize);
    l.SetWord(layout::kPointAddress, point);
    l.SetWord(layout::kPointSize, pointSize);
    l.SetWord(layout::kExtraAddress, extra);
    // The extra region is empty, which is why its address also serves as the end address below.
    l.SetWord(layout::kExtraSize, 0);
    l.SetWord(layout::kFirmwareBlockAddress, layout::kFirmwareBlockAddressValue);
    l.SetWord(layout::kFirmwareBlockSize, layout::kFirmwareBlockSizeValue);
    l.SetWord(layout::kEndAddress, extra);
    l.SetWord(layout::kMarker, kRecordMarker);
    return l;
}

}  // namespace

// Keep in step with the names MakeProfile compares against; a name listed here but not handled
// there yields nullopt.
std::vector<std::string> ProfileNames() { return {"old", "kind2", "p68", "kind3"}; }

std::array<uint8_t, kBrandBlockSize> MakeBrandBlock(std::string_view gbkText) {
    std::array<uint8_t, kBrandBlockSize> b;
    b.fill(0xFF);
    if (gbkText.empty()) return b;
    // The text area is blanked first and then overwritten from the left. A 5-byte text gives 5
    // text bytes, 23 blanks and 228 bytes of 0xFF.
    std::fill(b.begin(), b.begin() + kBrandTextLength, uint8_t{' '});
    std::memcpy(b.data(), gbkText.data(), std::min(gbkText.size(), kBrandTextLength));
    return b;
}

std::optional<DeviceProfile> MakeProfile(std::string_view name, const BuildConfig& config) {
    DeviceProfile p;
    p.name = std::string(name);
    p.brandBlock = MakeBrandBlock(config.makerText);
    // A fixed time rather than the clock, so a profile has the same contents on each run.
    p.dataSeconds = SecondsFromDate(2024, 1, 15, 8, 30, 0);
    if (name == "old") {
        // Below 1011, the boot version from which the emulated device answers the memory-size
        // query.
        p.bootVersion = 1010;
        p.memorySize = 0x800000;
        p.settingsKind = kSettingsKind1;
        p.defaultSettings = OldSettings(kSettingsKind1, nullptr);
    } else if (name == "kind2" || name == "p68") {
        p.bootVersion = 1011;
        p.memorySize = 0x800000;
        p.settingsKind = kSettingsKind2;
        p.defaultSettings = OldSettings(kSettingsKind2, name == "p68" ? model_id::kP68 : model_id::kKind2);
    } else if (name == "kind3") {
        p.bootVersion = 1012;
        p.memorySize = 0x1000000;
        p.settingsKind = kSettingsKind3;
        p.defaultSettings = Kind3Settings(model_id::kKind3);
        // The one profile with a record; the others leave `layout` empty and so use the default
        // addresses.
        p.layout = Kind3Layout(p.memorySize);
    } else {
        return std::nullopt;
    }
    return p;
}

uint32_t PointRegionAddress(const DeviceProfile& profile) {
    return profile.layout ? profile.layout->Word(layout::kPointAddress) : memory_map::kDefaultPointAddress;
}

uint32_t AuxRegionAddress(const DeviceProfile& profile) {
    return profile.layout ? profile.layout->Word(layout::kAuxAddress) : memory_map::kDefaultAuxAddress;
}

// Unlike the region addresses, this one is not read from the record; its mere presence selects
// between two fixed places.
uint32_t BrandBlockAddress(const DeviceProfile& profile) {
    return profile.layout ? memory_map::kBrandBlockLayout : memory_map::kBrandBlockPlain;
}

}  // namespace pelmora
