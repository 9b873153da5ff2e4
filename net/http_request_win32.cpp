// The request layer on Windows: WinHTTP in asynchronous mode. Each operation is
// started and then waited for on the request's own state, which WinHTTP's status
// callback fills in; so every wait ends at its bound or at Cancel, whichever
// comes first, and never inside a blocking WinHTTP call.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_request.h"
#include "net/net_bounds.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kMaxRedirects = 5;
constexpr DWORD kReadChunk = 16 * 1024;
// WinHTTP's own time-outs are only a safety net under the waits of Open and Read
// (a caller may wait again after a kTimedOut Read, so they must not be short).
constexpr int kSafetyNetTimeoutMs = 10 * 60 * 1000;

// What the status callback of one request handle has seen. Shared by the
// request object and the handle: the callback drops the handle's share when
// WinHTTP says the handle is closing, its last word about that handle.
struct RequestState {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;

    bool sent = false;
    bool headers = false;
    bool dataAvailable = false;
    DWORD available = 0;
    bool readDone = false;
    DWORD readBytes = 0;
    bool failed = false;
    DWORD error = 0;

    HINTERNET current = nullptr;  // the request handle whose news counts (one per hop)

    // The system's proxy for this address, when it is found by a proxy script.
    bool proxyDone = false;
    bool proxyFound = false;
    std::wstring proxyServer;
    std::wstring proxyBypass;

    // WinHttpReadData writes here; it lives as long as the handle does, so a read
    // that completes after its wait gave up still writes into live memory.
    std::vector<char> buffer = std::vector<char>(kReadChunk);
};

using StateShare = std::shared_ptr<RequestState>;

// Bytes of the head WinHTTP holds for the request: status line and headers.
uint64_t RawHeaderBytes(HINTERNET request) {
    DWORD size = 0;
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                            &size, WINHTTP_NO_HEADER_INDEX) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return 0;
    // Wide characters with a terminator; the head itself is ASCII, one byte each.
    return size / sizeof(wchar_t) > 0 ? size / sizeof(wchar_t) - 1 : 0;
}

void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
    if (context == 0) return;  // the session and connection handles carry none
    auto* share = reinterpret_cast<StateShare*>(context);
    RequestState& s = **share;
    bool changed = true;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (handle != s.current) {
            // A closed hop's handle: only its closing matters, to drop its share.
            changed = false;
        } else {
            switch (status) {
            case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
                s.sent = true;
                break;
            case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
                s.headers = true;
                break;
            case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
                s.dataAvailable = true;
                s.available = info && infoLength >= sizeof(DWORD) ? *static_cast<const DWORD*>(info) : 0;
                break;
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
                s.readDone = true;
                s.readBytes = infoLength;
                break;
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
                s.failed = true;
                s.error = info ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
                break;
            default:
                changed = false;
                break;
            }
        }
    }
    if (changed) s.changed.notify_all();
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) delete share;
}

// Frees the texts WinHTTP hands out with GlobalAlloc.
std::wstring TakeGlobalText(LPWSTR text) {
    std::wstring copy = text ? std::wstring(text) : std::wstring();
    if (text) GlobalFree(text);
    return copy;
}

struct ProxyChoice {
    DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    std::wstring server;
    std::wstring bypass;
};

// Runs WinHttpGetProxyForUrl (blocking, and finding a proxy script may take
// seconds) on a thread of its own that reports into `state`; the thread owns
// what it uses, so a request that stops waiting for it can go.
void StartProxyScript(const StateShare& state, std::wstring url, bool autoDetect, std::wstring scriptUrl) {
    std::thread([state, url = std::move(url), autoDetect, scriptUrl = std::move(scriptUrl)] {
        bool found = false;
        std::wstring server;
        std::wstring bypass;
        if (HINTERNET session = WinHttpOpen(L"Pelmora", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                            WINHTTP_NO_PROXY_BYPASS, 0)) {
            WINHTTP_AUTOPROXY_OPTIONS options{};
            if (autoDetect) {
                options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
                options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            }
            if (!scriptUrl.empty()) {
                options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
                options.lpszAutoConfigUrl = scriptUrl.c_str();
            }
            options.fAutoLogonIfChallenged = TRUE;
            WINHTTP_PROXY_INFO info{};
            if (WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) {
                server = TakeGlobalText(info.lpszProxy);
                bypass = TakeGlobalText(info.lpszProxyBypass);
                found = true;
                // A script may also answer "DIRECT": then no proxy server is named.
            }
            WinHttpCloseHandle(session);
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->proxyDone = true;
            state->proxyFound = found;
            state->proxyServer = std::move(server);
            state->proxyBypass = std::move(bypass);
        }
        state->changed.notify_all();
    }).detach();
}

HttpResult Failure(HttpError error, DWORD detail) { return {error, static_cast<int64_t>(detail)}; }

// How a failed send or receive is reported.
HttpResult OpenFailure(DWORD error, bool receiving) {
    switch (error) {
    case ERROR_WINHTTP_TIMEOUT: return Failure(HttpError::kTimedOut, error);
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED: return Failure(HttpError::kHeaderTooLarge, error);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return Failure(receiving ? HttpError::kNoStatus : HttpError::kConnect, error);
    default: return Failure(HttpError::kConnect, error);
    }
}

class WinHttpRequest final : public HttpRequest {
public:
    WinHttpRequest() : state_(std::make_shared<RequestState>()) {}

    ~WinHttpRequest() override {
        {
            std::lock_guard<std::mutex> lock(handleMutex_);
            CloseRequest();
        }
        if (connect_) WinHttpCloseHandle(connect_);
        if (session_) WinHttpCloseHandle(session_);
    }

    HttpResult Open(const HttpRequestOptions& options, int64_t waitMs, HttpHead& head) override;
    HttpResult Read(char* out, std::size_t capacity, std::size_t& got, int64_t waitMs) override;

    void Cancel() override {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->cancelled = true;
        }
        state_->changed.notify_all();
        std::lock_guard<std::mutex> lock(handleMutex_);
        CloseRequest();
    }

private:
    enum class Waited { kDone, kCancelled, kTimedOut };

    bool Cancelled() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->cancelled;
    }

    // Waits until `done` holds (with the state locked), Cancel is called, or
    // `until` has come.
    template <typename Done>
    Waited Wait(Clock::time_point until, Done done) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        for (;;) {
            if (state_->cancelled) return Waited::kCancelled;
            if (done()) return Waited::kDone;
            if (Clock::now() >= until) return Waited::kTimedOut;
            state_->changed.wait_until(lock, until);
        }
    }

    static Clock::time_point After(int64_t waitMs) {
        constexpr int64_t kLongestWaitMs = 24LL * 60 * 60 * 1000;
        return Clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(waitMs, 0, kLongestWaitMs));
    }

    static HttpResult Ended(Waited w) {
        return w == Waited::kCancelled ? Failure(HttpError::kCancelled, ERROR_WINHTTP_OPERATION_CANCELLED)
                                       : Failure(HttpError::kTimedOut, ERROR_WINHTTP_TIMEOUT);
    }

    // Called with handleMutex_ held. Closing the request ends whatever WinHTTP
    // still does for it; its callback drops its share of the state.
    void CloseRequest() {
        if (request_) WinHttpCloseHandle(request_);
        request_ = nullptr;
    }

    // Ends a failed Open: nothing more is done for this request.
    HttpResult Abandon(HttpResult result) {
        std::lock_guard<std::mutex> lock(handleMutex_);
        CloseRequest();
        return result;
    }

    HttpResult ChooseProxy(const HttpRequestOptions& options, const std::wstring& url, Clock::time_point until,
                           ProxyChoice& out);
    HttpResult SystemProxy(const std::wstring& url, Clock::time_point until, ProxyChoice& out);
    // A request handle for one hop, in place of the last hop's.
    HttpResult StartHop(const URL_COMPONENTS& parts);
    // Sends the hop's request and waits for its answer's head.
    HttpResult SendAndReceive(const std::wstring& headers, Clock::time_point until);
    // Offers the credentials for a 401 or 407; false when there are none to offer.
    bool OfferCredentials(long status, const HttpRequestOptions& options);

    StateShare state_;
    std::mutex handleMutex_;  // request_ is closed by Cancel from another thread
    HINTERNET session_ = nullptr;
    HINTERNET connect_ = nullptr;
    HINTERNET request_ = nullptr;

    bool opened_ = false;
    bool lengthKnown_ = false;
    uint64_t length_ = 0;
    uint64_t delivered_ = 0;
    enum class ReadPhase { kIdle, kQuerying, kReading };
    ReadPhase phase_ = ReadPhase::kIdle;
    bool ended_ = false;
    std::size_t bufferedFrom_ = 0;
    std::size_t bufferedTo_ = 0;
};

HttpResult WinHttpRequest::ChooseProxy(const HttpRequestOptions& options, const std::wstring& url,
                                       Clock::time_point until, ProxyChoice& out) {
    switch (options.accessType) {
    case 0: return SystemProxy(url, until, out);
    case 1: out = {}; return {};
    case 2:
        out.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        out.server = WideFromUtf8(options.proxyServer);
        out.bypass.clear();
        if (out.server.empty()) return Failure(HttpError::kSession, ERROR_INVALID_PARAMETER);
        return {};
    default: return Failure(HttpError::kSession, ERROR_INVALID_PARAMETER);
    }
}

// The settings of the system's internet options: a proxy script (found
// automatically or at its address), else a fixed proxy with its bypass list,
// else none.
HttpResult WinHttpRequest::SystemProxy(const std::wstring& url, Clock::time_point until, ProxyChoice& out) {
    out = {};
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return {};  // nothing configured: direct
    const std::wstring fixedServer = TakeGlobalText(ie.lpszProxy);
    const std::wstring fixedBypass = TakeGlobalText(ie.lpszProxyBypass);
    const std::wstring scriptUrl = TakeGlobalText(ie.lpszAutoConfigUrl);

    if (ie.fAutoDetect || !scriptUrl.empty()) {
        StartProxyScript(state_, url, ie.fAutoDetect != FALSE, scriptUrl);
        const Waited w = Wait(until, [&] { return state_->proxyDone; });
        if (w != Waited::kDone) return Ended(w);
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->proxyFound) {
            if (!state_->proxyServer.empty()) {
                out.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
                out.server = state_->proxyServer;
                out.bypass = state_->proxyBypass;
            }
            return {};
        }
        // No script was found or it failed: the fixed settings still apply.
    }
    if (!fixedServer.empty()) {
        out.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        out.server = fixedServer;
        out.bypass = fixedBypass;
    }
    return {};
}

HttpResult WinHttpRequest::SendAndReceive(const std::wstring& headers, Clock::time_point until) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->sent = state_->headers = state_->failed = false;
        state_->error = 0;
    }
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        if (!request_) return Failure(HttpError::kCancelled, ERROR_WINHTTP_OPERATION_CANCELLED);
        if (!WinHttpSendRequest(request_, headers.c_str(), static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA,
                                0, 0, 0))
            return OpenFailure(GetLastError(), false);
    }
    Waited w = Wait(until, [&] { return state_->sent || state_->failed; });
    if (w != Waited::kDone) return Ended(w);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->failed) return OpenFailure(state_->error, false);
    }
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        if (!request_) return Failure(HttpError::kCancelled, ERROR_WINHTTP_OPERATION_CANCELLED);
        if (!WinHttpReceiveResponse(request_, nullptr)) return OpenFailure(GetLastError(), true);
    }
    w = Wait(until, [&] { return state_->headers || state_->failed; });
    if (w != Waited::kDone) return Ended(w);
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->failed) return OpenFailure(state_->error, true);
    return {};
}

bool WinHttpRequest::OfferCredentials(long status, const HttpRequestOptions& options) {
    const bool proxy = status == 407;
    const std::wstring user = WideFromUtf8(proxy ? options.proxyUserName : options.userName);
    const std::wstring password = WideFromUtf8(proxy ? options.proxyPassword : options.password);
    if (user.empty()) return false;
    DWORD supported = 0;
    DWORD first = 0;
    DWORD target = 0;
    std::lock_guard<std::mutex> lock(handleMutex_);
    if (!request_ || !WinHttpQueryAuthSchemes(request_, &supported, &first, &target)) return false;
    DWORD scheme = 0;
    for (DWORD s : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                    WINHTTP_AUTH_SCHEME_BASIC}) {
        if (supported & s) {
            scheme = s;
            break;
        }
    }
    if (scheme == 0) return false;
    return WinHttpSetCredentials(request_, target, scheme, user.c_str(), password.c_str(), nullptr) != FALSE;
}

HttpResult WinHttpRequest::StartHop(const URL_COMPONENTS& parts) {
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                        std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (const std::size_t fragment = path.find(L'#'); fragment != std::wstring::npos) path.resize(fragment);
    if (path.empty() || path[0] != L'/') path.insert(path.begin(), L'/');

    std::lock_guard<std::mutex> lock(handleMutex_);
    CloseRequest();
    if (connect_) WinHttpCloseHandle(connect_);
    connect_ = nullptr;
    if (Cancelled()) return Failure(HttpError::kCancelled, ERROR_WINHTTP_OPERATION_CANCELLED);
    connect_ = WinHttpConnect(session_, host.c_str(), parts.nPort, 0);
    if (!connect_) return Failure(HttpError::kConnect, GetLastError());
    const wchar_t* accept[] = {L"*/*", nullptr};
    const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    request_ = WinHttpOpenRequest(connect_, L"GET", path.c_str(), L"HTTP/1.1", WINHTTP_NO_REFERER, accept,
                                  WINHTTP_FLAG_REFRESH | (https ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return Failure(HttpError::kConnect, GetLastError());
    {
        std::lock_guard<std::mutex> stateLock(state_->mutex);
        state_->current = request_;
    }
    auto* share = new StateShare(state_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(share);
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
        const DWORD error = GetLastError();
        delete share;
        CloseRequest();
        return Failure(HttpError::kSession, error);
    }
    // Redirects are followed here, one hop at a time, so that each answer's
    // head is counted and each target is checked.
    DWORD disable = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    DWORD headerBound = static_cast<DWORD>(kMaxResponseHeaderBytes);
    WinHttpSetOption(request_, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerBound, sizeof(headerBound));
    return {};
}

// Splits `url` into `parts` (pointing into `url`); false unless it is http or
// https with a host.
bool CrackHttpUrl(const std::wstring& url, URL_COMPONENTS& parts, DWORD& error) {
    parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
        error = url.empty() ? ERROR_WINHTTP_INVALID_URL : GetLastError();
        return false;
    }
    if ((parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) || parts.dwHostNameLength == 0) {
        error = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
        return false;
    }
    return true;
}

// The address a Location names, seen from the address `base` that answered it.
std::wstring ResolveLocation(const URL_COMPONENTS& base, std::wstring location) {
    if (const std::size_t fragment = location.find(L'#'); fragment != std::wstring::npos) location.resize(fragment);
    const std::wstring scheme(base.lpszScheme, base.dwSchemeLength);
    const std::wstring authority = scheme + L"://" + std::wstring(base.lpszHostName, base.dwHostNameLength) + L":" +
                                   std::to_wstring(base.nPort);
    std::size_t i = 0;
    while (i < location.size() && (iswalnum(location[i]) || location[i] == L'+' || location[i] == L'-' || location[i] == L'.'))
        ++i;
    if (i > 0 && i < location.size() && location[i] == L':' && iswalpha(location[0])) return location;  // absolute
    if (location.rfind(L"//", 0) == 0) return scheme + L":" + location;
    if (!location.empty() && location[0] == L'/') return authority + location;
    std::wstring path(base.lpszUrlPath, base.dwUrlPathLength);
    if (path.empty()) path = L"/";
    if (!location.empty() && location[0] == L'?') return authority + path + location;
    return authority + path.substr(0, path.rfind(L'/') + 1) + location;
}

bool IsRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpResult WinHttpRequest::Open(const HttpRequestOptions& options, int64_t waitMs, HttpHead& head) {
    head = {};
    const Clock::time_point until = After(waitMs);  // for everything up to the final head
    if (Cancelled()) return Failure(HttpError::kCancelled, ERROR_WINHTTP_OPERATION_CANCELLED);
    if (session_) return Failure(HttpError::kSession, ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // WinHTTP checks servers against the system's store of authorities only.
    if (!options.caBundle.empty()) return Failure(HttpError::kSession, ERROR_NOT_SUPPORTED);

    std::wstring url = WideFromUtf8(options.url);
    URL_COMPONENTS parts{};
    DWORD error = 0;
    if (!CrackHttpUrl(url, parts, error)) return Failure(HttpError::kSession, error);

    ProxyChoice proxy;
    if (HttpResult r = ChooseProxy(options, url, until, proxy); !r.Ok()) return r;
    session_ = WinHttpOpen(L"Pelmora", proxy.accessType,
                           proxy.server.empty() ? WINHTTP_NO_PROXY_NAME : proxy.server.c_str(),
                           proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str(), WINHTTP_FLAG_ASYNC);
    if (!session_) return Failure(HttpError::kSession, GetLastError());
    if (WinHttpSetStatusCallback(session_, OnStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
        return Failure(HttpError::kSession, GetLastError());
    WinHttpSetTimeouts(session_, 0, kSafetyNetTimeoutMs, kSafetyNetTimeoutMs, kSafetyNetTimeoutMs);

    std::wstring headers = L"Pragma: no-cache\r\nCache-Control: no-cache\r\n";
    if (options.rangeFrom > 0) headers += L"Range: bytes=" + std::to_wstring(options.rangeFrom) + L"-\r\n";

    uint64_t headBytes = 0;  // every answer's head, redirects included
    bool offered = false;
    long status = 0;
    for (DWORD hop = 0;; ++hop) {
        if (HttpResult r = StartHop(parts); !r.Ok()) return Abandon(r);
        for (;;) {
            if (HttpResult r = SendAndReceive(headers, until); !r.Ok()) return Abandon(r);
            std::unique_lock<std::mutex> lock(handleMutex_);
            if (!request_) return Failure(HttpError::kCancelled, ERROR_WINHTTP_OPERATION_CANCELLED);
            headBytes += RawHeaderBytes(request_);
            if (headBytes > kMaxResponseHeaderBytes) {
                CloseRequest();
                return Failure(HttpError::kHeaderTooLarge, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW);
            }
            DWORD code = 0;
            DWORD size = sizeof(code);
            if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                     WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
                const DWORD queryError = GetLastError();
                CloseRequest();
                return Failure(HttpError::kNoStatus, queryError);
            }
            status = static_cast<long>(code);
            if (offered || (status != 401 && status != 407)) break;
            // Credentials are offered once; a second refusal is the answer.
            offered = true;
            lock.unlock();
            if (!OfferCredentials(status, options)) break;
        }
        if (!IsRedirectStatus(status)) break;
        std::wstring location;
        {
            std::lock_guard<std::mutex> lock(handleMutex_);
            if (!request_) return Failure(HttpError::kCancelled, ERROR_WINHTTP_OPERATION_CANCELLED);
            DWORD size = 0;
            WinHttpQueryHeaders(request_, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                                &size, WINHTTP_NO_HEADER_INDEX);
            if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size >= sizeof(wchar_t)) {
                location.resize(size / sizeof(wchar_t));
                if (WinHttpQueryHeaders(request_, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location.data(),
                                        &size, WINHTTP_NO_HEADER_INDEX))
                    location.resize(size / sizeof(wchar_t));
                else
                    location.clear();
            }
        }
        if (location.empty()) break;  // a redirect without a target is the answer itself
        if (hop >= kMaxRedirects) return Abandon(Failure(HttpError::kConnect, ERROR_WINHTTP_REDIRECT_FAILED));
        std::wstring next = ResolveLocation(parts, location);
        url = std::move(next);
        if (!CrackHttpUrl(url, parts, error)) return Abandon(Failure(HttpError::kConnect, ERROR_WINHTTP_REDIRECT_FAILED));
    }

    std::lock_guard<std::mutex> lock(handleMutex_);
    if (!request_) return Failure(HttpError::kCancelled, ERROR_WINHTTP_OPERATION_CANCELLED);
    wchar_t lengthText[32] = {};
    DWORD lengthSize = sizeof(lengthText);
    if (WinHttpQueryHeaders(request_, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, lengthText,
                            &lengthSize, WINHTTP_NO_HEADER_INDEX)) {
        std::string digits;
        for (const wchar_t* c = lengthText; *c; ++c) digits.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
        uint64_t length = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
        if (ec == std::errc() && end == digits.data() + digits.size() && length > 0) {
            lengthKnown_ = true;
            length_ = length;
        }
    }
    head.status = status;
    head.lengthKnown = lengthKnown_;
    head.length = length_;
    opened_ = true;
    return {};
}

HttpResult WinHttpRequest::Read(char* out, std::size_t capacity, std::size_t& got, int64_t waitMs) {
    got = 0;
    if (Cancelled()) return Failure(HttpError::kCancelled, ERROR_WINHTTP_OPERATION_CANCELLED);
    if (!opened_) return Failure(HttpError::kRead, ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (bufferedFrom_ < bufferedTo_) {
        got = std::min(capacity, bufferedTo_ - bufferedFrom_);
        std::memcpy(out, state_->buffer.data() + bufferedFrom_, got);
        bufferedFrom_ += got;
        delivered_ += got;
        return {};
    }
    if (ended_ || capacity == 0) return {};

    // Ask how much has arrived, then read that much: a read for more than has
    // arrived would wait for the rest. Either step may outlast this call's wait
    // and is then waited for again by the next call.
    const Clock::time_point until = After(waitMs);
    auto failure = [&](DWORD error) {
        phase_ = ReadPhase::kIdle;
        ended_ = true;
        return Failure(error == ERROR_WINHTTP_TIMEOUT ? HttpError::kTimedOut : HttpError::kRead, error);
    };
    if (phase_ == ReadPhase::kIdle) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->dataAvailable = state_->failed = false;
            state_->available = 0;
        }
        std::lock_guard<std::mutex> lock(handleMutex_);
        if (!request_) return Failure(HttpError::kCancelled, ERROR_WINHTTP_OPERATION_CANCELLED);
        if (!WinHttpQueryDataAvailable(request_, nullptr)) return failure(GetLastError());
        phase_ = ReadPhase::kQuerying;
    }
    if (phase_ == ReadPhase::kQuerying) {
        const Waited w = Wait(until, [&] { return state_->dataAvailable || state_->failed; });
        if (w != Waited::kDone) return Ended(w);
        DWORD available = 0;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (state_->failed) return failure(state_->error);
            available = state_->available;
            state_->readDone = false;
            state_->readBytes = 0;
        }
        if (available == 0) {
            phase_ = ReadPhase::kIdle;
            ended_ = true;
            // WinHTTP ends a body quietly when the server closes before its length.
            if (lengthKnown_ && delivered_ < length_) return Failure(HttpError::kRead, ERROR_WINHTTP_CONNECTION_ERROR);
            return {};
        }
        std::lock_guard<std::mutex> lock(handleMutex_);
        if (!request_) return Failure(HttpError::kCancelled, ERROR_WINHTTP_OPERATION_CANCELLED);
        const DWORD size = std::min<DWORD>(available, static_cast<DWORD>(state_->buffer.size()));
        if (!WinHttpReadData(request_, state_->buffer.data(), size, nullptr)) return failure(GetLastError());
        phase_ = ReadPhase::kReading;
    }
    const Waited w = Wait(until, [&] { return state_->readDone || state_->failed; });
    if (w != Waited::kDone) return Ended(w);
    DWORD n = 0;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->failed) return failure(state_->error);
        n = std::min<DWORD>(state_->readBytes, static_cast<DWORD>(state_->buffer.size()));
    }
    phase_ = ReadPhase::kIdle;
    if (n == 0) {
        ended_ = true;
        if (lengthKnown_ && delivered_ < length_) return Failure(HttpError::kRead, ERROR_WINHTTP_CONNECTION_ERROR);
        return {};
    }
    bufferedFrom_ = 0;
    bufferedTo_ = n;
    return Read(out, capacity, got, 0);
}

// The text of a message table entry, without its line break and full stop.
std::string MessageText(DWORD flags, HMODULE module, DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | flags, module, code, 0,
                                   reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) text = Utf8FromWide(std::wstring_view(buffer, n));
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

}  // namespace

std::unique_ptr<HttpRequest> MakeHttpRequest() { return std::make_unique<WinHttpRequest>(); }

bool HttpRequestsMayUseThreads() { return true; }

std::string HttpErrorText(int64_t detail) {
    if (detail < 0 || detail > 0xFFFFFFFFLL) return "error " + std::to_string(detail);
    const DWORD code = static_cast<DWORD>(detail);
    std::string text;
    // WinHTTP's own errors are in its module's message table, not the system's.
    if (code > WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_BASE + 190)
        if (HMODULE winhttp = GetModuleHandleW(L"winhttp.dll")) text = MessageText(FORMAT_MESSAGE_FROM_HMODULE, winhttp, code);
    if (text.empty()) text = MessageText(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
    if (text.empty()) return "error " + std::to_string(code);
    return text + " (code " + std::to_string(code) + ")";
}

int64_t HttpTimeoutDetail() { return ERROR_WINHTTP_TIMEOUT; }

bool IsHttpTimeoutDetail(int64_t detail) { return detail == ERROR_WINHTTP_TIMEOUT; }

}  // namespace pelmora
