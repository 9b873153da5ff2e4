// The instance lock on POSIX systems: flock on a lock file in the runtime folder
// that names its holder's PID.
#include "desktop/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pelmora {
namespace {

bool SameFile(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

bool IsOwnFolder(const std::string& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 0022) == 0;
}

class FileInstanceLock final : public InstanceLock {
public:
    explicit FileInstanceLock(std::string path) : path_(std::move(path)) {}
    ~FileInstanceLock() override { Unlock(); }

    InstanceLockState TryLock(std::string* why) override {
        if (fd_ >= 0) return InstanceLockState::kTaken;
        if (path_.empty()) {
            if (why) *why = "there is no runtime folder for the lock";
            return InstanceLockState::kFailed;
        }
        // A holder that lets go removes the file while it still holds it; whoever
        // opened that file in the meantime notices and opens the new one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                if (why) *why = "cannot open the lock file " + path_ + ": " + std::strerror(errno);
                return InstanceLockState::kFailed;
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const int err = errno;
                ::close(fd);
                if (err == EWOULDBLOCK) {
                    if (why) *why = "another copy holds " + path_;
                    return InstanceLockState::kBusy;
                }
                if (why) *why = "cannot lock " + path_ + ": " + std::strerror(err);
                return InstanceLockState::kFailed;
            }
            if (!SameFile(fd, path_)) {
                ::close(fd);
                continue;
            }
            // The holder's PID, for whoever looks at the file.
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) == 0) {
                [[maybe_unused]] const ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
            }
            fd_ = fd;
            return InstanceLockState::kTaken;
        }
        if (why) *why = "cannot lock " + path_ + ": it keeps being replaced";
        return InstanceLockState::kFailed;
    }

    void Unlock() override {
        if (fd_ < 0) return;
        ::unlink(path_.c_str());
        ::close(fd_);  // closing the last descriptor drops the flock
        fd_ = -1;
    }

    bool Held() const override { return fd_ >= 0; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<InstanceLock> MakeInstanceLock(const std::string& folder, const std::string& name) {
    return std::make_unique<FileInstanceLock>(folder.empty() ? std::string() : folder + "/" + name);
}

std::string RuntimeFolder() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (xdg && *xdg == '/' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) return xdg;
    const std::string uid = std::to_string(::getuid());
    const std::string session = "/run/user/" + uid;
    if (IsOwnFolder(session)) return session;
    const std::string fallback = "/tmp/pelmora-runtime-" + uid;
    ::mkdir(fallback.c_str(), 0700);
    // Someone else's folder of that name is no place for our lock.
    return IsOwnFolder(fallback) ? fallback : std::string();
}

}  // namespace pelmora
