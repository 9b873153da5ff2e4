// The platform's HttpRequest against a real local HTTP server: what the
// downloader relies on when it pulls a body and cancels from another thread.
// The same cases on every system, over that system's HTTP library.
#include "net/http_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/net_bounds.h"
#include "tests/net/test_http_server.h"

namespace pelmora {
namespace {

using test::HttpFault;
using test::TestHttpServer;
using Clock = std::chrono::steady_clock;

// Byte i is i * 13 plus i / 4093, cut to eight bits. The product alone repeats every 256 bytes, so
// a lost or swapped 4096-byte block would go unseen; the quotient shifts the pattern by one every
// 4093 bytes. Byte 4093 is 53209 + 1 = 53210, which leaves 218.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 4093) & 0xFF);
    return s;
}

// Rounds down to whole milliseconds. The steady clock does not jump when the system time is set,
// so the bounds checked against it hold.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The wait for calls that should succeed. They return as soon as they have a result, so a generous
// bound costs time only when something fails.
constexpr int64_t kWaitMs = 5000;
constexpr int64_t kShortMs = 300;  // for the waits that are meant to run out

// Direct connections, so the machine's proxy settings stay out of these tests.
HttpRequestOptions Direct(const std::string& url, uint32_t rangeFrom = 0) {
    HttpRequestOptions o;
    o.url = url;
    // Zero asks for the whole body and sends no Range header;
    // RequestCarriesNoCacheHeadersAndTheRange checks both forms.
    o.rangeFrom = rangeFrom;
    o.accessType = 1;
    return o;
}

// Reads the body to its end in small pieces, as the downloader does.
HttpResult ReadAll(HttpRequest& request, std::string& body, int64_t waitMs = kWaitMs) {
    // The wait applies to each Read, not to the whole body, so a body that keeps trickling in may
    // take longer than waitMs in total.
    char chunk[1024];
    for (;;) {
        std::size_t got = 0;
        const HttpResult r = request.Read(chunk, sizeof(chunk), got, waitMs);
        // Success with zero bytes is the end of the body. On an error the bytes of earlier reads
        // stay in body, which lets the stall and cut-off tests check how much arrived.
        if (!r.Ok() || got == 0) return r;
        body.append(chunk, got);
    }
}

// Each test gets its own fixture object and so its own server, which keeps request counts from
// leaking between tests. If the server does not start, the fatal assertion in SetUp skips the test
// body.
class HttpRequestTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.Start()); }
    void TearDown() override { server_.Stop(); }

    HttpRequestOptions Options(const std::string& path) const { return Direct(server_.Url(path)); }

    TestHttpServer server_;
};

// A reader much slower than the network: the layer holds back what it cannot
// buffer and hands over every byte, in order, once.
TEST_F(HttpRequestTest, SlowReaderGetsTheWholeBodyInOrder) {
    // 4194321 bytes, a multiple of neither the 1000-byte piece nor a power-of-two buffer, so the
    // end of the body does not fall on a buffer boundary.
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
    // Full pieces would need 4195 reads. The cap turns a Read that never reports the end into a
    // failed comparison instead of a hang.
    for (int reads = 0; reads < 100000; ++reads) {
        std::size_t n = 0;
        const HttpResult r = request->Read(piece, sizeof piece, n, 10000);
        ASSERT_TRUE(r.Ok()) << static_cast<int>(r.error) << " " << HttpErrorText(r.detail);
        if (n == 0) break;
        ASSERT_LE(n, sizeof piece);
        got.append(piece, n);
        // At most 11 pieces, 11000 bytes, have been taken by now, so nearly the whole body is
        // still to come while nobody reads.
        if (reads == 10) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server runs ahead
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of binary
    // data.
    EXPECT_TRUE(got == body) << "got " << got.size() << " of " << body.size() << " bytes";
    // The end stays the end.
    std::size_t n = 1;
    // n starts at 1, so the zero expected below has to be written by this Read and cannot be left
    // over.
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
    // Half of Open's own bound: an Open that held the head back until body bytes came would run
    // towards 20 seconds and fail here.
    EXPECT_LT(MsSince(start), 10000);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.length, 5000u);
    char piece[100];
    // Preset to a wrong value, because a timed-out Read must also set the count to zero.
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
        // The cancellation has to stick to the request object: without that, the Open below would
        // wait up to 30 seconds for a server that never answers.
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
            // Takes the 1000 bytes the server does send. Nothing is left buffered, so the next
            // Read really has to wait when Cancel arrives.
            ASSERT_TRUE(request->Read(piece, sizeof piece, n, 10000).Ok());
            EXPECT_EQ(n, 1000u);
        }
        // Written by the thread and read only after join, which orders the two accesses; no lock
        // or atomic is needed.
        Clock::time_point cancelledAt;
        // The 200 ms pause gives this thread time to enter its wait. The lambda holds references
        // to locals, and a fatal assertion before join would destroy a running std::thread and end
        // the program, so only plain calls stand in between.
        std::thread window([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cancelledAt = Clock::now();
            request->Cancel();
        });
        const Clock::time_point start = Clock::now();
        const HttpResult r = inBody ? request->Read(piece, sizeof piece, n, 30000)
                                    : request->Open(Options("/silent"), 30000, head);
        const int64_t tookMs = MsSince(start);
        // Taken before join, so the time the other thread needs to finish does not count as
        // wake-up delay.
        const Clock::time_point returnedAt = Clock::now();
        window.join();
        EXPECT_EQ(r.error, HttpError::kCancelled);
        EXPECT_LT(tookMs, 10000);
        // It wakes the wait at once, not at a poll or a time-out of the library.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - cancelledAt).count(), 2000);
        if (inBody) {
            // Once cancelled, always cancelled.
            EXPECT_EQ(request->Read(piece, sizeof piece, n, 1000).error, HttpError::kCancelled);
        }
    }
    EXPECT_EQ(server_.Requests("/silent").count, 1);  // the early Cancel sent nothing
}

TEST_F(HttpRequestTest, HeadAndBodyOfTheFinalAnswer) {
    const std::string body = Pattern(70000);
    server_.Serve("/file", {.body = body});
    server_.Serve("/chunked", {.body = body, .fault = HttpFault::kNoContentLength});
    server_.Serve("/whole", {.body = body, .fault = HttpFault::kIgnoreRange});
    server_.Serve("/gone", {.body = "missing", .fault = HttpFault::kStatus, .status = 404});
    server_.Serve("/moved", {.fault = HttpFault::kRedirect, .location = "/file"});
    // Goes to /moved and from there to /file, so this one case covers two redirects, status 307,
    // and both an absolute and a relative Location.
    server_.Serve("/moved-far", {.fault = HttpFault::kRedirect, .status = 307, .location = server_.Url("/moved")});
    server_.Serve("/empty", {.body = ""});

    struct Case {
        const char* name;
        std::string path;
        uint32_t rangeFrom;
        long status;
        bool lengthKnown;
        std::string body;
    };
    // A server may ignore the range: /whole answers 200 with all 70000 bytes, and only the status
    // tells the caller that its offset was not used. The empty body is expected to count as length
    // not known.
    const Case cases[] = {
        {"length given", "/file", 0, 200, true, body},
        {"range answered", "/file", 1000, 206, true, body.substr(1000)},
        {"range ignored", "/whole", 1000, 200, true, body},
        {"chunked", "/chunked", 0, 200, false, body},
        {"error status with its body", "/gone", 0, 404, true, "missing"},
        {"redirect followed", "/moved", 0, 200, true, body},
        {"redirect chain to an absolute address", "/moved-far", 0, 200, true, body},
        {"empty body", "/empty", 0, 200, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = MakeHttpRequest();
        ASSERT_TRUE(request);
        HttpHead head;
        const HttpResult opened = request->Open(Direct(server_.Url(c.path), c.rangeFrom), kWaitMs, head);
        ASSERT_TRUE(opened.Ok()) << static_cast<int>(opened.error) << " " << HttpErrorText(opened.detail);
        EXPECT_EQ(head.status, c.status);
        EXPECT_EQ(head.lengthKnown, c.lengthKnown);
        // The length is that of the body to come, not of the whole file: from offset 1000 it is
        // 69000, not 70000. An unknown length must read as zero.
        EXPECT_EQ(head.length, c.lengthKnown ? c.body.size() : 0u);
        std::string got;
        const HttpResult read = ReadAll(*request, got);
        EXPECT_TRUE(read.Ok()) << HttpErrorText(read.detail);
        EXPECT_EQ(got.size(), c.body.size());
        EXPECT_TRUE(got == c.body);
    }
}

TEST_F(HttpRequestTest, RequestCarriesNoCacheHeadersAndTheRange) {
    server_.Serve("/v.txt", {.body = "0123456789"});
    for (const uint32_t from : {0u, 4u}) {
        SCOPED_TRACE(from);
        auto request = MakeHttpRequest();
        HttpHead head;
        ASSERT_TRUE(request->Open(Direct(server_.Url("/v.txt"), from), kWaitMs, head).Ok());
        const auto headers = server_.Requests("/v.txt").lastHeaders;
        // The count check comes first because at() throws on a missing key; an absent header then
        // shows up as an empty string and fails the comparison.
        EXPECT_EQ(headers.count("pragma") ? headers.at("pragma") : "", "no-cache");
        EXPECT_EQ(headers.count("cache-control") ? headers.at("cache-control") : "", "no-cache");
        // The range is open-ended: from 4 it reads "bytes=4-" and the body must be "456789". From
        // 0 the header must be absent.
        EXPECT_EQ(headers.count("range") ? headers.at("range") : "", from ? "bytes=4-" : "");
        std::string got;
        EXPECT_TRUE(ReadAll(*request, got).Ok());
        EXPECT_EQ(got, std::string("0123456789").substr(from));
    }
}

TEST_F(HttpRequestTest, RedirectsAreFollowedFiveTimesAndOnlyToHttp) {
    server_.Serve("/end", {.body = "arrived"});
    // /hop5 -> /hop4 -> ... -> /hop1 -> /end: five redirects.
    for (int i = 1; i <= 6; ++i)
        server_.Serve("/hop" + std::to_string(i),
                      {.fault = HttpFault::kRedirect, .location = i == 1 ? "/end" : "/hop" + std::to_string(i - 1)});
    // Redirects may not leave HTTP, otherwise a server could point the downloader at other
    // protocols or at local files.
    server_.Serve("/to-ftp", {.fault = HttpFault::kRedirect, .location = "ftp://127.0.0.1/end"});
    server_.Serve("/to-file", {.fault = HttpFault::kRedirect, .location = "file:///etc/passwd"});

    struct Case {
        const char* path;
        bool ok;
    };
    for (const Case& c : {Case{"/hop5", true}, Case{"/hop6", false}, Case{"/to-ftp", false}, Case{"/to-file", false}}) {
        SCOPED_TRACE(c.path);
        auto request = MakeHttpRequest();
        HttpHead head;
        const HttpResult r = request->Open(Direct(server_.Url(c.path)), kWaitMs, head);
        if (c.ok) {
            ASSERT_TRUE(r.Ok()) << HttpErrorText(r.detail);
            EXPECT_EQ(head.status, 200);
            std::string got;
            EXPECT_TRUE(ReadAll(*request, got).Ok());
            EXPECT_EQ(got, "arrived");
        } else {
            // A refused redirect fails in Open itself; the caller gets no head of the redirect
            // answer to work with.
            EXPECT_EQ(r.error, HttpError::kConnect) << HttpErrorText(r.detail);
        }
    }
    // Only /hop5 gets there. /hop6 uses up its five redirects on reaching /hop1, and the sixth, to
    // /end, is not requested.
    EXPECT_EQ(server_.Requests("/end").count, 1);
}

TEST_F(HttpRequestTest, ResponseHeadersAreBoundedAcrossRedirects) {
    // Each filler header is a little over 1 KiB.
    const std::size_t fits = kMaxResponseHeaderBytes / 1024 - 8;
    const std::size_t passes = kMaxResponseHeaderBytes / 1024 + 2;
    server_.Serve("/fits", {.body = "small", .fault = HttpFault::kHugeHeader, .headerCount = fits});
    server_.Serve("/passes", {.body = "small", .fault = HttpFault::kHugeHeader, .headerCount = passes});
    // Two heads that fit each, but not together.
    server_.Serve("/half", {.body = "small", .fault = HttpFault::kHugeHeader, .headerCount = fits / 2 + 4});
    // With the limit at K KiB, fits / 2 + 4 is about K / 2 headers. One such head passes, but this
    // one and the head of /half together carry about K headers of over 1 KiB each, which is past
    // the limit.
    server_.Serve("/half-moved", {.fault = HttpFault::kHugeHeader, .location = "/half", .headerCount = fits / 2 + 4});

    struct Case {
        const char* path;
        HttpError error;
    };
    // /half alone must succeed; this shows that /half-moved fails on the sum over the redirect and
    // not on its last head.
    for (const Case& c : {Case{"/fits", HttpError::kNone}, Case{"/passes", HttpError::kHeaderTooLarge},
                          Case{"/half", HttpError::kNone}, Case{"/half-moved", HttpError::kHeaderTooLarge}}) {
        SCOPED_TRACE(c.path);
        auto request = MakeHttpRequest();
        HttpHead head;
        const HttpResult r = request->Open(Direct(server_.Url(c.path)), kWaitMs, head);
        EXPECT_EQ(r.error, c.error) << HttpErrorText(r.detail);
        if (r.Ok()) {
            std::string got;
            EXPECT_TRUE(ReadAll(*request, got).Ok());
            EXPECT_EQ(got, "small");
        }
    }
}

TEST_F(HttpRequestTest, SilentServerTimesOutWithinTheWait) {
    server_.Serve("/silent", {.fault = HttpFault::kSilent});
    auto request = MakeHttpRequest();
    HttpHead head;
    const auto start = Clock::now();
    const HttpResult r = request->Open(Direct(server_.Url("/silent")), kShortMs, head);
    const int64_t took = MsSince(start);
    EXPECT_EQ(r.error, HttpError::kTimedOut);
    EXPECT_TRUE(IsHttpTimeoutDetail(r.detail)) << r.detail;
    // The 50 ms allow for a timer that fires slightly early, the two seconds below for a busy
    // machine. An Open that gave up at once would fail here.
    EXPECT_GE(took, kShortMs - 50);
    EXPECT_LT(took, kShortMs + 2000);
}

TEST_F(HttpRequestTest, StalledBodyTimesOutWithinTheWaitAndMayBeWaitedForAgain) {
    server_.Serve("/stall", {.body = Pattern(5000), .fault = HttpFault::kStall, .sendBytes = 100});
    auto request = MakeHttpRequest();
    HttpHead head;
    ASSERT_TRUE(request->Open(Direct(server_.Url("/stall")), kWaitMs, head).Ok());
    EXPECT_EQ(head.length, 5000u);
    std::string got;
    const auto start = Clock::now();
    // The 100 bytes sent are read first; the Read after them finds nothing and runs out after
    // kShortMs.
    const HttpResult r = ReadAll(*request, got, kShortMs);
    const int64_t took = MsSince(start);
    EXPECT_EQ(r.error, HttpError::kTimedOut);
    EXPECT_EQ(got.size(), 100u);
    EXPECT_LT(took, kShortMs + 2000);
    // A timed-out read may be waited for again; the body is still stalled.
    char chunk[64];
    std::size_t n = 99;
    EXPECT_EQ(request->Read(chunk, sizeof(chunk), n, 50).error, HttpError::kTimedOut);
    EXPECT_EQ(n, 0u);
}

TEST_F(HttpRequestTest, ServerClosingBeforeTheLengthIsAReadFailure) {
    server_.Serve("/cut", {.body = Pattern(10000), .fault = HttpFault::kCutShort, .sendBytes = 3000});
    auto request = MakeHttpRequest();
    HttpHead head;
    ASSERT_TRUE(request->Open(Direct(server_.Url("/cut")), kWaitMs, head).Ok());
    EXPECT_EQ(head.length, 10000u);
    std::string got;
    const HttpResult r = ReadAll(*request, got);
    // An early close must not look like the normal end, a success with zero bytes, or a truncated
    // file would pass as complete.
    EXPECT_EQ(r.error, HttpError::kRead) << HttpErrorText(r.detail);
    // Only an upper bound, since bytes that arrived just before the close may be dropped with the
    // failure.
    EXPECT_LE(got.size(), 3000u);
}

TEST_F(HttpRequestTest, NoServerIsAConnectFailure) {
    // Starting and stopping a server yields an address where nothing listens any more. The URL is
    // taken while the server still runs.
    TestHttpServer gone;
    ASSERT_TRUE(gone.Start());
    const std::string url = gone.Url("/v.txt");
    gone.Stop();
    auto request = MakeHttpRequest();
    HttpHead head;
    const HttpResult r = request->Open(Direct(url), kWaitMs, head);
    EXPECT_EQ(r.error, HttpError::kConnect);
    EXPECT_FALSE(HttpErrorText(r.detail).empty());
}

TEST_F(HttpRequestTest, CredentialsAreOfferedOnceWhenTheServerAsks) {
    struct Case {
        const char* user;
        const char* path;
        int requests;
    };
    // Each case has its own path because the server counts requests per path and both cases share
    // one server.
    for (const Case& c : {Case{"", "/private-1", 1}, Case{"pelmora", "/private-2", 2}}) {
        SCOPED_TRACE(c.user);
        server_.Serve(c.path, {.fault = HttpFault::kUnauthorized});
        auto request = MakeHttpRequest();
        HttpRequestOptions o = Direct(server_.Url(c.path));
        o.userName = c.user;
        // Set in both cases: without a user name the password alone must not lead to a second
        // request or an Authorization header.
        o.password = "secret";
        HttpHead head;
        // A 401 is a complete HTTP answer, so Open succeeds and the caller has to look at the
        // status.
        ASSERT_TRUE(request->Open(o, kWaitMs, head).Ok());
        // This server never accepts them: the second 401 is the answer.
        EXPECT_EQ(head.status, 401);
        const auto record = server_.Requests(c.path);
        EXPECT_EQ(record.count, c.requests);
        const auto auth = record.lastHeaders.find("authorization");
        if (c.requests == 2) {
            // Fatal, because the next line dereferences the iterator.
            ASSERT_NE(auth, record.lastHeaders.end());
            EXPECT_EQ(auth->second, "Basic cGVsbW9yYTpzZWNyZXQ=");  // pelmora:secret
        } else {
            EXPECT_EQ(auth, record.lastHeaders.end());
        }
        std::string got;
        EXPECT_TRUE(ReadAll(*request, got).Ok());
        EXPECT_EQ(got, std::string(300, 'u'));
    }
}

TEST(HttpErrorTextTest, TimeoutDetailIsKnownAndHasWords) {
    EXPECT_TRUE(IsHttpTimeoutDetail(HttpTimeoutDetail()));
    EXPECT_FALSE(IsHttpTimeoutDetail(0));
    EXPECT_FALSE(HttpErrorText(HttpTimeoutDetail()).empty());
    // An arbitrary number: details without a known meaning must still give some text for the error
    // message.
    EXPECT_FALSE(HttpErrorText(987654).empty());
    EXPECT_TRUE(HttpRequestsMayUseThreads());
}

}  // namespace
}  // namespace pelmora
