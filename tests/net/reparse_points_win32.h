// Making junctions and symbolic links in the Windows tests. Both are checked to
// have become reparse points: some systems (wine) answer success and make none.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

namespace pelmora::test {

inline bool IsReparsePoint(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A new folder at `path` made a junction (a mount point) to the folder `target`
// (an absolute path); false, with the folder left plain or removed, when the
// system cannot.
inline bool MakeJunction(const std::wstring& path, const std::wstring& target) {
    if (!CreateDirectoryW(path.c_str(), nullptr)) return false;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // REPARSE_DATA_BUFFER's mount point form: tag, data length, reserved, then
    // offsets and lengths of the substitute and print names, then both names.
    const std::wstring substitute = L"\\??\\" + target;
    const std::size_t subBytes = substitute.size() * sizeof(wchar_t);
    const std::size_t printBytes = target.size() * sizeof(wchar_t);
    const std::size_t dataBytes = 4 * sizeof(USHORT) + subBytes + printBytes + 2 * sizeof(wchar_t);
    std::vector<char> buffer(8 + dataBytes, 0);
    const auto put16 = [&](std::size_t at, std::size_t v) {
        const USHORT u = static_cast<USHORT>(v);
        std::memcpy(buffer.data() + at, &u, sizeof u);
    };
    const ULONG tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, sizeof tag);
    put16(4, dataBytes);
    put16(8, 0);
    put16(10, subBytes);
    put16(12, subBytes + sizeof(wchar_t));
    put16(14, printBytes);
    std::memcpy(buffer.data() + 16, substitute.data(), subBytes);
    std::memcpy(buffer.data() + 16 + subBytes + sizeof(wchar_t), target.data(), printBytes);
    DWORD bytes = 0;
    const bool ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &bytes, nullptr);
    CloseHandle(h);
    if (ok && IsReparsePoint(path)) return true;
    RemoveDirectoryW(path.c_str());
    return false;
}

// A symbolic link at `path` to `target` (a file, or a folder when `folder`).
inline bool MakeSymbolicLink(const std::wstring& path, const std::wstring& target, bool folder) {
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    return CreateSymbolicLinkW(path.c_str(), target.c_str(), flags) && IsReparsePoint(path);
}

}  // namespace pelmora::test
