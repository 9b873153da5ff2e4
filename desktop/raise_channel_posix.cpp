// The raise channel on POSIX systems: a Unix stream socket per window class in
// the runtime folder, served by a thread that polls the socket, a wake-up pipe
// and the connected requesters.
#include "desktop/raise_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace pelmora {
namespace {

using Clock = std::chrono::steady_clock;

// Requesters served at once; more wait in the listen queue.
constexpr std::size_t kMaxPeers = 16;

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

class SocketRaiseServer final : public RaiseServer {
public:
    SocketRaiseServer(std::string path, RaiseHandler handler) : path_(std::move(path)), handler_(std::move(handler)) {}

    ~SocketRaiseServer() override {
        if (thread_.joinable()) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
            thread_.join();
        }
        for (Peer& peer : peers_) ::close(peer.fd);
        // The name is ours to remove only while it is still our socket.
        struct stat st {};
        if (listen_ >= 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && st.st_dev == device_)
            ::unlink(path_.c_str());
        for (int fd : {listen_, wakeRead_, wakeWrite_})
            if (fd >= 0) ::close(fd);
    }

    bool Start(std::string* why) {
        sockaddr_un addr{};
        if (!FillAddress(path_, &addr)) {
            if (why) *why = "the socket path is too long or empty: " + path_;
            return false;
        }
        int wake[2] = {-1, -1};
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            if (why) *why = std::string("cannot make a pipe: ") + std::strerror(errno);
            return false;
        }
        wakeRead_ = wake[0];
        wakeWrite_ = wake[1];
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_ < 0) {
            if (why) *why = std::string("cannot make a socket: ") + std::strerror(errno);
            return false;
        }
        // A socket file left here belongs to a copy that died (the caller holds
        // the lock); anything else of that name is not ours to remove.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
        if (::bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_, 8) != 0) {
            if (why) *why = "cannot serve " + path_ + ": " + std::strerror(errno);
            ::close(listen_);
            listen_ = -1;
            return false;
        }
        // Only the user may ask.
        ::chmod(path_.c_str(), 0600);
        if (::lstat(path_.c_str(), &st) == 0) {
            inode_ = st.st_ino;
            device_ = st.st_dev;
        }
        thread_ = std::thread([this] { Run(); });
        return true;
    }

private:
    struct Peer {
        int fd = -1;
        std::string bytes;
        Clock::time_point deadline;
    };

    void Run() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({wakeRead_, POLLIN, 0});
            fds.push_back({listen_, static_cast<short>(peers_.size() < kMaxPeers ? POLLIN : 0), 0});
            int timeoutMs = -1;
            for (const Peer& peer : peers_) {
                fds.push_back({peer.fd, POLLIN, 0});
                const int left = MillisecondsUntil(peer.deadline);
                if (timeoutMs < 0 || left < timeoutMs) timeoutMs = left;
            }
            if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            // Peers first: their slots in `fds` follow the two fixed ones in order.
            std::vector<Peer> waiting;
            for (std::size_t i = 0; i < peers_.size(); ++i) {
                Peer& peer = peers_[i];
                bool ended = Clock::now() >= peer.deadline;
                if (fds[i + 2].revents != 0) ended = Receive(peer) || ended;
                if (ended) Answer(peer);
                else waiting.push_back(std::move(peer));
            }
            peers_ = std::move(waiting);
            if (fds[1].revents & POLLIN) Accept();
        }
    }

    // Reads what is there; true once the request is whole (its line end, the
    // peer's end, an error, or the most a request may hold).
    static bool Receive(Peer& peer) {
        char buffer[1024];
        for (;;) {
            const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            const std::size_t room = kMaxRaiseRequestBytes - peer.bytes.size();
            peer.bytes.append(buffer, std::min(static_cast<std::size_t>(n), room));
            if (peer.bytes.find('\n') != std::string::npos || peer.bytes.size() >= kMaxRaiseRequestBytes)
                return true;
        }
    }

    void Accept() {
        while (peers_.size() < kMaxPeers) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            Peer peer;
            peer.fd = fd;
            // A peer that says nothing still asks for the window; it is not waited for long.
            peer.deadline = Clock::now() + std::chrono::milliseconds(kRaiseRequestWaitMs);
            peers_.push_back(std::move(peer));
        }
    }

    void Answer(Peer& peer) {
        ::close(peer.fd);
        peer.fd = -1;
        handler_(PackagePathOfRaiseRequest(peer.bytes));
    }

    std::string path_;
    RaiseHandler handler_;
    int listen_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    ino_t inode_ = 0;
    dev_t device_ = 0;
    std::vector<Peer> peers_;  // the server thread's alone while it runs
    std::thread thread_;
};

// Connects within the deadline; -1 when nobody serves the path.
int Connect(const std::string& path, Clock::time_point deadline) {
    sockaddr_un addr{};
    if (!FillAddress(path, &addr)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno == EAGAIN || errno == EINPROGRESS) {
        // The server's queue is full: wait for room.
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&p, 1, MillisecondsUntil(deadline)) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            return fd;
    }
    ::close(fd);
    return -1;
}

bool SendAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, MillisecondsUntil(deadline)) != 1) return false;
    }
    return true;
}

}  // namespace

std::string RaiseSocketPath(const std::string& folder, const std::string& className) {
    return folder.empty() ? std::string() : folder + "/" + className;
}

std::unique_ptr<RaiseServer> ServeRaiseRequests(const std::string& folder, const std::string& className,
                                                RaiseHandler handler, std::string* why) {
    auto server = std::make_unique<SocketRaiseServer>(RaiseSocketPath(folder, className), std::move(handler));
    if (!server->Start(why)) return nullptr;
    return server;
}

std::string RaiseRunningWindow(const std::string& folder, const std::vector<std::string>& classes,
                               const std::string& packagePath, int timeoutMs) {
    const std::string request = RaiseRequestText(packagePath);
    for (const std::string& className : classes) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const int fd = Connect(RaiseSocketPath(folder, className), deadline);
        if (fd < 0) continue;
        const bool sent = SendAll(fd, request, deadline);
        if (sent) {
            // Until the server has read the line and closed (or the time is up),
            // so the request is in before this start ends.
            ::shutdown(fd, SHUT_WR);
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            while (::poll(&p, 1, MillisecondsUntil(deadline)) == 1 && ::recv(fd, &byte, 1, 0) > 0) {
            }
        }
        ::close(fd);
        if (sent) return className;
    }
    return std::string();
}

}  // namespace pelmora
