// Work folders in the browser: the page's in-memory file system, reached through
// the standard library only. It belongs to this page alone, so the own folder
// needs no owner check, and its free space is unknown.
#include <filesystem>
#include <system_error>

#include "net/work_folders.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string TempFolder() { return "/tmp/"; }

std::string WorkRootPath() { return TempFolder() + "pelmora-web/"; }

bool PrepareWorkRoot(Reason* reason) {
    const std::string root = WithoutTrailingSlash(WorkRootPath());
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(root, ec);
    if (fs::is_symlink(st)) {
        if (reason) *reason = R(ReasonCode::kFolderIsALink, {root});
        return false;
    }
    if (fs::exists(st) && !fs::is_directory(st)) {
        if (reason) *reason = R(ReasonCode::kFolderNotAFolder, {root});
        return false;
    }
    fs::create_directories(root, ec);
    if (ec && reason)
        *reason = R(ReasonCode::kFolderSystemError, {root}).Because(R(ReasonCode::kSystemSaid, {ec.message()}));
    return !ec;
}

std::optional<uint64_t> FreeBytesAt(const std::string& /*path*/) { return std::nullopt; }

bool FileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(fs::status(path, ec));
}

void DeleteTree(const std::string& folder) {
    const std::string self = WithoutTrailingSlash(folder);
    if (self.empty()) return;
    std::error_code ec;
    // remove_all removes a link itself, never what it points to.
    fs::remove_all(self, ec);
}

TreeMeasure MeasureTree(const std::string& folder, uint64_t maxBytes, uint64_t maxEntries) {
    TreeMeasure m;
    std::error_code ec;
    fs::recursive_directory_iterator it(WithoutTrailingSlash(folder), fs::directory_options::none, ec);
    if (ec) return m;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        ++m.entries;
        const fs::file_status st = it->symlink_status(ec);
        if (!ec && !fs::is_directory(st)) {
            const uintmax_t size = fs::is_regular_file(st) ? it->file_size(ec) : 0;
            if (!ec) m.bytes += size;
        }
        if ((maxBytes > 0 && m.bytes > maxBytes) || (maxEntries > 0 && m.entries > maxEntries)) {
            m.complete = false;
            break;
        }
    }
    return m;
}

}  // namespace pelmora
