// CHttpDownload: what a download may do, the same on every system. The address
// rule, the local file, the status rules, resume, throttle, progress and every
// bound live here; the platform's HttpRequest only sends and receives.
#include "net/http_download.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "net/download_file.h"
#include "net/http_request.h"
#include "net/work_folders.h"

namespace pelmora {

Reason DownloadBoundReason(DownloadBound bound) {
    switch (bound) {
    case DownloadBound::kNone: return Reason();
    case DownloadBound::kTooLarge: return R(ReasonCode::kDownloadTooLarge);
    case DownloadBound::kNoSpace: return R(ReasonCode::kDownloadNoSpace);
    case DownloadBound::kTooSlow: return R(ReasonCode::kDownloadTooSlow);
    case DownloadBound::kStalled: return R(ReasonCode::kDownloadStalled);
    case DownloadBound::kDeadline: return R(ReasonCode::kDownloadDeadline);
    case DownloadBound::kHeaderTooLarge: return R(ReasonCode::kDownloadHeaderTooLarge);
    }
    return Reason();
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// ---- The address -----------------------------------------------------------

enum class UrlKind { kHttp, kOtherScheme, kUnparsable };

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A host name may not hold the characters that delimit the parts of an address.
bool IsHostNameChar(char c) {
    return std::string_view(" /:#?!@{}[]\\$'\"^`*<>=;,+&()%|").find(c) == std::string_view::npos;
}

bool IsIpv6Char(char c) {
    return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.' || c == '%';
}

// Empty, or up to five digits not above 65535.
bool IsPort(std::string_view port) {
    if (port.size() > 5) return false;
    uint32_t value = 0;
    for (char c : port) {
        if (!IsAsciiDigit(c)) return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value <= 65535;
}

// The one address rule of every build: "scheme://" with an http or https scheme
// and a non-empty, well-formed host, and no blank or control character anywhere.
UrlKind ClassifyUrl(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return UrlKind::kUnparsable;
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !IsAsciiAlpha(url[0]) || url.substr(colon, 3) != "://")
        return UrlKind::kUnparsable;
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return UrlKind::kUnparsable;
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (scheme != "http" && scheme != "https") return UrlKind::kOtherScheme;

    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return UrlKind::kUnparsable;
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return UrlKind::kUnparsable;
        if (!rest.empty()) port = rest.substr(1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), IsIpv6Char)) return UrlKind::kUnparsable;
    } else {
        const std::size_t portColon = authority.find(':');
        host = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostNameChar)) return UrlKind::kUnparsable;
    }
    return IsPort(port) ? UrlKind::kHttp : UrlKind::kUnparsable;
}

// ---- Bounds ------------------------------------------------------------------

// Details of the completion when a bound ended the transfer.
constexpr int64_t kDetailTooLarge = EFBIG;

// With no bound on, a wait on the network still comes back now and then.
constexpr int64_t kUnboundedWaitStepMs = 60 * 1000;

// Bytes asked of the request per read, and the file write they become.
constexpr std::size_t kChunkBytes = 64 * 1024;

// A part (206) is the answer to a range request only: without one it would be
// stored as the whole file.
bool IsAcceptedStatus(long status, bool rangeAsked) { return status == 200 || (status == 206 && rangeAsked); }
bool IsCredentialStatus(long status) { return status == 401 || status == 407; }

// Why a transfer ended with `code` and `detail`, for people: "HTTP status 404",
// "cannot connect: Couldn't resolve host name", the bound's reason when one
// ended it; "" for DL_OK.
// `text`, when given, is the system's own words for the failure and replaces
// the text of `detail`.
Reason DownloadFailureReason(uint32_t code, int64_t detail, DownloadBound bound, const std::string& text = {}) {
    if (bound != DownloadBound::kNone) return DownloadBoundReason(bound);
    const auto withText = [detail, &text](ReasonCode what) {
        if (!text.empty()) return R(what).Because(R(ReasonCode::kSystemSaid, {text}));
        return detail != 0 ? R(what).Because(R(ReasonCode::kSystemSaid, {HttpErrorText(detail)})) : R(what);
    };
    switch (code) {
    case DL_OK: return Reason();
    case DL_ERR_SESSION: return withText(ReasonCode::kDownloadNoSession);
    case DL_ERR_CONNECT: return withText(ReasonCode::kDownloadCannotConnect);
    case DL_ERR_TRANSFER: return withText(ReasonCode::kDownloadTransferFailed);
    case DL_ERR_STATUS_QUERY: return withText(ReasonCode::kDownloadNoUsableAnswer);
    case DL_ERR_HTTP_STATUS:
        return R(detail == 206 ? ReasonCode::kHttpStatusPartial : ReasonCode::kHttpStatus, {static_cast<long long>(detail)});
    case DL_ABORTED: return R(ReasonCode::kDownloadStopped);
    default: return R(ReasonCode::kDownloadCode, {code});
    }
}

}  // namespace

struct CHttpDownload::Shared {
    std::atomic<bool> abort{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> started{false};
    std::atomic<DownloadBound> bound{DownloadBound::kNone};

    std::mutex listenerMutex;
    DownloadListener* listener = nullptr;  // cleared when Stop leaves the thread behind

    // The request on the network, so that an abort reaches a wait inside it.
    std::mutex liveMutex;
    HttpRequest* live = nullptr;

    std::mutex endMutex;
    std::condition_variable endCv;
    bool ended = false;

    // Set up by Start before the transfer begins; afterwards used by the transfer only.
    DownloadRequest request;
    DownloadFile file;
    int64_t stallTimeoutMs = kDefaultStallTimeoutMs;
    std::string caBundle;
    // Why the transfer ended, for people; written before `finished` is set.
    Reason failureReason;

    template <typename F>
    void Notify(F&& f) {
        std::lock_guard<std::mutex> lock(listenerMutex);
        if (listener) f(*listener);
    }

    // Sets `abort` and ends a wait on the network at once.
    void Abort() {
        abort = true;
        std::lock_guard<std::mutex> lock(liveMutex);
        if (live) live->Cancel();
    }
};

namespace {

// Makes a request reachable by Abort for as long as it is used.
class LiveRequest {
public:
    LiveRequest(CHttpDownload::Shared& s, HttpRequest& request) : s_(s) {
        std::lock_guard<std::mutex> lock(s_.liveMutex);
        s_.live = &request;
    }
    ~LiveRequest() {
        std::lock_guard<std::mutex> lock(s_.liveMutex);
        s_.live = nullptr;
    }
    LiveRequest(const LiveRequest&) = delete;
    LiveRequest& operator=(const LiveRequest&) = delete;

private:
    CHttpDownload::Shared& s_;
};

// One transfer from request to completion event. Runs on the transfer's thread.
class Transfer {
public:
    explicit Transfer(CHttpDownload::Shared& s) : s_(s), offset_(s.request.resumeOffset) {}

    void Run();

private:
    // Reads the body to its end: into the file, or (`drain`) only counted, as
    // for the answer that asked for credentials.
    void ReadBody(HttpRequest& http, bool drain);
    // Looks at the accepted answer's head: the file, the length's bounds, the
    // size event. False when the transfer ended there.
    bool AcceptHead(const HttpHead& head);

    // The longest the next wait on the network may take, and the bound that
    // ends it: the nearest of the deadline, the low-speed window and the stall.
    int64_t WaitMs(Clock::time_point now, DownloadBound& nearest) const;
    // The bound passed at `now`, kNone when none was; a low-speed window that
    // went by fast enough starts the next.
    DownloadBound PassedBound(Clock::time_point now);
    // False when storing `n` more body bytes would pass maxBytes.
    bool Fits(uint64_t n) const;
    // Holds the transfer to maxBytesPerMs; false when aborted meanwhile.
    bool Throttle();
    void OnProgress();

    void Complete(uint32_t code);
    // Ends the transfer on a failure; `reason` replaces the one made of the
    // code and detail.
    void OnFailure(uint32_t code, int64_t detail, Reason reason = {});
    // The reason of a failed request step, in the system's words where it has them.
    Reason StepReason(uint32_t code, const HttpResult& result) const {
        return result.text.empty() ? Reason() : DownloadFailureReason(code, result.detail, s_.bound.load(), result.text);
    }
    // Ends the transfer on a failed write of the local file.
    void OnFileFailure(int64_t error);
    // Keeps the first bound that ended the transfer, for LastBound.
    void Record(DownloadBound bound);
    // Records the bound and ends the transfer with DL_ERR_TRANSFER.
    void Fail(DownloadBound bound);
    // Ends the transfer on a failed step of the request.
    void EndOn(const HttpResult& result, bool inBody);

    CHttpDownload::Shared& s_;
    uint32_t offset_ = 0;
    long status_ = 0;

    bool lengthKnown_ = false;
    uint64_t length_ = 0;
    uint64_t received_ = 0;
    uint64_t drained_ = 0;
    uint32_t lastPercent_ = 0;
    Clock::time_point runStart_ = Clock::now();
    Clock::time_point lastData_ = runStart_;
    Clock::time_point startTime_ = runStart_;
    Clock::time_point lastSpeedTime_ = runStart_;
    uint64_t lastSpeedBytes_ = 0;
    // The low-speed bound: the body bytes of each window of whole seconds.
    int64_t lowSpeedWindowMs_ = 0;
    Clock::time_point windowStart_ = runStart_;
    uint64_t windowBytes_ = 0;
};

int64_t Transfer::WaitMs(Clock::time_point now, DownloadBound& nearest) const {
    const DownloadBounds& bounds = s_.request.bounds;
    int64_t wait = kUnboundedWaitStepMs;
    nearest = DownloadBound::kNone;
    auto consider = [&](int64_t remaining, DownloadBound bound) {
        if (nearest == DownloadBound::kNone || remaining < wait) {
            wait = remaining;
            nearest = bound;
        }
    };
    if (bounds.deadlineMs > 0) consider(bounds.deadlineMs - MsSince(runStart_, now), DownloadBound::kDeadline);
    if (lowSpeedWindowMs_ > 0) consider(lowSpeedWindowMs_ - MsSince(windowStart_, now), DownloadBound::kTooSlow);
    if (s_.stallTimeoutMs > 0) consider(s_.stallTimeoutMs - MsSince(lastData_, now), DownloadBound::kStalled);
    return std::max<int64_t>(wait, 0);
}

DownloadBound Transfer::PassedBound(Clock::time_point now) {
    const DownloadBounds& bounds = s_.request.bounds;
    if (bounds.deadlineMs > 0 && MsSince(runStart_, now) >= bounds.deadlineMs) return DownloadBound::kDeadline;
    if (lowSpeedWindowMs_ > 0) {
        const int64_t windowMs = MsSince(windowStart_, now);
        if (windowMs >= lowSpeedWindowMs_) {
            const double rate = static_cast<double>(windowBytes_) * 1000.0 / static_cast<double>(windowMs);
            if (rate < static_cast<double>(bounds.lowSpeedBytesPerSecond)) return DownloadBound::kTooSlow;
            windowStart_ = now;
            windowBytes_ = 0;
        }
    }
    if (s_.stallTimeoutMs > 0 && MsSince(lastData_, now) >= s_.stallTimeoutMs) return DownloadBound::kStalled;
    return DownloadBound::kNone;
}

bool Transfer::Fits(uint64_t n) const {
    const uint64_t maxBytes = s_.request.bounds.maxBytes;
    return maxBytes == 0 || offset_ + received_ + drained_ + n <= maxBytes;
}

bool Transfer::Throttle() {
    const double maxBytesPerMs = s_.request.maxBytesPerMs;
    if (maxBytesPerMs <= 0) return true;
    // Ahead of the allowed rate with the bytes received before this chunk: wait
    // until the rate is met again, in short steps so that an abort is seen.
    const double elapsedMs = static_cast<double>(MsSince(startTime_, Clock::now()));
    const double dueMs = static_cast<double>(received_) / maxBytesPerMs;
    if (dueMs <= elapsedMs) return true;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(dueMs - elapsedMs));
    while (Clock::now() < until) {
        if (s_.abort) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
    lastData_ = Clock::now();  // a pause of our own is no stall of the server's
    return true;
}

void Transfer::OnProgress() {
    if (lengthKnown_) {
        const double total = static_cast<double>(offset_) + static_cast<double>(length_);
        if (total > 0) {
            const auto percent = static_cast<uint32_t>(
                (static_cast<double>(offset_) + static_cast<double>(received_)) * 100.0 / total);
            if (percent != lastPercent_) {
                lastPercent_ = percent;
                s_.Notify([&](DownloadListener& l) { l.OnDownloadStatus(percent); });
            }
        }
    }
    const Clock::time_point now = Clock::now();
    const int64_t elapsedMs = MsSince(lastSpeedTime_, now);
    if (elapsedMs > 1000) {
        const double kbPerSecond = (static_cast<double>(received_ - lastSpeedBytes_) / 1024.0) /
                                   (static_cast<double>(elapsedMs) / 1000.0);
        const auto speed = static_cast<uint64_t>(kbPerSecond * 100000.0);
        const uint64_t received = received_;
        s_.Notify([&](DownloadListener& l) { l.OnDownloadProgress(speed, received); });
        lastSpeedTime_ = now;
        lastSpeedBytes_ = received_;
    }
}

void Transfer::Complete(uint32_t code) {
    s_.file.Close();
    s_.failureReason = DownloadFailureReason(code, 0, DownloadBound::kNone);
    s_.finished = true;
    s_.Notify([&](DownloadListener& l) { l.OnDownloadDone(code, 0); });
}

void Transfer::OnFailure(uint32_t code, int64_t detail, Reason reason) {
    s_.file.Close();
    DownloadFile::Remove(s_.request.localPath);
    s_.failureReason = reason.empty() ? DownloadFailureReason(code, detail, s_.bound.load()) : std::move(reason);
    s_.finished = true;
    s_.Notify([&](DownloadListener& l) { l.OnDownloadDone(code, detail); });
}

void Transfer::OnFileFailure(int64_t error) {
    // The code is the file system's, not the network's: the reason says so
    // (a full disk is told as the free-space bound).
    OnFailure(DL_ERR_TRANSFER, error,
              s_.bound.load() == DownloadBound::kNone
                  ? R(ReasonCode::kDownloadCannotWrite).Because(R(ReasonCode::kSystemSaid, {DownloadFile::ErrorText(error)}))
                  : Reason());
}

void Transfer::Record(DownloadBound bound) {
    DownloadBound none = DownloadBound::kNone;
    s_.bound.compare_exchange_strong(none, bound);
}

void Transfer::Fail(DownloadBound bound) {
    Record(bound);
    switch (bound) {
    case DownloadBound::kTooLarge:
    case DownloadBound::kHeaderTooLarge: return OnFailure(DL_ERR_TRANSFER, kDetailTooLarge);
    case DownloadBound::kNoSpace: return OnFailure(DL_ERR_TRANSFER, DownloadFile::DiskFullError());
    default: return OnFailure(DL_ERR_TRANSFER, HttpTimeoutDetail());
    }
}

void Transfer::EndOn(const HttpResult& result, bool inBody) {
    switch (result.error) {
    case HttpError::kNone: return Complete(DL_OK);
    case HttpError::kSession: return OnFailure(DL_ERR_SESSION, result.detail, StepReason(DL_ERR_SESSION, result));
    case HttpError::kConnect: return OnFailure(DL_ERR_CONNECT, result.detail, StepReason(DL_ERR_CONNECT, result));
    case HttpError::kNoStatus:
        return OnFailure(DL_ERR_STATUS_QUERY, result.detail, StepReason(DL_ERR_STATUS_QUERY, result));
    case HttpError::kHeaderTooLarge: return Fail(DownloadBound::kHeaderTooLarge);
    // A connection that broke before the head came never carried an answer.
    case HttpError::kRead: {
        const uint32_t code = inBody ? DL_ERR_TRANSFER : DL_ERR_CONNECT;
        return OnFailure(code, result.detail, StepReason(code, result));
    }
    case HttpError::kTimedOut: return Fail(DownloadBound::kStalled);
    case HttpError::kCancelled: return Complete(DL_ABORTED);
    }
}

bool Transfer::AcceptHead(const HttpHead& head) {
    const DownloadRequest& r = s_.request;
    if (head.status == 200 && offset_ > 0) {
        // The server ignored the range and sends the whole resource: start the file
        // over instead of appending it behind the partial copy.
        int64_t error = 0;
        if (!s_.file.SetLength(0, error)) {
            OnFileFailure(error);
            return false;
        }
        offset_ = 0;
    }
    lengthKnown_ = head.lengthKnown && head.length > 0;
    length_ = lengthKnown_ ? head.length : 0;
    // Refused before a byte is stored: a length that passes the bound, or one the
    // disk cannot take with room to spare (the archive is unpacked beside it).
    const DownloadBounds& bounds = r.bounds;
    if (lengthKnown_ && bounds.maxBytes > 0 && (length_ > bounds.maxBytes || offset_ + length_ > bounds.maxBytes)) {
        Fail(DownloadBound::kTooLarge);
        return false;
    }
    if (lengthKnown_ && bounds.freeSpaceFactor > 0) {
        const std::optional<uint64_t> free = FreeBytesAt(r.localPath);
        if (free && *free / bounds.freeSpaceFactor < length_) {
            Fail(DownloadBound::kNoSpace);
            return false;
        }
    }
    const uint64_t reportedLength = length_;
    const uint32_t reportedOffset = offset_;
    s_.Notify([&](DownloadListener& l) { l.OnDownloadSize(reportedLength, reportedOffset); });
    startTime_ = Clock::now();
    lastSpeedTime_ = startTime_;
    lastSpeedBytes_ = 0;
    lastPercent_ = 0;
    received_ = 0;
    return true;
}

void Transfer::ReadBody(HttpRequest& http, bool drain) {
    std::vector<char> chunk(kChunkBytes);
    for (;;) {
        if (s_.abort) return Complete(DL_ABORTED);
        DownloadBound nearest = DownloadBound::kNone;
        const int64_t waitMs = WaitMs(Clock::now(), nearest);
        std::size_t got = 0;
        const HttpResult result = waitMs > 0 ? http.Read(chunk.data(), chunk.size(), got, waitMs)
                                             : HttpResult{HttpError::kTimedOut, HttpTimeoutDetail()};
        if (s_.abort) return Complete(DL_ABORTED);
        const Clock::time_point now = Clock::now();
        if (result.error == HttpError::kTimedOut) {
            const DownloadBound passed = PassedBound(now);
            if (passed != DownloadBound::kNone) return Fail(passed);
            continue;
        }
        if (!result.Ok()) {
            // An answer that asked for credentials ends on its status, however its
            // body ended, unless it passed a bound.
            if (drain && result.error == HttpError::kRead) return OnFailure(DL_ERR_HTTP_STATUS, status_);
            return EndOn(result, true);
        }
        if (got == 0) break;
        lastData_ = now;
        windowBytes_ += got;
        if (!Fits(got)) return Fail(DownloadBound::kTooLarge);
        if (drain) {
            drained_ += got;
        } else {
            int64_t error = 0;
            if (!s_.file.Write(chunk.data(), got, error)) {
                // A disk that fills up while the body arrives ends as the free-space
                // bound does, with the system's own code.
                if (DownloadFile::IsDiskFull(error)) Record(DownloadBound::kNoSpace);
                return OnFileFailure(error);
            }
            if (!Throttle()) return Complete(DL_ABORTED);
            received_ += got;
            OnProgress();
        }
        const DownloadBound passed = PassedBound(Clock::now());
        if (passed != DownloadBound::kNone) return Fail(passed);
    }
    if (drain) return OnFailure(DL_ERR_HTTP_STATUS, status_);
    OnProgress();  // after the final, empty read
    Complete(DL_OK);
}

void Transfer::Run() {
    const DownloadRequest& r = s_.request;
    if (s_.abort) return Complete(DL_ABORTED);
    // There are three ways to the network; any other opens none.
    if (r.accessType < 0 || r.accessType > 2) return OnFailure(DL_ERR_SESSION, 0);
    const std::unique_ptr<HttpRequest> http = MakeHttpRequest();
    if (!http) return OnFailure(DL_ERR_SESSION, 0);
    const LiveRequest live(s_, *http);
    if (s_.abort) return Complete(DL_ABORTED);

    HttpRequestOptions options;
    options.url = r.url;
    options.rangeFrom = r.resumeOffset;
    options.accessType = r.accessType;
    options.proxyServer = r.proxyServer;
    options.proxyUserName = r.proxyUserName;
    options.proxyPassword = r.proxyPassword;
    options.userName = r.userName;
    options.password = r.password;
    options.caBundle = s_.caBundle;

    const DownloadBounds& bounds = r.bounds;
    if (bounds.lowSpeedBytesPerSecond > 0 && bounds.lowSpeedTimeMs > 0)
        lowSpeedWindowMs_ = std::max<int64_t>(1, (bounds.lowSpeedTimeMs + 999) / 1000) * 1000;
    runStart_ = Clock::now();
    lastData_ = runStart_;
    windowStart_ = runStart_;

    DownloadBound nearest = DownloadBound::kNone;
    const int64_t waitMs = WaitMs(runStart_, nearest);
    HttpHead head;
    const HttpResult opened = http->Open(options, waitMs, head);
    if (s_.abort) return Complete(DL_ABORTED);
    if (opened.error == HttpError::kTimedOut) {
        // The head did not come within the nearest bound; the request is not
        // opened twice.
        const DownloadBound passed = PassedBound(Clock::now());
        return Fail(passed != DownloadBound::kNone ? passed : nearest != DownloadBound::kNone ? nearest
                                                                                           : DownloadBound::kStalled);
    }
    if (!opened.Ok()) return EndOn(opened, false);
    lastData_ = Clock::now();

    status_ = head.status;
    if (IsCredentialStatus(status_)) {
        // No prompt exists here and the request already offered any stored
        // credentials: read the rest of this answer and report the status.
        return ReadBody(*http, true);
    }
    if (!IsAcceptedStatus(status_, offset_ > 0)) return OnFailure(DL_ERR_HTTP_STATUS, status_);
    if (!AcceptHead(head)) return;
    ReadBody(*http, false);
}

}  // namespace


CHttpDownload::~CHttpDownload() { Stop(); }

Reason CHttpDownload::LastFailureReason() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return shared_ && shared_->finished ? shared_->failureReason : Reason();
}

DownloadBound CHttpDownload::LastBound() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return shared_ && shared_->finished ? shared_->bound.load() : DownloadBound::kNone;
}

bool CHttpDownload::IsRunning() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return shared_ && shared_->started && !shared_->finished;
}

bool CHttpDownload::Configure(const DownloadRequest& request) {
    if (IsRunning()) return false;
    Stop();  // releases the thread of a finished transfer
    std::lock_guard<std::mutex> lock(stateMutex_);
    request_ = request;
    shared_.reset();
    return true;
}

std::string CHttpDownload::Start(bool runInline) {
    if (IsRunning()) return kDownloadAlreadyRunning;
    Stop();

    UrlKind kind = ClassifyUrl(request_.url);
    if (kind == UrlKind::kUnparsable) {
        request_.url = "http://" + request_.url;
        kind = ClassifyUrl(request_.url);
    }
    if (kind != UrlKind::kHttp) return "Failed to parse the URL: " + request_.url + "\n";

    const std::string& path = request_.localPath;
    if (request_.resumeOffset == 0 && request_.refuseExisting && DownloadFile::Exists(path))
        return "The file '" + path + "' already exists.";
    DownloadFile file;
    int64_t error = 0;
    if (!file.Open(path, request_.resumeOffset == 0, error))
        return "An error occured while opening the file to be downloaded, Error:" + std::to_string(error);
    if (request_.resumeOffset > 0 && !file.SetLength(request_.resumeOffset, error))
        return "An error occurred while seeking to the end of the file to be downloaded, Error:" +
               std::to_string(error);

    auto shared = std::make_shared<Shared>();
    shared->request = request_;
    shared->file = std::move(file);
    shared->listener = request_.notifyWindow;
    shared->stallTimeoutMs = stallTimeoutMs_;
    shared->caBundle = caBundle_;
    shared->started = true;

    auto body = [](const std::shared_ptr<Shared>& s) {
        Transfer(*s).Run();
        std::lock_guard<std::mutex> lock(s->endMutex);
        s->ended = true;
        s->endCv.notify_all();
    };
    std::unique_lock<std::mutex> lock(stateMutex_);
    shared_ = shared;
    if (runInline || !HttpRequestsMayUseThreads()) {
        lock.unlock();  // RequestAbort and Stop must reach the running transfer
        body(shared);
        return "";
    }
    try {
        thread_ = std::thread(body, shared);
    } catch (const std::system_error&) {
        shared->started = false;
        shared->file.Close();
        return "Failed to create download thread, dialog is aborting\n";
    }
    return "";
}

void CHttpDownload::RequestAbort() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shared_ && !shared_->finished) shared_->Abort();
}

void CHttpDownload::Stop() {
    std::shared_ptr<Shared> shared;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        shared = shared_;
        thread = std::move(thread_);
    }
    if (!shared) return;
    if (!shared->finished) shared->Abort();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // Called from inside a callback: the thread ends by itself right after.
        thread.detach();
        return;
    }
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(shared->endMutex);
        ended = shared->endCv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] { return shared->ended; });
    }
    if (ended) {
        thread.join();
        return;
    }
    // The thread keeps its own reference to the shared state and ends on its own
    // (the request was cancelled, and every wait is bounded); it must not reach
    // the listener any more.
    {
        std::lock_guard<std::mutex> lock(shared->listenerMutex);
        shared->listener = nullptr;
    }
    thread.detach();
}

}  // namespace pelmora
