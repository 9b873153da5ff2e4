// The two backends behind HidTransport, one file per platform each: the system's
// HID devices (hid_transport_<platform>.cpp) and the emulator's sim link
// (sim_link_transport_<platform>.cpp). Only hid_transport.cpp calls them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/hid_transport.h"

namespace pelmora {

// Every HID interface the system reports, in its order.
std::vector<HidInterfaceInfo> EnumerateSystemHidInterfaces();
std::unique_ptr<HidTransport> OpenSystemHidTransport(const HidInterfaceInfo& info, Reason* error);

// The emulated devices of a sim folder, in any order.
std::vector<HidInterfaceInfo> EnumerateSimLinkInterfaces(const std::string& simDir);
std::unique_ptr<HidTransport> OpenSimLinkTransport(const HidInterfaceInfo& info, Reason* error);

// "hid#vid_xxxx&pid_xxxx#" + tail.
std::string DevicePathFor(uint16_t vid, uint16_t pid, const std::string& tail);
// Reads "vid_xxxx&pid_xxxx" from a device path into info's ids, when it has them.
void ParseDeviceIds(const std::string& name, HidInterfaceInfo& info);
// Milliseconds left until deadline, 0 when it has passed.
int RemainingMs(std::chrono::steady_clock::time_point deadline);

}  // namespace pelmora
