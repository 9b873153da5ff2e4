// The file helpers of state_folder.h on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "session/state_folder.h"

namespace pelmora {
namespace {

bool Failed(Reason* error, ReasonCode what, const std::string& path) {
    const std::string said = std::strerror(errno);
    if (error) *error = R(what, {path}).Because(R(ReasonCode::kSystemSaid, {said}));
    return false;
}

// Writes all of `data`, going on after short writes and interruptions.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After a write of 3 bytes out of 10, the last 7 go out in the next round.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The folder to sync for `path`: "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A rename is durable only once the folder holding it is synced.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string StateFolder() { return StateFolderFrom(std::getenv("XDG_STATE_HOME"), std::getenv("HOME")); }

std::string StateFolderVariables() { return "XDG_STATE_HOME, HOME"; }

bool EnsureFolder(const std::string& folder, Reason* error) {
    if (folder.empty()) {
        if (error) *error = R(ReasonCode::kStateFolderUnset, {StateFolderVariables()});
        return false;
    }
    std::string path;
    std::size_t pos = 0;
    while (pos <= folder.size()) {
        const std::size_t slash = folder.find('/', pos);
        const std::size_t end = slash == std::string::npos ? folder.size() : slash;
        path = folder.substr(0, end);
        pos = end + 1;
        if (path.empty()) continue;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Failed(error, ReasonCode::kStateCannotCreate, path);
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return Failed(error, ReasonCode::kStateCannotCreate, folder);
    if (!S_ISDIR(st.st_mode)) {
        if (error) *error = R(ReasonCode::kStateNotAFolder, {folder});
        return false;
    }
    return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view content, Reason* error) {
    std::random_device random;
    const std::string temp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(random());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Failed(error, ReasonCode::kStateCannotCreate, temp);
    const bool written = WriteAll(fd, content) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        errno = savedErrno;
        return Failed(error, ReasonCode::kStateCannotWrite, temp);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const bool result = Failed(error, ReasonCode::kStateCannotReplace, path);
        ::unlink(temp.c_str());
        return result;
    }
    SyncFolder(ParentOf(path));
    return true;
}

namespace {

// Opens a state file without following a link and without blocking (a FIFO or
// a device would hold the caller), and keeps it only when it is a regular file.
// -1 with the reason; `missing` tells a file that is not there.
int OpenStateFile(const std::string& path, int flags, Reason* error, bool* missing = nullptr) {
    if (missing) *missing = false;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == ENOENT && missing) *missing = true;
        if (errno == ELOOP) {
            if (error) *error = R(ReasonCode::kStateIsALink, {path});
        } else if (errno == ENXIO) {
            if (error) *error = R(ReasonCode::kStateNotRegular, {path});
        } else {
            Failed(error, ReasonCode::kStateCannotOpen, path);
        }
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error) *error = R(ReasonCode::kStateNotRegular, {path});
        return -1;
    }
    return fd;
}

// Reads from `fd` to its end; above maxBytes false, or with `stopAtBound` true
// with the first maxBytes.
bool ReadToEnd(int fd, const std::string& path, std::string& content, std::size_t maxBytes, bool stopAtBound,
               Reason* error) {
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failed(error, ReasonCode::kStateCannotRead, path);
        }
        if (n == 0) return true;
        if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
            if (stopAtBound) {
                content.append(buffer, maxBytes - content.size());
                return true;
            }
            if (error) *error = R(ReasonCode::kStateTooLarge, {path});
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

bool AppendLineSynced(const std::string& path, std::string_view line, Reason* error) {
    const int fd = OpenStateFile(path, O_WRONLY | O_APPEND | O_CREAT, error);
    if (fd < 0) return false;
    // One write call per line, so two programs appending at once do not mix
    // their lines (O_APPEND places each write whole at the end).
    std::string whole(line);
    whole += '\n';
    const bool written = WriteAll(fd, whole) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!written) {
        errno = savedErrno;
        return Failed(error, ReasonCode::kStateCannotWrite, path);
    }
    return true;
}

bool ReadSmallFile(const std::string& path, std::string& content, std::size_t maxBytes, Reason* error) {
    content.clear();
    const int fd = OpenStateFile(path, O_RDONLY, error);
    if (fd < 0) return false;
    const bool read = ReadToEnd(fd, path, content, maxBytes, false, error);
    ::close(fd);
    if (!read) content.clear();
    return read;
}

bool ReadFileTail(const std::string& path, std::string& content, std::size_t maxBytes, Reason* error) {
    content.clear();
    bool missing = false;
    const int fd = OpenStateFile(path, O_RDONLY, error, &missing);
    if (fd < 0) return missing;
    struct stat st {};
    bool cut = false;
    // One byte before the newest maxBytes too: it tells whether they begin
    // with a whole line.
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > maxBytes) {
        cut = ::lseek(fd, static_cast<off_t>(st.st_size - static_cast<off_t>(maxBytes) - 1), SEEK_SET) >= 0;
    }
    // The file may still grow while it is read: what came after the size was
    // taken is not needed, and the bound holds either way.
    const bool read = ReadToEnd(fd, path, content, cut ? maxBytes + 1 : maxBytes, true, error);
    ::close(fd);
    if (!read) {
        content.clear();
        return false;
    }
    if (cut) content.erase(0, std::min(content.size(), content.find('\n') + 1));
    return true;
}

}  // namespace pelmora
