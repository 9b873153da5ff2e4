// Real HID devices on POSIX systems, through hidapi (hidraw on Linux).
#include <hidapi/hidapi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "device/command_frame.h"
#include "device/hid_backends.h"

namespace pelmora {
namespace {

Reason AccessHint(const std::string& path) {
    return R(ReasonCode::kDeviceNoAccessRule,
             {path, "70-pelmora.rules",
              "sudo cp packaging/70-pelmora.rules /etc/udev/rules.d/ && sudo udevadm control --reload && "
              "sudo udevadm trigger"});
}

// ---- hidapi ---------------------------------------------------------------
// hidapi cannot be woken from a read, so reads wait in short slices and check
// for a Close between them; Close then waits at most one slice for the handle.
class HidapiTransport final : public HidTransport {
public:
    explicit HidapiTransport(hid_device* dev) : dev_(dev) {}
    ~HidapiTransport() override { Close(); }

    bool Read(uint8_t* report65, std::size_t* count, int timeoutMs) override {
        if (count) *count = 0;
        if (closed_.load()) return false;
        std::lock_guard<std::mutex> lock(ioMutex_);
        if (!dev_) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (closed_.load()) return false;
            const int sliceMs = std::min(kSliceMs, RemainingMs(deadline));
            // Unnumbered reports arrive without the report id; put id 0 in front
            // so callers see the 65-byte report as on every other platform.
            const int n = hid_read_timeout(dev_, report65 + 1, kReportPayload, sliceMs);
            if (n < 0) {
                gone_.store(true);
                return false;
            }
            if (n > 0) {
                report65[0] = 0;
                if (count) *count = static_cast<std::size_t>(n) + 1;
                return true;
            }
            if (RemainingMs(deadline) == 0) return false;
        }
    }

    bool Write(const uint8_t* report65, std::size_t* count, int /*timeoutMs*/) override {
        // hidraw writes are bounded by the kernel's own USB timeout.
        if (count) *count = 0;
        if (closed_.load()) return false;
        std::lock_guard<std::mutex> lock(ioMutex_);
        if (!dev_) return false;
        const int n = hid_write(dev_, report65, kReportSize);
        if (n < 0) {
            gone_.store(true);
            return false;
        }
        if (count) *count = static_cast<std::size_t>(n);
        return true;
    }

    void Close() override {
        closed_.store(true);
        std::lock_guard<std::mutex> lock(ioMutex_);
        if (dev_) {
            hid_close(dev_);
            dev_ = nullptr;
        }
    }

    bool IsOpen() const override { return !closed_.load() && !gone_.load(); }

private:
    static constexpr int kSliceMs = 50;
    hid_device* dev_ = nullptr;
    std::mutex ioMutex_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> gone_{false};  // a read or write failed: the device went away
};

}  // namespace

std::unique_ptr<HidTransport> OpenSystemHidTransport(const HidInterfaceInfo& info, Reason* error) {
    hid_device* dev = hid_open_path(info.openPath.c_str());
    if (dev) return std::make_unique<HidapiTransport>(dev);
    if (error) {
        if (::access(info.openPath.c_str(), F_OK) == 0 && ::access(info.openPath.c_str(), R_OK | W_OK) != 0 &&
            (errno == EACCES || errno == EPERM)) {
            *error = AccessHint(info.openPath);
        } else {
            const std::string said = std::strerror(errno);
            *error = R(ReasonCode::kDeviceCannotOpen, {info.openPath}).Because(R(ReasonCode::kSystemSaid, {said}));
        }
    }
    return nullptr;
}

std::vector<HidInterfaceInfo> EnumerateSystemHidInterfaces() {
    std::vector<HidInterfaceInfo> out;
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* d = list; d; d = d->next) {
        HidInterfaceInfo info;
        info.openPath = d->path ? d->path : "";
        info.devicePath = DevicePathFor(d->vendor_id, d->product_id, info.openPath);
        info.backend = HidBackend::kHidapi;
        info.vendorId = d->vendor_id;
        info.productId = d->product_id;
        if (d->product_string) {
            for (const wchar_t* w = d->product_string; *w; ++w)
                info.product.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
        }
        out.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return out;
}

}  // namespace pelmora
