// CHttpDownload in the browser: fetch() streamed into the in-memory file system,
// chunk by chunk, so the rules (status, length, progress, stall bound, abort)
// stay here in C++. There are no threads: Start always runs the transfer on the
// caller's stack, which Asyncify suspends while each chunk is awaited.
#include <emscripten.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "net/http_download.h"

namespace pelmora {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Starts a fetch; resolves once the response head is there. Returns a handle
// > 0, -1 when the request failed (network, CORS, bad address) or -2 when no
// answer came within timeoutMs. *status and *length (-1 = unknown) describe the
// response.
EM_ASYNC_JS(int, PelmoraFetchOpen, (const char* url, uint32_t resumeOffset, int* status, double* length,
                                    double timeoutMs), {
    const glue = Module.pelmoraFetch || (Module.pelmoraFetch = {next: 1, open: new Map()});
    const controller = new AbortController();
    const headers = {};
    if (resumeOffset > 0) headers['Range'] = 'bytes=' + resumeOffset + '-';
    let response;
    let timedOut = false;
    const timer = setTimeout(() => { timedOut = true; controller.abort(); }, timeoutMs);
    glue.opening = controller;
    try {
        // fetch resolves for an HTTP error such as 404 too, so the status is judged in Run. It
        // rejects on a network failure and on an abort of the controller.
        response = await fetch(UTF8ToString(url), {headers, signal: controller.signal, cache: 'no-store'});
    } catch (e) {
        // The timer and PelmoraFetchCancelOpening abort the same controller, so both end in this
        // catch. The flag tells the timeout (-2) from the rest (-1).
        return timedOut ? -2 : -1;
    } finally {
        clearTimeout(timer);
        glue.opening = null;
    }
    const id = glue.next++;
    glue.open.set(id, {controller, reader: response.body ? response.body.getReader() : null, pending: null});
    HEAP32[status >> 2] = response.status;
    const text = response.headers.get('Content-Length');
    const n = text === null ? NaN : Number(text);
    HEAPF64[length >> 3] = Number.isFinite(n) && n >= 0 ? n : -1;
    return id;
});

// Copies up to `capacity` body bytes into `out`. Returns the count, 0 at the
// end of the body, -1 on a read failure or abort, -2 when nothing arrived for
// stallMs.
EM_ASYNC_JS(int, PelmoraFetchRead, (int id, uint8_t* out, int capacity, double stallMs), {
    const entry = Module.pelmoraFetch.open.get(id);
    if (!entry || !entry.reader) return entry ? 0 : -1;
    if (!entry.pending || entry.pending.length === 0) {
        let timer;
        // The timer resolves with a marker instead of rejecting, so a stall stays distinct from a
        // failed read, which lands in the catch.
        const stall = new Promise(resolve => { timer = setTimeout(() => resolve('stall'), stallMs); });
        let result;
        try {
            result = await Promise.race([entry.reader.read(), stall]);
        } catch (e) {
            clearTimeout(timer);
            return -1;
        }
        // Without this, each chunk would leave its timer running until stallMs had passed.
        clearTimeout(timer);
        if (result === 'stall') return -2;
        if (result.done) return 0;
        // A network chunk may be larger than the caller's buffer, so the rest stays here for the
        // next calls. 150000 bytes read with a capacity of 65536 come out as 65536, 65536 and
        // 18928, and the network is awaited once.
        entry.pending = result.value;
    }
    const n = Math.min(capacity, entry.pending.length);
    HEAPU8.set(entry.pending.subarray(0, n), out);
    entry.pending = entry.pending.subarray(n);
    return n;
});

// Ends a fetch still waiting for its response head.
EM_JS(void, PelmoraFetchCancelOpening, (), {
    if (Module.pelmoraFetch && Module.pelmoraFetch.opening) Module.pelmoraFetch.opening.abort();
});

// Drops the handle and aborts its fetch, which makes a read still waiting on it reject and return
// -1. The entry goes first, so a second call for the same id finds nothing and returns;
// RequestAbort and End may both close one id.
EM_JS(void, PelmoraFetchClose, (int id), {
    const entry = Module.pelmoraFetch && Module.pelmoraFetch.open.get(id);
    if (!entry) return;
    Module.pelmoraFetch.open.delete(id);
    try { entry.controller.abort(); } catch (e) {}
});

// Address check of the desktop program's parser, reduced to what fetch needs:
// an http(s) scheme and a host.
enum class UrlKind { kHttp, kOtherScheme, kUnparsable };

UrlKind ClassifyUrl(const std::string& url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return UrlKind::kUnparsable;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return UrlKind::kUnparsable;
    if (scheme != "http" && scheme != "https") return UrlKind::kOtherScheme;
    const std::size_t hostStart = colon + 3;
    const std::size_t hostEnd = url.find_first_of("/?#", hostStart);
    const std::string host = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    return host.empty() ? UrlKind::kUnparsable : UrlKind::kHttp;
}

}  // namespace

// State of one Start, shared between the suspended transfer and calls made on the object
// meanwhile. RequestAbort sets abort, and Run looks at it after each wait. fetchId is 0 while no
// handle is held.
struct CHttpDownload::Shared {
    bool abort = false;
    bool started = false;
    bool finished = false;
    int fetchId = 0;
    bool opening = false;  // waiting for the response head
    DownloadBound bound = DownloadBound::kNone;
};

namespace {

// Carries out one download on Start's stack. After the file is opened, each way out of Run passes
// through End and then reports OnDownloadDone once, if there is a listener.
class Transfer {
public:
    Transfer(const DownloadRequest& request, CHttpDownload::Shared& shared, std::ofstream& file, int64_t stallMs)
        : r_(request), s_(shared), file_(file), stallMs_(stallMs) {}

    void Run() {
        int status = 0;
        double length = -1;
        const DownloadBounds& bounds = r_.bounds;
        double openMs = static_cast<double>(stallMs_);
        // The wait for the head is cut to the nearer bound. With a stall bound of 30000 ms and a
        // deadline of 10000 ms, it lasts at most 10000 ms.
        if (bounds.deadlineMs > 0) openMs = std::min(openMs, static_cast<double>(bounds.deadlineMs));
        s_.opening = true;
        const int id = PelmoraFetchOpen(r_.url.c_str(), r_.resumeOffset, &status, &length, openMs);
        s_.opening = false;
        // Checked before the result, because a cancelled opening returns -1 and would otherwise be
        // reported as a connection error.
        if (s_.abort) {
            // fetchId is not set yet, so End would not close this handle.
            if (id > 0) PelmoraFetchClose(id);
            return Fail(DL_ABORTED, 0);
        }
        if (id == -2) {
            // One timer served both bounds, so the time elapsed since start_ decides which of them
            // is named.
            const bool deadline = bounds.deadlineMs > 0 && MsSince(start_, Clock::now()) >= bounds.deadlineMs;
            return Trip(deadline ? DownloadBound::kDeadline : DownloadBound::kStalled);
        }
        if (id < 0) return Fail(DL_ERR_CONNECT, 0);
        s_.fetchId = id;
        if (status != 200 && status != 206) return Fail(DL_ERR_HTTP_STATUS, status);
        uint32_t offset = r_.resumeOffset;
        // Writing on at the old offset would put the start of the resource behind the bytes
        // already there. The file is emptied, and offset 0 keeps the sums below right.
        if (status == 200 && offset > 0) {
            // The server ignored the range: the whole resource comes, from the start.
            file_.close();
            file_.open(r_.localPath, std::ios::binary | std::ios::trunc);
            offset = 0;
        }
        // A length of 0 counts as unknown: the listener gets a total of 0 and no percentages
        // follow.
        const bool lengthKnown = length > 0;
        const uint64_t total = lengthKnown ? static_cast<uint64_t>(length) : 0;
        // maxBytes limits the whole file, resumed part included, and 0 means no limit. With offset
        // 600, total 500 and a limit of 1000, the download ends before any body byte is read.
        if (lengthKnown && bounds.maxBytes > 0 && offset + total > bounds.maxBytes)
            return Trip(DownloadBound::kTooLarge);
        // total is what this answer still brings, not the size of the whole file: a resume at 1000
        // with 3000 bytes to come reports (3000, 1000).
        Notify([&](DownloadListener& l) { l.OnDownloadSize(total, offset); });

        std::vector<uint8_t> chunk(64 * 1024);
        uint64_t received = 0;
        uint64_t lastSpeedBytes = 0;
        uint32_t lastPercent = 0;
        Clock::time_point lastSpeedTime = Clock::now();
        // The low-speed bound: the bytes of each window of lowSpeedTimeMs.
        Clock::time_point slowSince = Clock::now();
        uint64_t slowSinceBytes = 0;
        for (;;) {
            // A read waits no longer than the stall bound, nor past the deadline.
            double waitMs = static_cast<double>(stallMs_);
            if (bounds.deadlineMs > 0)
                waitMs = std::min<double>(waitMs, static_cast<double>(bounds.deadlineMs - MsSince(start_, Clock::now())));
            if (bounds.deadlineMs > 0 && waitMs <= 0) return Trip(DownloadBound::kDeadline);
            const int n = PelmoraFetchRead(s_.fetchId, chunk.data(), static_cast<int>(chunk.size()), waitMs);
            // Again ahead of n: closing the handle makes the read return -1, which would otherwise
            // pass for a transfer failure.
            if (s_.abort) return Fail(DL_ABORTED, 0);
            if (n == 0) break;
            if (n == -2) {
                const bool deadline = bounds.deadlineMs > 0 && MsSince(start_, Clock::now()) >= bounds.deadlineMs;
                return Trip(deadline ? DownloadBound::kDeadline : DownloadBound::kStalled);
            }
            if (n < 0) return Fail(DL_ERR_TRANSFER, 0);
            // Checked again on the bytes that really arrive, since the length may be unknown. It
            // comes before the write, so the file does not grow past the limit.
            if (bounds.maxBytes > 0 && offset + received + static_cast<uint64_t>(n) > bounds.maxBytes)
                return Trip(DownloadBound::kTooLarge);
            file_.write(reinterpret_cast<const char*>(chunk.data()), n);
            if (!file_) return Fail(DL_ERR_TRANSFER, 0);
            received += static_cast<uint64_t>(n);
            if (lengthKnown) {
                const double all = static_cast<double>(offset) + static_cast<double>(total);
                // Share of the whole file, resumed part included: offset 1000, total 3000 and
                // received 1000 give 2000 * 100 / 4000 = 50. The fraction is cut off, and the
                // listener hears only of changes.
                const auto percent = static_cast<uint32_t>((offset + received) * 100.0 / all);
                if (percent != lastPercent) {
                    lastPercent = percent;
                    Notify([&](DownloadListener& l) { l.OnDownloadStatus(percent); });
                }
            }
            const Clock::time_point now = Clock::now();
            // Judged once a window is full, when a chunk has arrived. With a 10000 ms window and a
            // minimum of 1000 bytes per second, 8000 bytes in 10000 ms make a rate of 800 and end
            // the download. Otherwise a new window starts from here, so an earlier fast stretch
            // cannot hide a slow one.
            if (bounds.lowSpeedBytesPerSecond > 0 && bounds.lowSpeedTimeMs > 0 &&
                MsSince(slowSince, now) >= bounds.lowSpeedTimeMs) {
                const double rate = static_cast<double>(received - slowSinceBytes) * 1000.0 /
                                    static_cast<double>(MsSince(slowSince, now));
                if (rate < bounds.lowSpeedBytesPerSecond) return Trip(DownloadBound::kTooSlow);
                slowSince = now;
                slowSinceBytes = received;
            }
            const int64_t elapsedMs = MsSince(lastSpeedTime, now);
            if (elapsedMs > 1000) {
                const double kbPerSecond =
                    (static_cast<double>(received - lastSpeedBytes) / 1024.0) / (static_cast<double>(elapsedMs) / 1000.0);
                // The listener gets KiB per second times 100000 as an integer: 512 KiB in 2000 ms
                // is 256, sent as 25600000. The received count beside it leaves out the resumed
                // offset.
                const auto speed = static_cast<uint64_t>(kbPerSecond * 100000.0);
                Notify([&](DownloadListener& l) { l.OnDownloadProgress(speed, received); });
                lastSpeedTime = now;
                lastSpeedBytes = received;
            }
        }
        // Closed before the report, so a listener can open the file from OnDownloadDone.
        file_.close();
        End();
        Notify([&](DownloadListener& l) { l.OnDownloadDone(DL_OK, 0); });
    }

private:
    template <typename F>
    void Notify(F&& f) {
        if (r_.notifyWindow) f(*r_.notifyWindow);
    }
    // Must run before OnDownloadDone: with finished set, a listener already sees IsRunning() false
    // and can read LastBound().
    void End() {
        if (s_.fetchId > 0) PelmoraFetchClose(s_.fetchId);
        s_.fetchId = 0;
        s_.finished = true;
    }
    // Ends the download on a bound. The bound is stored before Fail reports, because the code
    // alone is the general DL_ERR_TRANSFER; the detail is EFBIG for size and ETIMEDOUT for the
    // time and speed bounds.
    void Trip(DownloadBound bound) {
        s_.bound = bound;
        Fail(DL_ERR_TRANSFER, bound == DownloadBound::kTooLarge ? EFBIG : ETIMEDOUT);
    }
    // The common failure path, aborts included. It deletes the local file, even one that was being
    // resumed, so no partial file is kept for a later resume. An error from the removal is
    // ignored.
    void Fail(uint32_t code, int64_t detail) {
        file_.close();
        std::error_code ec;
        std::filesystem::remove(r_.localPath, ec);
        End();
        Notify([&](DownloadListener& l) { l.OnDownloadDone(code, detail); });
    }

    // The references must outlive Run; Start holds all three objects as locals on the suspended
    // stack.
    const DownloadRequest& r_;
    CHttpDownload::Shared& s_;
    std::ofstream& file_;
    int64_t stallMs_;
    // Taken at construction, so the deadline covers the wait for the head as well as the body.
    Clock::time_point start_ = Clock::now();
};

}  // namespace

CHttpDownload::~CHttpDownload() { Stop(); }

// A tripped bound takes precedence over the code, since it says more than "the transfer failed".
// detail is used for the HTTP status alone.
std::string DownloadFailureReason(uint32_t code, int64_t detail, DownloadBound bound) {
    if (bound != DownloadBound::kNone) return DownloadBoundReason(bound);
    switch (code) {
    case DL_OK: return "";
    case DL_ERR_SESSION: return "no transfer could be set up";
    case DL_ERR_CONNECT: return "cannot connect (no answer, or the server does not allow this page: CORS)";
    case DL_ERR_TRANSFER: return "the transfer failed";
    case DL_ERR_STATUS_QUERY: return "the server gave no usable answer";
    case DL_ERR_HTTP_STATUS: return "HTTP status " + std::to_string(detail);
    case DL_ABORTED: return "the download was stopped";
    default: return "download code " + std::to_string(code);
    }
}

// Reports kNone until the transfer has finished, and again after Configure has dropped the old
// state.
DownloadBound CHttpDownload::LastBound() const {
    return shared_ && shared_->finished ? shared_->bound : DownloadBound::kNone;
}

bool CHttpDownload::IsRunning() const { return shared_ && shared_->started && !shared_->finished; }

bool CHttpDownload::Configure(const DownloadRequest& request) {
    if (IsRunning()) return false;
    request_ = request;
    shared_.reset();
    return true;
}

// A non-empty text means no transfer began and the listener heard nothing. An empty one means Run
// was carried out, even if it failed; the outcome then went to OnDownloadDone.
std::string CHttpDownload::Start(bool /*runInline: always inline here*/) {
    if (IsRunning()) return kDownloadAlreadyRunning;
    UrlKind kind = ClassifyUrl(request_.url);
    if (kind == UrlKind::kUnparsable) {
        // The completed address is stored in request_, so it also appears in the error text and in
        // a later Start.
        request_.url = "http://" + request_.url;
        kind = ClassifyUrl(request_.url);
    }
    if (kind != UrlKind::kHttp) return "Failed to parse the URL: " + request_.url + "\n";

    const std::string& path = request_.localPath;
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing still counts as an
    // existing file.
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    if (request_.resumeOffset == 0 && request_.refuseExisting && exists)
        return "The file '" + path + "' already exists.";
    std::ofstream file;
    if (request_.resumeOffset > 0) {
        // Cuts off anything past the offset, so that appending continues exactly there. It fails
        // when the file does not exist.
        std::filesystem::resize_file(path, request_.resumeOffset, ec);
        if (ec)
            return "An error occurred while seeking to the end of the file to be downloaded, Error:" +
                   std::to_string(ec.value());
        file.open(path, std::ios::binary | std::ios::app);
    } else {
        file.open(path, std::ios::binary | std::ios::trunc);
    }
    if (!file) return "An error occured while opening the file to be downloaded, Error:" + std::to_string(errno);

    auto shared = std::make_shared<Shared>();
    shared->started = true;
    // Published before Run, so that IsRunning and RequestAbort find this transfer while it is
    // suspended. The local pointer and the copied request keep what Transfer refers to independent
    // of the members.
    shared_ = shared;
    const DownloadRequest request = request_;
    Transfer(request, *shared, file, stallTimeoutMs_).Run();
    return "";
}

// Returns without waiting for the transfer to end. Run sees the flag when its wait resumes, then
// removes the file and reports DL_ABORTED. With nothing started, or after the end, it does
// nothing.
void CHttpDownload::RequestAbort() {
    if (!shared_ || shared_->finished) return;
    shared_->abort = true;
    // A wait on the network ends at once.
    if (shared_->opening) PelmoraFetchCancelOpening();
    if (shared_->fetchId > 0) PelmoraFetchClose(shared_->fetchId);
}

void CHttpDownload::Stop() { RequestAbort(); }

}  // namespace pelmora
