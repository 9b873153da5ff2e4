// The downloader over libcurl.
#include "net/http_download.h"

#include "net/work_folders.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace pelmora {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, cut off rather than rounded: 1.9 ms gives 1. The steady clock keeps changes
// of the wall clock out of every bound measured with it.
int64_t MsSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Owns one file descriptor, with -1 for none. Copying is disabled so that a descriptor is closed
// once, and the early returns of Start release the file without extra code.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    // The source is left at -1, otherwise its destructor would close the descriptor that now
    // belongs here.
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { Close(); }
    int Get() const { return fd_; }
    // May be called repeatedly: the transfer closes the file before its last event, and the
    // destructor comes here again later.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct CurlEasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

void GlobalCurlInit() {
    // Once per process, before the first handle; thread-safe static initialisation.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
}

enum class UrlKind { kHttp, kOtherScheme, kUnparsable };

UrlKind ClassifyUrl(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
    if (!handle) return UrlKind::kUnparsable;
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return UrlKind::kUnparsable;
    char* scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
        return UrlKind::kUnparsable;
    const std::string s = scheme;
    // The library hands out an allocated string, so it is copied first and then freed, before the
    // return paths below.
    curl_free(scheme);
    if (s != "http" && s != "https") return UrlKind::kOtherScheme;
    char* host = nullptr;
    const bool hasHost = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                         host && host[0] != '\0';
    curl_free(host);
    return hasHost ? UrlKind::kHttp : UrlKind::kUnparsable;
}

// Timeout and size details in the completion's detail field.
constexpr int64_t kDetailTooLarge = EFBIG;
// These errno values stand in for a system code when a size bound ended the transfer and no system
// call failed.
constexpr int64_t kDetailNoSpace = ENOSPC;

// 200 carries the whole resource, 206 the part asked for by a range; CheckStatus treats the two
// differently when resuming.
bool IsAcceptedStatus(long status) { return status == 200 || status == 206; }
bool IsCredentialStatus(long status) { return status == 401 || status == 407; }

}  // namespace

// Everything a transfer needs after Start. The flags are atomic because the transfer's thread and
// the calling threads read and write them without a common lock.
struct CHttpDownload::Shared {
    std::atomic<bool> abort{false};
    // Set just before OnDownloadDone is called, so IsRunning is already false inside that
    // callback; `ended` follows only after Run has returned.
    std::atomic<bool> finished{false};
    std::atomic<bool> started{false};
    std::atomic<DownloadBound> bound{DownloadBound::kNone};

    // Held for the whole length of a callback. Once Stop has cleared the listener under this lock,
    // no callback is in progress and none can begin.
    std::mutex listenerMutex;
    DownloadListener* listener = nullptr;  // cleared when Stop leaves the thread behind

    // Guards `ended`, which Stop waits for with a time limit, something std::thread::join does not
    // offer.
    std::mutex endMutex;
    std::condition_variable endCv;
    bool ended = false;

    // Set up by Start before the transfer begins; afterwards used by the transfer only.
    DownloadRequest request;
    UniqueFd file;
    int64_t stallTimeoutMs = kDefaultStallTimeoutMs;
    std::string caBundle;

    // Calls f with the listener under the lock, or does nothing when there is none.
    template <typename F>
    void Notify(F&& f) {
        std::lock_guard<std::mutex> lock(listenerMutex);
        if (listener) f(*listener);
    }
};

namespace {

// One transfer from request to completion event. Runs on the transfer's thread.
class Transfer {
public:
    // Start has already placed the file position at resumeOffset, so offset_ and the file agree
    // from the beginning.
    explicit Transfer(CHttpDownload::Shared& s) : s_(s), offset_(s.request.resumeOffset) {}

    void Run();

private:
    // libcurl takes plain function pointers, so these static functions get the Transfer back
    // through the pointer registered in Run.
    static size_t HeaderThunk(char* data, size_t size, size_t count, void* self);
    static size_t BodyThunk(char* data, size_t size, size_t count, void* self);
    static int ProgressThunk(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    // Returns n when the chunk was taken; CURL_WRITEFUNC_ERROR makes the library end the transfer.
    size_t OnBody(const char* data, size_t n);
    int OnTick();
    // Looks at the response status once: accepted, credentials asked, or refused.
    void CheckStatus();
    void OnProgress();
    void OnFailure(uint32_t code, int64_t detail);
    void Complete(uint32_t code);
    bool WriteAll(const char* data, size_t n);
    // Records the first bound passed; the transfer then ends.
    void Trip(DownloadBound bound);
    bool Tripped() const { return s_.bound.load() != DownloadBound::kNone; }
    // False (and tripped) when storing `n` more body bytes would pass maxBytes.
    bool Fits(uint64_t n);
    // Holds the transfer to maxBytesPerMs; false when aborted meanwhile.
    bool Throttle();

    CHttpDownload::Shared& s_;
    CURL* curl_ = nullptr;
    uint32_t offset_ = 0;

    bool statusChecked_ = false;
    long status_ = 0;
    // Set for a 401 or 407 answer: its body is read and counted but not written to the file.
    bool draining_ = false;
    // Set for a status that is neither accepted nor a credential request; the first body chunk
    // then ends the transfer.
    bool refused_ = false;
    bool stalled_ = false;
    // errno of the first failed file operation, kept because the library's result would only say
    // that the callback refused data.
    int writeErrno_ = 0;
    uint64_t headerBytes_ = 0;
    uint64_t drained_ = 0;

    bool lengthKnown_ = false;
    uint64_t length_ = 0;
    // Body bytes stored by this transfer, without the part that was in the file before a resume.
    uint64_t received_ = 0;
    uint32_t lastPercent_ = 0;
    Clock::time_point lastData_ = Clock::now();
    // Start of the whole request, for the deadline; startTime_ begins only once the response is
    // accepted, for the rate limit.
    Clock::time_point runStart_ = Clock::now();
    Clock::time_point startTime_ = Clock::now();
    Clock::time_point lastSpeedTime_ = Clock::now();
    uint64_t lastSpeedBytes_ = 0;
};

// Sums header bytes over the whole request, so the headers of redirects and credential rounds
// count towards the same limit. Header data also counts as a sign of life for the stall check.
size_t Transfer::HeaderThunk(char*, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->lastData_ = Clock::now();
    t->headerBytes_ += size * count;
    if (t->headerBytes_ > kMaxResponseHeaderBytes) {
        t->Trip(DownloadBound::kHeaderTooLarge);
        return 0;  // ends the transfer
    }
    return size * count;
}

// The exchange succeeds only while the bound is still kNone, so a later bound cannot replace the
// one that ended the transfer.
void Transfer::Trip(DownloadBound bound) {
    DownloadBound none = DownloadBound::kNone;
    s_.bound.compare_exchange_strong(none, bound);
}

// With maxBytes 1000, offset_ 400 and received_ 500, a chunk of 100 makes exactly 1000 and fits,
// while 101 trips. This also covers bodies whose length was not announced; maxBytes 0 means no
// limit.
bool Transfer::Fits(uint64_t n) {
    const uint64_t maxBytes = s_.request.bounds.maxBytes;
    if (maxBytes == 0 || offset_ + received_ + drained_ + n <= maxBytes) return true;
    Trip(DownloadBound::kTooLarge);
    return false;
}

size_t Transfer::BodyThunk(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->OnBody(data, size * count);
}

int Transfer::ProgressThunk(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->OnTick();
}

// Called by the library during the transfer, also while no data comes in; a nonzero return makes
// it give up. This is how an abort reaches a transfer that is waiting on the network.
int Transfer::OnTick() {
    if (s_.abort || Tripped()) return 1;
    const int64_t deadlineMs = s_.request.bounds.deadlineMs;
    if (deadlineMs > 0 && MsSince(runStart_, Clock::now()) >= deadlineMs) {
        Trip(DownloadBound::kDeadline);
        return 1;
    }
    if (MsSince(lastData_, Clock::now()) > s_.stallTimeoutMs) {
        // Only noted here; Run turns it into kStalled after it has looked at the abort flag.
        stalled_ = true;
        return 1;
    }
    return 0;
}

// Runs on the first body chunk, or from Run when no body came. The library follows redirects
// itself without passing their bodies on, so the status seen here is that of the final answer.
void Transfer::CheckStatus() {
    if (statusChecked_) return;
    statusChecked_ = true;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status_);
    if (IsCredentialStatus(status_)) {
        // No prompt exists here and the library already answered with any stored
        // credentials: read the rest of this answer and report the status.
        draining_ = true;
        return;
    }
    if (!IsAcceptedStatus(status_)) {
        refused_ = true;
        return;
    }
    if (status_ == 200 && offset_ > 0) {
        // The server ignored the range and sends the whole resource: start the file
        // over instead of appending it behind the partial copy.
        if (::ftruncate(s_.file.Get(), 0) != 0 || ::lseek(s_.file.Get(), 0, SEEK_SET) < 0)
            writeErrno_ = errno;
        // From here on size, percentage and bounds count from the start of the file: a resume at
        // 5000 answered with 200 is reported with offset 0.
        offset_ = 0;
    }
    // The library gives -1 when no length was sent. For a 206 answer this is the length of the
    // remaining part, which is why offset_ is added to it below.
    curl_off_t length = -1;
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    lengthKnown_ = length > 0;
    length_ = lengthKnown_ ? static_cast<uint64_t>(length) : 0;
    // Refused before a byte is stored: a length that passes the bound, or one the
    // disk cannot take with room to spare (the archive is unpacked beside it).
    const DownloadBounds& bounds = s_.request.bounds;
    // With maxBytes 1000, an offset of 300 and an announced 800 make 1100, so the transfer ends
    // before anything is written.
    if (lengthKnown_ && bounds.maxBytes > 0 && offset_ + length_ > bounds.maxBytes) {
        Trip(DownloadBound::kTooLarge);
        return;
    }
    if (lengthKnown_ && bounds.freeSpaceFactor > 0) {
        const std::optional<uint64_t> free = FreeBytesAt(s_.request.localPath);
        // Dividing the free space avoids the overflow that multiplying a huge announced length
        // could cause. With factor 2 and 1000 bytes free, a length of 501 is refused because 500
        // is less. When the free space cannot be determined, the check is skipped.
        if (free && *free / bounds.freeSpaceFactor < length_) {
            Trip(DownloadBound::kNoSpace);
            return;
        }
    }
    const uint64_t reportedLength = length_;
    const uint32_t reportedOffset = offset_;
    s_.Notify([&](DownloadListener& l) { l.OnDownloadSize(reportedLength, reportedOffset); });
    // The rate and speed clocks start here so that time spent on connecting and redirects does not
    // count as transfer time.
    startTime_ = Clock::now();
    lastSpeedTime_ = startTime_;
    lastSpeedBytes_ = 0;
    lastPercent_ = 0;
    received_ = 0;
}

// write may take fewer bytes than offered, so the loop continues with the rest; an interrupted
// call is simply repeated.
bool Transfer::WriteAll(const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(s_.file.Get(), data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            writeErrno_ = errno;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

size_t Transfer::OnBody(const char* data, size_t n) {
    lastData_ = Clock::now();
    if (s_.abort) return CURL_WRITEFUNC_ERROR;
    // Must come before the checks below, since it may reset offset_, trip a bound or set the
    // draining and refused flags they depend on.
    CheckStatus();
    if (Tripped() || !Fits(n)) return CURL_WRITEFUNC_ERROR;
    if (draining_) {
        // Counted so that Fits also limits an answer that is only read and thrown away.
        drained_ += n;
        return n;
    }
    if (refused_ || writeErrno_ != 0) return CURL_WRITEFUNC_ERROR;
    if (!WriteAll(data, n)) return CURL_WRITEFUNC_ERROR;
    // The chunk is already on disk but not yet in received_, so the wait is based on the bytes
    // before it and the first chunk never waits.
    if (!Throttle()) return CURL_WRITEFUNC_ERROR;
    received_ += n;
    OnProgress();
    return n;
}

bool Transfer::Throttle() {
    const double maxBytesPerMs = s_.request.maxBytesPerMs;
    if (maxBytesPerMs <= 0) return true;
    // Ahead of the allowed rate with the bytes received before this chunk: wait
    // until the rate is met again, in short steps so that an abort is seen.
    const double elapsedMs = static_cast<double>(MsSince(startTime_, Clock::now()));
    // At 100 bytes per ms, 50000 received bytes are due after 500 ms; if only 300 ms have passed,
    // the loop below sleeps 200 ms.
    const double dueMs = static_cast<double>(received_) / maxBytesPerMs;
    if (dueMs <= elapsedMs) return true;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(dueMs - elapsedMs));
    while (Clock::now() < until) {
        if (s_.abort) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
    // The pause was our own doing, so it must not count towards the stall time.
    lastData_ = Clock::now();
    return true;
}

void Transfer::OnProgress() {
    if (lengthKnown_) {
        const double total = static_cast<double>(offset_) + static_cast<double>(length_);
        if (total > 0) {
            // The part already present counts as done: offset 500, length 1500 and 250 received
            // give 750 of 2000, reported as 37. As lastPercent_ starts at 0, a value of 0 is not
            // reported.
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
    // Speed covers the time since the last report, not the whole transfer. 1048576 bytes in 2000
    // ms are 512 KB/s, sent as 51200000.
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

// Ending for success and for an abort. The local file stays, so after an abort it holds whatever
// was written so far.
void Transfer::Complete(uint32_t code) {
    s_.file.Close();
    s_.finished = true;
    s_.Notify([&](DownloadListener& l) { l.OnDownloadDone(code, 0); });
}

// Ending for every error code: the local file is closed and removed before the listener hears of
// it, also when the transfer was a resume.
void Transfer::OnFailure(uint32_t code, int64_t detail) {
    s_.file.Close();
    ::unlink(s_.request.localPath.c_str());
    s_.finished = true;
    s_.Notify([&](DownloadListener& l) { l.OnDownloadDone(code, detail); });
}

// Sets up the request, blocks in curl_easy_perform while the callbacks above do the work, then
// turns the outcome into one completion. Each path ends in Complete or OnFailure, which gives
// exactly one OnDownloadDone.
void Transfer::Run() {
    const DownloadRequest& r = s_.request;
    if (s_.abort) return Complete(DL_ABORTED);
    if (r.accessType < 0 || r.accessType > 2) return OnFailure(DL_ERR_SESSION, CURLE_BAD_FUNCTION_ARGUMENT);
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    if (!easy) return OnFailure(DL_ERR_SESSION, CURLE_FAILED_INIT);
    curl_ = easy.get();
    if (s_.abort) return Complete(DL_ABORTED);

    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Pragma: no-cache");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    // The library keeps a pointer to this list and makes no copy, so the list must live until
    // curl_easy_perform has returned.
    std::unique_ptr<curl_slist, CurlSlistDeleter> headerList(headers);
    // An open-ended range: offset 5000 gives "5000-", from that byte to the end.
    const std::string range = std::to_string(r.resumeOffset) + "-";

    CURL* c = curl_;
    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same two schemes, so a server cannot send the transfer on to
    // another protocol.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Keeps the library from using signals for time-outs, which do not go together with transfers
    // on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Pelmora");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s_.caBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s_.caBundle.c_str());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 64L * 1024L);
    if (r.resumeOffset > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    // accessType 0 leaves the proxy options alone: the library then honours the
    // usual proxy environment variables, which is the system's setting here.
    if (r.accessType == 1) {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    } else if (r.accessType == 2) {
        curl_easy_setopt(c, CURLOPT_PROXY, r.proxyServer.c_str());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    }
    if (!r.proxyUserName.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, r.proxyUserName.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, r.proxyPassword.c_str());
        // Lets the library choose among the methods the proxy offers, which it learns from the
        // proxy's first refusal.
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    if (!r.userName.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, r.userName.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, r.password.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::HeaderThunk);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::BodyThunk);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::ProgressThunk);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    // Progress calls are off by default; without this OnTick would not run, and neither abort nor
    // stall would be noticed while waiting.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    const DownloadBounds& bounds = r.bounds;
    // The library counts in whole seconds, so the time is rounded up: 1500 ms becomes 2. The
    // minimum of 1 keeps the value usable in the comparison after the transfer.
    const long lowSpeedSeconds = std::max<long>(1, static_cast<long>((bounds.lowSpeedTimeMs + 999) / 1000));
    if (bounds.lowSpeedBytesPerSecond > 0 && bounds.lowSpeedTimeMs > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(bounds.lowSpeedBytesPerSecond));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
    }
    // The library ends the transfer on time even while nothing arrives (the
    // progress check only runs about once a second then).
    if (bounds.deadlineMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(bounds.deadlineMs));

    lastData_ = Clock::now();
    runStart_ = lastData_;
    const CURLcode result = curl_easy_perform(c);

    // Tested first because an abort makes the library return an error that would otherwise be
    // reported as a failure. A late abort wins even over a complete body.
    if (s_.abort) return Complete(DL_ABORTED);
    if (stalled_) Trip(DownloadBound::kStalled);
    if (result == CURLE_OPERATION_TIMEDOUT && !Tripped()) {
        // The library's time-out is the deadline or the low-speed bound. The low
        // speed cannot have tripped before its time; the deadline is read with
        // some slack, as the library's clock starts a little after ours.
        const int64_t elapsedMs = MsSince(runStart_, Clock::now());
        const int64_t lowSpeedMs = lowSpeedSeconds * 1000;
        // With a low-speed time of 30 s and a deadline of 600000 ms, a time-out after 45000 ms is
        // kTooSlow, and one after 599950 ms is kDeadline.
        const bool deadline = bounds.deadlineMs > 0 && (elapsedMs < lowSpeedMs || elapsedMs + 100 >= bounds.deadlineMs);
        Trip(deadline ? DownloadBound::kDeadline : DownloadBound::kTooSlow);
    }
    // Bounds come before the library's result, which only says that a callback ended the transfer.
    switch (s_.bound.load()) {
    case DownloadBound::kNone: break;
    case DownloadBound::kTooLarge: return OnFailure(DL_ERR_TRANSFER, kDetailTooLarge);
    case DownloadBound::kNoSpace: return OnFailure(DL_ERR_TRANSFER, kDetailNoSpace);
    default: return OnFailure(DL_ERR_TRANSFER, CURLE_OPERATION_TIMEDOUT);
    }
    if (writeErrno_ != 0) return OnFailure(DL_ERR_TRANSFER, writeErrno_);
    // No body chunk arrived, so OnBody never looked at the status; an empty file or an error
    // answer without a body ends up here.
    if (!statusChecked_) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // A redirect that could not be followed leaves its own 3xx status behind.
        if (status >= 300 && status < 400 && result != CURLE_OK)
            return OnFailure(DL_ERR_CONNECT, result);
        if (status == 0) {
            // An answer without a readable status line; the unsupported-protocol
            // code here can only mean an answer without any status line at all.
            if (result == CURLE_OK || result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL)
                return OnFailure(DL_ERR_STATUS_QUERY, result);
            return OnFailure(DL_ERR_CONNECT, result);
        }
        CheckStatus();
    }
    // Tested before the result, because refusing the body made the library itself report an error.
    if (draining_ || refused_) return OnFailure(DL_ERR_HTTP_STATUS, status_);
    // Covers a connection that broke off before the announced length was reached.
    if (result != CURLE_OK) return OnFailure(DL_ERR_TRANSFER, result);
    OnProgress();  // after the final, empty read
    Complete(DL_OK);
}

}  // namespace

// A bound explains the ending better than the code and detail that go with it, so its text comes
// first.
std::string DownloadFailureReason(uint32_t code, int64_t detail, DownloadBound bound) {
    if (bound != DownloadBound::kNone) return DownloadBoundReason(bound);
    auto curlText = [detail] {
        // Only values inside the library's range are cast to its enum; others, such as 0, become
        // "error 0".
        return detail > 0 && detail < CURL_LAST ? std::string(curl_easy_strerror(static_cast<CURLcode>(detail)))
                                                : "error " + std::to_string(detail);
    };
    switch (code) {
    case DL_OK: return "";
    case DL_ERR_SESSION: return "no transfer could be set up: " + curlText();
    case DL_ERR_CONNECT: return "cannot connect: " + curlText();
    case DL_ERR_TRANSFER: return "the transfer failed: " + curlText();
    case DL_ERR_STATUS_QUERY: return "the server gave no usable answer: " + curlText();
    case DL_ERR_HTTP_STATUS: return "HTTP status " + std::to_string(detail);
    case DL_ABORTED: return "the download was stopped";
    default: return "download code " + std::to_string(code);
    }
}

std::string TransferErrorText(int64_t detail) {
    return detail > 0 && detail < CURL_LAST ? std::string(curl_easy_strerror(static_cast<CURLcode>(detail)))
                                            : "error " + std::to_string(detail);
}

// Run uses this same code as the detail when a time bound ended the transfer.
bool IsTransferTimeout(int64_t detail) { return detail == CURLE_OPERATION_TIMEDOUT; }

CHttpDownload::~CHttpDownload() { Stop(); }

// The bound is settled before `finished` is set, so a finished transfer gives its final value.
DownloadBound CHttpDownload::LastBound() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return shared_ && shared_->finished ? shared_->bound.load() : DownloadBound::kNone;
}

bool CHttpDownload::IsRunning() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // `started` goes back to false when no thread could be created, so that failed Start does not
    // count as running.
    return shared_ && shared_->started && !shared_->finished;
}

bool CHttpDownload::Configure(const DownloadRequest& request) {
    if (IsRunning()) return false;
    // Has to run before the lock is taken: Stop locks stateMutex_ itself, and the mutex is not
    // recursive.
    Stop();  // releases the thread of a finished transfer
    std::lock_guard<std::mutex> lock(stateMutex_);
    request_ = request;
    // Drops the result of the previous transfer, so LastBound is kNone again.
    shared_.reset();
    return true;
}

std::string CHttpDownload::Start(bool runInline) {
    if (IsRunning()) return kDownloadAlreadyRunning;
    // Also joins the thread of a finished transfer; assigning to thread_ while it is still
    // joinable would terminate the process.
    Stop();
    GlobalCurlInit();

    UrlKind kind = ClassifyUrl(request_.url);
    if (kind == UrlKind::kUnparsable) {
        request_.url = "http://" + request_.url;
        kind = ClassifyUrl(request_.url);
    }
    if (kind != UrlKind::kHttp) return "Failed to parse the URL: " + request_.url + "\n";

    const std::string& path = request_.localPath;
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // missing.
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (request_.resumeOffset == 0 && request_.refuseExisting && exists)
        return "The file '" + path + "' already exists.";
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // Only a fresh download empties the file; a resume needs the bytes before the offset.
    if (request_.resumeOffset == 0) flags |= O_TRUNC;
    UniqueFd file(::open(path.c_str(), flags, 0666));
    if (file.Get() < 0)
        return "An error occured while opening the file to be downloaded, Error:" +
               std::to_string(errno);
    // Drops anything behind the offset: a file of 7000 bytes resumed at 5000 loses its last 2000.
    // The seek is needed because a newly opened file is positioned at 0.
    if (request_.resumeOffset > 0 &&
        (::ftruncate(file.Get(), static_cast<off_t>(request_.resumeOffset)) != 0 ||
         ::lseek(file.Get(), static_cast<off_t>(request_.resumeOffset), SEEK_SET) < 0))
        return "An error occurred while seeking to the end of the file to be downloaded, Error:" +
               std::to_string(errno);

    // Each Start gets its own state, so a thread left behind by an earlier Stop keeps its old
    // flags and cannot disturb the new transfer.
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
        // Changed under the mutex so that Stop cannot miss the wake-up between testing the flag
        // and going to sleep.
        s->ended = true;
        s->endCv.notify_all();
    };
    // Held until thread_ is assigned, so a concurrent Stop cannot see the new state without its
    // thread.
    std::unique_lock<std::mutex> lock(stateMutex_);
    shared_ = shared;
    if (runInline) {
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
    // Only sets a flag, which the transfer sees at its next tick, body chunk or throttle step.
    if (shared_ && !shared_->finished) shared_->abort = true;
}

void CHttpDownload::Stop() {
    std::shared_ptr<Shared> shared;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        shared = shared_;
        // Taking the thread out lets the lock go before the wait, so IsRunning and RequestAbort do
        // not block meanwhile. A second Stop finds no thread and returns at once.
        thread = std::move(thread_);
    }
    if (!shared) return;
    if (!shared->finished) shared->abort = true;
    // An inline transfer has no thread to wait for: it gets the abort flag and Stop returns
    // immediately.
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // Called from inside a callback: the thread ends by itself right after.
        thread.detach();
        return;
    }
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(shared->endMutex);
        // The predicate also covers a thread that ended before the wait began.
        ended = shared->endCv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] { return shared->ended; });
    }
    if (ended) {
        // `ended` is set in the thread's last steps, so this join takes only a moment.
        thread.join();
        return;
    }
    // The thread keeps its own reference to the shared state and ends on its own
    // (the stall bound guarantees it); it must not reach the listener any more.
    {
        // Waits for a callback already in progress, so the listener is no longer in use when Stop
        // returns.
        std::lock_guard<std::mutex> lock(shared->listenerMutex);
        shared->listener = nullptr;
    }
    // Destroying a std::thread that is still joinable would terminate the process.
    thread.detach();
}

}  // namespace pelmora
