// Work-folder system calls on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "net/work_folders.h"

namespace fs = std::filesystem;

namespace pelmora {

std::string TempFolder() {
    std::error_code ec;
    std::string temp = fs::temp_directory_path(ec).string();
    if (ec || temp.empty()) temp = "/tmp";
    if (temp.back() != '/') temp.push_back('/');
    return temp;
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
    std::string self = folder;
    // A trailing slash would make the link test below look through a link.
    while (self.size() > 1 && self.back() == '/') self.pop_back();
    if (self.empty()) return;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(self, ec);
    if (ec || !fs::exists(st)) return;
    if (fs::is_directory(st)) {
        // An archive may carry folders without write or search permission for
        // their owner; give them back so that their contents can go.
        fs::permissions(self, fs::perms::owner_all, fs::perm_options::add, ec);
        std::vector<std::pair<std::string, bool>> entries;  // path, is a real folder
        fs::directory_iterator it(self, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code typeEc;
            const bool isFolder = fs::is_directory(it->symlink_status(typeEc)) && !typeEc;
            entries.emplace_back(it->path().string(), isFolder);
        }
        for (const auto& [path, isFolder] : entries) {
            if (isFolder) {
                DeleteTree(path);
            } else {
                fs::remove(path, ec);
            }
        }
    }
    fs::remove(self, ec);
}

}  // namespace pelmora
