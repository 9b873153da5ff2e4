/*
 * Drives the link with calls on one Unix socket descriptor kept in handle_. Connect stores it and
 * Close resets it to kNone, so without a link sends and reads fail at once and PeerClosed answers
 * true. Both Receive and PeerClosed wait in poll first, which is what bounds them in time.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "emulator/sim_link_server.h"
#include "tests/emulator/sim_client.h"

namespace pelmora::test {

bool SimClient::Connect(const std::string& path) {
    Close();
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, so sun_path stays NUL-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    handle_ = fd;
    return true;
}

void SimClient::Close() {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = kNone;
}

bool SimClient::SendBytes(const uint8_t* data, std::size_t size) {
    return handle_ != kNone &&
           ::send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

std::optional<std::vector<uint8_t>> SimClient::Receive(int timeoutMs) {
    if (handle_ == kNone) return std::nullopt;
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    std::vector<uint8_t> buf(256);
    // One recv takes one whole message; bytes past 256 would be dropped, but a 65-byte report
    // fits.
    const ssize_t n = ::recv(static_cast<int>(handle_), buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

bool SimClient::PeerClosed(int timeoutMs) {
    if (handle_ == kNone) return true;
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    uint8_t b[256];
    // A hang-up also wakes poll, and recv then returns 0. A waiting message gives false and is
    // used up here.
    return ::recv(static_cast<int>(handle_), b, sizeof b, MSG_DONTWAIT) <= 0;
}

bool SimEntryExists(const std::string& folder, const std::string& name) {
    struct stat st {};
    return ::lstat((folder + "/" + SimSocketName(name)).c_str(), &st) == 0;
}

}  // namespace pelmora::test
