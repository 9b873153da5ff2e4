// DeviceProfile: what one emulated device is when it leaves the factory — boot
// loader, memory size, settings layout and default settings, brand block, layout
// record and the date of the camera data it holds — plus the named profiles that
// tests, pelmora-devsim and the sample package generator share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/build_config.h"
#include "device/flash_layout.h"
#include "package/model_id.h"

namespace pelmora {

// The profiles report the models of package/model_id.h: "p68" model_id::kP68,
// "kind2" model_id::kKind2, "kind3" model_id::kKind3; "old" has kind-1 settings,
// which carry no model id.

constexpr std::size_t kBrandBlockSize = 256;
constexpr std::size_t kBrandTextLength = 28;

// Region base of the firmware installed on the "kind3" profile (its layout record).
constexpr uint32_t kKind3RegionBase = 0x20000;

struct DeviceProfile {
    std::string name;
    int32_t bootVersion = 1011;          // reply to 0xF7
    uint32_t memorySize = 0x800000;      // bytes per memory area; reply to 0xFB
    int32_t settingsKind = 2;            // 1, 2 or 3: the layout the firmware writes
    std::array<uint8_t, 256> defaultSettings{};  // stamped block recreated on a start
    std::array<uint8_t, kBrandBlockSize> brandBlock{};  // all 0xFF = blank brand
    std::optional<FlashLayout> layout;   // the record in block 0x160, when present
    uint32_t dataSeconds = 0;            // build time in the first word of regions B and C
};

// Names of the built-in profiles: "old", "kind2", "p68", "kind3".
std::vector<std::string> ProfileNames();

// A built-in profile; its brand text is the build's makerText, so the build
// accepts the device. nullopt for an unknown name.
std::optional<DeviceProfile> MakeProfile(std::string_view name, const BuildConfig& config);

// Brand block holding `gbkText` (cut to 28 bytes, blank-padded) followed by 0xFF;
// an empty text gives a blank (all 0xFF) block.
std::array<uint8_t, kBrandBlockSize> MakeBrandBlock(std::string_view gbkText);

// Area-1 address of region C (first block holds the data's build time): the
// layout record's when present, else the older layout's.
uint32_t PointRegionAddress(const DeviceProfile& profile);
uint32_t AuxRegionAddress(const DeviceProfile& profile);
// Area-0 address of the brand block.
uint32_t BrandBlockAddress(const DeviceProfile& profile);

}  // namespace pelmora
