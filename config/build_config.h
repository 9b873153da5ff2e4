// BuildConfig: the settings fixed when Pelmora is built — the maker this build
// serves, the brand tables, and the constants shared with the device firmware and
// the package maker. Code takes the configuration it needs as a parameter, so
// tests can build any configuration; DefaultBuildConfig() is the configure-time
// profile (branded by default, or neutral).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pelmora {

// Device acceptance table entry (brand prefix and maker prefix are raw GBK/ASCII
// bytes compared over their own length). A non-empty replacementBrand (5 bytes)
// is written over the device's brand text when the entry accepts a kind 0/1 device.
struct AcceptEntry {
    std::string brandPrefix;
    std::string makerPrefix;
    std::string replacementBrand;
};

// Brand-to-version-file endpoint; prefix lengths in table order are 11, 5, 6, 8, 10, 4.
struct BrandEndpoint {
    std::string brandPrefix;
    std::string endpoint;
};

struct BuildConfig {
    std::string profileName;            // "branded" or "neutral"
    std::string makerText;              // exactly 28 bytes of GBK text
    std::vector<AcceptEntry> acceptTable;
    std::array<BrandEndpoint, 6> brandEndpoints;
    std::string testEndpoint;           // used by a neutral build for every device
    std::string makerEntryPrefix;       // 12 bytes of GBK text
    std::string makerEntryEndpoint;
    std::string packageBrandText8;      // 8-byte brand text of the package maker check
    std::string packageBrandText4;      // 4-byte brand text of the package maker check
    std::string settingsBrandPrefix5;   // kind-1 devices with this brand get the five-box band list
    std::string settingsSecondMaker;    // 28 bytes; a build with this makerText hides the time zone
    std::string driveVendorText;        // storage vendor text of the companion drive
    std::string markerText;             // 7 ASCII bytes written to "1.txt"
    std::array<uint32_t, 2> guardPair;  // argA/argB of 0xF4, 0xF7, 0xFB
    std::array<uint8_t, 8> trailerKey;  // 8 ASCII bytes
    uint32_t scramblerInitialKey = 0;
};

constexpr std::size_t kMakerTextLength = 28;

// The two build profiles; both share the firmware constants.
BuildConfig BrandedBuildConfig();
BuildConfig NeutralBuildConfig();

// The profile chosen at configure time (PELMORA_PROFILE).
const BuildConfig& DefaultBuildConfig();

// True when the first 21 bytes of makerText are blanks: the build serves every brand.
bool IsNeutralMaker(const std::string& makerText);

}  // namespace pelmora
