// The sim link server on POSIX systems: a SOCK_SEQPACKET Unix socket, an
// eventfd to wake its thread.
#include "emulator/sim_link_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace pelmora {
namespace {

constexpr int kListenBacklog = 4;
constexpr std::size_t kReceiveBuffer = 4096;  // per message: longer ones are cut
constexpr unsigned kReceiveBatch = 64;        // messages taken with one system call
constexpr auto kSleepSlice = std::chrono::milliseconds(20);
constexpr int kSendPollMs = 100;

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The other end of a connection has closed it.
bool PeerHungUp(int fd) {
    pollfd probe{fd, POLLRDHUP, 0};
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

struct SimLinkServer::Endpoint {
    int listenFd = -1;
    int connFd = -1;
    int wakeFd = -1;  // eventfd: a request is waiting
};

bool SimLinkServer::OpenWake(std::string* error) {
    ep_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep_->wakeFd < 0) {
        if (error) *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void SimLinkServer::CloseWake() { CloseFd(ep_->wakeFd); }

void SimLinkServer::DrainWake() {
    uint64_t drained = 0;
    while (::read(ep_->wakeFd, &drained, sizeof drained) > 0) {
    }
}

bool SimLinkServer::ListenerOpen() const { return ep_->listenFd >= 0; }

bool SimLinkServer::CloseHostLink() {
    if (ep_->connFd < 0) return false;
    CloseFd(ep_->connFd);
    return true;
}

SimLinkServer::SimLinkServer(std::string folder, std::string name, EmulatedDevice device)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      socketPath_(folder_ + "/" + SimSocketName(name_)),
      device_(std::move(device)),
      ep_(std::make_unique<Endpoint>()) {}

SimLinkServer::~SimLinkServer() { Stop(); }

void SimLinkServer::Wake() {
    const uint64_t one = 1;
    if (ep_->wakeFd >= 0) {
        const ssize_t n = ::write(ep_->wakeFd, &one, sizeof one);
        (void)n;  // a full counter already wakes the thread
    }
}

bool SimLinkServer::OpenListener(std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof addr.sun_path) {
        if (error) *error = "socket path too long: " + socketPath_;
        return false;
    }
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);

    struct stat st {};
    if (::lstat(socketPath_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            if (error) *error = socketPath_ + " exists and is not a socket";
            return false;
        }
        // A live server answers a connection: its name is not ours to take
        // (taking it would leave it unreachable). A stale file is replaced.
        const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            foundLiveServer_ = true;
            if (error) *error = socketPath_ + " is served by a running emulator";
            return false;
        }
        ::unlink(socketPath_.c_str());  // left behind by a server that died
    }
    ep_->listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ep_->listenFd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(ep_->listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(ep_->listenFd, kListenBacklog) != 0) {
        if (error) *error = "cannot listen on " + socketPath_ + ": " + std::strerror(errno);
        CloseFd(ep_->listenFd);
        return false;
    }
    return true;
}

void SimLinkServer::CloseListener() {
    if (ep_->listenFd >= 0) {
        CloseFd(ep_->listenFd);
        ::unlink(socketPath_.c_str());
    }
}

bool SimLinkServer::SleepUntil(Clock::time_point deadline) {
    while (true) {
        if (interrupt_.load()) return false;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return true;
        const Clock::time_point until = std::min(deadline, now + kSleepSlice);
        // Absolute deadlines keep a stream of reports at its rate: oversleeping
        // one report shortens the next wait instead of adding up.
        const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch());
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(sinceEpoch.count() / 1000000000);
        ts.tv_nsec = static_cast<long>(sinceEpoch.count() % 1000000000);
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

bool SimLinkServer::SendReport(const std::vector<uint8_t>& bytes) {
    while (ep_->connFd >= 0) {
        const ssize_t n = ::send(ep_->connFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            CloseConnection();  // the host went away
            return false;
        }
        // The host is not reading yet: wait for room, but stay responsive.
        pollfd fds[2] = {{ep_->connFd, POLLOUT, 0}, {ep_->wakeFd, POLLIN, 0}};
        ::poll(fds, 2, kSendPollMs);
        if (interrupt_.load()) return false;
    }
    return false;
}

void SimLinkServer::AcceptHost() {
    const int fd = ::accept4(ep_->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // A host that closed and opens again at once can be here before its
    // hang-up was taken: what it sent before closing is served and its link
    // ends first, so that the device is free for it again.
    if (ep_->connFd >= 0 && PeerHungUp(ep_->connFd)) {
        while (ep_->connFd >= 0 && ReceiveBatch(true)) {
        }
    }
    if (ep_->connFd >= 0) {
        ::close(fd);  // one host at a time
        return;
    }
    ep_->connFd = fd;
    HostLinkOpened();
}

bool SimLinkServer::ReceiveBatch(bool continuous) {
    if (ep_->connFd < 0) return false;
    receiveBuffer_.resize(kReceiveBuffer * kReceiveBatch);
    std::array<iovec, kReceiveBatch> iov{};
    std::array<mmsghdr, kReceiveBatch> msgs{};
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
        iov[i].iov_base = receiveBuffer_.data() + i * kReceiveBuffer;
        iov[i].iov_len = kReceiveBuffer;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(ep_->connFd, msgs.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (n > 0) {
        for (int i = 0; i < n; ++i) {
            // An unplug or a request ends the batch: the rest is lost as on a real link.
            if (ep_->connFd < 0 || interrupt_.load()) break;
            if (msgs[i].msg_len == 0) {  // the host closed its end
                CloseConnection();
                break;
            }
            const std::size_t size = std::min<std::size_t>(msgs[i].msg_len, kReceiveBuffer);
            ServeReport(static_cast<const uint8_t*>(iov[i].iov_base), size, continuous || i > 0);
        }
        return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) CloseConnection();
    return false;
}

void SimLinkServer::RunLoop() {
    bool continuous = false;
    while (true) {
        if (!HandleRequests()) return;
        // Reports already queued are taken back to back.
        if (continuous && ReceiveBatch(true)) continue;
        continuous = false;

        const int timeoutMs = static_cast<int>(ReplugWaitMs());
        pollfd fds[3] = {{ep_->wakeFd, POLLIN, 0}, {ep_->listenFd, POLLIN, 0}, {ep_->connFd, POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeoutMs);
        if (ready < 0 && errno != EINTR) return;
        PlugWhenDue();
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) continue;  // requests first
        if (ep_->listenFd >= 0 && (fds[1].revents & POLLIN)) AcceptHost();
        if (ep_->connFd >= 0 && fds[2].revents != 0) continuous = ReceiveBatch(false);
    }
}

}  // namespace pelmora
