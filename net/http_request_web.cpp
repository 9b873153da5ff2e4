// HttpRequest in the browser: fetch() with an AbortController, its body read
// chunk by chunk from the response's stream. The browser follows redirects and
// chooses proxies and trust itself. There are no threads: a wait suspends the
// caller's stack (Asyncify) until the promise settles, and Cancel, called from
// the page's event handlers meanwhile, aborts the controller.
#include <emscripten.h>

#include <algorithm>

#include "net/http_request.h"

namespace pelmora {
namespace {

// Details of this layer's failures.
constexpr int64_t kDetailFetchFailed = 1;  // fetch() rejected: no answer, a bad address or CORS
constexpr int64_t kDetailTimedOut = 2;
constexpr int64_t kDetailReadFailed = 3;   // the body's stream broke off

// The glue's answer when nothing came within the wait (-1 is a failure).
constexpr int kFetchTimedOut = -2;

// A new fetch entry with its controller; its id (> 0).
EM_JS(int, PelmoraFetchNew, (), {
    const glue = Module.pelmoraFetch || (Module.pelmoraFetch = {next: 1, open: new Map()});
    const id = glue.next++;
    glue.open.set(id, {controller: new AbortController(), reader: null, reading: null, pending: null});
    return id;
});

// Sends the request of entry `id` and resolves once the response head is there:
// 1, -1 when the request failed, or kFetchTimedOut when no head came within timeoutMs (the
// fetch is then aborted). *status and *length (-1 = unknown) describe it.
EM_ASYNC_JS(int, PelmoraFetchOpen, (int id, const char* url, uint32_t rangeFrom, double timeoutMs, int* status,
                                    double* length), {
    const entry = Module.pelmoraFetch.open.get(id);
    if (!entry) return -1;
    const headers = {};
    if (rangeFrom > 0) headers['Range'] = 'bytes=' + rangeFrom + '-';
    let timedOut = false;
    const timer = setTimeout(() => { timedOut = true; entry.controller.abort(); }, timeoutMs);
    let response;
    try {
        // A simple request (no headers that need a preflight); "no-store" keeps
        // every cache out of the way.
        response = await fetch(UTF8ToString(url), {headers, signal: entry.controller.signal, cache: 'no-store'});
    } catch (e) {
        return timedOut ? -2 : -1;
    } finally {
        clearTimeout(timer);
    }
    entry.reader = response.body ? response.body.getReader() : null;
    HEAP32[status >> 2] = response.status;
    const text = response.headers.get('Content-Length');
    const n = text === null ? NaN : Number(text);
    HEAPF64[length >> 3] = Number.isFinite(n) && n >= 0 ? n : -1;
    return 1;
});

// Copies up to `capacity` body bytes into `out`: the count, 0 at the end of the
// body, -1 when the stream broke off or was aborted, kFetchTimedOut
// when nothing arrived within waitMs (the read stays pending for the next call).
EM_ASYNC_JS(int, PelmoraFetchRead, (int id, uint8_t* out, int capacity, double waitMs), {
    const entry = Module.pelmoraFetch.open.get(id);
    if (!entry) return -1;
    if (!entry.reader) return 0;
    if (!entry.pending || entry.pending.length === 0) {
        if (!entry.reading) entry.reading = entry.reader.read();
        let timer;
        const wait = new Promise(resolve => { timer = setTimeout(() => resolve('wait'), waitMs); });
        let result;
        try {
            result = await Promise.race([entry.reading, wait]);
        } catch (e) {
            entry.reading = null;
            return -1;
        } finally {
            clearTimeout(timer);
        }
        if (result === 'wait') return -2;
        entry.reading = null;
        if (result.done) return 0;
        entry.pending = result.value;
    }
    const n = Math.min(capacity, entry.pending.length);
    HEAPU8.set(entry.pending.subarray(0, n), out);
    entry.pending = entry.pending.subarray(n);
    return n;
});

// Ends whatever entry `id` waits for.
EM_JS(void, PelmoraFetchAbort, (int id), {
    const entry = Module.pelmoraFetch && Module.pelmoraFetch.open.get(id);
    if (entry) try { entry.controller.abort(); } catch (e) {}
});

EM_JS(void, PelmoraFetchClose, (int id), {
    const entry = Module.pelmoraFetch && Module.pelmoraFetch.open.get(id);
    if (!entry) return;
    Module.pelmoraFetch.open.delete(id);
    try { entry.controller.abort(); } catch (e) {}
});

double WaitOf(int64_t waitMs) { return static_cast<double>(std::max<int64_t>(waitMs, 0)); }

class FetchRequest final : public HttpRequest {
public:
    FetchRequest() : id_(PelmoraFetchNew()) {}
    ~FetchRequest() override { PelmoraFetchClose(id_); }
    FetchRequest(const FetchRequest&) = delete;
    FetchRequest& operator=(const FetchRequest&) = delete;

    HttpResult Open(const HttpRequestOptions& options, int64_t waitMs, HttpHead& head) override {
        if (cancelled_) return {HttpError::kCancelled, 0};
        if (options.accessType < 0 || options.accessType > 2) return {HttpError::kSession, 0};
        int status = 0;
        double length = -1;
        const int opened = PelmoraFetchOpen(id_, options.url.c_str(), options.rangeFrom, WaitOf(waitMs), &status, &length);
        if (cancelled_) return {HttpError::kCancelled, 0};
        if (opened == kFetchTimedOut) return {HttpError::kTimedOut, kDetailTimedOut};
        if (opened < 0) return {HttpError::kConnect, kDetailFetchFailed};
        if (status <= 0) return {HttpError::kNoStatus, 0};
        head.status = status;
        head.lengthKnown = length > 0;
        head.length = length > 0 ? static_cast<uint64_t>(length) : 0;
        opened_ = true;
        return {};
    }

    HttpResult Read(char* out, std::size_t capacity, std::size_t& got, int64_t waitMs) override {
        got = 0;
        if (cancelled_) return {HttpError::kCancelled, 0};
        if (!opened_) return {HttpError::kRead, kDetailReadFailed};
        const int capped = static_cast<int>(std::min<std::size_t>(capacity, 1 << 30));
        const int n = PelmoraFetchRead(id_, reinterpret_cast<uint8_t*>(out), capped, WaitOf(waitMs));
        if (cancelled_) return {HttpError::kCancelled, 0};
        if (n == kFetchTimedOut) return {HttpError::kTimedOut, kDetailTimedOut};
        if (n < 0) return {HttpError::kRead, kDetailReadFailed};
        got = static_cast<std::size_t>(n);
        return {};
    }

    void Cancel() override {
        cancelled_ = true;
        PelmoraFetchAbort(id_);
    }

private:
    int id_ = 0;
    bool cancelled_ = false;
    bool opened_ = false;
};

}  // namespace

std::unique_ptr<HttpRequest> MakeHttpRequest() { return std::make_unique<FetchRequest>(); }

bool HttpRequestsMayUseThreads() { return false; }

std::string HttpErrorText(int64_t detail) {
    switch (detail) {
    case kDetailFetchFailed: return "no answer, or the server does not allow this page (CORS)";
    case kDetailTimedOut: return "nothing arrived in time";
    case kDetailReadFailed: return "the answer broke off";
    default: return "error " + std::to_string(detail);
    }
}

int64_t HttpTimeoutDetail() { return kDetailTimedOut; }

bool IsHttpTimeoutDetail(int64_t detail) { return detail == kDetailTimedOut; }

}  // namespace pelmora
