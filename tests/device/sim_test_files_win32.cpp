// The sim folder's test entries on Windows: named pipes under the folder's
// prefix, each with its marker file, as the emulator makes them.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/hid_transport.h"
#include "emulator/sim_link_server.h"
#include "tests/device/sim_test_files.h"
#include "text/wide_text.h"

namespace pelmora::test {
namespace {

std::wstring Wide(const std::string& s) { return WideFromUtf8(s); }

// Leaves an empty file behind, emptying one that is already there. The handle is closed at once,
// since only the file's presence matters.
void Touch(const std::string& path) {
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// Message mode keeps each report a separate unit, as the packet sockets do on POSIX. The
// overlapped flag lets the relay wait with a timeout, and the limit of one instance means that a
// single client can hold the pipe.
HANDLE MakePipe(const std::string& name) {
    return CreateNamedPipeW(Wide(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
}

}  // namespace

struct FakeSimEntry::Impl {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::string marker;
};

// The marker is made in both cases. A stale entry has no pipe behind it, so opening one fails; a
// listening entry has a pipe that a client can open, but nobody reads from it or writes to it.
FakeSimEntry::FakeSimEntry(const std::string& folder, const std::string& deviceFileName, bool listening)
    : impl_(std::make_unique<Impl>()) {
    impl_->marker = folder + "\\" + deviceFileName;
    Touch(impl_->marker);
    if (listening) {
        impl_->pipe = MakePipe(SimPipePrefix(folder) + deviceFileName);
        EXPECT_NE(impl_->pipe, INVALID_HANDLE_VALUE);
    }
}

FakeSimEntry::~FakeSimEntry() {
    if (impl_->pipe != INVALID_HANDLE_VALUE) CloseHandle(impl_->pipe);
    DeleteFileW(Wide(impl_->marker).c_str());
}

// A pipe's access is the creator's to give; the sim link's pipes are the user's own.
bool MakeInaccessible(const std::string&) { return false; }

struct ReplyCutter::Impl {
    HANDLE listen = INVALID_HANDLE_VALUE;
    std::string marker;
    std::string device;
    uint64_t cutAfter = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    // One overlapped read per side, waited for together.
    void Run() {
        OVERLAPPED connect{};
        connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // A host that opened the pipe before this call makes it fail with ERROR_PIPE_CONNECTED,
        // and the system does not signal the event. It is set by hand, or the wait below would go
        // on until stop.
        if (!ConnectNamedPipe(listen, &connect) && GetLastError() == ERROR_PIPE_CONNECTED) SetEvent(connect.hEvent);
        while (!stop && WaitForSingleObject(connect.hEvent, 50) != WAIT_OBJECT_0) {}
        if (stop) {
            CancelIoEx(listen, &connect);
            CloseHandle(connect.hEvent);
            return;
        }
        CloseHandle(connect.hEvent);
        HANDLE dev = CreateFileW(Wide(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
        if (dev == INVALID_HANDLE_VALUE) return;
        // The client end of a pipe opens in byte mode, where one read could return two reports
        // joined together.
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(dev, &mode, nullptr, nullptr);
        // Index 0 is the host and 1 the device, in ends, ov, buf and the events alike, so the
        // index of the signalled event also picks the pipe and the buffer.
        HANDLE ends[2] = {listen, dev};
        OVERLAPPED ov[2] = {};
        uint8_t buf[2][128];
        for (int i = 0; i < 2; ++i) {
            ov[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            ReadFile(ends[i], buf[i], sizeof buf[i], nullptr, &ov[i]);
        }
        uint64_t hostReports = 0;
        while (!stop) {
            HANDLE events[2] = {ov[0].hEvent, ov[1].hEvent};
            const DWORD w = WaitForMultipleObjects(2, events, FALSE, 50);
            if (w == WAIT_TIMEOUT) continue;
            // When both events are set the wait returns the lower index, so a host report is
            // counted before a waiting reply is judged. WAIT_FAILED becomes -1 here and ends the
            // loop.
            const int from = static_cast<int>(w - WAIT_OBJECT_0);
            if (from < 0 || from > 1) break;
            DWORD n = 0;
            // Does not wait, because the event is already set. It fails when the other side has
            // closed its end, and that ends the relay.
            if (!GetOverlappedResult(ends[from], &ov[from], &n, FALSE)) break;
            DWORD written = 0;
            OVERLAPPED wov{};
            wov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (from == 0) {
                ++hostReports;
                WriteFile(dev, buf[0], n, nullptr, &wov);
                // Waits for the write to finish, since the next read reuses the same buffer.
                GetOverlappedResult(dev, &wov, &written, TRUE);
            } else {
                // With cutAfter 3, the first reply handled after the third host report is dropped,
                // and leaving the loop breaks the link.
                if (hostReports >= cutAfter) {  // the reply never reaches the host
                    CloseHandle(wov.hEvent);
                    break;
                }
                WriteFile(listen, buf[1], n, nullptr, &wov);
                GetOverlappedResult(listen, &wov, &written, TRUE);
            }
            CloseHandle(wov.hEvent);
            // Only the side just served needs a new read; the other one is still pending. Starting
            // the read also resets its event.
            ReadFile(ends[from], buf[from], sizeof buf[from], nullptr, &ov[from]);
        }
        for (int i = 0; i < 2; ++i) {
            CancelIoEx(ends[i], &ov[i]);
            DWORD n = 0;
            // The wait matters: the system may write to ov and buf until a cancelled read has
            // ended, and both live on this thread's stack.
            GetOverlappedResult(ends[i], &ov[i], &n, TRUE);
            CloseHandle(ov[i].hEvent);
        }
        CloseHandle(dev);
        // The host sees the link break here, although the listen handle stays open until the
        // destructor closes it.
        DisconnectNamedPipe(listen);
    }
};

ReplyCutter::ReplyCutter(const std::string& folder, const std::string& deviceServerPath, uint64_t cutAfterHostReports)
    : impl_(std::make_unique<Impl>()) {
    impl_->cutAfter = cutAfterHostReports;
    impl_->device = deviceServerPath;
    impl_->listen = MakePipe(SimPipePrefix(folder) + SimSocketName("cutter"));
    EXPECT_NE(impl_->listen, INVALID_HANDLE_VALUE);
    impl_->marker = folder + "\\" + SimSocketName("cutter");
    // The marker comes after the pipe, so whoever finds the entry in the folder can already open
    // it.
    Touch(impl_->marker);
    // Run uses the pipe, the device path and the count without a lock, so they are all set before
    // the thread starts.
    impl_->thread = std::thread([this] { impl_->Run(); });
}

ReplyCutter::~ReplyCutter() {
    impl_->stop = true;
    // Run looks at stop between its 50 ms waits. It has to be finished before the pipe handle it
    // uses is closed.
    impl_->thread.join();
    CloseHandle(impl_->listen);
    DeleteFileW(Wide(impl_->marker).c_str());
}

}  // namespace pelmora::test
