// Work-folder system calls on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "net/work_folders.h"

namespace fs = std::filesystem;

namespace pelmora {
namespace {

// "dir/" and "dir" name the same folder, but a trailing slash would make the
// link checks look through a link.
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// ---- Descriptor-relative tree walk ----------------------------------------

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { Reset(); }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The names in an open folder, "." and ".." left out.
std::vector<std::string> FolderNames(int dirFd) {
    std::vector<std::string> names;
    const int copy = ::dup(dirFd);
    if (copy < 0) return names;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return names;
    }
    ::rewinddir(d);  // the copy shares its position with dirFd
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

// Opens the folder `name` in `dirFd` without following a link. An archive may
// carry folders without read, write or search permission for their owner: they
// get them back first, since everything here is ours to read and remove.
Fd EnterFolder(int dirFd, const std::string& name, const struct stat& st) {
    if ((st.st_mode & S_IRWXU) != S_IRWXU) {
        // Should this fail, the open below fails and says so.
        [[maybe_unused]] const int changed = ::fchmodat(dirFd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
    }
    return Fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct TreeVisitor {
    // Every entry that is not a folder, in its folder's descriptor. False stops.
    std::function<bool(int dirFd, const std::string& name, const struct stat& st)> onEntry;
    // A folder whose contents were walked, in its parent's descriptor (top: the
    // walk's own folder, last of all). False stops.
    std::function<bool(int parentFd, const std::string& name, bool top)> onFolderDone;
};

// Walks everything below the folder `name` of `topFd`, depth first, never
// following a link. Only the current folder is held open: the way back up is
// "..", checked against the device and inode the parent had on the way down, so
// that neither the depth nor the length of the paths is limited. Returns false
// when a visitor stopped the walk.
bool WalkBelow(int topFd, const std::string& name, const TreeVisitor& visit) {
    struct Frame {
        std::string name;           // of this folder in its parent
        dev_t parentDev = 0;
        ino_t parentIno = 0;
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    struct stat topSt {};
    struct stat st {};
    if (::fstat(topFd, &topSt) != 0 || ::fstatat(topFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode))
        return true;
    Fd cur = EnterFolder(topFd, name, st);
    if (!cur.Valid()) return true;
    std::vector<Frame> stack;
    stack.push_back({name, topSt.st_dev, topSt.st_ino, FolderNames(cur.Get()), 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.names.size()) {
            const std::string entry = f.names[f.next++];
            if (::fstatat(cur.Get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISDIR(st.st_mode)) {
                if (!visit.onEntry(cur.Get(), entry, st)) return false;
                continue;
            }
            struct stat here {};
            if (::fstat(cur.Get(), &here) != 0) continue;
            Fd sub = EnterFolder(cur.Get(), entry, st);
            if (!sub.Valid()) continue;
            cur = std::move(sub);
            stack.push_back({entry, here.st_dev, here.st_ino, FolderNames(cur.Get()), 0});
            continue;
        }
        // This folder is done: back to its parent, which must be the one we came from.
        const Frame done = std::move(stack.back());
        stack.pop_back();
        if (stack.empty()) return visit.onFolderDone(topFd, done.name, true);
        Fd up(::openat(cur.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat upSt {};
        if (!up.Valid() || ::fstat(up.Get(), &upSt) != 0 || upSt.st_dev != done.parentDev ||
            upSt.st_ino != done.parentIno)
            return false;
        cur = std::move(up);
        if (!visit.onFolderDone(cur.Get(), done.name, false)) return false;
    }
    return true;
}

// The folder holding `path` (opened) and the last component of `path`.
std::pair<Fd, std::string> OpenParent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    if (parent.empty()) parent = "/";
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    return {Fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), leaf};
}

}  // namespace

std::string TempFolder() {
    std::error_code ec;
    std::string temp = fs::temp_directory_path(ec).string();
    if (ec || temp.empty()) temp = "/tmp";
    if (temp.back() != '/') temp.push_back('/');
    return temp;
}

std::string WorkRootPath() { return TempFolder() + "pelmora-" + std::to_string(::geteuid()) + "/"; }

bool PrepareWorkRoot(Reason* reason) {
    const std::string root = WithoutTrailingSlash(WorkRootPath());
    const auto refuse = [&](ReasonCode why) {
        if (reason) *reason = R(why, {root});
        return false;
    };
    const auto refuseSaid = [&](int err) {
        if (reason) *reason = R(ReasonCode::kFolderSystemError, {root}).Because(R(ReasonCode::kSystemSaid, {std::strerror(err)}));
        return false;
    };
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return refuseSaid(errno);
    // Opened without following a link, then judged by what was opened.
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid()) {
        if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse(ReasonCode::kFolderIsALink);
        if (errno == ENOTDIR || (::lstat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)))
            return refuse(ReasonCode::kFolderNotAFolder);
        return refuseSaid(errno);
    }
    if (::fstat(fd.Get(), &st) != 0) return refuseSaid(errno);
    if (st.st_uid != ::geteuid()) return refuse(ReasonCode::kFolderOfAnotherUser);
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0) return refuseSaid(errno);
    return true;
}

std::optional<uint64_t> FreeBytesAt(const std::string& path) {
    struct statvfs vfs {};
    std::string at = path;
    while (::statvfs(at.c_str(), &vfs) != 0) {
        if (errno != ENOENT) return std::nullopt;
        const std::size_t slash = WithoutTrailingSlash(at).rfind('/');
        if (slash == std::string::npos) at = ".";
        else if (slash == 0) at = "/";
        else at = at.substr(0, slash);
        if (at == "." || at == "/") {
            if (::statvfs(at.c_str(), &vfs) != 0) return std::nullopt;
            break;
        }
    }
    return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

bool FileExists(const std::string& path) {
    if (path.empty()) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

void DeleteTree(const std::string& folder) {
    const std::string self = WithoutTrailingSlash(folder);
    if (self.empty()) return;
    auto [parent, leaf] = OpenParent(self);
    struct stat st {};
    if (!parent.Valid() || leaf.empty() || ::fstatat(parent.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(parent.Get(), leaf.c_str(), 0);
        return;
    }
    TreeVisitor visit;
    visit.onEntry = [](int dirFd, const std::string& name, const struct stat&) {
        ::unlinkat(dirFd, name.c_str(), 0);
        return true;
    };
    visit.onFolderDone = [](int parentFd, const std::string& name, bool) {
        ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
        return true;
    };
    WalkBelow(parent.Get(), leaf, visit);
}

TreeMeasure MeasureTree(const std::string& folder, uint64_t maxBytes, uint64_t maxEntries) {
    TreeMeasure m;
    const std::string self = WithoutTrailingSlash(folder);
    auto [parent, leaf] = OpenParent(self);
    if (!parent.Valid() || leaf.empty()) return m;
    const auto over = [&] {
        return (maxBytes > 0 && m.bytes > maxBytes) || (maxEntries > 0 && m.entries > maxEntries);
    };
    TreeVisitor visit;
    visit.onEntry = [&](int, const std::string&, const struct stat& st) {
        ++m.entries;
        m.bytes += static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
        return !over();
    };
    visit.onFolderDone = [&](int, const std::string&, bool top) {
        if (!top) ++m.entries;
        return !over();
    };
    m.complete = WalkBelow(parent.Get(), leaf, visit);
    return m;
}

}  // namespace pelmora
