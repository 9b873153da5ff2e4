// The sim folder's test entries on POSIX systems: Unix sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "emulator/sim_link_server.h"
#include "tests/device/sim_test_files.h"

namespace pelmora::test {
namespace {

// The zeroed structure and the copy of at most size - 1 bytes keep sun_path terminated. A longer
// path is cut and would name another file, so sim folder paths have to be short.
sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

}  // namespace

struct FakeSimEntry::Impl {
    int fd = -1;
};

// Binding creates the socket file in both cases. A listening entry never calls accept, so a client
// connects into the backlog and waits for a reply that does not come. Once the descriptor is
// closed, connecting to the stale file is refused.
FakeSimEntry::FakeSimEntry(const std::string& folder, const std::string& deviceFileName, bool listening)
    : impl_(std::make_unique<Impl>()) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const std::string path = folder + "/" + deviceFileName;
    sockaddr_un addr = AddressOf(path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
        impl_->fd = fd;
    } else {
        ::close(fd);  // the file stays, nobody listens
    }
}

FakeSimEntry::~FakeSimEntry() {
    if (impl_->fd >= 0) ::close(impl_->fd);
}

bool MakeInaccessible(const std::string& serverPath) {
    if (::geteuid() == 0) return false;  // root may open any socket
    // On Linux, connecting to a Unix socket needs write permission on its file, which mode 0 takes
    // away.
    return ::chmod(serverPath.c_str(), 0) == 0;
}

struct ReplyCutter::Impl {
    int listenFd = -1;
    std::string path;
    std::string device;
    uint64_t cutAfter = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    void Run() {
        pollfd lp{listenFd, POLLIN, 0};
        // The 50 ms timeout lets the thread notice stop even when no host ever connects.
        while (!stop && ::poll(&lp, 1, 50) <= 0) {}
        if (stop) return;
        const int host = ::accept(listenFd, nullptr, nullptr);
        const int dev = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr = AddressOf(device);
        if (::connect(dev, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) stop = true;
        uint64_t hostReports = 0;
        uint8_t buf[128];
        while (!stop) {
            pollfd fds[2] = {{host, POLLIN, 0}, {dev, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            // Any event counts, a hang-up too; recv then gives 0 or an error and ends the relay.
            // The host is served before the device, so a report waiting in the same round is
            // counted before the reply is judged.
            if (fds[0].revents) {
                const ssize_t n = ::recv(host, buf, sizeof buf, 0);
                if (n <= 0) break;
                ++hostReports;
                ::send(dev, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
            if (fds[1].revents) {
                const ssize_t n = ::recv(dev, buf, sizeof buf, 0);
                if (n <= 0) break;
                // With cutAfter 3, replies pass while one or two reports have been counted. The
                // first one read after the third report is dropped, and both sockets are closed.
                if (hostReports >= cutAfter) break;  // the reply never reaches the host
                ::send(host, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
        ::close(host);
        ::close(dev);
    }
};

ReplyCutter::ReplyCutter(const std::string& folder, const std::string& deviceServerPath, uint64_t cutAfterHostReports)
    : impl_(std::make_unique<Impl>()) {
    impl_->cutAfter = cutAfterHostReports;
    impl_->listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    impl_->path = folder + "/" + SimSocketName("cutter");
    sockaddr_un addr = AddressOf(impl_->path);
    EXPECT_EQ(::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(impl_->listenFd, 1), 0);
    impl_->device = deviceServerPath;
    // Started last, because Run reads the descriptor, the device path and the count without a
    // lock.
    impl_->thread = std::thread([this] { impl_->Run(); });
}

ReplyCutter::~ReplyCutter() {
    impl_->stop = true;
    // The thread still polls and accepts on listenFd, so it has to end before the descriptor is
    // closed.
    impl_->thread.join();
    ::close(impl_->listenFd);
    ::unlink(impl_->path.c_str());
}

}  // namespace pelmora::test
