/*
 * Reduces what a device reports about itself to a small comparable value, then renders that value
 * as a line for people or as a file-name-safe key. IdentityOf cleans the brand text first, and
 * both renderings start from the cleaned bytes, so padding changes neither equality nor the key.
 */
#include "session/device_identity.h"

#include <cstdio>
#include <string_view>

#include "config/build_config.h"
#include "text/gbk.h"

namespace pelmora {
namespace {

bool IsPlainChar(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// FNV-1a: stable across builds and platforms, which std::hash is not.
uint64_t Fnv1a64(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace

DeviceIdentity IdentityOf(const DeviceInfo& info) {
    DeviceIdentity id;
    id.modelId = info.modelId;
    id.bootVersion = info.bootVersion;
    id.memorySize = info.memorySize;
    std::string_view field(reinterpret_cast<const char*>(info.brandBlock.data()), kMakerTextLength);
    field = UntilNul(field);
    // Blanks and 0xFF fill may be mixed in any order. Neither value can be the second byte of a
    // GBK character, so trimming never splits one.
    while (!field.empty() && (field.back() == ' ' || static_cast<uint8_t>(field.back()) == 0xFF))
        field.remove_suffix(1);
    id.brandGbk = std::string(field);
    return id;
}

std::string DeviceIdentity::Describe() const {
    std::string model;
    for (const uint8_t c : modelId)
        if (c >= 0x20 && c < 0x7F) model += static_cast<char>(c);
    while (!model.empty() && model.back() == ' ') model.pop_back();
    if (model.empty()) model = "-";
    char middle[64] = {};
    std::snprintf(middle, sizeof middle, " · boot %d · memory %u", bootVersion, memorySize);
    std::string brand = GbkToUtf8(brandGbk);
    if (brand.empty()) brand = "(no brand)";
    return model + middle + " · " + brand;
}

std::string DeviceIdentity::Key() const {
    std::string key;
    char hex[8] = {};
    for (const uint8_t c : modelId) {
        if (IsPlainChar(c)) {
            key += static_cast<char>(c);
        } else {
            // The underscore is itself not plain and becomes _5F, so escapes stay unambiguous: the
            // bytes 'P', '6', '8', 0 give "P68_00".
            std::snprintf(hex, sizeof hex, "_%02X", c);
            key += hex;
        }
    }
    char rest[80] = {};
    // A memorySize of 4194304 prints as 00400000.
    std::snprintf(rest, sizeof rest, "-%d-%08X-%016llX", bootVersion, memorySize,
                  static_cast<unsigned long long>(Fnv1a64(brandGbk)));
    return key + rest;
}

}  // namespace pelmora
