#include "net/http_download.h"

namespace pelmora {

const char* DownloadBoundReason(DownloadBound bound) {
    switch (bound) {
    case DownloadBound::kNone: return "";
    case DownloadBound::kTooLarge: return "the server sent more than this download may hold";
    case DownloadBound::kNoSpace: return "not enough free disk space for this download";
    case DownloadBound::kTooSlow: return "the server sent too slowly for too long";
    case DownloadBound::kStalled: return "the server sent nothing for too long";
    case DownloadBound::kDeadline: return "the server did not answer in time";
    case DownloadBound::kHeaderTooLarge: return "the server's answer headers were too large";
    }
    return "";
}

}  // namespace pelmora
