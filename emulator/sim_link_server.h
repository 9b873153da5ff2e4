// SimLinkServer: serves one EmulatedDevice on the sim link, a SOCK_SEQPACKET Unix
// socket named "hid#vid_0416&pid_b500#NAME" in a sim folder, on a thread of its
// own. Every message is one 65-byte HID report; one host at a time (a second
// connection is closed at once). Unplugging closes the connection and removes the
// socket; plugging in makes it appear again (and restarts the device).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "device/report_trace.h"
#include "emulator/emulated_device.h"

namespace pelmora {

// File name of the socket of device `name`.
std::string SimSocketName(const std::string& name);

class SimLinkServer {
public:
    SimLinkServer(std::string folder, std::string name, EmulatedDevice device);
    ~SimLinkServer();  // Stop()
    SimLinkServer(const SimLinkServer&) = delete;
    SimLinkServer& operator=(const SimLinkServer&) = delete;

    // Creates the socket (replacing a stale socket file of the same name) and
    // starts serving. False, with `error`, when the socket cannot be made.
    bool Start(std::string* error = nullptr);
    // True when the last Start failed because a running emulator serves the name.
    bool FoundLiveServer() const { return foundLiveServer_; }
    // Stops the thread, closes the connection and removes the socket. Idempotent.
    void Stop();

    // Closes the host's connection and removes the socket; returns when done.
    void Unplug();
    // Makes the socket appear again and restarts the device; returns when done.
    // False when the socket cannot be made or the server is not running.
    bool Plug();

    bool IsPlugged() const { return plugged_.load(); }
    bool HasHost() const { return hostConnected_.load(); }
    // Waits (at most timeoutMs) until the state is reached; true when it was.
    bool WaitForPlugged(bool plugged, int timeoutMs);
    bool WaitForHost(bool connected, int timeoutMs);

    std::string SocketPath() const { return socketPath_; }
    const std::string& Name() const { return name_; }

    // Runs fn(EmulatedDevice&) under the device lock, between two reports. fn must
    // not call back into this server.
    template <class Fn>
    auto WithDevice(Fn&& fn) {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        return fn(device_);
    }

    // Records every report moved (OUT = host to device). May be shared by servers.
    void SetTrace(std::shared_ptr<ReportTrace> trace);

private:
    bool foundLiveServer_ = false;
    enum class Request { kNone, kUnplug, kPlug, kStop };
    using Clock = std::chrono::steady_clock;

    void Run();
    void RunLoop();
    bool Post(Request request);
    bool OpenListener(std::string* error);
    void CloseListener();
    void CloseConnection();
    void DoUnplug();
    bool DoPlug();
    bool HandleRequests();  // false once asked to stop
    void AcceptHost();
    // A new host's link: the device's link state starts afresh and waiters hear of it.
    void HostLinkOpened();
    // Milliseconds until the pending automatic replug (0 when due), -1 when none is pending.
    int64_t ReplugWaitMs() const;
    // Plugs in again once the pending automatic replug is due.
    void PlugWhenDue();
    bool ReceiveBatch(bool continuous);
    void ServeReport(const uint8_t* data, std::size_t size, bool continuous);
    bool SendReport(const std::vector<uint8_t>& bytes);
    void TraceReport(TraceDirection direction, const uint8_t* data, std::size_t size);
    // Sleeps until `deadline`; false when interrupted by a request.
    bool SleepUntil(Clock::time_point deadline);
    void Wake();
    void NotifyState();
    // Platform parts beside OpenListener, SendReport, AcceptHost, ReceiveBatch, RunLoop.
    bool OpenWake(std::string* error);
    void CloseWake();
    void DrainWake();
    bool ListenerOpen() const;
    bool CloseHostLink();  // false when no host was connected

    std::string folder_;
    std::string name_;
    std::string socketPath_;
    EmulatedDevice device_;
    std::mutex deviceMutex_;

    std::shared_ptr<ReportTrace> trace_;
    std::mutex traceMutex_;

    // The listening end, the host's connection and the wake-up of the thread:
    // sockets and an eventfd here, a named pipe and events on Windows
    // (sim_link_server_<platform>.cpp).
    struct Endpoint;
    std::unique_ptr<Endpoint> ep_;
    std::thread thread_;
    bool running_ = false;

    std::mutex callMutex_;  // one Start/Stop/Plug/Unplug at a time
    std::mutex requestMutex_;
    std::condition_variable requestDone_;
    Request request_ = Request::kNone;
    bool requestResult_ = false;
    uint64_t requestSerial_ = 0;   // bumped when a request was carried out
    std::atomic<bool> interrupt_{false};

    std::atomic<bool> plugged_{false};
    std::atomic<bool> hostConnected_{false};
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;

    std::vector<uint8_t> receiveBuffer_;      // room for one batch of host messages
    Clock::time_point linkFreeAt_{};          // when the link has moved the last report
    std::optional<Clock::time_point> replugAt_;  // pending automatic replug
};

}  // namespace pelmora
