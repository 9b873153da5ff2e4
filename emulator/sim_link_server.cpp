#include "emulator/sim_link_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace pelmora {
namespace {

constexpr int kListenBacklog = 4;
constexpr std::size_t kReceiveBuffer = 4096;  // per message: longer ones are cut
constexpr unsigned kReceiveBatch = 64;        // messages taken with one system call
constexpr auto kSleepSlice = std::chrono::milliseconds(20);
constexpr int kSendPollMs = 100;
constexpr auto kQueuedSlack = std::chrono::milliseconds(2);

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string SimSocketName(const std::string& name) { return "hid#vid_0416&pid_b500#" + name; }

SimLinkServer::SimLinkServer(std::string folder, std::string name, EmulatedDevice device)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      socketPath_(folder_ + "/" + SimSocketName(name_)),
      device_(std::move(device)) {}

SimLinkServer::~SimLinkServer() { Stop(); }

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
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        if (error) *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    if (!OpenListener(error)) {
        CloseFd(wakeFd_);
        return false;
    }
    plugged_ = true;
    NotifyState();
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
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
    if (thread_.joinable()) thread_.join();
    CloseConnection();
    CloseListener();
    CloseFd(wakeFd_);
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
    const uint64_t serial = requestSerial_;
    request_ = request;
    interrupt_ = true;
    Wake();
    requestDone_.wait(lock, [&] { return requestSerial_ != serial || !running_; });
    return requestResult_;
}

void SimLinkServer::Wake() {
    const uint64_t one = 1;
    if (wakeFd_ >= 0) {
        const ssize_t n = ::write(wakeFd_, &one, sizeof one);
        (void)n;  // a full counter already wakes the thread
    }
}

void SimLinkServer::NotifyState() {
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

bool SimLinkServer::OpenListener(std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof addr.sun_path) {
        if (error) *error = "socket path too long: " + socketPath_;
        return false;
    }
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);

    struct stat st {};
    if (::lstat(socketPath_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            if (error) *error = socketPath_ + " exists and is not a socket";
            return false;
        }
        // A live server answers a connection: its name is not ours to take
        // (taking it would leave it unreachable). A stale file is replaced.
        const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            foundLiveServer_ = true;
            if (error) *error = socketPath_ + " is served by a running emulator";
            return false;
        }
        ::unlink(socketPath_.c_str());  // left behind by a server that died
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, kListenBacklog) != 0) {
        if (error) *error = "cannot listen on " + socketPath_ + ": " + std::strerror(errno);
        CloseFd(listenFd_);
        return false;
    }
    return true;
}

void SimLinkServer::CloseListener() {
    if (listenFd_ >= 0) {
        CloseFd(listenFd_);
        ::unlink(socketPath_.c_str());
    }
}

void SimLinkServer::CloseConnection() {
    if (connFd_ < 0) return;
    hostConnected_ = false;
    CloseFd(connFd_);
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        device_.ResetLink();
    }
    NotifyState();
}

void SimLinkServer::DoUnplug() {
    // The socket goes first: a host that sees its connection end finds no
    // device to reconnect to until it is plugged in again.
    CloseListener();
    CloseConnection();
    replugAt_.reset();
    plugged_ = false;
    NotifyState();
}

bool SimLinkServer::DoPlug() {
    replugAt_.reset();
    if (listenFd_ >= 0) return true;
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
    uint64_t drained = 0;
    while (::read(wakeFd_, &drained, sizeof drained) > 0) {
    }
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

bool SimLinkServer::SleepUntil(Clock::time_point deadline) {
    while (true) {
        if (interrupt_.load()) return false;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return true;
        const Clock::time_point until = std::min(deadline, now + kSleepSlice);
        // Absolute deadlines keep a stream of reports at its rate: oversleeping
        // one report shortens the next wait instead of adding up.
        const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch());
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(sinceEpoch.count() / 1000000000);
        ts.tv_nsec = static_cast<long>(sinceEpoch.count() % 1000000000);
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

bool SimLinkServer::SendReport(const std::vector<uint8_t>& bytes) {
    while (connFd_ >= 0) {
        const ssize_t n = ::send(connFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            CloseConnection();  // the host went away
            return false;
        }
        // The host is not reading yet: wait for room, but stay responsive.
        pollfd fds[2] = {{connFd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        ::poll(fds, 2, kSendPollMs);
        if (interrupt_.load()) return false;
    }
    return false;
}

void SimLinkServer::TraceReport(TraceDirection direction, const uint8_t* data, std::size_t size) {
    std::shared_ptr<ReportTrace> trace;
    {
        std::lock_guard<std::mutex> lock(traceMutex_);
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
        timing = device_.Timing();
        out = device_.HandleReport(data, size);
        if (out.unplug) replugMs = device_.Faults().replugAfterMs;
    }
    const auto reportTime = std::chrono::microseconds(timing.reportUs);

    // The report was on the link for reportUs. One that waited in the queue
    // follows the previous one directly, so oversleeping one report does not
    // slow the stream; the slack bounds how far back an idle link can reach.
    const Clock::time_point now = Clock::now();
    const bool queued = continuous && linkFreeAt_ + kQueuedSlack >= now;
    const Clock::time_point start = queued ? linkFreeAt_ : std::max(linkFreeAt_, now);
    linkFreeAt_ = start + reportTime;
    if (!SleepUntil(linkFreeAt_)) return;

    for (const OutgoingReport& report : out.reports) {
        linkFreeAt_ += std::chrono::microseconds(report.delayUs) + reportTime;
        if (!SleepUntil(linkFreeAt_)) return;
        if (!SendReport(report.bytes)) return;
        TraceReport(TraceDirection::kIn, report.bytes.data(), report.bytes.size());
    }
    if (out.unplug) {
        DoUnplug();
        if (replugMs) replugAt_ = Clock::now() + std::chrono::milliseconds(*replugMs);
    }
}

void SimLinkServer::AcceptHost() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (connFd_ >= 0) {
        ::close(fd);  // one host at a time
        return;
    }
    connFd_ = fd;
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        device_.ResetLink();
    }
    linkFreeAt_ = Clock::now();
    hostConnected_ = true;
    NotifyState();
}

// Takes the messages the host has queued (up to one batch) and serves them in
// order; false when there was none. One system call per batch keeps a host that
// streams data reports from waiting on the device's side of the link.
bool SimLinkServer::ReceiveBatch(bool continuous) {
    if (connFd_ < 0) return false;
    receiveBuffer_.resize(kReceiveBuffer * kReceiveBatch);
    std::array<iovec, kReceiveBatch> iov{};
    std::array<mmsghdr, kReceiveBatch> msgs{};
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
        iov[i].iov_base = receiveBuffer_.data() + i * kReceiveBuffer;
        iov[i].iov_len = kReceiveBuffer;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(connFd_, msgs.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (n > 0) {
        for (int i = 0; i < n; ++i) {
            // An unplug or a request ends the batch: the rest is lost as on a real link.
            if (connFd_ < 0 || interrupt_.load()) break;
            if (msgs[i].msg_len == 0) {  // the host closed its end
                CloseConnection();
                break;
            }
            const std::size_t size = std::min<std::size_t>(msgs[i].msg_len, kReceiveBuffer);
            ServeReport(static_cast<const uint8_t*>(iov[i].iov_base), size, continuous || i > 0);
        }
        return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) CloseConnection();
    return false;
}

void SimLinkServer::Run() {
    RunLoop();
    std::lock_guard<std::mutex> lock(requestMutex_);
    if (running_) {
        // Ended on a system error: callers waiting on a request must not hang.
        running_ = false;
        requestResult_ = false;
        ++requestSerial_;
        requestDone_.notify_all();
    }
}

void SimLinkServer::RunLoop() {
    bool continuous = false;
    while (true) {
        if (!HandleRequests()) return;
        // Reports already queued are taken back to back.
        if (continuous && ReceiveBatch(true)) continue;
        continuous = false;

        int timeoutMs = -1;
        if (replugAt_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*replugAt_ - Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {connFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeoutMs);
        if (ready < 0 && errno != EINTR) return;
        if (replugAt_ && Clock::now() >= *replugAt_) DoPlug();
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) continue;  // requests first
        if (listenFd_ >= 0 && (fds[1].revents & POLLIN)) AcceptHost();
        if (connFd_ >= 0 && fds[2].revents != 0) continuous = ReceiveBatch(false);
    }
}

}  // namespace pelmora
