// Why a download ended, in the words the window and the terminal show: the
// local file's own failures are told as such, not as network codes.
#include "net/http_download.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "net/download_outcome.h"
#include "tests/net/test_http_server.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::HttpFault;
using test::TempFolder;
using test::TestHttpServer;

struct ReasonCase {
    const char* name;
    test::HttpResource resource;
    bool diskFull;  // the local file is a link to /dev/full
    uint32_t code;
    DownloadBound bound;
    const char* reason;
};

TEST(DownloadReasonTest, EachEndIsToldInItsOwnWords) {
    const std::string body(256 * 1024, 'x');
    const ReasonCase cases[] = {
        {"success", {.body = body}, false, DL_OK, DownloadBound::kNone, ""},
        {"missing", {.fault = HttpFault::kStatus, .status = 404}, false, DL_ERR_HTTP_STATUS, DownloadBound::kNone,
         "HTTP status 404"},
        {"part unasked", {.body = body, .fault = HttpFault::kStatus, .status = 206}, false, DL_ERR_HTTP_STATUS,
         DownloadBound::kNone, "HTTP status 206 (a part of the file, though the whole was asked for)"},
        // A full disk gives errno 28, which is also libcurl's time-out code.
        {"disk full", {.body = body}, true, DL_ERR_TRANSFER, DownloadBound::kNoSpace,
         "not enough free disk space for this download"},
    };
    // The machine's proxy settings must not send local requests elsewhere.
    for (const char* v : {"http_proxy", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    TestHttpServer server;
    ASSERT_TRUE(server.Start());
    TempFolder dir("pelmora-reason-");
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/file-" + std::string(c.name).substr(0, 4);
        server.Serve(path, c.resource);
        const fs::path local = fs::path(dir.Path()) / "download.bin";
        fs::remove(local);
        if (c.diskFull) fs::create_symlink("/dev/full", local);
        DownloadOutcome outcome(nullptr);
        DownloadRequest request;
        request.notifyWindow = &outcome;
        request.url = server.Url(path);
        request.localPath = local.string();
        CHttpDownload downloader;
        ASSERT_TRUE(downloader.Configure(request));
        ASSERT_EQ(downloader.Start(true), "");
        EXPECT_EQ(outcome.Code(), c.code);
        EXPECT_EQ(downloader.LastBound(), c.bound);
        EXPECT_EQ(downloader.LastFailureReason().English(), c.reason);
        // A failed download leaves nothing behind, a link included.
        EXPECT_EQ(fs::exists(fs::symlink_status(local)), c.code == DL_OK);
        downloader.Stop();
    }
}

// A server on 127.0.0.1 that answers every connection with the same bytes once
// the request's head has come: a proxy that wants credentials, a server with
// a giant header line.
class RawServer {
public:
    explicit RawServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string head;
                char buf[4096];
                ssize_t n = 0;
                while (head.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
                    head.append(buf, static_cast<std::size_t>(n));
                (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                ::shutdown(c, SHUT_RDWR);
                ::close(c);
            }
        });
    }
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    int Port() const { return port_; }

private:
    std::string answer_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The reason says the real cause: the proxy named when it is the proxy, the
// TLS failure with its host, the header bound by name.
TEST(DownloadReasonTest, TheRealCauseIsTold) {
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"}) unsetenv(v);
    RawServer credentials("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                          "Content-Length: 0\r\n\r\n");
    RawServer giant("HTTP/1.1 200 OK\r\nX-Giant: " + std::string(200 * 1024, 'g') + "\r\nContent-Length: 2\r\n\r\nok");
    TestHttpServer https(true);
    ASSERT_TRUE(https.Start());
    https.Serve("/v.txt", {.body = "secret"});
    int closedPort = 0;
    {
        TestHttpServer gone;
        ASSERT_TRUE(gone.Start());
        closedPort = gone.Port();
    }
    struct Case {
        const char* what;
        std::string url;
        std::string proxy;  // accessType 2 with this proxy, else direct
        uint32_t code;
        std::string reason;  // the reason holds this
    };
    const std::string loopback = "127.0.0.1";
    const Case cases[] = {
        {"proxy down", "http://pelmora-update.invalid/x.zip", loopback + ":" + std::to_string(closedPort),
         DL_ERR_CONNECT, "Failed to connect to 127.0.0.1 port " + std::to_string(closedPort)},
        {"https through a proxy that wants credentials", "https://pelmora-update.invalid/x.zip",
         loopback + ":" + std::to_string(credentials.Port()), DL_ERR_CONNECT, "the proxy asks for credentials"},
        {"untrusted certificate", https.Url("/v.txt"), "", DL_ERR_CONNECT,
         "TLS with 127.0.0.1:" + std::to_string(https.Port()) + " failed: SSL certificate problem"},
        {"giant header line", "http://127.0.0.1:" + std::to_string(giant.Port()) + "/x.zip", "", DL_ERR_TRANSFER,
         "the server's answer headers were too large"},
    };
    TempFolder dir("pelmora-reason-");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadOutcome outcome(nullptr);
        DownloadRequest request;
        request.notifyWindow = &outcome;
        request.url = c.url;
        request.localPath = (fs::path(dir.Path()) / "download.bin").string();
        request.accessType = c.proxy.empty() ? 1 : 2;
        request.proxyServer = c.proxy;
        CHttpDownload downloader;
        ASSERT_TRUE(downloader.Configure(request));
        ASSERT_EQ(downloader.Start(true), "");
        EXPECT_EQ(outcome.Code(), c.code);
        EXPECT_NE(downloader.LastFailureReason().English().find(c.reason), std::string::npos) << downloader.LastFailureReason();
        downloader.Stop();
    }
}

}  // namespace
}  // namespace pelmora
