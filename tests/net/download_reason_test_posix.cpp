// Why a download ended, in the words the window and the terminal show: the
// local file's own failures are told as such, not as network codes.
#include "net/http_download.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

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
        EXPECT_EQ(downloader.LastFailureReason(), c.reason);
        // A failed download leaves nothing behind, a link included.
        EXPECT_EQ(fs::exists(fs::symlink_status(local)), c.code == DL_OK);
        downloader.Stop();
    }
}

}  // namespace
}  // namespace pelmora
