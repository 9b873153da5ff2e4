// TestHttpServer: a local HTTP (or HTTPS, self-signed) server for tests, on
// 127.0.0.1 and a free port, serving byte strings at paths with optional faults.
// Start it in a test, Serve() what the test needs, read back what was asked.
// It runs on cpp-httplib's server, or where only that library's declarations
// are at hand (PELMORA_TEST_HTTP_SOCKETS, the Windows build) on a small server
// with the same interface. HTTPS needs cpp-httplib with OpenSSL (the Linux
// build); elsewhere an HTTPS server does not start.
//
//   TestHttpServer server;
//   ASSERT_TRUE(server.Start());
//   server.Serve("/pkg.zip", {.body = bytes});
//   server.Serve("/gone", {.fault = HttpFault::kStatus, .status = 404});
//   download(server.Url("/pkg.zip"));
#pragma once

#ifdef PELMORA_TEST_HTTP_SOCKETS
#include "tests/net/socket_http_server.h"
#else
#include <httplib.h>
#endif
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pelmora::test {

#ifdef PELMORA_TEST_HTTP_SOCKETS
namespace server_lib = socket_http;
#else
namespace server_lib = httplib;
#endif

enum class HttpFault {
    kNone,             // 200 with Content-Length; a "Range: bytes=N-" gets 206
    kIgnoreRange,      // always 200 with the whole body, even for a range request
    kStatus,           // answer `status` with a short text body
    kNoContentLength,  // 200, chunked, so no length is known
    kCutShort,         // announces the whole length, sends `sendBytes`, closes
    kStall,            // announces the whole length, sends `sendBytes`, then nothing
    kSilent,           // accepts the request and never answers
    kTrickle,          // sends `trickleBytes` every `trickleIntervalMs`
    kRedirect,         // 302 to `location`
    kUnauthorized,     // 401 asking for Basic credentials, with a body
    kEndless,          // `status` and `body` repeated for ever (chunked, or
                       // announcing `announcedLength` when it is not 0)
    kHugeHeader,       // 200 with `headerCount` headers of 1 KiB each, then `body`;
                       // a 302 to `location` instead when that is given
};

struct HttpResource {
    std::string body = {};
    HttpFault fault = HttpFault::kNone;
    int status = 200;
    std::string location = {};
    std::size_t sendBytes = 0;
    std::size_t trickleBytes = 1;
    int trickleIntervalMs = 100;
    bool chunked = false;  // kTrickle: no Content-Length either
    uint64_t announcedLength = 0;  // kEndless
    std::size_t headerCount = 0;   // kHugeHeader
};

struct HttpRequestRecord {
    int count = 0;
    std::map<std::string, std::string> lastHeaders;  // header names in lower case
};

class TestHttpServer {
public:
    explicit TestHttpServer(bool https = false) : https_(https) {}
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;
    ~TestHttpServer() { Stop(); }

    // Binds 127.0.0.1 on a free port and serves on a thread of its own.
    bool Start() {
        if (https_) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
            if (!MakeCertificate()) return false;
            server_ = std::make_unique<httplib::SSLServer>(cert_.get(), key_.get());
#else
            return false;
#endif
        } else {
            server_ = std::make_unique<server_lib::Server>();
        }
        if (!server_->is_valid()) return false;
        server_->set_keep_alive_max_count(1);
        server_->Get(".*", [this](const server_lib::Request& req, server_lib::Response& res) { Handle(req, res); });
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 500 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return server_->is_running();
    }

    // Ends stalls and trickles, then stops the server and its thread.
    void Stop() {
        stopping_ = true;
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        server_.reset();
        if (!certPath_.empty()) {
            std::error_code ec;
            std::filesystem::remove(certPath_, ec);
            certPath_.clear();
        }
    }

    int Port() const { return port_; }
    std::string BaseUrl() const {
        return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    std::string Url(const std::string& path) const { return BaseUrl() + path; }

    void Serve(const std::string& path, HttpResource resource) {
        std::lock_guard<std::mutex> lock(mutex_);
        resources_[path] = std::move(resource);
    }

    HttpRequestRecord Requests(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = records_.find(path);
        return it == records_.end() ? HttpRequestRecord{} : it->second;
    }

    // HTTPS only: the server's self-signed certificate as a PEM file, for a client
    // that is told to trust it.
    const std::string& CertificatePath() const { return certPath_; }

private:
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    struct X509Free {
        void operator()(X509* x) const { X509_free(x); }
    };
    struct KeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };

    bool MakeCertificate() {
        key_.reset(EVP_EC_gen("P-256"));
        cert_.reset(X509_new());
        if (!key_ || !cert_) return false;
        X509* x = cert_.get();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key_.get());
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                         std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            if (!ext) return false;
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        if (X509_sign(x, key_.get(), EVP_sha256()) == 0) return false;

        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "pelmora-test-cert-XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        if (fd < 0) return false;
        FILE* f = fdopen(fd, "w");
        if (!f) return false;
        const bool written = PEM_write_X509(f, x) == 1;
        fclose(f);
        certPath_ = pattern;
        return written;
    }
#endif

    void Handle(const server_lib::Request& req, server_lib::Response& res) {
        HttpResource r;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            HttpRequestRecord& rec = records_[req.path];
            ++rec.count;
            rec.lastHeaders.clear();
            for (const auto& [k, v] : req.headers) {
                std::string lower = k;
                std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
                rec.lastHeaders[lower] = v;
            }
            const auto it = resources_.find(req.path);
            if (it == resources_.end()) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            r = it->second;
        }
        // The library would apply a range to whatever is answered; this server
        // decides itself, so faults stay what they say.
        const std::string range = req.get_header_value("Range");
        const_cast<server_lib::Request&>(req).ranges.clear();

        auto body = std::make_shared<std::string>(std::move(r.body));
        switch (r.fault) {
        case HttpFault::kNone: {
            std::size_t from = 0;
            if (ParseOpenRange(range, from) && from < body->size()) {
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(body->size() - 1) +
                                                    "/" + std::to_string(body->size()));
                *body = body->substr(from);
            } else {
                res.status = 200;
            }
            res.set_header("Accept-Ranges", "bytes");
            SendWhole(res, body);
            return;
        }
        case HttpFault::kIgnoreRange:
            res.status = 200;
            SendWhole(res, body);
            return;
        case HttpFault::kStatus:
            res.status = r.status;
            res.set_content(body->empty() ? "status " + std::to_string(r.status) : *body, "text/plain");
            return;
        case HttpFault::kNoContentLength:
            res.status = 200;
            res.set_chunked_content_provider("application/octet-stream",
                                             [body, sent = std::size_t{0}](std::size_t, server_lib::DataSink& sink) mutable {
                                                 const std::size_t n = std::min<std::size_t>(64 * 1024, body->size() - sent);
                                                 if (n > 0 && !sink.write(body->data() + sent, n)) return false;
                                                 sent += n;
                                                 if (sent >= body->size()) sink.done();
                                                 return true;
                                             });
            return;
        case HttpFault::kCutShort:
        case HttpFault::kStall: {
            res.status = 200;
            const bool stall = r.fault == HttpFault::kStall;
            const std::size_t cut = std::min(r.sendBytes, body->size());
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [this, body, cut, stall](std::size_t offset, std::size_t, server_lib::DataSink& sink) {
                                         if (offset < cut) return sink.write(body->data() + offset, cut - offset);
                                         if (stall) WaitForStop(std::chrono::hours(1));
                                         return false;
                                     });
            return;
        }
        case HttpFault::kSilent:
            WaitForStop(std::chrono::hours(1));
            res.status = 500;
            return;
        case HttpFault::kTrickle: {
            res.status = 200;
            const std::size_t step = std::max<std::size_t>(1, r.trickleBytes);
            const int pauseMs = r.trickleIntervalMs;
            if (r.chunked) {
                res.set_chunked_content_provider(
                    "application/octet-stream",
                    [this, body, step, pauseMs, sent = std::size_t{0}](std::size_t, server_lib::DataSink& sink) mutable {
                        if (sent > 0 && !WaitForStop(std::chrono::milliseconds(pauseMs))) return false;
                        const std::size_t n = std::min(step, body->size() - sent);
                        if (n > 0 && !sink.write(body->data() + sent, n)) return false;
                        sent += n;
                        if (sent >= body->size()) sink.done();
                        return true;
                    });
                return;
            }
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [this, body, step, pauseMs](std::size_t offset, std::size_t, server_lib::DataSink& sink) {
                                         if (offset > 0 && !WaitForStop(std::chrono::milliseconds(pauseMs))) return false;
                                         const std::size_t n = std::min(step, body->size() - offset);
                                         return sink.write(body->data() + offset, n);
                                     });
            return;
        }
        case HttpFault::kRedirect:
            res.status = r.status >= 300 && r.status < 400 ? r.status : 302;
            res.set_header("Location", r.location);
            res.set_content("moved", "text/plain");
            return;
        case HttpFault::kEndless: {
            res.status = r.status;
            if (body->empty()) *body = std::string(64 * 1024, 'e');
            auto provide = [this, body](std::size_t, server_lib::DataSink& sink) {
                return !stopping_ && sink.write(body->data(), body->size());
            };
            if (r.announcedLength > 0)
                res.set_content_provider(static_cast<std::size_t>(r.announcedLength), "application/octet-stream",
                                         [provide](std::size_t offset, std::size_t, server_lib::DataSink& sink) mutable {
                                             return provide(offset, sink);
                                         });
            else
                res.set_chunked_content_provider("application/octet-stream", provide);
            return;
        }
        case HttpFault::kHugeHeader:
            res.status = 200;
            if (!r.location.empty()) {
                res.status = 302;
                res.set_header("Location", r.location);
            }
            for (std::size_t i = 0; i < r.headerCount; ++i)
                res.set_header("X-Filler-" + std::to_string(i), std::string(1024, 'h'));
            res.set_content(*body, "application/octet-stream");
            return;
        case HttpFault::kUnauthorized:
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"pelmora-test\"");
            res.set_content(body->empty() ? std::string(300, 'u') : *body, "text/plain");
            return;
        }
    }

    static bool ParseOpenRange(const std::string& header, std::size_t& from) {
        const std::string prefix = "bytes=";
        if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0 ||
            header.back() != '-')
            return false;
        const std::string digits = header.substr(prefix.size(), header.size() - prefix.size() - 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
        from = static_cast<std::size_t>(std::stoull(digits));
        return true;
    }

    static void SendWhole(server_lib::Response& res, const std::shared_ptr<std::string>& body) {
        // cpp-httplib sends no length for an empty provider and never ends the
        // answer; an empty body is sent as one, with its length 0.
        if (body->empty()) {
            res.set_content("", "application/octet-stream");
            return;
        }
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](std::size_t offset, std::size_t length, server_lib::DataSink& sink) {
                                     const std::size_t n = std::min<std::size_t>(length, 256 * 1024);
                                     return sink.write(body->data() + offset, n);
                                 });
    }

    // Sleeps for `d` in short steps; false when the server is stopping.
    template <typename Duration>
    bool WaitForStop(Duration d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (!stopping_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !stopping_;
    }

    bool https_ = false;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    std::unique_ptr<X509, X509Free> cert_;
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
#endif
    std::string certPath_;
    std::unique_ptr<server_lib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, HttpResource> resources_;
    std::map<std::string, HttpRequestRecord> records_;
};

}  // namespace pelmora::test
