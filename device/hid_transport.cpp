#include "device/hid_transport.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "device/command_frame.h"
#include "device/hid_backends.h"

namespace pelmora {

std::string DevicePathFor(uint16_t vid, uint16_t pid, const std::string& tail) {
    char head[32] = {};
    std::snprintf(head, sizeof head, "hid#vid_%04x&pid_%04x#", vid, pid);
    return head + tail;
}

void ParseDeviceIds(const std::string& name, HidInterfaceInfo& info) {
    unsigned vid = 0;
    unsigned pid = 0;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lower.find("vid_");
    if (at != std::string::npos && std::sscanf(lower.c_str() + at, "vid_%4x&pid_%4x", &vid, &pid) == 2) {
        info.vendorId = static_cast<uint16_t>(vid);
        info.productId = static_cast<uint16_t>(pid);
    }
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool HidTransport::WriteMany(const uint8_t* reports, std::size_t n, std::size_t* written, int timeoutMs) {
    if (written) *written = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t count = 0;
        if (!Write(reports + i * kReportSize, &count, timeoutMs) || count != kReportSize) return false;
        if (written) *written = i + 1;
    }
    return true;
}

std::vector<HidInterfaceInfo> EnumerateHidInterfaces(const std::string& simDir) {
    if (simDir.empty()) return EnumerateSystemHidInterfaces();
    std::vector<HidInterfaceInfo> out = EnumerateSimLinkInterfaces(simDir);
    std::sort(out.begin(), out.end(),
              [](const HidInterfaceInfo& a, const HidInterfaceInfo& b) { return a.devicePath < b.devicePath; });
    return out;
}

std::unique_ptr<HidTransport> OpenHidTransport(const HidInterfaceInfo& info, std::string* error) {
    if (error) error->clear();
    return info.backend == HidBackend::kSimLink ? OpenSimLinkTransport(info, error)
                                                : OpenSystemHidTransport(info, error);
}

}  // namespace pelmora
