// The sim link on POSIX systems: one SOCK_SEQPACKET Unix socket per emulated
// device in the sim folder, one message per report.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "device/command_frame.h"
#include "device/hid_backends.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

Reason AccessHint(const std::string& path) { return R(ReasonCode::kSimSocketNoAccess, {path}); }

// ---- Sim link -------------------------------------------------------------
// One SOCK_SEQPACKET message per report. An eventfd lets Close wake a thread that
// is waiting in poll, so closing never waits for a silent device.
class SimLinkTransport final : public HidTransport {
public:
    // Takes ownership of fd. If eventfd fails, wakeFd_ is -1 and the read and write methods return
    // false, since Close could not wake them from a wait.
    explicit SimLinkTransport(int fd) : fd_(fd), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~SimLinkTransport() override {
        Close();
        // Closed only after Close, which writes to it.
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    bool Read(uint8_t* report65, std::size_t* count, int timeoutMs) override {
        if (count) *count = 0;
        if (closed_.load()) return false;
        std::lock_guard<std::mutex> lock(ioMutex_);
        // A thread that passed the closed_ test just before a Close finds fd_ at -1 once it gets
        // the mutex.
        if (fd_ < 0 || wakeFd_ < 0) return false;
        if (!WaitFor(POLLIN, timeoutMs)) return false;
        for (;;) {
            // MSG_DONTWAIT leaves all waiting to WaitFor: a recv that blocked here could not be
            // woken through wakeFd_ and would hold up Close.
            const ssize_t n = ::recv(fd_, report65, kReportSize, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // 0: the device closed the link (unplugged)
                // EAGAIN means there was nothing to read after all, so the call fails like a
                // timeout and the link still counts as open.
                if (n == 0 || errno != EAGAIN) gone_.store(true);
                return false;
            }
            if (count) *count = static_cast<std::size_t>(n);
            return true;
        }
    }

    bool Write(const uint8_t* report65, std::size_t* count, int timeoutMs) override {
        if (count) *count = 0;
        if (closed_.load()) return false;
        std::lock_guard<std::mutex> lock(ioMutex_);
        if (fd_ < 0 || wakeFd_ < 0) return false;
        // One deadline covers the whole call, so repeated waits for a full queue do not each get
        // the full timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Sending is tried first, and poll is used only when the queue is full. Without
            // MSG_NOSIGNAL, a send to a closed link would raise SIGPIPE, which ends the process by
            // default.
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
            gone_.store(true);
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
        // sendmmsg may take fewer messages than offered, so each round rebuilds the batch from
        // done. With 150 reports and 40 taken by the first call, the next batch starts at report
        // 40 and again holds 64. For n = 0 the loop is skipped and the call succeeds.
        while (done < n) {
            const std::size_t batch = std::min(kBatch, n - done);
            for (std::size_t i = 0; i < batch; ++i) {
                // The cast is needed because iov_base is not const; sending only reads the
                // reports.
                iov[i].iov_base = const_cast<uint8_t*>(reports + (done + i) * kReportSize);
                iov[i].iov_len = kReportSize;
                msgs[i] = mmsghdr{};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(batch), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                done += static_cast<std::size_t>(sent);
                // Updated after each batch, so after a timeout or a lost link the caller still
                // knows how many reports were sent.
                if (written) *written = done;
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!WaitFor(POLLOUT, RemainingMs(deadline))) return false;
                continue;
            }
            gone_.store(true);
            return false;
        }
        return true;
    }

    // The order matters. closed_ is set first, so a woken thread gives up; the eventfd then ends a
    // running poll; taking ioMutex_ waits until that thread has left. Only then is fd_ closed, so
    // no thread can use a descriptor number the system has already given to something else.
    void Close() override {
        closed_.store(true);
        if (wakeFd_ >= 0) {
            const uint64_t one = 1;
            // Nothing reads the counter back, so wakeFd_ stays readable and any later poll returns
            // at once too.
            [[maybe_unused]] const ssize_t w = ::write(wakeFd_, &one, sizeof one);
        }
        std::lock_guard<std::mutex> lock(ioMutex_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    bool IsOpen() const override { return !closed_.load() && !gone_.load(); }

private:
    // Called with ioMutex_ held. False on timeout, on a Close, or on an error.
    bool WaitFor(short events, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
            const int r = ::poll(fds, 2, RemainingMs(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            // Tested before the socket, so a Close wins even when a report is already waiting.
            if (fds[1].revents != 0 || closed_.load()) return false;
            // POLLHUP / POLLERR: let recv / send report the end of the link.
            if (fds[0].revents != 0) return true;
        }
    }

    int fd_ = -1;
    int wakeFd_ = -1;
    std::mutex ioMutex_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> gone_{false};  // the device ended the link
};

// The longest wait for a busy device to hang up. Opening a free device normally takes this whole
// time, because nothing ends the poll sooner.
constexpr int kBusyProbeMs = 25;

}  // namespace

std::unique_ptr<HidTransport> OpenSimLinkTransport(const HidInterfaceInfo& info, Reason* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (info.openPath.size() >= sizeof addr.sun_path) {
        if (error) *error = R(ReasonCode::kSimSocketPathTooLong, {info.openPath});
        return nullptr;
    }
    std::memcpy(addr.sun_path, info.openPath.c_str(), info.openPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = R(ReasonCode::kSimNoSocket).Because(R(ReasonCode::kSystemSaid, {std::strerror(errno)}));
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        if (error) {
            if (err == EACCES || err == EPERM)
                *error = AccessHint(info.openPath);
            else
                *error = R(ReasonCode::kSimCannotConnect, {info.openPath}).Because(R(ReasonCode::kSystemSaid, {std::strerror(err)}));
        }
        return nullptr;
    }
    // A device that already serves another host closes a second connection at
    // once; a short look for that hang-up lets discovery treat it as not opened.
    pollfd probe{fd, POLLRDHUP, 0};
    if (::poll(&probe, 1, kBusyProbeMs) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        ::close(fd);
        if (error) *error = R(ReasonCode::kDeviceAtInUse, {info.openPath});
        return nullptr;
    }
    return std::make_unique<SimLinkTransport>(fd);
}

std::vector<HidInterfaceInfo> EnumerateSimLinkInterfaces(const std::string& simDir) {
    std::vector<HidInterfaceInfo> out;
    std::error_code ec;
    // With the error_code forms a missing or unreadable folder gives an empty list instead of an
    // exception, and an error midway ends the scan with the sockets found so far.
    for (fs::directory_iterator it(simDir, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so an entry that cannot be examined is skipped without ending the
        // scan.
        std::error_code sec;
        if (!it->is_socket(sec)) continue;
        HidInterfaceInfo info;
        info.devicePath = it->path().filename().string();
        info.openPath = it->path().string();
        info.backend = HidBackend::kSimLink;
        ParseDeviceIds(info.devicePath, info);
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace pelmora
