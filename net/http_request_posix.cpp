// HttpRequest over libcurl's multi interface, pulled by the caller: curl writes
// the body into this object's buffer and is paused while the buffer is full;
// Read drains it and lets curl go on. Every wait is curl_multi_poll with a
// bound, and Cancel wakes it.
#include "net/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "net/net_bounds.h"

namespace pelmora {
namespace {

using Clock = std::chrono::steady_clock;

void GlobalCurlInit() {
    // Once per process, before the first handle; thread-safe static initialisation.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (a != prefix[i]) return false;
    }
    return true;
}

// The status of a status line "HTTP/x NNN ...", 0 when it has none.
long StatusOfLine(std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    long status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

class CurlRequest final : public HttpRequest {
public:
    CurlRequest() {
        GlobalCurlInit();
        easy_ = curl_easy_init();
        multi_ = curl_multi_init();
    }
    ~CurlRequest() override {
        if (added_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);
        curl_slist_free_all(headers_);
    }
    CurlRequest(const CurlRequest&) = delete;
    CurlRequest& operator=(const CurlRequest&) = delete;

    HttpResult Open(const HttpRequestOptions& options, int64_t waitMs, HttpHead& head) override;
    HttpResult Read(char* out, std::size_t capacity, std::size_t& got, int64_t waitMs) override;
    void Cancel() override {
        cancelled_ = true;
        if (multi_) curl_multi_wakeup(multi_);
    }

private:
    // Body bytes held for Read; curl is paused when another chunk would pass it.
    static constexpr std::size_t kBufferBytes = 256 * 1024;

    static size_t HeaderThunk(char* data, size_t size, size_t count, void* self) {
        return static_cast<CurlRequest*>(self)->OnHeader(data, size * count);
    }
    static size_t BodyThunk(char* data, size_t size, size_t count, void* self) {
        return static_cast<CurlRequest*>(self)->OnBody(data, size * count);
    }
    size_t OnHeader(const char* data, size_t n);
    size_t OnBody(const char* data, size_t n);

    // Lets curl work until `ready` holds, the transfer is over, Cancel was
    // called or `waitMs` has passed.
    template <typename Ready>
    void Drive(int64_t waitMs, Ready ready);
    std::size_t Pending() const { return buffer_.size() - readPos_; }

    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    curl_slist* headers_ = nullptr;
    bool added_ = false;
    std::atomic<bool> cancelled_{false};
    HttpRequestOptions options_;
    std::string range_;

    bool done_ = false;
    CURLcode result_ = CURLE_OK;

    // Every answer's head passes through OnHeader; the head of the answer that
    // is delivered (not followed, not retried with credentials) is final.
    std::size_t headerBytes_ = 0;
    bool headerTooLarge_ = false;
    long lineStatus_ = 0;
    bool lineLocation_ = false;
    bool headFinal_ = false;

    std::vector<char> buffer_;
    std::size_t readPos_ = 0;
    bool paused_ = false;
    char errorText_[CURL_ERROR_SIZE] = {};

    // A failure with curl's code and its own words for it.
    HttpResult Failure(HttpError error) const;
};

// The host of a URL, for the words of a TLS failure.
std::string HostOf(const char* url) {
    std::string u = url ? url : "";
    const std::size_t scheme = u.find("://");
    if (scheme != std::string::npos) u = u.substr(scheme + 3);
    return u.substr(0, u.find_first_of("/?#"));
}

HttpResult CurlRequest::Failure(HttpError error) const {
    HttpResult r{error, result_, errorText_};
    long connectCode = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode == 407) {
        r.text = "the proxy asks for credentials (HTTP status 407 to its CONNECT)";
    } else if (result_ == CURLE_SSL_CONNECT_ERROR || result_ == CURLE_PEER_FAILED_VERIFICATION ||
               result_ == CURLE_SSL_CERTPROBLEM || result_ == CURLE_SSL_CACERT_BADFILE ||
               result_ == CURLE_SSL_CIPHER || result_ == CURLE_SSL_ISSUER_ERROR) {
        char* url = nullptr;
        curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
        r.text = "TLS with " + HostOf(url) + " failed: " + (errorText_[0] ? errorText_ : curl_easy_strerror(result_));
    }
    return r;
}

size_t CurlRequest::OnHeader(const char* data, size_t n) {
    headerBytes_ += n;
    if (headerBytes_ > kMaxResponseHeaderBytes) {
        headerTooLarge_ = true;
        return 0;  // ends the transfer
    }
    const std::string_view line(data, n);
    if (StartsWithNoCase(line, "http/")) {
        lineStatus_ = StatusOfLine(line);
        lineLocation_ = false;
    } else if (StartsWithNoCase(line, "location:")) {
        lineLocation_ = line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos;
    } else if (line == "\r\n" || line == "\n") {
        // The end of one answer's head. curl goes on past an interim answer, a
        // redirect it follows and a credential question it answers itself.
        const bool interim = lineStatus_ >= 100 && lineStatus_ < 200;
        const bool redirect = lineStatus_ >= 300 && lineStatus_ < 400 && lineLocation_;
        const bool retried = (lineStatus_ == 401 && !options_.userName.empty()) ||
                             (lineStatus_ == 407 && !options_.proxyUserName.empty());
        if (!interim && !redirect && !retried) headFinal_ = true;
    }
    return n;
}

size_t CurlRequest::OnBody(const char* data, size_t n) {
    // curl delivers the body of the final answer only.
    headFinal_ = true;
    if (Pending() > 0 && Pending() + n > kBufferBytes) {
        paused_ = true;
        return CURL_WRITEFUNC_PAUSE;  // curl keeps this chunk and offers it again
    }
    if (readPos_ > 0 && readPos_ == buffer_.size()) {
        buffer_.clear();
        readPos_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + n);
    return n;
}

template <typename Ready>
void CurlRequest::Drive(int64_t waitMs, Ready ready) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(waitMs, 0));
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK && !done_) {
            done_ = true;
            result_ = CURLE_OUT_OF_MEMORY;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
                done_ = true;
                result_ = msg->data.result;
            }
        }
        if (ready() || done_ || cancelled_) return;
        const int64_t remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (remaining <= 0) return;
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::min<int64_t>(remaining, INT_MAX)), nullptr);
    }
}

HttpResult CurlRequest::Open(const HttpRequestOptions& options, int64_t waitMs, HttpHead& head) {
    if (cancelled_) return {HttpError::kCancelled, 0};
    if (!easy_ || !multi_) return {HttpError::kSession, CURLE_FAILED_INIT};
    if (added_) return {HttpError::kSession, CURLE_BAD_FUNCTION_ARGUMENT};
    if (options.accessType < 0 || options.accessType > 2) return {HttpError::kSession, CURLE_BAD_FUNCTION_ARGUMENT};
    options_ = options;  // curl copies the texts, but the header rules read the names
    const HttpRequestOptions& o = options_;

    headers_ = curl_slist_append(headers_, "Pragma: no-cache");
    headers_ = curl_slist_append(headers_, "Cache-Control: no-cache");
    CURL* c = easy_;
    curl_easy_setopt(c, CURLOPT_URL, o.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Pelmora");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.caBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.caBundle.c_str());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 64L * 1024L);
    if (o.rangeFrom > 0) {
        range_ = std::to_string(o.rangeFrom) + "-";
        curl_easy_setopt(c, CURLOPT_RANGE, range_.c_str());
    }
    // accessType 0 leaves the proxy options alone: the library then honours the
    // usual proxy environment variables, which is the system's setting here.
    if (o.accessType == 1) {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    } else if (o.accessType == 2) {
        curl_easy_setopt(c, CURLOPT_PROXY, o.proxyServer.c_str());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    }
    if (!o.proxyUserName.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, o.proxyUserName.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, o.proxyPassword.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    if (!o.userName.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, o.userName.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, o.password.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    // A proxy tunnel's own answer is not one of the server's heads.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlRequest::HeaderThunk);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlRequest::BodyThunk);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText_);
    if (curl_multi_add_handle(multi_, c) != CURLM_OK) return {HttpError::kSession, CURLE_FAILED_INIT};
    added_ = true;

    Drive(waitMs, [this] { return headFinal_; });
    if (cancelled_) return {HttpError::kCancelled, 0};
    if (!headFinal_ && !done_) return {HttpError::kTimedOut, CURLE_OPERATION_TIMEDOUT};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (!headFinal_ && result_ != CURLE_OK) {
        // curl refuses a single header line past its own bound (100 KiB) as
        // "out of memory": it is the header bound all the same.
        if (headerTooLarge_ || result_ == CURLE_OUT_OF_MEMORY) return {HttpError::kHeaderTooLarge, result_};
        // A redirect that could not be followed leaves its own 3xx status behind.
        if (status >= 300 && status < 400) return Failure(HttpError::kConnect);
        // An answer without a readable status line; the unsupported-protocol
        // code here can only mean an answer without any status line at all.
        if (status == 0)
            return Failure(result_ == CURLE_WEIRD_SERVER_REPLY || result_ == CURLE_UNSUPPORTED_PROTOCOL
                               ? HttpError::kNoStatus
                               : HttpError::kConnect);
    }
    if (status == 0) return Failure(HttpError::kNoStatus);
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    head.status = status;
    head.lengthKnown = length > 0;
    head.length = length > 0 ? static_cast<uint64_t>(length) : 0;
    return {};
}

HttpResult CurlRequest::Read(char* out, std::size_t capacity, std::size_t& got, int64_t waitMs) {
    got = 0;
    if (cancelled_) return {HttpError::kCancelled, 0};
    if (!added_) return {HttpError::kRead, CURLE_BAD_FUNCTION_ARGUMENT};
    if (Pending() == 0) Drive(waitMs, [this] { return Pending() > 0; });
    if (Pending() > 0) {
        got = std::min(capacity, Pending());
        std::memcpy(out, buffer_.data() + readPos_, got);
        readPos_ += got;
        if (Pending() == 0) {
            buffer_.clear();
            readPos_ = 0;
            if (paused_) {
                // The chunk curl kept may come back inside this call.
                paused_ = false;
                curl_easy_pause(easy_, CURLPAUSE_CONT);
            }
        }
        return {};
    }
    if (cancelled_) return {HttpError::kCancelled, 0};
    if (!done_) return {HttpError::kTimedOut, CURLE_OPERATION_TIMEDOUT};
    if (headerTooLarge_) return {HttpError::kHeaderTooLarge, result_};
    if (result_ != CURLE_OK) return Failure(HttpError::kRead);
    return {};  // the end of the body
}

}  // namespace

std::unique_ptr<HttpRequest> MakeHttpRequest() {
    auto request = std::make_unique<CurlRequest>();
    return request;
}

bool HttpRequestsMayUseThreads() { return true; }

std::string HttpErrorText(int64_t detail) {
    return detail > 0 && detail < CURL_LAST ? std::string(curl_easy_strerror(static_cast<CURLcode>(detail)))
                                            : "error " + std::to_string(detail);
}

int64_t HttpTimeoutDetail() { return CURLE_OPERATION_TIMEDOUT; }

bool IsHttpTimeoutDetail(int64_t detail) { return detail == CURLE_OPERATION_TIMEDOUT; }

}  // namespace pelmora
