// The request layer on Windows, until WinHTTP sits below it: no request can be
// made, so a download ends with DL_ERR_SESSION.
#include <windows.h>
#include <winhttp.h>

#include "net/http_request.h"
#include "text/win32_support.h"

namespace pelmora {

std::unique_ptr<HttpRequest> MakeHttpRequest() { return nullptr; }

bool HttpRequestsMayUseThreads() { return true; }

std::string HttpErrorText(int64_t detail) { return win32::ErrorText(static_cast<DWORD>(detail)); }

int64_t HttpTimeoutDetail() { return ERROR_WINHTTP_TIMEOUT; }

bool IsHttpTimeoutDetail(int64_t detail) { return detail == ERROR_WINHTTP_TIMEOUT; }

}  // namespace pelmora
