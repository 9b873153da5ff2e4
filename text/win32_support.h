// Small helpers for the Windows platform files (*_win32.cpp) only: an owned
// handle, the system's text for an error code, and a process start.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

#include "text/wide_text.h"

namespace pelmora::win32 {

// Closes its handle once; INVALID_HANDLE_VALUE and null both mean none.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) {
            Reset();
            h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE Get() const { return h_; }
    bool Valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
        if (Valid()) CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// "text of the system (code N)" for a GetLastError value.
inline std::string ErrorText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) text = Utf8FromWide(std::wstring_view(buffer, n));
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "system error";
    return text + " (code " + std::to_string(code) + ")";
}

// CreateProcessW, tried again when the new process was ended during the
// system's own start-up of it, before any of its code ran: CreateProcessW then
// says only ERROR_INTERNAL_ERROR (wine does this now and then on a loaded
// machine). Such a start did nothing, so starting again is the same start.
// Any other failure is the answer, left in GetLastError.
inline bool StartProcess(const wchar_t* program, std::wstring& commandLine, BOOL inheritHandles, DWORD flags,
                         void* environment, STARTUPINFOW& startup, PROCESS_INFORMATION& info) {
    constexpr int kStarts = 5;
    for (int start = 1; start <= kStarts; ++start) {
        info = PROCESS_INFORMATION{};
        if (CreateProcessW(program, commandLine.data(), nullptr, nullptr, inheritHandles, flags, environment, nullptr,
                           &startup, &info))
            return true;
        if (GetLastError() != ERROR_INTERNAL_ERROR) return false;
    }
    return false;
}

}  // namespace pelmora::win32
