// The download's local file over a Windows file handle.
#include <windows.h>

#include "net/download_file.h"
#include "text/wide_text.h"
#include "text/win32_support.h"

namespace pelmora {
namespace {

// Writes a download through one Windows handle, stored as an integer in handle_ and turned back
// for each call. Open must succeed before SetLength or Write, which both work at the handle's file
// pointer. Failures return false with a Windows error code, which IsDiskFull and ErrorText
// interpret.
HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

bool DownloadFile::Exists(const std::string& path) {
    const std::wstring wide = WideFromUtf8(path);
    return !wide.empty() && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void DownloadFile::Remove(const std::string& path) {
    const std::wstring wide = WideFromUtf8(path);
    if (!wide.empty()) DeleteFileW(wide.c_str());
}

int64_t DownloadFile::DiskFullError() { return ERROR_DISK_FULL; }

bool DownloadFile::IsDiskFull(int64_t error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

std::string DownloadFile::ErrorText(int64_t error) { return win32::ErrorText(static_cast<DWORD>(error)); }

bool DownloadFile::Open(const std::string& path, bool empty, int64_t& error) {
    Close();
    const std::wstring wide = WideFromUtf8(path);
    if (wide.empty()) {
        error = ERROR_INVALID_NAME;
        return false;
    }
    // OPEN_ALWAYS keeps existing bytes but starts at offset 0, so continuing a partial file needs
    // SetLength before Write. Others may read the file meanwhile, but not open it for writing or
    // deletion.
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 empty ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = static_cast<int64_t>(GetLastError());
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

bool DownloadFile::SetLength(uint64_t length, int64_t& error) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(length);
    // SetEndOfFile cuts or extends at the current pointer, so the move comes first; it also leaves
    // the next write at the new end.
    if (!SetFilePointerEx(AsHandle(handle_), at, nullptr, FILE_BEGIN) || !SetEndOfFile(AsHandle(handle_))) {
        error = static_cast<int64_t>(GetLastError());
        return false;
    }
    return true;
}

bool DownloadFile::Write(const char* data, std::size_t n, int64_t& error) {
    while (n > 0) {
        // WriteFile takes a 32-bit count: 2.5 GiB goes out as 1, 1 and 0.5 GiB, while an uncapped
        // cast would turn 4 GiB into 0.
        const DWORD step = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(AsHandle(handle_), data, step, &written, nullptr)) {
            error = static_cast<int64_t>(GetLastError());
            return false;
        }
        // Success with no bytes written would leave n unchanged and repeat forever, so it ends as
        // an error.
        if (written == 0) {
            error = ERROR_WRITE_FAULT;
            return false;
        }
        data += written;
        n -= written;
    }
    return true;
}

void DownloadFile::Close() {
    if (handle_ != kClosed) CloseHandle(AsHandle(handle_));
    handle_ = kClosed;
}

}  // namespace pelmora
