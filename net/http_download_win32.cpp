// The downloader on Windows. The WinHTTP request layer is not written yet:
// every start is refused with a text that says so, and nothing is reported.
#include <windows.h>

#include "net/http_download.h"
#include "text/win32_support.h"

namespace pelmora {

struct CHttpDownload::Shared {};

std::string TransferErrorText(int64_t detail) { return win32::ErrorText(static_cast<DWORD>(detail)); }

bool IsTransferTimeout(int64_t detail) { return detail == ERROR_TIMEOUT; }

std::string DownloadFailureReason(uint32_t code, int64_t detail, DownloadBound bound) {
    if (bound != DownloadBound::kNone) return DownloadBoundReason(bound);
    switch (code) {
    case DL_OK: return "";
    case DL_ERR_HTTP_STATUS: return "HTTP status " + std::to_string(detail);
    case DL_ABORTED: return "the download was stopped";
    default: return "download code " + std::to_string(code) + ": " + TransferErrorText(detail);
    }
}

CHttpDownload::~CHttpDownload() { Stop(); }

DownloadBound CHttpDownload::LastBound() const { return DownloadBound::kNone; }

bool CHttpDownload::IsRunning() const { return false; }

bool CHttpDownload::Configure(const DownloadRequest& request) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    request_ = request;
    return true;
}

std::string CHttpDownload::Start(bool) { return "Downloads are not available in this Windows build yet.\n"; }

void CHttpDownload::RequestAbort() {}

void CHttpDownload::Stop() {}

}  // namespace pelmora
