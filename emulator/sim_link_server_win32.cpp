// The sim link server on Windows: a message-mode named pipe with one instance
// (a second host finds it busy), overlapped connect, read and write, and an
// event to wake its thread.
#include <windows.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "device/hid_transport.h"
#include "emulator/sim_link_server.h"
#include "text/win32_support.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

constexpr DWORD kPipeBuffer = 4096;         // per message: longer ones are cut
constexpr unsigned kReceiveBatch = 64;      // messages taken before looking at requests
constexpr auto kSleepSlice = std::chrono::milliseconds(20);
constexpr DWORD kSendWaitMs = 100;

using win32::UniqueHandle;

HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Where the system cannot list its pipes (wine), hosts find the devices by an
// empty file named after the device path in the sim folder, as the sockets are
// found on Linux. It exists while the device is plugged in.
std::wstring MarkerPath(const std::string& folder, const std::string& name) {
    std::wstring dir = WideFromUtf8(folder);
    if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    return dir + WideFromUtf8(SimSocketName(name));
}

}  // namespace

struct SimLinkServer::Endpoint {
    UniqueHandle pipe;  // the one instance: listener and connection at once
    bool connected = false;
    UniqueHandle wake{NewEvent()};
    UniqueHandle connectEvent{NewEvent()};
    UniqueHandle readEvent{NewEvent()};
    UniqueHandle writeEvent{NewEvent()};
    OVERLAPPED connectOv{};
    OVERLAPPED readOv{};
    bool connectPending = false;
    bool connectedEarly = false;  // the host came before ConnectNamedPipe: no overlapped result
    bool readPending = false;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kPipeBuffer);

    // Ends an overlapped operation on the pipe before its OVERLAPPED is reused
    // or the pipe is closed.
    void Finish(OVERLAPPED& ov, bool& pending) {
        if (!pending) return;
        if (&ov == &connectOv && connectedEarly) {
            pending = false;  // nothing was started
            return;
        }
        CancelIoEx(pipe.Get(), &ov);
        DWORD n = 0;
        GetOverlappedResult(pipe.Get(), &ov, &n, TRUE);
        pending = false;
    }

    // Waits for the next host; a host that came first is taken at once.
    void StartConnect() {
        connectOv = OVERLAPPED{};
        connectOv.hEvent = connectEvent.Get();
        ResetEvent(connectEvent.Get());
        connectedEarly = false;
        if (ConnectNamedPipe(pipe.Get(), &connectOv)) {
            SetEvent(connectEvent.Get());
            connectPending = true;
            return;
        }
        const DWORD e = GetLastError();
        connectPending = e == ERROR_IO_PENDING || e == ERROR_PIPE_CONNECTED;
        if (e == ERROR_PIPE_CONNECTED) {
            connectedEarly = true;
            SetEvent(connectEvent.Get());
        }
    }

    // False when the host has gone (the pipe is broken).
    bool StartRead() {
        readOv = OVERLAPPED{};
        readOv.hEvent = readEvent.Get();
        readPending = ReadFile(pipe.Get(), buffer.data(), kPipeBuffer, nullptr, &readOv) ||
                      GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_MORE_DATA;
        return readPending;
    }
};

SimLinkServer::SimLinkServer(std::string folder, std::string name, EmulatedDevice device)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      socketPath_(SimPipePrefix(folder_) + SimSocketName(name_)),
      device_(std::move(device)),
      ep_(std::make_unique<Endpoint>()) {}

SimLinkServer::~SimLinkServer() { Stop(); }

bool SimLinkServer::OpenWake(std::string* error) {
    if (ep_->wake.Valid() && ep_->connectEvent.Valid() && ep_->readEvent.Valid() && ep_->writeEvent.Valid()) {
        ResetEvent(ep_->wake.Get());
        return true;
    }
    if (error) *error = "cannot create events: " + win32::ErrorText(GetLastError());
    return false;
}

void SimLinkServer::CloseWake() {}

void SimLinkServer::DrainWake() { ResetEvent(ep_->wake.Get()); }

void SimLinkServer::Wake() { SetEvent(ep_->wake.Get()); }

bool SimLinkServer::ListenerOpen() const { return ep_->pipe.Valid(); }

bool SimLinkServer::OpenListener(std::string* error) {
    HANDLE pipe = CreateNamedPipeW(WideFromUtf8(socketPath_).c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   kPipeBuffer, kPipeBuffer, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // The first instance of this name is another emulator's: not ours to take.
        if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) {
            foundLiveServer_ = true;
            if (error) *error = socketPath_ + " is served by a running emulator";
            return false;
        }
        if (error) *error = "cannot serve " + socketPath_ + ": " + win32::ErrorText(code);
        return false;
    }
    ep_->pipe.Reset(pipe);
    ep_->connected = false;
    ep_->StartConnect();
    UniqueHandle marker(CreateFileW(MarkerPath(folder_, name_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return true;
}

void SimLinkServer::CloseListener() {
    if (!ep_->pipe.Valid()) return;
    ep_->Finish(ep_->connectOv, ep_->connectPending);
    ep_->Finish(ep_->readOv, ep_->readPending);
    DeleteFileW(MarkerPath(folder_, name_).c_str());
    ep_->pipe.Reset();  // ends a host's connection too; CloseHostLink then reports it
}

bool SimLinkServer::CloseHostLink() {
    if (!ep_->connected) return false;
    ep_->connected = false;
    if (ep_->pipe.Valid()) {
        // The host went away or was sent away: the same instance waits for the next.
        ep_->Finish(ep_->readOv, ep_->readPending);
        DisconnectNamedPipe(ep_->pipe.Get());
        ep_->StartConnect();
    }
    return true;
}

bool SimLinkServer::SleepUntil(Clock::time_point deadline) {
    while (true) {
        if (interrupt_.load()) return false;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return true;
        std::this_thread::sleep_until(std::min(deadline, now + kSleepSlice));
    }
}

bool SimLinkServer::SendReport(const std::vector<uint8_t>& bytes) {
    if (!ep_->connected) return false;
    OVERLAPPED ov{};
    ov.hEvent = ep_->writeEvent.Get();
    if (!WriteFile(ep_->pipe.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
        CloseConnection();  // the host went away
        return false;
    }
    // The host is not reading yet: wait for room, but stay responsive.
    for (;;) {
        HANDLE handles[2] = {ep_->writeEvent.Get(), ep_->wake.Get()};
        const DWORD w = WaitForMultipleObjects(2, handles, FALSE, kSendWaitMs);
        if (w == WAIT_OBJECT_0) break;
        if (interrupt_.load()) {
            CancelIoEx(ep_->pipe.Get(), &ov);
            DWORD n = 0;
            GetOverlappedResult(ep_->pipe.Get(), &ov, &n, TRUE);
            return false;
        }
        if (w == WAIT_OBJECT_0 + 1) ResetEvent(ep_->wake.Get());  // not for us: HandleRequests looks again
    }
    DWORD n = 0;
    if (!GetOverlappedResult(ep_->pipe.Get(), &ov, &n, TRUE)) {
        CloseConnection();
        return false;
    }
    return true;
}

void SimLinkServer::AcceptHost() {
    DWORD n = 0;
    const bool ok = ep_->connectedEarly || GetOverlappedResult(ep_->pipe.Get(), &ep_->connectOv, &n, FALSE) ||
                    GetLastError() == ERROR_PIPE_CONNECTED;
    ep_->connectPending = false;
    ResetEvent(ep_->connectEvent.Get());
    if (!ok) {
        DisconnectNamedPipe(ep_->pipe.Get());
        ep_->StartConnect();
        return;
    }
    ep_->connected = true;
    HostLinkOpened();
    if (!ep_->StartRead()) CloseConnection();
}

// Serves the messages the host has queued (up to one batch) in order; false
// when there was none.
bool SimLinkServer::ReceiveBatch(bool continuous) {
    unsigned served = 0;
    while (served < kReceiveBatch && ep_->connected && !interrupt_.load()) {
        if (!ep_->readPending && !ep_->StartRead()) {
            CloseConnection();  // the host closed its end
            break;
        }
        DWORD n = 0;
        if (!GetOverlappedResult(ep_->pipe.Get(), &ep_->readOv, &n, FALSE)) {
            const DWORD e = GetLastError();
            if (e == ERROR_IO_INCOMPLETE) break;
            if (e != ERROR_MORE_DATA) {
                ep_->readPending = false;
                CloseConnection();  // the host closed its end
                break;
            }
            n = kPipeBuffer;
        }
        ep_->readPending = false;
        ResetEvent(ep_->readEvent.Get());
        ServeReport(ep_->buffer.data(), std::min<std::size_t>(n, kPipeBuffer), continuous || served > 0);
        ++served;
    }
    return served > 0;
}

void SimLinkServer::RunLoop() {
    bool continuous = false;
    while (true) {
        if (!HandleRequests()) return;
        if (continuous && ReceiveBatch(true)) continue;
        continuous = false;

        const int64_t replugWaitMs = ReplugWaitMs();
        const DWORD timeoutMs = replugWaitMs < 0 ? INFINITE : static_cast<DWORD>(replugWaitMs);
        if (ep_->connected && !ep_->readPending && !ep_->StartRead()) CloseConnection();
        HANDLE handles[3] = {ep_->wake.Get()};
        DWORD count = 1;
        int connectAt = -1;
        int readAt = -1;
        if (ep_->pipe.Valid() && ep_->connectPending) {
            connectAt = static_cast<int>(count);
            handles[count++] = ep_->connectEvent.Get();
        }
        if (ep_->connected) {
            readAt = static_cast<int>(count);
            handles[count++] = ep_->readEvent.Get();
        }
        const DWORD w = WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
        if (w == WAIT_FAILED) return;
        PlugWhenDue();
        if (w == WAIT_TIMEOUT || w == WAIT_OBJECT_0) continue;  // requests first
        const int index = static_cast<int>(w - WAIT_OBJECT_0);
        if (index == connectAt) AcceptHost();
        else if (index == readAt) continuous = ReceiveBatch(false);
    }
}

}  // namespace pelmora
