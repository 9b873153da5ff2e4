// The downloader tests' facts of Windows: WinHTTP's and the file system's errors.
#include <windows.h>
#include <winhttp.h>

#include "tests/net/download_test_support.h"

namespace pelmora::test {

// The proxy of the internet options is the system's setting here; the tests
// that change it name 127.0.0.1 in its bypass list, so there is nothing to do.
void KeepProxiesAway() {}

FailureDetails ThisSystemsFailures() {
    FailureDetails d;
    d.cutShort = ERROR_WINHTTP_CONNECTION_ERROR;
    d.redirectRefused = ERROR_WINHTTP_REDIRECT_FAILED;
    d.tooManyRedirects = ERROR_WINHTTP_REDIRECT_FAILED;
    d.nobodyListening = ERROR_WINHTTP_CANNOT_CONNECT;
    d.noSuchFolder = ERROR_PATH_NOT_FOUND;
    // The null device refuses a length too, but wine and Windows give it
    // different errors: no such case here.
    return d;
}

}  // namespace pelmora::test
