/*
 * Runs the worker thread's side of the link and the calls other threads use to steer it. Plug,
 * Unplug and Stop post one request and block until the worker has carried it out, so while it runs
 * the worker itself opens and closes the socket. Each host report passes through ServeReport,
 * which lets the device answer at once and then paces the replies by the timing model. Separate
 * mutexes guard the callers, the request handover, the device, the trace and the state waiters.
 */
#include "emulator/sim_link_server.h"

#include <algorithm>

namespace pelmora {
namespace {

// How late the worker may get to a report and still count it as directly following the previous
// one.
constexpr auto kQueuedSlack = std::chrono::milliseconds(2);

}  // namespace

std::string SimSocketName(const std::string& name) { return "hid#vid_0416&pid_b500#" + name; }

void SimLinkServer::SetTrace(std::shared_ptr<ReportTrace> trace) {
    std::lock_guard<std::mutex> lock(traceMutex_);
    trace_ = std::move(trace);
}

bool SimLinkServer::Start(std::string* error) {
    std::lock_guard<std::mutex> call(callMutex_);
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        if (running_) return true;
    }
    if (!OpenWake(error)) return false;
    if (!OpenListener(error)) {
        CloseWake();
        return false;
    }
    plugged_ = true;
    NotifyState();
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        // Set before the thread exists, because Run takes a true value at its end for an exit
        // nobody asked for.
        running_ = true;
        request_ = Request::kNone;
    }
    interrupt_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void SimLinkServer::Stop() {
    std::lock_guard<std::mutex> call(callMutex_);
    bool wasRunning = false;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        wasRunning = running_;
    }
    if (wasRunning) Post(Request::kStop);
    // Joined even when running_ was false: a thread that ended by itself still has to be joined.
    // The closing calls come after it, when the worker can no longer use the endpoints.
    if (thread_.joinable()) thread_.join();
    CloseConnection();
    CloseListener();
    CloseWake();
    plugged_ = false;
    NotifyState();
}

void SimLinkServer::Unplug() {
    std::lock_guard<std::mutex> call(callMutex_);
    Post(Request::kUnplug);
}

bool SimLinkServer::Plug() {
    std::lock_guard<std::mutex> call(callMutex_);
    return Post(Request::kPlug);
}

bool SimLinkServer::Post(Request request) {
    std::unique_lock<std::mutex> lock(requestMutex_);
    if (!running_) {
        // No thread to ask: nothing to unplug, and a stopped server stays down.
        return false;
    }
    // Read under the lock before the worker is woken, so the answer cannot be missed: if it is 4
    // here, the wait ends once HandleRequests or Run has made it 5.
    const uint64_t serial = requestSerial_;
    request_ = request;
    interrupt_ = true;
    Wake();
    requestDone_.wait(lock, [&] { return requestSerial_ != serial || !running_; });
    return requestResult_;
}

void SimLinkServer::NotifyState() {
    // The flags are atomics stored without this mutex. Taking it here, after the store, means a
    // waiter has either seen the new value or is already asleep and gets the notification.
    std::lock_guard<std::mutex> lock(stateMutex_);
    stateChanged_.notify_all();
}

bool SimLinkServer::WaitForPlugged(bool plugged, int timeoutMs) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    return stateChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return plugged_.load() == plugged; });
}

bool SimLinkServer::WaitForHost(bool connected, int timeoutMs) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    return stateChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return hostConnected_.load() == connected; });
}

void SimLinkServer::CloseConnection() {
    if (!CloseHostLink()) return;
    hostConnected_ = false;
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        device_.ResetLink();
    }
    NotifyState();
}

void SimLinkServer::HostLinkOpened() {
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        device_.ResetLink();
    }
    // A new host does not inherit link time still booked for the previous one.
    linkFreeAt_ = Clock::now();
    hostConnected_ = true;
    NotifyState();
}

int64_t SimLinkServer::ReplugWaitMs() const {
    if (!replugAt_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*replugAt_ - Clock::now());
    // An overdue replug would give a negative number, which could be mistaken for the -1 of none
    // pending.
    return std::max<int64_t>(0, left.count());
}

void SimLinkServer::PlugWhenDue() {
    if (replugAt_ && Clock::now() >= *replugAt_) DoPlug();
}

void SimLinkServer::DoUnplug() {
    // The socket goes first: a host that sees its connection end finds no
    // device to reconnect to until it is plugged in again.
    CloseListener();
    CloseConnection();
    // Cancels a pending automatic replug, so a device unplugged by request stays away. Callers
    // that want a replug must set replugAt_ afterwards.
    replugAt_.reset();
    plugged_ = false;
    NotifyState();
}

bool SimLinkServer::DoPlug() {
    replugAt_.reset();
    // Already plugged in: reports success without restarting the device.
    if (ListenerOpen()) return true;
    if (!OpenListener(nullptr)) return false;
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        device_.Restart();  // plugging in powers the device up
    }
    plugged_ = true;
    NotifyState();
    return true;
}

bool SimLinkServer::HandleRequests() {
    // Drained before request_ is read, so a wake that comes later stays pending. The other way
    // round, the wake of a request not yet seen could be swallowed.
    DrainWake();
    // Held while the request is carried out, and DoUnplug and DoPlug take the device and state
    // locks inside it. A WithDevice function that called Plug or Unplug could therefore deadlock.
    std::lock_guard<std::mutex> lock(requestMutex_);
    const Request request = request_;
    if (request == Request::kNone) return true;
    request_ = Request::kNone;
    interrupt_ = false;
    bool result = true;
    switch (request) {
        case Request::kUnplug:
            DoUnplug();
            break;
        case Request::kPlug:
            result = DoPlug();
            break;
        case Request::kStop:
            DoUnplug();
            running_ = false;
            break;
        case Request::kNone:
            break;
    }
    requestResult_ = result;
    ++requestSerial_;
    requestDone_.notify_all();
    return request != Request::kStop;
}

void SimLinkServer::TraceReport(TraceDirection direction, const uint8_t* data, std::size_t size) {
    std::shared_ptr<ReportTrace> trace;
    {
        std::lock_guard<std::mutex> lock(traceMutex_);
        // The copy keeps the trace alive if SetTrace replaces it meanwhile, and lets Record run
        // without the lock.
        trace = trace_;
    }
    if (!trace) return;
    Report padded{};  // a message of another size is shown cut or zero-padded to 65 bytes
    std::copy_n(data, std::min(size, padded.size()), padded.begin());
    trace->Record(direction, padded.data());
}

void SimLinkServer::ServeReport(const uint8_t* data, std::size_t size, bool continuous) {
    TraceReport(TraceDirection::kOut, data, size);
    DeviceOutput out;
    TimingModel timing;
    std::optional<uint32_t> replugMs;
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        // Timing and replug delay are copied under the lock, so the sleeps below do not block
        // WithDevice.
        timing = device_.Timing();
        out = device_.HandleReport(data, size);
        if (out.unplug) replugMs = device_.Faults().replugAfterMs;
    }
    const auto reportTime = std::chrono::microseconds(timing.reportUs);

    // The report was on the link for reportUs. One that waited in the queue
    // follows the previous one directly, so oversleeping one report does not
    // slow the stream; the slack bounds how far back an idle link can reach.
    const Clock::time_point now = Clock::now();
    // With reportUs 1000 and the link free at 10.0 ms, a continuous report seen at 11.5 is booked
    // from 10.0 to 11.0; one seen at 12.5 is past the slack and runs from 12.5 to 13.5.
    const bool queued = continuous && linkFreeAt_ + kQueuedSlack >= now;
    const Clock::time_point start = queued ? linkFreeAt_ : std::max(linkFreeAt_, now);
    linkFreeAt_ = start + reportTime;
    // When a request interrupts the sleep, the replies are dropped although the device has already
    // acted on the report.
    if (!SleepUntil(linkFreeAt_)) return;

    for (const OutgoingReport& report : out.reports) {
        // With delayUs 5000 and reportUs 1000 the first reply goes out 6 ms after the host's
        // report ended, and a second one without delay 1 ms later.
        linkFreeAt_ += std::chrono::microseconds(report.delayUs) + reportTime;
        if (!SleepUntil(linkFreeAt_)) return;
        if (!SendReport(report.bytes)) return;
        TraceReport(TraceDirection::kIn, report.bytes.data(), report.bytes.size());
    }
    if (out.unplug) {
        DoUnplug();
        // Set after DoUnplug, which clears it. Without a replug delay the device stays away until
        // Plug.
        if (replugMs) replugAt_ = Clock::now() + std::chrono::milliseconds(*replugMs);
    } else if (out.restartMs) {
        // The device restarts: gone from the folder, then back (DoPlug restarts it).
        DoUnplug();
        replugAt_ = Clock::now() + std::chrono::milliseconds(*out.restartMs);
    }
}

void SimLinkServer::Run() {
    RunLoop();
    // After a stop request running_ is already false and the caller answered, so nothing is left
    // to do here.
    std::lock_guard<std::mutex> lock(requestMutex_);
    if (running_) {
        // Ended on a system error: callers waiting on a request must not hang.
        running_ = false;
        requestResult_ = false;
        ++requestSerial_;
        requestDone_.notify_all();
    }
}

}  // namespace pelmora
