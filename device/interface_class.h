// Device identity checks used by discovery and by the window's device-change
// handler: does a device path name our device, and which of the five watched
// interface classes (USB device, volume, disk, HID, network) a class GUID is.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pelmora {

// A class GUID in its 16-byte memory form (Data1, Data2, Data3 little-endian, then Data4).
using ClassGuid = std::array<uint8_t, 16>;

// Positions returned by MatchInterfaceClass.
enum InterfaceClassPosition : int {
    kClassNone = 0,
    kClassUsbDevice = 1,
    kClassVolume = 2,
    kClassDisk = 3,
    kClassHid = 4,
    kClassNetwork = 5,
};

// The five watched classes, in table order (index 0 = position 1).
const std::array<ClassGuid, 5>& WatchedInterfaceClasses();

// The GUID of a position 1..5 (the device monitor tags udev events with it).
ClassGuid InterfaceClassGuid(InterfaceClassPosition position);

// True when the lower-cased path contains "vid_0416&pid_b500".
bool PathMatchesDevice(std::string_view devicePath);

// 1..5: position of the first watched class equal to guid16 byte for byte; else 0.
int MatchInterfaceClass(const uint8_t* guid16);

}  // namespace pelmora
