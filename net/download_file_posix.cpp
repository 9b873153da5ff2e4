// The download's local file over a file descriptor.
#include "net/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pelmora {

// Keeps one descriptor in handle_ for writing a download. Open closes the previous one first,
// SetLength then sets both size and write position, and Write continues from there. Failing steps
// return false with errno in `error`.
bool DownloadFile::Exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

void DownloadFile::Remove(const std::string& path) { ::unlink(path.c_str()); }

int64_t DownloadFile::DiskFullError() { return ENOSPC; }

bool DownloadFile::IsDiskFull(int64_t error) { return error == ENOSPC || error == EDQUOT; }

std::string DownloadFile::ErrorText(int64_t error) { return std::generic_category().message(static_cast<int>(error)); }

bool DownloadFile::Open(const std::string& path, bool empty, int64_t& error) {
    Close();
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (empty) flags |= O_TRUNC;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        error = errno;
        return false;
    }
    handle_ = fd;
    return true;
}

bool DownloadFile::SetLength(uint64_t length, int64_t& error) {
    const int fd = static_cast<int>(handle_);
    // ftruncate leaves the offset alone, hence the seek: after 100 written bytes, SetLength(0)
    // without it would put the next byte at 100, behind a gap of zeros.
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0 || ::lseek(fd, static_cast<off_t>(length), SEEK_SET) < 0) {
        error = errno;
        return false;
    }
    return true;
}

bool DownloadFile::Write(const char* data, std::size_t n, int64_t& error) {
    const int fd = static_cast<int>(handle_);
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        // A write may be short: with n at 65536 and w at 4096, the loop goes on with 61440.
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void DownloadFile::Close() {
    if (handle_ != kClosed) ::close(static_cast<int>(handle_));
    handle_ = kClosed;
}

}  // namespace pelmora
