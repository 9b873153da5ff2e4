// The request layer on Windows alone.
#include <windows.h>

#include <gtest/gtest.h>

#include "net/http_request.h"
#include "tests/net/test_http_server.h"

namespace pelmora {
namespace {

// WinHTTP trusts the system's store of authorities only: a request told to
// trust a file of its own is refused before anything is sent, rather than
// checked against authorities it was not told about.
TEST(WinHttpRequestTest, AuthoritiesOfAFileAreRefused) {
    test::TestHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Serve("/v.txt", {.body = "x"});
    auto request = MakeHttpRequest();
    HttpRequestOptions o;
    o.url = server.Url("/v.txt");
    o.accessType = 1;
    o.caBundle = "authorities.pem";
    HttpHead head;
    const HttpResult r = request->Open(o, 5000, head);
    EXPECT_EQ(r.error, HttpError::kSession);
    EXPECT_EQ(r.detail, ERROR_NOT_SUPPORTED);
    EXPECT_EQ(server.Requests("/v.txt").count, 0);
}

}  // namespace
}  // namespace pelmora
