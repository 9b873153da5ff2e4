// The platform's HttpRequest against a real local HTTP server: what the
// downloader relies on when it pulls a body and cancels from another thread.
#include "net/http_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/net/test_http_server.h"

namespace pelmora {
namespace {

using test::HttpFault;
using test::TestHttpServer;
using Clock = std::chrono::steady_clock;

std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 4093) & 0xFF);
    return s;
}

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class HttpRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(v);
        ASSERT_TRUE(server_.Start());
    }

    HttpRequestOptions Options(const std::string& path) const {
        HttpRequestOptions o;
        o.url = server_.Url(path);
        return o;
    }

    TestHttpServer server_;
};

// A reader much slower than the network: the layer holds back what it cannot
// buffer and hands over every byte, in order, once.
TEST_F(HttpRequestTest, SlowReaderGetsTheWholeBodyInOrder) {
    const std::string body = Pattern(4 * 1024 * 1024 + 17);
    server_.Serve("/big", {.body = body});
    const std::unique_ptr<HttpRequest> request = MakeHttpRequest();
    ASSERT_TRUE(request);
    HttpHead head;
    ASSERT_TRUE(request->Open(Options("/big"), 10000, head).Ok());
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.lengthKnown);
    EXPECT_EQ(head.length, body.size());
    std::string got;
    char piece[1000];
    for (int reads = 0; reads < 100000; ++reads) {
        std::size_t n = 0;
        const HttpResult r = request->Read(piece, sizeof piece, n, 10000);
        ASSERT_TRUE(r.Ok()) << static_cast<int>(r.error) << " " << HttpErrorText(r.detail);
        if (n == 0) break;
        ASSERT_LE(n, sizeof piece);
        got.append(piece, n);
        if (reads == 10) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server runs ahead
    }
    EXPECT_TRUE(got == body) << "got " << got.size() << " of " << body.size() << " bytes";
    // The end stays the end.
    std::size_t n = 1;
    EXPECT_TRUE(request->Read(piece, sizeof piece, n, 1000).Ok());
    EXPECT_EQ(n, 0u);
}

// The head is handed over as soon as it is there, before any of the body.
TEST_F(HttpRequestTest, HeadComesBeforeABodyThatDoesNot) {
    server_.Serve("/stall", {.body = Pattern(5000), .fault = HttpFault::kStall, .sendBytes = 0});
    const std::unique_ptr<HttpRequest> request = MakeHttpRequest();
    ASSERT_TRUE(request);
    HttpHead head;
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(request->Open(Options("/stall"), 20000, head).Ok());
    EXPECT_LT(MsSince(start), 10000);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.length, 5000u);
    char piece[100];
    std::size_t n = 1;
    const HttpResult r = request->Read(piece, sizeof piece, n, 300);
    EXPECT_EQ(r.error, HttpError::kTimedOut);
    EXPECT_EQ(n, 0u);
}

// Cancel before Open sends nothing; Cancel from another thread ends a wait for
// the head and a wait for the body long before their bound.
TEST_F(HttpRequestTest, CancelEndsEveryWaitAndComesFirstWhenEarly) {
    server_.Serve("/silent", {.fault = HttpFault::kSilent});
    server_.Serve("/stall", {.body = Pattern(5000), .fault = HttpFault::kStall, .sendBytes = 1000});
    {
        const std::unique_ptr<HttpRequest> request = MakeHttpRequest();
        ASSERT_TRUE(request);
        request->Cancel();
        HttpHead head;
        EXPECT_EQ(request->Open(Options("/silent"), 30000, head).error, HttpError::kCancelled);
    }
    // The body first: the other order makes ThreadSanitizer report a race inside
    // the test server's own (uninstrumented) library between its two handlers.
    for (const bool inBody : {true, false}) {
        SCOPED_TRACE(inBody ? "waiting for the body" : "waiting for the head");
        const std::unique_ptr<HttpRequest> request = MakeHttpRequest();
        ASSERT_TRUE(request);
        HttpHead head;
        char piece[4096];
        std::size_t n = 0;
        if (inBody) {
            ASSERT_TRUE(request->Open(Options("/stall"), 10000, head).Ok());
            ASSERT_TRUE(request->Read(piece, sizeof piece, n, 10000).Ok());
            EXPECT_EQ(n, 1000u);
        }
        std::thread window([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            request->Cancel();
        });
        const Clock::time_point start = Clock::now();
        const HttpResult r = inBody ? request->Read(piece, sizeof piece, n, 30000)
                                    : request->Open(Options("/silent"), 30000, head);
        const int64_t tookMs = MsSince(start);
        window.join();
        EXPECT_EQ(r.error, HttpError::kCancelled);
        EXPECT_LT(tookMs, 10000);
        if (inBody) {
            // Once cancelled, always cancelled.
            EXPECT_EQ(request->Read(piece, sizeof piece, n, 1000).error, HttpError::kCancelled);
        }
    }
    EXPECT_EQ(server_.Requests("/silent").count, 1);  // the early Cancel sent nothing
}

}  // namespace
}  // namespace pelmora
