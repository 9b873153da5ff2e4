// DeviceIdentity: how the program recognises a device it has seen before (the
// update journal, settings saved per device) — what DeviceInfo holds of it: the
// model id, the boot loader version, the memory size and the brand text. Two
// devices of the same model, boot loader, memory and brand look the same; for
// one owner's devices that is good enough, and it needs nothing the device does
// not already tell.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "device/device_link.h"

namespace pelmora {

struct DeviceIdentity {
    std::array<uint8_t, 4> modelId{};  // zero when the device has none (kind-1 settings)
    int32_t bootVersion = 0;
    uint32_t memorySize = 0;
    std::string brandGbk;  // the brand text's GBK bytes: up to the first NUL, fill and trailing blanks removed

    bool operator==(const DeviceIdentity&) const = default;

    // A short text for people: "P68 · boot 1015 · 4 MiB · <brand>" (UTF-8).
    std::string Describe() const;
    // A stable name made only of [0-9A-Za-z_-], usable as a file name:
    // model (hex where not a letter or digit), boot version, memory size and a
    // 64-bit hash of the brand bytes.
    std::string Key() const;
};

DeviceIdentity IdentityOf(const DeviceInfo& info);

}  // namespace pelmora
