// HidTransport: one open HID interface that moves single 65-byte reports, behind
// which sit the two backends — the system's HID devices (hidapi/hidraw here) and
// the sim link (a SOCK_SEQPACKET socket per emulated device here) — plus the
// enumeration that gives every interface a device path carrying
// "vid_xxxx&pid_xxxx". The backends are per-platform files (hid_backends.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "text/reason.h"

namespace pelmora {

constexpr uint16_t kDeviceVendorId = 0x0416;   // 1046
constexpr uint16_t kDeviceProductId = 0xB500;

enum class HidBackend { kHidapi, kSimLink };

// One HID interface found by enumeration.
struct HidInterfaceInfo {
    std::string devicePath;  // "hid#vid_0416&pid_b500#..." (what PathMatchesDevice sees)
    std::string openPath;    // hidraw node, or the socket's full path
    HidBackend backend = HidBackend::kHidapi;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string product;     // product string when the backend knows it (UTF-8)
};

// With a sim folder: its sockets only, in name order (the file name is the device
// path). Without: every HID interface hidapi reports, in its order.
std::vector<HidInterfaceInfo> EnumerateHidInterfaces(const std::string& simDir);

// Report I/O on one open interface. Contract for every implementation:
//  - Read and Write move exactly one report and return false on any failure
//    (device gone, timeout, closed); `count` is set to 0 first, then to the bytes
//    transferred including the report id byte (65 for a full report).
//  - Read waits at most timeoutMs for a report.
//  - Close may be called from any thread at any time, also while another thread
//    is inside Read or Write: that call returns false promptly, every later call
//    fails at once, and the underlying handle is released exactly once, never
//    while in use. Close is idempotent.
class HidTransport {
public:
    virtual ~HidTransport() = default;
    virtual bool Read(uint8_t* report65, std::size_t* count, int timeoutMs) = 0;
    virtual bool Write(const uint8_t* report65, std::size_t* count, int timeoutMs) = 0;
    // Writes `n` full reports lying back to back (65 bytes each), in order; a
    // transport may hand several to the system at once. `written` gets the number
    // of reports written; false when fewer than n were.
    virtual bool WriteMany(const uint8_t* reports, std::size_t n, std::size_t* written, int timeoutMs);
    virtual void Close() = 0;
    // False once closed, and once the device ended the link (unplugged).
    virtual bool IsOpen() const = 0;
};

// On Windows the sim link is a message-mode named pipe per emulated device,
// SimPipePrefix(simDir) + device path. The sim folder keeps its meaning as text:
// any value maps to one prefix, "\\.\pipe\pelmora-sim\" followed by the
// value with backslashes, '/' and ':' replaced by '_', and a closing backslash.
std::string SimPipePrefix(const std::string& simDir);

// Opens `info` for reading and writing, holding the device's lock (DeviceLock)
// until the transport is closed. On failure returns null and, when given, fills
// `error` with a reason naming the path; a device that is present but not
// accessible gets one that says how to grant access; one that another program
// has open sets `*busy` and names the holder's PID where the system tells it.
std::unique_ptr<HidTransport> OpenHidTransport(const HidInterfaceInfo& info, Reason* error,
                                               bool* busy = nullptr);

}  // namespace pelmora
