/*
 * Runs the link over a named pipe opened for overlapped I/O, so that waits can be bounded in time.
 * Each transfer makes its own manual-reset event, starts the operation, waits for it and closes
 * the event before returning. SendBytes and Receive wait through Finish, while PeerClosed does its
 * own waiting because it must tell a failed read from a timeout.
 */
#include <windows.h>

#include "emulator/sim_link_server.h"
#include "tests/emulator/sim_client.h"
#include "text/wide_text.h"

namespace pelmora::test {
namespace {

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Waits for an overlapped operation at most timeoutMs; cancels it otherwise.
bool Finish(HANDLE h, OVERLAPPED& ov, int timeoutMs, DWORD* n) {
    if (WaitForSingleObject(ov.hEvent, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) CancelIoEx(h, &ov);
    // The blocking wait is needed after a cancel too: the system may use ov and the caller's
    // buffer until the operation has really ended. One that completed just before the cancel still
    // counts as done. ERROR_MORE_DATA means the message was longer than the buffer, which then
    // holds its first part.
    return GetOverlappedResult(h, &ov, n, TRUE) || GetLastError() == ERROR_MORE_DATA;
}

}  // namespace

bool SimClient::Connect(const std::string& path) {
    Close();
    HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // A client handle starts in byte mode; message mode makes a read stop at the end of one
    // message.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
    handle_ = reinterpret_cast<intptr_t>(h);
    return true;
}

void SimClient::Close() {
    if (handle_ != kNone) CloseHandle(H(handle_));
    handle_ = kNone;
}

bool SimClient::SendBytes(const uint8_t* data, std::size_t size) {
    if (handle_ == kNone) return false;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    const bool started = WriteFile(H(handle_), data, static_cast<DWORD>(size), nullptr, &ov) ||
                         GetLastError() == ERROR_IO_PENDING;
    const bool ok = started && Finish(H(handle_), ov, 10000, &n) && n == size;
    CloseHandle(ov.hEvent);
    return ok;
}

std::optional<std::vector<uint8_t>> SimClient::Receive(int timeoutMs) {
    if (handle_ == kNone) return std::nullopt;
    std::vector<uint8_t> buf(256);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    const bool started = ReadFile(H(handle_), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov) ||
                         GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_MORE_DATA;
    const bool ok = started && Finish(H(handle_), ov, timeoutMs, &n) && n > 0;
    CloseHandle(ov.hEvent);
    if (!ok) return std::nullopt;
    buf.resize(n);
    return buf;
}

// The device closing its end breaks the pipe: a read then fails at once.
bool SimClient::PeerClosed(int timeoutMs) {
    if (handle_ == kNone) return true;
    std::vector<uint8_t> buf(256);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    bool closed = false;
    if (ReadFile(H(handle_), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov) ||
        GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(ov.hEvent, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0) {
            // The event is signalled, so the result is fetched without waiting. A message that
            // arrived gives false and is consumed by this read.
            closed = !GetOverlappedResult(H(handle_), &ov, &n, FALSE) && GetLastError() != ERROR_MORE_DATA;
        } else {
            CancelIoEx(H(handle_), &ov);
            // Wait out the cancelled read before buf and ov go out of scope.
            GetOverlappedResult(H(handle_), &ov, &n, TRUE);
        }
    } else {
        closed = GetLastError() != ERROR_MORE_DATA;
    }
    CloseHandle(ov.hEvent);
    return closed;
}

bool SimEntryExists(const std::string& folder, const std::string& name) {
    return GetFileAttributesW(WideFromUtf8(folder + "\\" + SimSocketName(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace pelmora::test
