// CHttpDownload against a real local HTTP server with fault modes, on every
// system; HTTPS and the proxy variables of the environment are in
// http_download_test_posix.cpp.
#include "net/http_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "net/download_outcome.h"
#include "net/http_request.h"
#include "tests/net/download_test_support.h"
#include "tests/net/raw_responder.h"
#include "tests/net/test_http_server.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::Clock;
using test::Event;
using test::HttpDownloadTest;
using test::HttpFault;
using test::HttpResource;
using test::Pattern;
using test::RawResponder;
using test::ReadFile;
using test::RecordingListener;
using test::TestHttpServer;
using test::WriteFile;

// Both passes write the same path, so the inline pass also has to replace the file that the
// threaded pass left behind.
TEST_F(HttpDownloadTest, FetchesTheBodyOnItsThreadOrInline) {
    // Pattern makes misplaced data visible: a shift of 4096 bytes adds 4096 * 7, which is 0 modulo
    // 256, but i / 251 still grows by 16 or 17, so a block stored twice or dropped changes the
    // bytes that follow.
    const std::string body = Pattern(300 * 1024);
    server_.Serve("/pkg.zip", {.body = body});
    for (const bool runInline : {false, true}) {
        SCOPED_TRACE(runInline ? "inline" : "thread");
        // Each pass needs its own listener because Done() expects a single completion among all
        // the events recorded. It is declared before the download, so it is destroyed after the
        // object that reports to it.
        RecordingListener listener;
        CHttpDownload dl;
        DownloadRequest r = Request(server_.Url("/pkg.zip"), dir_ / "pkg.zip");
        r.notifyWindow = &listener;
        ASSERT_TRUE(dl.Configure(r));
        ASSERT_EQ(dl.Start(runInline), "");
        if (runInline) {
            EXPECT_FALSE(dl.IsRunning());  // inline: ended, completion already reported
        }
        // For the inline pass this returns at once, since the completion was counted before Start
        // returned; the threaded pass really waits here, for at most 30 seconds.
        ASSERT_TRUE(listener.WaitDone());
        dl.Stop();

        const Event done = listener.Done();
        EXPECT_EQ(done.w, DL_OK);
        EXPECT_EQ(done.l, 0);
        EXPECT_EQ(ReadFile(dir_ / "pkg.zip"), body);

        const std::vector<Event> all = listener.Events();
        ASSERT_EQ(all.front().message, WM_DOWNLOAD_SIZE);
        EXPECT_EQ(all.front().w, body.size());
        EXPECT_EQ(all.front().l, 0);
        EXPECT_EQ(listener.Of(WM_DOWNLOAD_SIZE).size(), 1u);
        const std::vector<Event> percents = listener.Of(WM_DOWNLOAD_STATUS);
        ASSERT_FALSE(percents.empty());
        // The percentages must rise strictly, so no value is reported twice and a listener gets at
        // most 101 of these events, 0 to 100, however many reads the transfer takes.
        for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i].w, percents[i - 1].w);
        EXPECT_EQ(percents.back().w, 100u);
    }
    // These are the headers of the last request, hence of the inline pass. A download from offset
    // 0 must send no range at all, not even one that starts at 0.
    const auto headers = server_.Requests("/pkg.zip").lastHeaders;
    EXPECT_EQ(headers.count("range"), 0u);
    EXPECT_EQ(headers.at("pragma"), "no-cache");
    EXPECT_EQ(headers.at("user-agent"), "Pelmora");
    EXPECT_EQ(headers.at("accept"), "*/*");
}

// The outcome keeps how a download ended and passes every event on unchanged;
// before the end it reads as aborted.
TEST_F(HttpDownloadTest, OutcomeKeepsTheEndAndPassesEveryEventOn) {
    server_.Serve("/pkg.zip", {.body = Pattern(300 * 1024)});
    server_.Serve("/404", {.fault = HttpFault::kStatus, .status = 404});
    for (const char* path : {"/pkg.zip", "/404"}) {
        SCOPED_TRACE(path);
        RecordingListener next;
        DownloadOutcome outcome(&next);
        // An outcome nobody has reported to must not read as a success, so a caller that asks too
        // early sees an abort.
        EXPECT_FALSE(outcome.Succeeded());
        EXPECT_EQ(outcome.Code(), static_cast<uint32_t>(DL_ABORTED));
        CHttpDownload dl;
        DownloadRequest r = Request(server_.Url(path), dir_ / "pkg.zip");
        r.notifyWindow = &outcome;
        // Run keeps its inline default here: its thread mode waits on the fixture's listener_,
        // which gets no events once notifyWindow points elsewhere.
        ASSERT_EQ(Run(dl, r), "");
        const Event done = next.Done();
        EXPECT_EQ(outcome.Code(), done.w);
        EXPECT_EQ(outcome.Detail(), done.l);
        EXPECT_EQ(outcome.Succeeded(), std::string(path) == "/pkg.zip");
        // A refused status ends the download before any size is announced, so a listener may see a
        // completion with no size event before it.
        EXPECT_EQ(next.Of(WM_DOWNLOAD_SIZE).size(), std::string(path) == "/pkg.zip" ? 1u : 0u);
        if (outcome.Succeeded()) {
            EXPECT_EQ(next.Of(WM_DOWNLOAD_STATUS).back().w, 100u);
        }
    }
    // With no listener behind it the outcome is still kept.
    DownloadOutcome alone(nullptr);
    CHttpDownload dl;
    DownloadRequest r = Request(server_.Url("/pkg.zip"), dir_ / "alone.zip");
    r.notifyWindow = &alone;
    ASSERT_EQ(Run(dl, r), "");
    EXPECT_TRUE(alone.Succeeded());
}

// The 26 bytes are through before a speed report is due, so a listener cannot count on getting
// one. The final 100 percent still comes, however short the body.
TEST_F(HttpDownloadTest, SmallBodyGivesNoSpeedReport) {
    server_.Serve("/v.txt", {.body = "20240101\r\nhttp://x/p.zip\r\n"});
    CHttpDownload dl;
    ASSERT_EQ(Run(dl, Request(server_.Url("/v.txt"), dir_ / "Tmp")), "");
    EXPECT_EQ(listener_.Done().w, DL_OK);
    EXPECT_TRUE(listener_.Of(WM_DOWNLOAD_PROGRESS).empty());
    EXPECT_EQ(listener_.Of(WM_DOWNLOAD_STATUS).back().w, 100u);
}

TEST_F(HttpDownloadTest, AddressWithoutSchemeIsFetchedOverHttp) {
    server_.Serve("/v.txt", {.body = "abc"});
    CHttpDownload dl;
    // Host, port and path with no scheme in front. Url() must give the completed address, and
    // still does so after Run has called Stop.
    const std::string bare = "127.0.0.1:" + std::to_string(server_.Port()) + "/v.txt";
    ASSERT_EQ(Run(dl, Request(bare, dir_ / "Tmp")), "");
    EXPECT_EQ(dl.Url(), "http://" + bare);
    EXPECT_EQ(listener_.Done().w, DL_OK);
    EXPECT_EQ(ReadFile(dir_ / "Tmp"), "abc");
}

// A refusal is told only by the text Start returns. No completion follows it, so a caller that
// waited for one after a non-empty text would wait in vain; Run skips its wait for that reason.
TEST_F(HttpDownloadTest, StartRefusalsReturnTheirTextAndReportNothing) {
    WriteFile(dir_ / "exists", "old");
    struct Case {
        const char* what;
        std::string url;
        fs::path local;
        bool refuseExisting;
        uint32_t offset;
        std::string expected;
    };
    const std::string ok = server_.Url("/x");
    const test::FailureDetails system = test::ThisSystemsFailures();
    std::vector<Case> cases = {
        {"nothing to parse", "", dir_ / "a", false, 0, "Failed to parse the URL: http://\n"},
        {"blank host", "http://   /x", dir_ / "a", false, 0, "Failed to parse the URL: http://http://   /x\n"},
        {"ftp scheme", "ftp://127.0.0.1/x", dir_ / "a", false, 0, "Failed to parse the URL: ftp://127.0.0.1/x\n"},
        {"file scheme", "file:///etc/passwd", dir_ / "a", false, 0, "Failed to parse the URL: file:///etc/passwd\n"},
        {"existing refused", ok, dir_ / "exists", true, 0, "The file '" + (dir_ / "exists").string() + "' already exists."},
        {"no such folder", ok, dir_ / "missing" / "a", false, 0,
         "An error occured while opening the file to be downloaded, Error:" + std::to_string(system.noSuchFolder)},
    };
    // The offset of 1000 matters here: a resumed download has to bring the local file to that
    // length first, and this name opens for writing but refuses a length. A system that names no
    // such file skips the case.
    if (!system.uncuttable.empty())
        cases.push_back({"cannot be cut", ok, system.uncuttable, false, 1000,
                         "An error occurred while seeking to the end of the file to be downloaded, Error:" +
                             std::to_string(system.uncuttableError)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CHttpDownload dl;
        DownloadRequest r = Request(c.url, c.local);
        r.refuseExisting = c.refuseExisting;
        r.resumeOffset = c.offset;
        EXPECT_EQ(Run(dl, r, false), c.expected);
    }
    // All the cases report to the fixture's one listener, so a single look after the loop covers
    // every one of them.
    EXPECT_TRUE(listener_.Events().empty());
    EXPECT_EQ(ReadFile(dir_ / "exists"), "old");
    EXPECT_EQ(server_.Requests("/x").count, 0);
}

TEST_F(HttpDownloadTest, ExistingFileIsReplacedWhenNotRefused) {
    // The old file is much longer than the new body. Were it only overwritten and not emptied, it
    // would read "new" followed by 4997 old bytes.
    WriteFile(dir_ / "Tmp", std::string(5000, 'z'));
    server_.Serve("/v.txt", {.body = "new"});
    CHttpDownload dl;
    ASSERT_EQ(Run(dl, Request(server_.Url("/v.txt"), dir_ / "Tmp")), "");
    EXPECT_EQ(ReadFile(dir_ / "Tmp"), "new");
}

TEST_F(HttpDownloadTest, ResumesWithARangeRequest) {
    const std::string body = Pattern(1500);
    server_.Serve("/p.zip", {.body = body});
    // The file holds 1700 bytes, 700 of them past the offset. It must be cut to 1000 before the
    // last 500 bytes are added; otherwise 200 of the '#' bytes would remain behind the finished
    // 1500.
    WriteFile(dir_ / "p.zip", body.substr(0, 1000) + std::string(700, '#'));  // longer than the offset
    CHttpDownload dl;
    DownloadRequest r = Request(server_.Url("/p.zip"), dir_ / "p.zip");
    r.resumeOffset = 1000;
    ASSERT_EQ(Run(dl, r), "");
    EXPECT_EQ(listener_.Done().w, DL_OK);
    EXPECT_EQ(ReadFile(dir_ / "p.zip"), body);
    EXPECT_EQ(server_.Requests("/p.zip").lastHeaders.at("range"), "bytes=1000-");
    const std::vector<Event> size = listener_.Of(WM_DOWNLOAD_SIZE);
    ASSERT_EQ(size.size(), 1u);
    // For a resumed transfer the size event carries what is still to come, 1500 - 1000 = 500, and
    // the offset apart from it; the whole length is their sum.
    EXPECT_EQ(size[0].w, 500u);
    EXPECT_EQ(size[0].l, 1000);
    EXPECT_EQ(listener_.Of(WM_DOWNLOAD_STATUS).back().w, 100u);
}

TEST_F(HttpDownloadTest, ResumeAnsweredWithTheWholeBodyStartsTheFileOver) {
    const std::string body = Pattern(1500);
    server_.Serve("/p.zip", {.body = body, .fault = HttpFault::kIgnoreRange});
    WriteFile(dir_ / "p.zip", body.substr(0, 1000));
    CHttpDownload dl;
    DownloadRequest r = Request(server_.Url("/p.zip"), dir_ / "p.zip");
    r.resumeOffset = 1000;
    ASSERT_EQ(Run(dl, r), "");
    EXPECT_EQ(listener_.Done().w, DL_OK);
    EXPECT_EQ(ReadFile(dir_ / "p.zip"), body);  // not 2500 bytes
    const std::vector<Event> size = listener_.Of(WM_DOWNLOAD_SIZE);
    ASSERT_EQ(size.size(), 1u);
    EXPECT_EQ(size[0].w, 1500u);
    // The offset in the event is the one really used, 0, not the 1000 that was asked for. A
    // listener that adds its own requested offset to the length would get 2500 here.
    EXPECT_EQ(size[0].l, 0);
}

TEST_F(HttpDownloadTest, FollowsAnHttpRedirect) {
    // The location is a bare path, so it has to be resolved against the server that sent the
    // redirect.
    server_.Serve("/old.zip", {.fault = HttpFault::kRedirect, .location = "/new.zip"});
    server_.Serve("/new.zip", {.body = "moved body"});
    CHttpDownload dl;
    ASSERT_EQ(Run(dl, Request(server_.Url("/old.zip"), dir_ / "p.zip")), "");
    EXPECT_EQ(listener_.Done().w, DL_OK);
    EXPECT_EQ(ReadFile(dir_ / "p.zip"), "moved body");
}

TEST_F(HttpDownloadTest, FailuresReportTheirCodeAndDeleteTheFile) {
    server_.Serve("/404", {.fault = HttpFault::kStatus, .status = 404});
    server_.Serve("/500", {.fault = HttpFault::kStatus, .status = 500});
    // Storing this answer would pass a fragment off as the complete file, so a 206 is accepted
    // only when a range was requested.
    server_.Serve("/part", {.body = Pattern(1000), .fault = HttpFault::kStatus, .status = 206});
    // Here 30000 of 100000 bytes arrive before the end, so the file to be deleted is one that
    // already holds data.
    server_.Serve("/cut", {.body = Pattern(100000), .fault = HttpFault::kCutShort, .sendBytes = 30000});
    server_.Serve("/auth", {.fault = HttpFault::kUnauthorized});
    server_.Serve("/to-ftp", {.fault = HttpFault::kRedirect, .location = "ftp://127.0.0.1/x"});
    server_.Serve("/to-file", {.fault = HttpFault::kRedirect, .location = "file:///etc/passwd"});
    // The path redirects to itself, so only a limit on the number of redirects can end this
    // download.
    server_.Serve("/loop", {.fault = HttpFault::kRedirect, .location = "/loop"});
    server_.Serve("/stall", {.body = Pattern(100000), .fault = HttpFault::kStall, .sendBytes = 1000});
    server_.Serve("/silent", {.fault = HttpFault::kSilent});

    // A port nobody listens on: taken from a server that is gone.
    int closedPort = 0;
    {
        // The inner scope destroys the server and so frees its port, while the number outlives it
        // in closedPort.
        TestHttpServer gone;
        ASSERT_TRUE(gone.Start());
        closedPort = gone.Port();
    }
    struct Case {
        const char* what;
        std::string url;
        uint32_t code;
        int64_t detail;
    };
    const test::FailureDetails system = test::ThisSystemsFailures();
    // The status cases carry the HTTP status as their detail, the same on each system, while the
    // others carry the system's own error. A redirect that cannot be followed counts as a failure
    // to connect, although a server did answer.
    const std::vector<Case> cases = {
        {"not found", server_.Url("/404"), DL_ERR_HTTP_STATUS, 404},
        {"server error", server_.Url("/500"), DL_ERR_HTTP_STATUS, 500},
        {"a part though no range was asked", server_.Url("/part"), DL_ERR_HTTP_STATUS, 206},
        {"body cut short", server_.Url("/cut"), DL_ERR_TRANSFER, system.cutShort},
        {"credentials asked", server_.Url("/auth"), DL_ERR_HTTP_STATUS, 401},
        {"redirect to ftp", server_.Url("/to-ftp"), DL_ERR_CONNECT, system.redirectRefused},
        {"redirect to file", server_.Url("/to-file"), DL_ERR_CONNECT, system.redirectRefused},
        {"redirect loop", server_.Url("/loop"), DL_ERR_CONNECT, system.tooManyRedirects},
        {"nobody listening", "http://127.0.0.1:" + std::to_string(closedPort) + "/x", DL_ERR_CONNECT,
         system.nobodyListening},
        {"server stalls in the body", server_.Url("/stall"), DL_ERR_TRANSFER, HttpTimeoutDetail()},
        {"server never answers", server_.Url("/silent"), DL_ERR_TRANSFER, HttpTimeoutDetail()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingListener listener;
        CHttpDownload dl;
        // The default bound of 60 seconds is longer than the 30 that WaitDone allows, so the
        // stalled and silent cases would fail the wait. It has to be set before Start.
        dl.SetStallTimeoutMs(1500);
        DownloadRequest r = Request(c.url, dir_ / "out");
        r.notifyWindow = &listener;
        ASSERT_TRUE(dl.Configure(r));
        // Start returns an empty text even for the port nobody listens on: what goes wrong on the
        // network arrives as the completion, not as Start's result.
        ASSERT_EQ(dl.Start(false), "");
        ASSERT_TRUE(listener.WaitDone());
        dl.Stop();
        const Event done = listener.Done();
        EXPECT_EQ(done.w, c.code);
        EXPECT_EQ(done.l, c.detail);
        EXPECT_FALSE(fs::exists(dir_ / "out"));
    }
    EXPECT_EQ(CHttpDownload().StallTimeoutMs(), 60000);
}

// The first answer is a bare body without any head, the second has a status line with no number in
// it. Both need a code of their own, since there is no status to give as the detail of
// DL_ERR_HTTP_STATUS.
TEST_F(HttpDownloadTest, AnswerWithoutAStatusLineIsAStatusQueryFailure) {
    for (const char* answer : {"20240101\r\nhttp://h/p.zip\r\n", "HTTP/1.1 OK-ish\r\n\r\nbody"}) {
        SCOPED_TRACE(answer);
        RawResponder peer(answer);
        RecordingListener listener;
        CHttpDownload dl;
        DownloadRequest r = Request(peer.Url(), dir_ / "Tmp");
        r.notifyWindow = &listener;
        ASSERT_TRUE(dl.Configure(r));
        ASSERT_EQ(dl.Start(true), "");
        EXPECT_EQ(listener.Done().w, DL_ERR_STATUS_QUERY);
        EXPECT_FALSE(fs::exists(dir_ / "Tmp"));
    }
}

TEST_F(HttpDownloadTest, RateLimitSlowsTheTransfer) {
    server_.Serve("/p.zip", {.body = Pattern(300 * 1024)});
    CHttpDownload dl;
    DownloadRequest r = Request(server_.Url("/p.zip"), dir_ / "p.zip");
    r.maxBytesPerMs = 100;  // 100 KB/s: about three seconds
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(Run(dl, r), "");
    // 307200 bytes at 100 per millisecond take 3072 ms. The test asks for about half of that, so
    // it proves the slowing without depending on exact timing.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(listener_.Done().w, DL_OK);
    EXPECT_EQ(ReadFile(dir_ / "p.zip"), Pattern(300 * 1024));
}

// The size bound takes a body of exactly its size and refuses one byte more,
// whether the length is announced (refused before a byte is stored) or not;
// an answer that is only drained (a 401's body) counts as well.
TEST_F(HttpDownloadTest, SizeBoundTakesItsSizeAndRefusesOneByteMore) {
    constexpr uint64_t kBound = 200 * 1024;
    struct Case {
        const char* name;
        std::size_t bodySize;
        HttpFault fault;
        bool chunked;
        uint32_t code;
        DownloadBound bound;
        int status = 200;
    };
    // The bound is 204800 bytes, so the refused bodies have 204801. The 401 case serves a body
    // below the bound, and only its endless repetition crosses it; the bound is then what gets
    // reported, not the status.
    const Case cases[] = {
        {"announced, exactly", kBound, HttpFault::kNone, false, DL_OK, DownloadBound::kNone},
        {"announced, one more", kBound + 1, HttpFault::kNone, false, DL_ERR_TRANSFER, DownloadBound::kTooLarge},
        {"chunked, exactly", kBound, HttpFault::kNoContentLength, true, DL_OK, DownloadBound::kNone},
        {"chunked, one more", kBound + 1, HttpFault::kNoContentLength, true, DL_ERR_TRANSFER,
         DownloadBound::kTooLarge},
        {"drained 401, endless", 64 * 1024, HttpFault::kEndless, true, DL_ERR_TRANSFER, DownloadBound::kTooLarge, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.Serve("/p.zip", {.body = Pattern(c.bodySize), .fault = c.fault, .status = c.status});
        RecordingListener listener;
        CHttpDownload dl;
        DownloadRequest r = Request(server_.Url("/p.zip"), dir_ / "p.zip");
        r.notifyWindow = &listener;
        r.bounds.maxBytes = kBound;
        ASSERT_TRUE(dl.Configure(r));
        ASSERT_EQ(dl.Start(true), "");
        dl.Stop();
        EXPECT_EQ(listener.Done().w, c.code);
        EXPECT_EQ(dl.LastBound(), c.bound);
        // The first case leaves a complete file under this name, so the refused second case must
        // also get rid of what an earlier download stored there.
        if (c.code == DL_OK) EXPECT_EQ(ReadFile(dir_ / "p.zip"), Pattern(c.bodySize));
        else EXPECT_FALSE(fs::exists(dir_ / "p.zip"));
        // Only an announced length can be refused up front. A chunked body shows its excess while
        // it is being read, when the size event may already have gone out.
        if (c.code != DL_OK && !c.chunked) {
            EXPECT_TRUE(listener.Of(WM_DOWNLOAD_SIZE).empty()) << "refused before the first read";
        }
    }
}

TEST_F(HttpDownloadTest, UnknownLengthGivesNoPercentButSpeedReports) {
    // 26 pieces of 100 bytes, 100 ms apart, take about 2.6 seconds, long enough for a report that
    // comes at most once a second. Chunked sending leaves the length unknown, which the size event
    // tells as 0.
    server_.Serve("/p.zip", {.body = Pattern(2600), .fault = HttpFault::kTrickle, .trickleBytes = 100,
                             .trickleIntervalMs = 100, .chunked = true});
    CHttpDownload dl;
    ASSERT_EQ(Run(dl, Request(server_.Url("/p.zip"), dir_ / "p.zip")), "");
    EXPECT_EQ(listener_.Done().w, DL_OK);
    EXPECT_EQ(ReadFile(dir_ / "p.zip"), Pattern(2600));
    const std::vector<Event> size = listener_.Of(WM_DOWNLOAD_SIZE);
    ASSERT_EQ(size.size(), 1u);
    EXPECT_EQ(size[0].w, 0u);
    EXPECT_TRUE(listener_.Of(WM_DOWNLOAD_STATUS).empty());

    const std::vector<Event> speed = listener_.Of(WM_DOWNLOAD_PROGRESS);
    ASSERT_FALSE(speed.empty());
    for (std::size_t i = 0; i < speed.size(); ++i) {
        EXPECT_GT(speed[i].w, 0u);
        EXPECT_LE(speed[i].l, 2600);
        if (i > 0) {
            EXPECT_GE(speed[i].l, speed[i - 1].l);
            // At most once a second (with room for when the listener saw it).
            EXPECT_GE(speed[i].at - speed[i - 1].at, std::chrono::milliseconds(900));
        }
    }
}

TEST_F(HttpDownloadTest, StopEndsASilentTransferAndKeepsThePartialFile) {
    server_.Serve("/stall", {.body = Pattern(100000), .fault = HttpFault::kStall, .sendBytes = 20000});
    server_.Serve("/silent", {.fault = HttpFault::kSilent});
    for (const char* path : {"/stall", "/silent"}) {
        SCOPED_TRACE(path);
        RecordingListener listener;
        CHttpDownload dl;
        DownloadRequest r = Request(server_.Url(path), dir_ / "part");
        r.notifyWindow = &listener;
        ASSERT_TRUE(dl.Configure(r));
        ASSERT_EQ(dl.Start(false), "");
        if (std::string(path) == "/stall") {
            // Wait until all the bytes sent were written (20 % of the body); they
            // may come in several reads.
            const auto allWritten = [&] {
                const std::vector<Event> status = listener.Of(WM_DOWNLOAD_STATUS);
                return !status.empty() && status.back().w >= 20;
            };
            // The wait gives up after about ten seconds, so a transfer that never gets this far
            // fails the checks below instead of hanging the test.
            for (int i = 0; i < 1000 && !allWritten(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            // A server that never answers causes no event to wait for, so a fixed pause has to let
            // the transfer reach its wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        EXPECT_TRUE(dl.IsRunning());
        EXPECT_FALSE(dl.Configure(r));  // never reconfigured while it runs
        // The refused second Start must leave the running transfer and its listener alone; the
        // single completion checked below confirms it.
        EXPECT_EQ(dl.Start(false), "A download is already running.\n");
        dl.Stop();
        // Stop returned because the thread ended: the completion is already there.
        const std::vector<Event> done = listener.Of(WM_DOWNLOAD_DONE);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].w, DL_ABORTED);
        EXPECT_EQ(done[0].l, 0);
        // An abort keeps the file, unlike a failure, which deletes it. It exists even for the
        // silent server, which sent nothing, because the local file is opened before any answer
        // comes.
        ASSERT_TRUE(fs::exists(dir_ / "part"));
        if (std::string(path) == "/stall") {
            EXPECT_EQ(ReadFile(dir_ / "part"), Pattern(20000));
        }
        fs::remove(dir_ / "part");
    }
}

// RequestAbort does not wait, yet a transfer waiting on the network (for the
// head, or for more of the body) ends at once, not when its stall bound comes.
TEST_F(HttpDownloadTest, RequestAbortEndsAWaitOnTheNetworkAtOnce) {
    server_.Serve("/silent", {.fault = HttpFault::kSilent});
    server_.Serve("/stall", {.body = Pattern(100000), .fault = HttpFault::kStall, .sendBytes = 20000});
    for (const bool runInline : {false, true}) {
        for (const char* path : {"/silent", "/stall"}) {
            SCOPED_TRACE(std::string(path) + (runInline ? " inline" : " thread"));
            RecordingListener listener;
            CHttpDownload dl;
            // With the stall bound at a full minute, an end within ten seconds can only be the
            // work of the abort.
            dl.SetStallTimeoutMs(60000);
            DownloadRequest r = Request(server_.Url(path), dir_ / "part");
            r.notifyWindow = &listener;
            ASSERT_TRUE(dl.Configure(r));
            Clock::time_point aborted;
            // The server's count carries over from the threaded pass to the inline one, so the
            // thread below waits for a change from this value, not for a count above zero.
            const int asked = server_.Requests(path).count;
            std::thread window([&] {
                // Until the transfer waits: for the request to arrive, or for the
                // first bytes to be stored.
                for (int i = 0; i < 1000 && server_.Requests(path).count == asked; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                for (int i = 0; i < 1000 && std::string(path) == "/stall" && listener.Of(WM_DOWNLOAD_STATUS).empty(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // The request's arrival does not yet mean that the client is waiting for the
                // answer, so this pause lets it get there before the abort.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                aborted = Clock::now();
                dl.RequestAbort();
            });
            // An inline Start blocks until the transfer ends, so the thread that aborts it has to
            // be running already.
            ASSERT_EQ(dl.Start(runInline), "");
            ASSERT_TRUE(listener.WaitDone());
            window.join();
            const Event done = listener.Done();
            EXPECT_EQ(done.w, DL_ABORTED);
            // The listener stamps the event as it is reported, so the waiting and joining in
            // between do not count. Reading aborted is sound because join has ended the thread
            // that wrote it.
            EXPECT_LT(done.at - aborted, std::chrono::seconds(10)) << "well before the stall bound";
            dl.Stop();
            EXPECT_TRUE(fs::exists(dir_ / "part"));
            fs::remove(dir_ / "part");
        }
    }
}

TEST_F(HttpDownloadTest, AbortOrStopFromAnotherThreadEndsAnInlineTransfer) {
    // 50 pieces, 100 ms apart, make about five seconds of transfer. The abort follows the first
    // percentage, so the file is still well short of its 5000 bytes.
    server_.Serve("/slow", {.body = Pattern(5000), .fault = HttpFault::kTrickle, .trickleBytes = 100,
                            .trickleIntervalMs = 100});
    for (const bool useStop : {false, true}) {
        SCOPED_TRACE(useStop ? "Stop" : "RequestAbort");
        RecordingListener listener;
        CHttpDownload dl;
        DownloadRequest r = Request(server_.Url("/slow"), dir_ / "part");
        r.notifyWindow = &listener;
        ASSERT_TRUE(dl.Configure(r));
        std::thread window([&] {
            for (int i = 0; i < 1000 && listener.Of(WM_DOWNLOAD_STATUS).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (useStop) {
                dl.Stop();
            } else {
                dl.RequestAbort();
            }
        });
        // An aborted transfer also returns an empty text: Start had begun it properly, and only
        // the completion tells how it ended.
        EXPECT_EQ(dl.Start(true), "");
        window.join();
        EXPECT_EQ(listener.Done().w, DL_ABORTED);
        EXPECT_TRUE(fs::exists(dir_ / "part"));
        EXPECT_LT(fs::file_size(dir_ / "part"), 5000u);
    }
}

TEST_F(HttpDownloadTest, StopAfterCompletionOnlyReleases) {
    server_.Serve("/v.txt", {.body = "done"});
    CHttpDownload dl;
    dl.Stop();  // nothing started
    ASSERT_TRUE(dl.Configure(Request(server_.Url("/v.txt"), dir_ / "Tmp")));
    ASSERT_EQ(dl.Start(false), "");
    ASSERT_TRUE(listener_.WaitDone());
    dl.Stop();
    dl.Stop();
    // An abort asked for after the end must neither change the result already reported nor linger
    // in the object, or the next download below would end as aborted.
    dl.RequestAbort();
    EXPECT_EQ(listener_.Done().w, DL_OK);
    EXPECT_EQ(ReadFile(dir_ / "Tmp"), "done");
    // The same object serves the next transfer.
    server_.Serve("/w.txt", {.body = "again"});
    // The fixture's listener already holds a completion, so its WaitDone would return at once and
    // its Done() would count two.
    RecordingListener second;
    DownloadRequest r = Request(server_.Url("/w.txt"), dir_ / "Tmp2");
    r.notifyWindow = &second;
    ASSERT_TRUE(dl.Configure(r));
    ASSERT_EQ(dl.Start(false), "");
    ASSERT_TRUE(second.WaitDone());
    EXPECT_EQ(second.Done().w, DL_OK);
}

TEST_F(HttpDownloadTest, UnknownAccessTypeOpensNoSession) {
    server_.Serve("/v.txt", {.body = "x"});
    CHttpDownload dl;
    DownloadRequest r = Request(server_.Url("/v.txt"), dir_ / "Tmp");
    // 1 and 2 are the access types for a direct connection and a named proxy; 3 is neither.
    r.accessType = 3;
    // The access type is not checked by Configure or refused by Start. It fails once the download
    // runs, after the local file was opened, so the file has to be removed again and no request
    // goes out.
    ASSERT_EQ(Run(dl, r), "");
    EXPECT_EQ(listener_.Done().w, DL_ERR_SESSION);
    EXPECT_FALSE(fs::exists(dir_ / "Tmp"));
    EXPECT_EQ(server_.Requests("/v.txt").count, 0);
}

}  // namespace
}  // namespace pelmora
