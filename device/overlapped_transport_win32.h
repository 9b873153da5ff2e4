// HidTransport over a Windows handle opened for overlapped I/O: the HID
// device's handle and the sim link's named pipe move one report per ReadFile or
// WriteFile. Included by the Windows platform files only.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>

#include "device/command_frame.h"
#include "device/hid_transport.h"
#include "text/win32_support.h"

namespace pelmora::win32 {

// Close from another thread cancels a waiting Read or Write with CancelIoEx, so
// it returns false promptly; the handle is closed once the I/O has let go of it.
class OverlappedTransport final : public HidTransport {
public:
    explicit OverlappedTransport(HANDLE handle)
        : handle_(handle), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~OverlappedTransport() override { Close(); }

    bool Read(uint8_t* report65, std::size_t* count, int timeoutMs) override {
        if (count) *count = 0;
        if (closed_.load()) return false;
        std::lock_guard<std::mutex> lock(ioMutex_);
        DWORD n = 0;
        if (!Transfer(false, report65, kReportSize, timeoutMs, &n) || n == 0) return false;
        if (count) *count = n;
        return true;
    }

    bool Write(const uint8_t* report65, std::size_t* count, int timeoutMs) override {
        if (count) *count = 0;
        if (closed_.load()) return false;
        std::lock_guard<std::mutex> lock(ioMutex_);
        DWORD n = 0;
        if (!Transfer(true, const_cast<uint8_t*>(report65), kReportSize, timeoutMs, &n)) return false;
        if (count) *count = n;
        return n == kReportSize;
    }

    void Close() override {
        std::lock_guard<std::mutex> closing(closeMutex_);
        if (closed_.exchange(true)) return;
        // Only Close releases the handle, so it is still valid here.
        if (handle_.Valid()) CancelIoEx(handle_.Get(), nullptr);
        std::lock_guard<std::mutex> lock(ioMutex_);
        handle_.Reset();
    }

    bool IsOpen() const override { return !closed_.load() && !gone_.load(); }

private:
    // The errors that mean the other end is no more: the HID device was
    // unplugged, the sim link's device closed its pipe.
    static bool IsGone(DWORD error) {
        return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
               error == ERROR_PIPE_NOT_CONNECTED;
    }
    bool Failed() {
        if (IsGone(GetLastError())) gone_.store(true);
        return false;
    }

    // Called with ioMutex_ held. A transfer that does not end within timeoutMs is
    // cancelled and waited for, so the buffer is never written after return.
    bool Transfer(bool write, uint8_t* data, std::size_t size, int timeoutMs, DWORD* done) {
        if (!handle_.Valid() || !event_.Valid() || closed_.load()) return false;
        OVERLAPPED ov{};
        ov.hEvent = event_.Get();
        ResetEvent(event_.Get());
        const BOOL started = write ? WriteFile(handle_.Get(), data, static_cast<DWORD>(size), nullptr, &ov)
                                   : ReadFile(handle_.Get(), data, static_cast<DWORD>(size), nullptr, &ov);
        if (!started && GetLastError() != ERROR_IO_PENDING) {
            // A longer message than one report: the report is what the caller asked for.
            if (!write && GetLastError() == ERROR_MORE_DATA) {
                *done = static_cast<DWORD>(size);
                return true;
            }
            return Failed();
        }
        if (WaitForSingleObject(event_.Get(), timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) !=
            WAIT_OBJECT_0)
            CancelIoEx(handle_.Get(), &ov);
        if (!GetOverlappedResult(handle_.Get(), &ov, done, TRUE)) {
            if (!write && GetLastError() == ERROR_MORE_DATA) {
                *done = static_cast<DWORD>(size);
                return !closed_.load();
            }
            return Failed();
        }
        return !closed_.load();
    }

    UniqueHandle handle_;
    UniqueHandle event_;
    std::mutex ioMutex_;
    std::mutex closeMutex_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> gone_{false};  // a read or write found the other end gone
};

}  // namespace pelmora::win32
