// The file helpers of state_folder.h on Windows: wide paths, FlushFileBuffers
// for durability and MoveFileEx for the atomic replace.
#include <windows.h>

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

// The reason comes from GetLastError, so this has to run before another system call replaces that
// value.
bool Failed(std::string* error, const std::string& what, const std::string& path) {
    if (error) *error = what + " " + path + ": " + win32::ErrorText(GetLastError());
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

bool EnsureFolder(const std::string& folder, std::string* error) {
    if (folder.empty()) {
        if (error) *error = "no state folder (LOCALAPPDATA is not set)";
        return false;
    }
    std::error_code ec;
    // The path is widened first because a narrow string would be read in the system's code page
    // and not as UTF-8.
    const std::filesystem::path path(WideFromUtf8(folder));
    std::filesystem::create_directories(path, ec);
    // This check alone decides, so a folder that was there before passes whatever the creation
    // reported.
    if (!std::filesystem::is_directory(path, ec)) {
        if (error) *error = "cannot create " + folder + (ec ? ": " + ec.message() : std::string(": not a folder"));
        return false;
    }
    return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view content, std::string* error) {
    std::random_device random;
    const std::string temp = path + ".tmp" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random());
    // CREATE_NEW fails if the name is taken, and the share mode of 0 keeps others from opening the
    // half-written file.
    UniqueHandle h(CreateFileW(WideFromUtf8(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Valid()) return Failed(error, "cannot create", temp);
    // The content is flushed before the move, so that `path` does not come to name data still
    // waiting in the cache.
    const bool written = WriteAll(h.Get(), content) && FlushFileBuffers(h.Get());
    // Closing and deleting may change the last error, so the write's reason is carried past them
    // for Failed.
    const DWORD savedError = GetLastError();
    // The handle shares nothing, not even deletion, so it has to be closed before the file can be
    // moved or deleted.
    h.Reset();
    if (!written) {
        DeleteFileW(WideFromUtf8(temp).c_str());
        SetLastError(savedError);
        return Failed(error, "cannot write", temp);
    }
    // Without MOVEFILE_COPY_ALLOWED the call fails rather than fall back to copying, which could
    // show a reader a partial file. The write-through flag takes the place of the folder sync done
    // on POSIX.
    if (!MoveFileExW(WideFromUtf8(temp).c_str(), WideFromUtf8(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // The message is made before the deletion, which could replace the move's error.
        const bool result = Failed(error, "cannot replace", path);
        DeleteFileW(WideFromUtf8(temp).c_str());
        return result;
    }
    return true;
}

bool AppendLineSynced(const std::string& path, std::string_view line, std::string* error) {
    // FILE_APPEND_DATA alone places each write whole at the end, as O_APPEND does.
    UniqueHandle h(CreateFileW(WideFromUtf8(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Valid()) return Failed(error, "cannot open", path);
    // The line and its '\n' are joined first so that they normally go out in one write; in two,
    // another program's line could land between them.
    std::string whole(line);
    whole += '\n';
    // Failed runs while the handle is still open, so closing it cannot disturb the error it
    // reports.
    if (!WriteAll(h.Get(), whole) || !FlushFileBuffers(h.Get())) return Failed(error, "cannot write", path);
    return true;
}

bool ReadSmallFile(const std::string& path, std::string& content, std::size_t maxBytes, std::string* error) {
    content.clear();
    UniqueHandle h(CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Valid()) return Failed(error, "cannot open", path);
    BY_HANDLE_FILE_INFORMATION info{};
    // The disk test turns away consoles, pipes and devices such as NUL, which can also be opened
    // by name.
    if (GetFileType(h.Get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.Get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (error) *error = "not a regular file: " + path;
        return false;
    }
    char buffer[8192];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.Get(), buffer, sizeof buffer, &n, nullptr)) return Failed(error, "cannot read", path);
        // A successful read of no bytes marks the end of the file.
        if (n == 0) break;
        // Counted on the bytes read, so growth during the reading is caught too; exactly
        // `maxBytes` still passes. After a refusal `content` keeps the earlier blocks, so callers
        // go by the result.
        if (content.size() + n > maxBytes) {
            if (error) *error = "too large: " + path;
            return false;
        }
        content.append(buffer, n);
    }
    return true;
}

}  // namespace pelmora
