#include "device/hid_transport.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "device/command_frame.h"
#include "device/device_lock.h"
#include "device/hid_backends.h"

namespace pelmora {

std::string DevicePathFor(uint16_t vid, uint16_t pid, const std::string& tail) {
    char head[32] = {};
    // Ids are lower-case hex padded to four digits: 0x0416, 0xB500 and tail "x" give
    // "hid#vid_0416&pid_b500#x".
    std::snprintf(head, sizeof head, "hid#vid_%04x&pid_%04x#", vid, pid);
    return head + tail;
}

void ParseDeviceIds(const std::string& name, HidInterfaceInfo& info) {
    unsigned vid = 0;
    unsigned pid = 0;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lower.find("vid_");
    // Only the first "vid_" is tried, and info keeps its old ids unless both numbers parse.
    if (at != std::string::npos && std::sscanf(lower.c_str() + at, "vid_%4x&pid_%4x", &vid, &pid) == 2) {
        info.vendorId = static_cast<uint16_t>(vid);
        info.productId = static_cast<uint16_t>(pid);
    }
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Never negative, so it can be passed on as a timeout. The cast drops fractions, so less than
    // 1 ms left already reads as 0.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::string SimPipePrefix(const std::string& simDir) {
    // For example "C:\sim" becomes "C__sim", which leaves the folder as a single component of the
    // pipe name.
    std::string mapped = simDir;
    for (char& c : mapped)
        if (c == '\\' || c == '/' || c == ':') c = '_';
    return "\\\\.\\pipe\\pelmora-sim\\" + mapped + "\\";
}

bool HidTransport::WriteMany(const uint8_t* reports, std::size_t n, std::size_t* written, int timeoutMs) {
    if (written) *written = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t count = 0;
        // timeoutMs applies to each report, not to the whole batch. A short write counts as a
        // failure, and written then holds the number of full reports before it.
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

namespace {

// A transport that holds the device's lock until it is closed.
class LockedTransport final : public HidTransport {
public:
    LockedTransport(std::unique_ptr<HidTransport> inner, std::unique_ptr<DeviceLock> lock)
        : inner_(std::move(inner)), lock_(std::move(lock)) {}
    // Members are destroyed in reverse order, which would drop lock_ before inner_; closing here
    // first keeps the handle from outliving the lock.
    ~LockedTransport() override { Close(); }

    bool Read(uint8_t* report65, std::size_t* count, int timeoutMs) override {
        return inner_->Read(report65, count, timeoutMs);
    }
    bool Write(const uint8_t* report65, std::size_t* count, int timeoutMs) override {
        return inner_->Write(report65, count, timeoutMs);
    }
    bool WriteMany(const uint8_t* reports, std::size_t n, std::size_t* written, int timeoutMs) override {
        // Forwarded explicitly, since the inherited loop would bypass a batch write of the inner
        // transport.
        return inner_->WriteMany(reports, n, written, timeoutMs);
    }
    void Close() override {
        inner_->Close();
        // Close may run on two threads at once, and resetting a unique_ptr from both would be a
        // data race. A second reset does nothing.
        std::lock_guard<std::mutex> lock(lockMutex_);
        lock_.reset();
    }
    bool IsOpen() const override { return inner_->IsOpen(); }

private:
    std::unique_ptr<HidTransport> inner_;
    std::mutex lockMutex_;
    std::unique_ptr<DeviceLock> lock_;
};

}  // namespace

std::unique_ptr<HidTransport> OpenHidTransport(const HidInterfaceInfo& info, Reason* error, bool* busy) {
    if (error) *error = Reason();
    if (busy) *busy = false;
    std::unique_ptr<DeviceLock> lock = AcquireDeviceLock(info, error, busy);
    if (!lock) return nullptr;
    std::unique_ptr<HidTransport> transport = info.backend == HidBackend::kSimLink
                                                  ? OpenSimLinkTransport(info, error)
                                                  : OpenSystemHidTransport(info, error);
    if (!transport) return nullptr;
    return std::make_unique<LockedTransport>(std::move(transport), std::move(lock));
}

}  // namespace pelmora
