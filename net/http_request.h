// HttpRequest: one HTTP(S) GET, as the downloader needs it and nothing more:
// send it, wait for the final answer's status and length, read the body chunk
// by chunk, cancel it from another thread. libcurl below it on Linux, WinHTTP on
// Windows, fetch() in the browser. What a download may do (status rules, resume,
// bounds, progress, the local file) is decided above it, in CHttpDownload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pelmora {

struct HttpRequestOptions {
    std::string url;             // http:// or https://, with a host
    uint32_t rangeFrom = 0;      // > 0: ask for "Range: bytes=<rangeFrom>-"
    int32_t accessType = 0;      // 0 the system's proxy settings, 1 direct, 2 proxyServer
    std::string proxyServer;
    std::string proxyUserName;   // offered when a proxy asks (407)
    std::string proxyPassword;
    std::string userName;        // offered when the server asks (401)
    std::string password;
    std::string caBundle;        // PEM file of the authorities to trust; "" = the system's
};

// How a step of a request ended. `detail` is the system's code (a libcurl code
// on Linux, a Windows error on Windows); HttpErrorText turns it into words.
enum class HttpError {
    kNone,
    kSession,         // no request could be set up
    kConnect,         // resolving, connecting, TLS, sending, or a redirect that
                      // may not or cannot be followed
    kNoStatus,        // an answer without a usable status line
    kHeaderTooLarge,  // the answers' headers together passed kMaxResponseHeaderBytes
    kRead,            // reading the body failed or the connection broke
    kTimedOut,        // nothing arrived within the wait
    kCancelled,       // Cancel was called
};

struct HttpResult {
    HttpError error = HttpError::kNone;
    int64_t detail = 0;
    // What the system said about this failure when it says more than
    // HttpErrorText(detail): the host or proxy it could not reach, the TLS
    // failure with its host and cause. "" when it says no more.
    std::string text = {};
    bool Ok() const { return error == HttpError::kNone; }
};

// The final answer's head, after every redirect was followed.
struct HttpHead {
    long status = 0;
    bool lengthKnown = false;  // a Content-Length above 0 was given
    uint64_t length = 0;       // of this answer's body (after the range)
};

class HttpRequest {
public:
    virtual ~HttpRequest() = default;

    // Sends the GET with "Pragma: no-cache" and "Cache-Control: no-cache",
    // follows redirects (http and https only, at most 5) and waits for the final
    // answer's head, at most `waitMs` in all (kTimedOut when it has not come):
    // the caller's nearest bound, so a head that trickles in cannot outlast it.
    // Called once per object.
    virtual HttpResult Open(const HttpRequestOptions& options, int64_t waitMs, HttpHead& head) = 0;

    // Copies up to `capacity` body bytes into `out` and sets `got`; `got` 0 with
    // kNone is the end of the body. Waits at most `waitMs` for the first byte
    // (kTimedOut, `got` 0). Only after a successful Open.
    virtual HttpResult Read(char* out, std::size_t capacity, std::size_t& got, int64_t waitMs) = 0;

    // From any thread, at any time (also before Open): a waiting or later Open or
    // Read returns kCancelled soon.
    virtual void Cancel() = 0;
};

// A new request of this platform; null when none can be made.
std::unique_ptr<HttpRequest> MakeHttpRequest();

// False where requests cannot run on a thread of their own (the browser): a
// download then always runs on its caller's thread.
bool HttpRequestsMayUseThreads();

// The system's text for a `detail` ("error N" for one it does not know).
std::string HttpErrorText(int64_t detail);

// The detail reported when a download ends on a time bound, and whether a
// detail says that.
int64_t HttpTimeoutDetail();
bool IsHttpTimeoutDetail(int64_t detail);

}  // namespace pelmora
