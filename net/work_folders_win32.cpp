// Work-folder system calls on Windows: GetTempPath, wide paths, and a tree walk
// that removes links and junctions (reparse points) themselves, never what
// they point at.
#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "net/work_folders.h"
#include "text/win32_support.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

using win32::UniqueHandle;

// Finds, prepares, measures and deletes the work folder under the system's temporary path. Paths
// arrive as UTF-8 and are turned wide, without trailing separators, before the system calls that
// act on folders. DeleteTree and MeasureTree share one walk: FolderEntries lists a folder, and
// WalkBelow descends into real sub-folders and reports a folder after its contents. That order
// lets DeleteTree empty a folder before removing it, while MeasureTree uses the visitor's return
// value to stop once a limit is passed.
std::wstring WithoutTrailingSeparator(std::wstring path) {
    while (path.size() > 3 && (path.back() == L'/' || path.back() == L'\\')) path.pop_back();
    return path;
}

struct Entry {
    std::wstring path;
    DWORD attributes = 0;
    uint64_t size = 0;
};

// The find handle is closed before the list is returned, so a visitor can delete entries without
// disturbing a listing in progress. A folder that cannot be opened gives an empty list.
std::vector<Entry> FolderEntries(const std::wstring& folder) {
    std::vector<Entry> out;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined; high 1 and low 0 give 4294967296.
        out.push_back({folder + L"\\" + name, data.dwFileAttributes,
                       (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow});
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return out;
}

// INVALID_FILE_ATTRIBUTES has the reparse bit set too, so a failed attribute query also answers
// false.
bool IsRealFolder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Calls onEntry for every entry below `folder` and onFolderDone after a real
// sub-folder's own entries; entering only real folders. False when a visitor
// stopped the walk.
bool WalkBelow(const std::wstring& folder, const std::function<bool(const Entry&)>& onEntry,
               const std::function<bool(const Entry&)>& onFolderDone) {
    for (const Entry& e : FolderEntries(folder)) {
        if (IsRealFolder(e.attributes)) {
            if (!WalkBelow(e.path, onEntry, onFolderDone)) return false;
            if (!onFolderDone(e)) return false;
        } else if (!onEntry(e)) {
            return false;
        }
    }
    return true;
}

// Removes one entry that is not a real folder (a file, or a link or junction
// itself), clearing a read-only mark first.
void RemoveEntry(const Entry& e) {
    if (e.attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(e.path.c_str(), FILE_ATTRIBUTE_NORMAL);
    // A junction or directory link carries the directory attribute, so it needs RemoveDirectoryW,
    // which takes away the link and leaves its target.
    if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryW(e.path.c_str());
    } else {
        DeleteFileW(e.path.c_str());
    }
}

}  // namespace

std::string TempFolder() {
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    // On success n is the length without the terminator; for a buffer that is too small it is the
    // size needed, and on failure 0. The last two leave temp empty for the fallback.
    std::string temp = n > 0 && n <= MAX_PATH + 1 ? Utf8FromWide(std::wstring_view(buffer, n)) : std::string();
    if (temp.empty()) temp = "C:\\Windows\\Temp\\";
    if (temp.back() != '\\' && temp.back() != '/') temp.push_back('\\');
    return temp;
}

// The temporary folder is the user's own on Windows (%LOCALAPPDATA%\Temp), so
// the own folder needs no user in its name.
std::string WorkRootPath() { return TempFolder() + "pelmora/"; }

bool PrepareWorkRoot(Reason* reason) {
    const std::string root = WorkRootPath();
    const std::wstring wide = WithoutTrailingSeparator(WideFromUtf8(root));
    const auto refuse = [&](ReasonCode why) {
        if (reason) *reason = R(why, {root});
        return false;
    };
    const auto refuseSaid = [&](DWORD code) {
        if (reason)
            *reason = R(ReasonCode::kFolderSystemError, {root}).Because(R(ReasonCode::kSystemSaid, {win32::ErrorText(code)}));
        return false;
    };
    if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return refuseSaid(GetLastError());
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return refuseSaid(GetLastError());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return refuse(ReasonCode::kFolderIsALink);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return refuse(ReasonCode::kFolderNotAFolder);
    return true;
}

std::optional<uint64_t> FreeBytesAt(const std::string& path) {
    std::wstring at = WithoutTrailingSeparator(WideFromUtf8(path));
    // Climbs until a folder answers, so a path not yet created still gets a figure: "C:\a\b", then
    // "C:\a", then "C:", each tried with a separator added.
    for (;;) {
        ULARGE_INTEGER available{};
        if (GetDiskFreeSpaceExW((at + L"\\").c_str(), &available, nullptr, nullptr)) return available.QuadPart;
        const std::size_t slash = at.find_last_of(L"/\\");
        if (slash == std::wstring::npos || slash < 2) return std::nullopt;
        at = at.substr(0, slash);
    }
}

bool FileExists(const std::string& path) {
    if (path.empty()) return false;
    // Opening for reading makes a file that cannot be read count as absent. A file link is
    // followed to its target.
    UniqueHandle h(CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Valid()) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileType(h.Get()) == FILE_TYPE_DISK && GetFileInformationByHandle(h.Get(), &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void DeleteTree(const std::string& folder) {
    const std::wstring self = WithoutTrailingSeparator(WideFromUtf8(folder));
    if (self.empty()) return;
    const DWORD attributes = GetFileAttributesW(self.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    const Entry top{self, attributes, 0};
    if (!IsRealFolder(attributes)) {
        RemoveEntry(top);
        return;
    }
    const auto remove = [](const Entry& e) {
        RemoveEntry(e);
        return true;
    };
    const auto removeFolder = [](const Entry& e) {
        if (e.attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(e.path.c_str(), FILE_ATTRIBUTE_NORMAL);
        RemoveDirectoryW(e.path.c_str());
        return true;
    };
    WalkBelow(self, remove, removeFolder);
    // RemoveDirectoryW takes only an empty folder, so an entry that could not be deleted keeps the
    // folders above it in place; no error is reported.
    removeFolder(top);
}

TreeMeasure MeasureTree(const std::string& folder, uint64_t maxBytes, uint64_t maxEntries) {
    TreeMeasure m;
    const std::wstring self = WithoutTrailingSeparator(WideFromUtf8(folder));
    if (self.empty() || !IsRealFolder(GetFileAttributesW(self.c_str()))) return m;
    const auto over = [&] {
        // A limit of 0 means no limit, and a total equal to the limit still passes: with maxBytes
        // 100, the walk stops at 101.
        return (maxBytes > 0 && m.bytes > maxBytes) || (maxEntries > 0 && m.entries > maxEntries);
    };
    m.complete = WalkBelow(
        self,
        [&](const Entry& e) {
            ++m.entries;
            m.bytes += e.size;
            return !over();
        },
        [&](const Entry&) {
            ++m.entries;
            return !over();
        });
    return m;
}

}  // namespace pelmora
