// The downloader on Linux only: HTTPS with the test server's own certificate
// (cpp-httplib's TLS needs OpenSSL, which the Windows build has not) and the
// proxy variables of the environment, libcurl's form of the system's settings.
#include <curl/curl.h>

#include <cstdlib>

#include "net/http_download.h"
#include "tests/net/download_test_support.h"
#include "tests/net/test_http_server.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::HttpDownloadTest;
using test::ReadFile;
using test::RecordingListener;
using test::TestHttpServer;

TEST_F(HttpDownloadTest, SelfSignedCertificateIsAConnectFailure) {
    TestHttpServer https(true);
    ASSERT_TRUE(https.Start());
    https.Serve("/v.txt", {.body = "secret"});
    CHttpDownload dl;
    ASSERT_EQ(Run(dl, Request(https.Url("/v.txt"), dir_ / "out")), "");
    EXPECT_EQ(listener_.Done().w, DL_ERR_CONNECT);
    EXPECT_EQ(listener_.Done().l, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(HttpDownloadTest, HttpsWorksWithATrustedCertificate) {
    TestHttpServer https(true);
    ASSERT_TRUE(https.Start());
    https.Serve("/v.txt", {.body = "over tls"});
    CHttpDownload dl;
    dl.SetCaBundle(https.CertificatePath());
    ASSERT_EQ(Run(dl, Request(https.Url("/v.txt"), dir_ / "Tmp")), "");
    EXPECT_EQ(listener_.Done().w, DL_OK);
    EXPECT_EQ(ReadFile(dir_ / "Tmp"), "over tls");
}

TEST_F(HttpDownloadTest, SystemProxySettingsAreHonouredForAccessTypeZero) {
    // The local server plays the proxy: a request through it arrives with the
    // whole address as its target.
    server_.Serve("http://pelmora-update.invalid/v.txt", {.body = "via proxy"});
    setenv("http_proxy", server_.BaseUrl().c_str(), 1);
    CHttpDownload dl;
    const std::string error = Run(dl, Request("http://pelmora-update.invalid/v.txt", dir_ / "Tmp"));

    RecordingListener direct;
    CHttpDownload dl2;
    dl2.SetStallTimeoutMs(5000);
    DownloadRequest r = Request("http://pelmora-update.invalid/v.txt", dir_ / "Tmp2");
    r.notifyWindow = &direct;
    r.accessType = 1;
    ASSERT_TRUE(dl2.Configure(r));
    const std::string error2 = dl2.Start(true);
    unsetenv("http_proxy");

    ASSERT_EQ(error, "");
    EXPECT_EQ(listener_.Done().w, DL_OK);
    EXPECT_EQ(ReadFile(dir_ / "Tmp"), "via proxy");
    ASSERT_EQ(error2, "");
    EXPECT_NE(direct.Done().w, DL_OK);  // direct: the name does not resolve
    EXPECT_FALSE(fs::exists(dir_ / "Tmp2"));
    EXPECT_EQ(server_.Requests("http://pelmora-update.invalid/v.txt").count, 1);
}

}  // namespace
}  // namespace pelmora
