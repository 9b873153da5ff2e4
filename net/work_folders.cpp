/*
 * Derives the on-disk names for a package address and walks an extraction folder to find the
 * package file. Text from the address passes through SafeComponent before it is joined to the
 * root, so it can add only single components. EnumerateFiles gets sorted entries from ListFolder
 * and hands them to a callback such as MatchPackageFile, whose non-zero answer ends the current
 * listing. Nothing here creates or removes files, and callers have to test `usable` before working
 * with the names.
 */
#include "net/work_folders.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "text/wide_text.h"

namespace fs = std::filesystem;

namespace pelmora {
namespace {

// One path component that cannot name a parent, the folder itself or a sub-path.
std::string SafeComponent(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    // An empty result means that no usable name was left, which callers have to handle.
    if (out == "." || out == "..") out.clear();
    return out;
}

std::string JoinPath(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// "dir/" and "dir" name the same folder, but a trailing slash would make the
// link checks below look through a link.
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A lone "/" is left as it is, since stripping it would leave an empty path.
    return path;
}

struct Entry {
    std::string path;
    fs::file_type type = fs::file_type::none;
};

// The folder's entries in name order, with their own type (links not followed).
bool ListFolder(const std::string& folder, std::vector<Entry>& out) {
    std::error_code ec;
    fs::directory_iterator it(PathFromUtf8(folder), ec);
    if (ec) return false;
    // Only a folder that cannot be opened gives false; an error part-way ends the loop and keeps
    // the entries read so far.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code typeEc;
        const fs::file_status st = it->symlink_status(typeEc);
        std::string path = Utf8FromPath(it->path());
        if (path.empty()) continue;  // a name with no UTF-8 form cannot be handed over
        // An entry whose type cannot be read becomes `unknown`, which EnumerateFiles passes over.
        out.push_back({std::move(path), typeEc ? fs::file_type::unknown : st.type()});
    }
    // The library promises no order for a folder's entries; sorting by bytes makes the walk
    // repeatable.
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return true;
}

}  // namespace

std::string TempPathWith(std::string_view name) { return WorkRootPath() + SafeComponent(name); }

PackageWorkNames MakePackageWorkNames(std::string_view packageUrl) {
    return MakePackageWorkNames(packageUrl, WorkRootPath());
}

PackageWorkNames MakePackageWorkNames(std::string_view packageUrl, const std::string& root) {
    PackageWorkNames n;
    const std::size_t slash = packageUrl.find_last_of("/\\");
    n.fileName = SafeComponent(slash == std::string_view::npos ? packageUrl : packageUrl.substr(slash + 1));
    const std::size_t dot = n.fileName.rfind('.');
    // Cutting off the extension can expose a parent name, so the base is checked again: "...zip"
    // leaves "..", which becomes "" and puts the work folder at the root.
    n.baseName = dot == std::string::npos ? std::string() : SafeComponent(n.fileName.substr(0, dot));
    n.usable = !n.fileName.empty();
    n.workFolder = n.baseName.empty() ? root : JoinPath(root, n.baseName);
    n.downloadedFile = JoinPath(n.workFolder, n.fileName);
    n.extractionFolder = JoinPath(n.workFolder, kExtractionFolderName);
    return n;
}

bool IsArchivePath(std::string_view path) {
    const auto endsWith = [&](std::string_view tail) {
        // The size test keeps the unsigned subtraction from wrapping on a path shorter than the
        // tail.
        return path.size() >= tail.size() && path.substr(path.size() - tail.size()) == tail;
    };
    return endsWith("rar") || endsWith("zip") || endsWith("7z");
}

int EnumerateFiles(const std::string& folder, const EnumerateCallback& callback, bool recurse) {
    const std::string self = WithoutTrailingSlash(folder);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(PathFromUtf8(self), ec)) || ec) return -1;
    std::vector<Entry> entries;
    if (!ListFolder(self, entries)) return -1;
    int count = 0;
    for (const Entry& e : entries) {
        // For a folder this leaves out everything below it too.
        if (e.path.size() > kMaxPathBytes) continue;
        if (e.type == fs::file_type::directory) {
            if (recurse) {
                // The inner stop is not passed up, so a callback may be called again for later
                // siblings after it has returned non-zero.
                const int inner = EnumerateFiles(e.path, callback, recurse);
                // An unreadable sub-folder returns -1, which must not lower the count.
                if (inner > 0) count += inner;
                continue;
            }
            ++count;
            if (callback(e.path, true) != 0) break;
        } else if (e.type == fs::file_type::regular) {
            // Counted before the call, so the entry that stops the walk is included.
            ++count;
            if (callback(e.path, false) != 0) break;
        }
    }
    return count;
}

int MatchPackageFile(const std::string& path, bool isFolder, std::string& packagePath) {
    if (isFolder) return 0;
    std::string lower = path;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::size_t dot = lower.rfind('.');
    // A dot in a folder name does no harm: "/w/fw.1/readme" gives "1/readme", which cannot equal
    // the extension sought.
    const std::string ext = dot == std::string::npos ? lower : lower.substr(dot + 1);
    if (ext != "dpq") return 0;
    // The original path is stored, as the lowered one may name no file where letter case matters.
    packagePath = path;
    return 1;
}

}  // namespace pelmora
