// DeviceLock on POSIX systems: flock on the hidraw node, else on a lock file
// that holds the owner's PID.
#include "device/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelmora {
namespace {

// `path` set: a lock file, removed while still locked, so that none is left
// behind; an opener that got the removed file notices and tries again.
class FdLock final : public DeviceLock {
public:
    FdLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~FdLock() override {
        if (!path_.empty()) ::unlink(path_.c_str());
        ::close(fd_);  // closing the last descriptor drops the flock
    }

private:
    int fd_ = -1;
    std::string path_;
};

bool SameFile(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

Reason InUse(long pid) {
    if (pid <= 0) return R(ReasonCode::kDeviceInUsePidUnknown);
    return R(ReasonCode::kDeviceInUsePid, {pid});
}

Reason SystemSaid(int err) { return R(ReasonCode::kSystemSaid, {std::strerror(err)}); }

// The PID the kernel lists for a flock on the file behind `fd`, 0 when none
// is listed (/proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 00:05:1234 0 EOF").
long FlockHolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    char key[64] = {};
    std::snprintf(key, sizeof key, "%02x:%02x:%" PRIuMAX, major(st.st_dev), minor(st.st_dev),
                  static_cast<uintmax_t>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string id, kind, mode, access, file;
        long pid = 0;
        if (!(words >> id >> kind)) continue;
        if (kind == "->") continue;  // a waiter, not the holder
        if (kind != "FLOCK" || !(words >> mode >> access >> pid >> file)) continue;
        if (file == key) return pid;
    }
    return 0;
}

// FNV-1a: a short, stable file name for any device path.
std::string LockFileName(const std::string& path) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char name[48] = {};
    std::snprintf(name, sizeof name, "device-%016" PRIx64 ".lock", h);
    return name;
}

// A folder only this user can write to; false when it is not one.
bool OwnFolder(const std::string& folder) {
    ::mkdir(folder.c_str(), 0700);
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 0022) == 0;
}

std::unique_ptr<DeviceLock> LockNode(const std::string& node, Reason* error, bool* busy, bool* tried) {
    *tried = false;
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    *tried = true;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_unique<FdLock>(fd, std::string());
    const int err = errno;
    if (err == EWOULDBLOCK) {
        *busy = true;
        if (error) *error = InUse(FlockHolder(fd));
    } else if (error) {
        *error = R(ReasonCode::kCannotLock, {node}).Because(SystemSaid(err));
    }
    ::close(fd);
    return nullptr;
}

std::unique_ptr<DeviceLock> LockFile(const std::string& devicePath, Reason* error, bool* busy) {
    const std::string folder = DeviceLockFolder();
    if (!OwnFolder(folder)) {
        if (error) *error = R(ReasonCode::kLockFolderUnusable, {folder});
        return nullptr;
    }
    // One name for one device however its path was spelt (a relative sim folder).
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(devicePath, ec);
    const std::string key = ec ? devicePath : absolute.lexically_normal().string();
    const std::string path = folder + "/" + LockFileName(key);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const int err = errno;
            if (error) *error = R(ReasonCode::kLockFileCannotOpen, {path}).Because(SystemSaid(err));
            return nullptr;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) {
                *busy = true;
                char text[24] = {};
                const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
                long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
                if (pid <= 0) pid = FlockHolder(fd);
                if (error) *error = InUse(pid);
            } else if (error) {
                *error = R(ReasonCode::kCannotLock, {path}).Because(SystemSaid(err));
            }
            ::close(fd);
            return nullptr;
        }
        // The holder before us removed the file after we had opened it.
        if (!SameFile(fd, path)) {
            ::close(fd);
            continue;
        }
        // The holder's PID, for the message a second opener shows.
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) == 0) {
            [[maybe_unused]] const ssize_t w = ::pwrite(fd, pid.data(), pid.size(), 0);
        }
        return std::make_unique<FdLock>(fd, path);
    }
    if (error) *error = R(ReasonCode::kLockKeepsBeingReplaced, {path});
    return nullptr;
}

}  // namespace

std::string DeviceLockFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return std::string(runtime) + "/pelmora";
    // Not $TMPDIR: two programs with different temporary folders must still
    // find each other's locks.
    return "/tmp/pelmora-locks-" + std::to_string(::getuid());
}

std::unique_ptr<DeviceLock> AcquireDeviceLock(const HidInterfaceInfo& info, Reason* error, bool* busy) {
    if (busy) *busy = false;
    bool dummy = false;
    bool* isBusy = busy ? busy : &dummy;
    if (info.backend == HidBackend::kHidapi) {
        bool tried = false;
        std::unique_ptr<DeviceLock> lock = LockNode(info.openPath, error, isBusy, &tried);
        if (lock || tried) return lock;
    }
    return LockFile(info.openPath, error, isBusy);
}

}  // namespace pelmora
