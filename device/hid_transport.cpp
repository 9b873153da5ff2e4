#include "device/hid_transport.h"

#include <hidapi/hidapi.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "device/command_frame.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

std::string DevicePathFor(uint16_t vid, uint16_t pid, const std::string& tail) {
    char head[32] = {};
    std::snprintf(head, sizeof head, "hid#vid_%04x&pid_%04x#", vid, pid);
    return head + tail;
}

// Reads "vid_xxxx&pid_xxxx" from a sim socket name, for the listing only.
void ParseIds(const std::string& name, HidInterfaceInfo& info) {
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

std::string AccessHint(const std::string& path, bool simLink) {
    if (simLink)
        return "permission denied on " + path +
               ": the emulated device's socket is not writable by this user (check the sim folder's owner)";
    return "permission denied on " + path +
           ": this user may not open the device. Install the udev rule 70-pelmora.rules "
           "(e.g. sudo cp packaging/70-pelmora.rules /etc/udev/rules.d/ && sudo udevadm control --reload && "
           "sudo udevadm trigger), then unplug and replug the device";
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// ---- Sim link -------------------------------------------------------------
// One SOCK_SEQPACKET message per report. An eventfd lets Close wake a thread that
// is waiting in poll, so closing never waits for a silent device.
class SimLinkTransport final : public HidTransport {
public:
    explicit SimLinkTransport(int fd) : fd_(fd), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~SimLinkTransport() override {
        Close();
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    bool Read(uint8_t* report65, std::size_t* count, int timeoutMs) override {
        if (count) *count = 0;
        if (closed_.load()) return false;
        std::lock_guard<std::mutex> lock(ioMutex_);
        if (fd_ < 0 || wakeFd_ < 0) return false;
        if (!WaitFor(POLLIN, timeoutMs)) return false;
        for (;;) {
            const ssize_t n = ::recv(fd_, report65, kReportSize, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // 0: the device closed the link (unplugged)
            if (count) *count = static_cast<std::size_t>(n);
            return true;
        }
    }

    bool Write(const uint8_t* report65, std::size_t* count, int timeoutMs) override {
        if (count) *count = 0;
        if (closed_.load()) return false;
        std::lock_guard<std::mutex> lock(ioMutex_);
        if (fd_ < 0 || wakeFd_ < 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const ssize_t n = ::send(fd_, report65, kReportSize, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(kReportSize)) {
                if (count) *count = kReportSize;
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!WaitFor(POLLOUT, RemainingMs(deadline))) return false;
                continue;
            }
            return false;
        }
    }

    bool WriteMany(const uint8_t* reports, std::size_t n, std::size_t* written, int timeoutMs) override {
        if (written) *written = 0;
        if (closed_.load()) return false;
        std::lock_guard<std::mutex> lock(ioMutex_);
        if (fd_ < 0 || wakeFd_ < 0) return false;
        constexpr std::size_t kBatch = 64;
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
        std::size_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (done < n) {
            const std::size_t batch = std::min(kBatch, n - done);
            for (std::size_t i = 0; i < batch; ++i) {
                iov[i].iov_base = const_cast<uint8_t*>(reports + (done + i) * kReportSize);
                iov[i].iov_len = kReportSize;
                msgs[i] = mmsghdr{};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(batch), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                done += static_cast<std::size_t>(sent);
                if (written) *written = done;
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!WaitFor(POLLOUT, RemainingMs(deadline))) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    void Close() override {
        closed_.store(true);
        if (wakeFd_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t w = ::write(wakeFd_, &one, sizeof one);
        }
        std::lock_guard<std::mutex> lock(ioMutex_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    bool IsOpen() const override { return !closed_.load(); }

private:
    // Called with ioMutex_ held. False on timeout, on a Close, or on an error.
    bool WaitFor(short events, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
            const int r = ::poll(fds, 2, RemainingMs(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            if (fds[1].revents != 0 || closed_.load()) return false;
            // POLLHUP / POLLERR: let recv / send report the end of the link.
            if (fds[0].revents != 0) return true;
        }
    }

    int fd_ = -1;
    int wakeFd_ = -1;
    std::mutex ioMutex_;
    std::atomic<bool> closed_{false};
};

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
            if (n < 0) return false;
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
        if (n < 0) return false;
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

    bool IsOpen() const override { return !closed_.load(); }

private:
    static constexpr int kSliceMs = 50;
    hid_device* dev_ = nullptr;
    std::mutex ioMutex_;
    std::atomic<bool> closed_{false};
};

constexpr int kBusyProbeMs = 25;

std::unique_ptr<HidTransport> OpenSimLink(const HidInterfaceInfo& info, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (info.openPath.size() >= sizeof addr.sun_path) {
        if (error) *error = "sim socket path too long: " + info.openPath;
        return nullptr;
    }
    std::memcpy(addr.sun_path, info.openPath.c_str(), info.openPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        if (error) {
            if (err == EACCES || err == EPERM)
                *error = AccessHint(info.openPath, true);
            else
                *error = "cannot connect to " + info.openPath + ": " + std::strerror(err);
        }
        return nullptr;
    }
    // A device that already serves another host closes a second connection at
    // once; a short look for that hang-up lets discovery treat it as not opened.
    pollfd probe{fd, POLLRDHUP, 0};
    if (::poll(&probe, 1, kBusyProbeMs) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        ::close(fd);
        if (error) *error = "the device " + info.openPath + " is in use by another program";
        return nullptr;
    }
    return MakeSimLinkTransport(fd);
}

std::unique_ptr<HidTransport> OpenHidapi(const HidInterfaceInfo& info, std::string* error) {
    hid_device* dev = hid_open_path(info.openPath.c_str());
    if (dev) return std::make_unique<HidapiTransport>(dev);
    if (error) {
        if (::access(info.openPath.c_str(), F_OK) == 0 && ::access(info.openPath.c_str(), R_OK | W_OK) != 0 &&
            (errno == EACCES || errno == EPERM)) {
            *error = AccessHint(info.openPath, false);
        } else {
            *error = "cannot open " + info.openPath + ": " + std::strerror(errno);
        }
    }
    return nullptr;
}

}  // namespace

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
    std::vector<HidInterfaceInfo> out;
    if (!simDir.empty()) {
        std::error_code ec;
        for (fs::directory_iterator it(simDir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            if (!it->is_socket(sec)) continue;
            HidInterfaceInfo info;
            info.devicePath = it->path().filename().string();
            info.openPath = it->path().string();
            info.backend = HidBackend::kSimLink;
            ParseIds(info.devicePath, info);
            out.push_back(std::move(info));
        }
        std::sort(out.begin(), out.end(),
                  [](const HidInterfaceInfo& a, const HidInterfaceInfo& b) { return a.devicePath < b.devicePath; });
        return out;
    }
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

std::unique_ptr<HidTransport> OpenHidTransport(const HidInterfaceInfo& info, std::string* error) {
    if (error) error->clear();
    return info.backend == HidBackend::kSimLink ? OpenSimLink(info, error) : OpenHidapi(info, error);
}

std::unique_ptr<HidTransport> MakeSimLinkTransport(int fd) { return std::make_unique<SimLinkTransport>(fd); }

}  // namespace pelmora
