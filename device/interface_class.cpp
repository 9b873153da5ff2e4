/*
 * Tells from a device path or a raw class GUID whether a system event concerns the device. Paths
 * are searched for the vendor and product ids, GUIDs are looked up in a fixed table. A class's
 * position is its table index plus one in both directions, which leaves 0 for no match.
 */
#include "device/interface_class.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "device/hid_transport.h"

namespace pelmora {
namespace {

constexpr ClassGuid MakeGuid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
    // Shifts give little-endian fields on any host: 0xA5DCBF10 is stored as 10 BF DC A5.
    return {static_cast<uint8_t>(d1), static_cast<uint8_t>(d1 >> 8), static_cast<uint8_t>(d1 >> 16),
            static_cast<uint8_t>(d1 >> 24), static_cast<uint8_t>(d2), static_cast<uint8_t>(d2 >> 8),
            static_cast<uint8_t>(d3), static_cast<uint8_t>(d3 >> 8), d4[0], d4[1], d4[2], d4[3], d4[4], d4[5],
            d4[6], d4[7]};
}

// The order must match InterfaceClassPosition, because positions are computed from the index.
constexpr std::array<ClassGuid, 5> kWatched = {
    MakeGuid(0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}),  // USB device
    MakeGuid(0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}),  // volume
    MakeGuid(0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}),  // disk
    MakeGuid(0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}),  // HID
    MakeGuid(0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}),  // network
};

}  // namespace

const std::array<ClassGuid, 5>& WatchedInterfaceClasses() { return kWatched; }

ClassGuid InterfaceClassGuid(InterfaceClassPosition position) {
    // Rejects kClassNone too, which would otherwise turn into index -1; the result is then an
    // all-zero GUID.
    if (position < kClassUsbDevice || position > kClassNetwork) return ClassGuid{};
    return kWatched[static_cast<std::size_t>(position) - 1];
}

bool PathMatchesDevice(std::string_view devicePath) {
    std::string lowered(devicePath);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char pattern[24] = {};
    std::snprintf(pattern, sizeof pattern, "vid_%04x&pid_%04x", kDeviceVendorId, kDeviceProductId);
    return lowered.find(pattern) != std::string::npos;
}

int MatchInterfaceClass(const uint8_t* guid16) {
    // guid16 must point to 16 readable bytes. The HID class matches at i = 3 and returns 4.
    for (std::size_t i = 0; i < kWatched.size(); ++i)
        if (std::memcmp(kWatched[i].data(), guid16, 16) == 0) return static_cast<int>(i) + 1;
    return kClassNone;
}

}  // namespace pelmora
