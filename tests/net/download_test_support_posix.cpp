// The downloader tests' facts of Linux: libcurl's codes and errno values.
#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>

#include "tests/net/download_test_support.h"

namespace pelmora::test {

// Clears the proxy variables, which libcurl reads, and fills in the errors the tests expect:
// libcurl codes for the network, errno values for the local file.
void KeepProxiesAway() {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(v);
}

FailureDetails ThisSystemsFailures() {
    FailureDetails d;
    d.cutShort = CURLE_PARTIAL_FILE;
    d.redirectRefused = CURLE_UNSUPPORTED_PROTOCOL;
    d.tooManyRedirects = CURLE_TOO_MANY_REDIRECTS;
    d.nobodyListening = CURLE_COULDNT_CONNECT;
    d.noSuchFolder = ENOENT;
    // Opens for writing, but ftruncate on it fails with EINVAL.
    d.uncuttable = "/dev/null";
    d.uncuttableError = EINVAL;
    return d;
}

}  // namespace pelmora::test
