// The file helpers of state_folder.h on Windows: wide paths, FlushFileBuffers
// for durability and MoveFileEx for the atomic replace.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "session/state_folder.h"
#include "text/win32_support.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

using win32::UniqueHandle;

bool Failed(Reason* error, ReasonCode what, const std::string& path) {
    const std::string said = win32::ErrorText(GetLastError());
    if (error) *error = R(what, {path}).Because(R(ReasonCode::kSystemSaid, {said}));
    return false;
}

bool WriteAll(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        DWORD written = 0;
        // WriteFile counts in a 32-bit DWORD, so the data goes out in pieces of at most 1 GiB: 2.5
        // GiB takes at least three calls.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return false;
        data.remove_prefix(written);
    }
    return true;
}

}  // namespace

std::string StateFolderVariables() { return "LOCALAPPDATA"; }

std::string StateFolder() {
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    // An unset or empty variable gives an empty path, which EnsureFolder refuses with a message of
    // its own.
    if (!local || !*local) return std::string();
    std::string base = Utf8FromWide(local);
    // back() below needs at least one character.
    if (base.empty()) return base;
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    return base + "Pelmora\\";
}

bool EnsureFolder(const std::string& folder, Reason* error) {
    if (folder.empty()) {
        if (error) *error = R(ReasonCode::kStateFolderUnset, {StateFolderVariables()});
        return false;
    }
    std::error_code ec;
    const std::filesystem::path path(WideFromUtf8(folder));
    std::filesystem::create_directories(path, ec);
    if (!std::filesystem::is_directory(path, ec)) {
        if (error)
            *error = ec ? R(ReasonCode::kStateCannotCreate, {folder}).Because(R(ReasonCode::kSystemSaid, {ec.message()}))
                        : R(ReasonCode::kStateNotAFolder, {folder});
        return false;
    }
    return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view content, Reason* error) {
    std::random_device random;
    const std::string temp = path + ".tmp" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random());
    UniqueHandle h(CreateFileW(WideFromUtf8(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Valid()) return Failed(error, ReasonCode::kStateCannotCreate, temp);
    const bool written = WriteAll(h.Get(), content) && FlushFileBuffers(h.Get());
    const DWORD savedError = GetLastError();
    h.Reset();
    if (!written) {
        DeleteFileW(WideFromUtf8(temp).c_str());
        SetLastError(savedError);
        return Failed(error, ReasonCode::kStateCannotWrite, temp);
    }
    if (!MoveFileExW(WideFromUtf8(temp).c_str(), WideFromUtf8(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const bool result = Failed(error, ReasonCode::kStateCannotReplace, path);
        DeleteFileW(WideFromUtf8(temp).c_str());
        return result;
    }
    return true;
}

namespace {

// Opens a state file without following a link (a reparse point is opened as
// itself and refused) and keeps it only when it is a file on a disk: a pipe or
// a device in its place would hold the caller. `missing` tells a file that is
// not there.
UniqueHandle OpenStateFile(const std::string& path, DWORD access, DWORD disposition, Reason* error,
                           bool* missing = nullptr) {
    if (missing) *missing = false;
    UniqueHandle h(CreateFileW(WideFromUtf8(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.Valid()) {
        const DWORD code = GetLastError();
        if (missing && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) *missing = true;
        Failed(error, ReasonCode::kStateCannotOpen, path);
        return UniqueHandle();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h.Get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.Get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (error) *error = R(ReasonCode::kStateNotRegular, {path});
        return UniqueHandle();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (error) *error = R(ReasonCode::kStateIsALink, {path});
        return UniqueHandle();
    }
    return h;
}

// Reads to the end; above maxBytes false, or with `stopAtBound` true with the
// first maxBytes.
bool ReadToEnd(HANDLE h, const std::string& path, std::string& content, std::size_t maxBytes, bool stopAtBound,
               Reason* error) {
    char buffer[8192];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) return Failed(error, ReasonCode::kStateCannotRead, path);
        if (n == 0) return true;
        if (content.size() + n > maxBytes) {
            if (stopAtBound) {
                content.append(buffer, maxBytes - content.size());
                return true;
            }
            if (error) *error = R(ReasonCode::kStateTooLarge, {path});
            return false;
        }
        content.append(buffer, n);
    }
}

}  // namespace

bool AppendLineSynced(const std::string& path, std::string_view line, Reason* error) {
    // FILE_APPEND_DATA alone places each write whole at the end, as O_APPEND does.
    UniqueHandle h = OpenStateFile(path, FILE_APPEND_DATA, OPEN_ALWAYS, error);
    if (!h.Valid()) return false;
    std::string whole(line);
    whole += '\n';
    if (!WriteAll(h.Get(), whole) || !FlushFileBuffers(h.Get())) return Failed(error, ReasonCode::kStateCannotWrite, path);
    return true;
}

bool ReadSmallFile(const std::string& path, std::string& content, std::size_t maxBytes, Reason* error) {
    content.clear();
    UniqueHandle h = OpenStateFile(path, GENERIC_READ, OPEN_EXISTING, error);
    if (!h.Valid()) return false;
    if (!ReadToEnd(h.Get(), path, content, maxBytes, false, error)) {
        content.clear();
        return false;
    }
    return true;
}

bool ReadFileTail(const std::string& path, std::string& content, std::size_t maxBytes, Reason* error) {
    content.clear();
    bool missing = false;
    UniqueHandle h = OpenStateFile(path, GENERIC_READ, OPEN_EXISTING, error, &missing);
    if (!h.Valid()) return missing;
    LARGE_INTEGER size{};
    bool cut = false;
    // One byte before the newest maxBytes too: it tells whether they begin
    // with a whole line.
    if (GetFileSizeEx(h.Get(), &size) && static_cast<uint64_t>(size.QuadPart) > maxBytes) {
        LARGE_INTEGER from{};
        from.QuadPart = size.QuadPart - static_cast<LONGLONG>(maxBytes) - 1;
        cut = SetFilePointerEx(h.Get(), from, nullptr, FILE_BEGIN) != 0;
    }
    if (!ReadToEnd(h.Get(), path, content, cut ? maxBytes + 1 : maxBytes, true, error)) {
        content.clear();
        return false;
    }
    if (cut) content.erase(0, std::min(content.size(), content.find('\n') + 1));
    return true;
}

}  // namespace pelmora
