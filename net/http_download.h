// CHttpDownload: fetches one HTTP(S) resource into one local file, on a thread of
// its own or inline on the caller's thread, and reports through DownloadListener.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/net_bounds.h"
#include "text/reason.h"

namespace pelmora {

// Event names kept from the window messages they become in the desktop program.
constexpr uint32_t WM_DOWNLOAD_DONE = 0x8051;
constexpr uint32_t WM_DOWNLOAD_SIZE = 0x8052;
constexpr uint32_t WM_DOWNLOAD_STATUS = 0x8053;
constexpr uint32_t WM_DOWNLOAD_PROGRESS = 0x8054;

// Start's answer while a transfer runs, and the callers' answer when Configure
// refuses for the same reason.
inline constexpr const char* kDownloadAlreadyRunning = "A download is already running.\n";

// Completion codes of WM_DOWNLOAD_DONE. A "system code" is the request layer's
// (a libcurl code on Linux, a Windows error on Windows) or, for the local file,
// errno or a Windows error; LastFailureReason puts it into words.
enum DownloadCode : uint32_t {
    DL_OK = 0,                // body received completely, file closed; detail 0
    DL_ERR_SESSION = 1,       // no request could be set up (an unknown accessType,
                              // none on this system); detail: system code or 0
    DL_ERR_CONNECT = 2,       // resolving, connecting, TLS, sending or following a
                              // redirect failed; detail: system code
    DL_ERR_TRANSFER = 3,      // reading the body or writing the file failed, nothing
                              // arrived for stallTimeoutMs, or a bound of the request
                              // was passed (LastBound says which); detail: system code
    DL_ERR_STATUS_QUERY = 4,  // no usable status line; detail: system code
    DL_ERR_HTTP_STATUS = 5,   // a status other than 200/206; detail: the status
    DL_ABORTED = 6,           // RequestAbort or Stop ended the transfer; detail 0
};

// Receives the four events of a transfer, always on the thread that runs the
// transfer, in order: OnDownloadSize at most once, then status and progress
// events, then OnDownloadDone exactly once as the last call. Implementations must
// return quickly and never block on the thread that calls Stop (the window turns
// them into queued calls). Do not call Configure or Start from inside a callback.
class DownloadListener {
public:
    virtual ~DownloadListener() = default;
    // WM_DOWNLOAD_DONE: a DownloadCode and its detail.
    virtual void OnDownloadDone(uint32_t code, int64_t detail) = 0;
    // WM_DOWNLOAD_SIZE: content length of this response (0 = unknown) and the
    // offset the body starts at in the local file.
    virtual void OnDownloadSize(uint64_t contentLength, uint32_t resumeOffset) = 0;
    // WM_DOWNLOAD_STATUS: whole percent done, only when the length is known and
    // only when it changed.
    virtual void OnDownloadStatus(uint32_t percent) = 0;
    // WM_DOWNLOAD_PROGRESS: speed in KB/s x 100000 (truncated) and the bytes this
    // transfer received (without resumeOffset); at most once a second.
    virtual void OnDownloadProgress(uint64_t speed, uint64_t received) = 0;
};

struct DownloadRequest {
    DownloadListener* notifyWindow = nullptr;  // may be null: nothing is reported
    std::string url;                           // "http://" is put in front when no scheme
    std::string localPath;                     // file that receives the body
    std::string proxyServer;                   // used when accessType is 2
    std::string proxyUserName;                 // offered when a proxy asks (407)
    std::string proxyPassword;
    std::string userName;                      // offered when the server asks (401)
    std::string password;
    int32_t accessType = 0;        // 0 system proxy settings, 1 direct, 2 proxyServer
    bool refuseExisting = false;   // fresh download: refuse to overwrite localPath
    bool promptProxyCredentials = false;   // no credential prompt exists here; ignored
    bool promptServerCredentials = false;  // as above
    double maxBytesPerMs = 0;      // rate limit; 0 or less = unlimited
    uint32_t resumeOffset = 0;     // first byte wanted; 0 = fresh download
    // What a server may make this transfer store or wait for; the package
    // archive's bounds unless the caller says otherwise.
    DownloadBounds bounds = PackageBounds();
};

// Which bound ended a transfer (DL_ERR_TRANSFER), so callers can say why.
enum class DownloadBound {
    kNone,
    kTooLarge,        // the length announced or the body passed bounds.maxBytes
    kNoSpace,         // less than bounds.freeSpaceFactor x the length was free
    kTooSlow,         // under lowSpeedBytesPerSecond for lowSpeedTimeMs
    kStalled,         // nothing at all arrived for the stall time
    kDeadline,        // bounds.deadlineMs passed
    kHeaderTooLarge,  // the response headers passed kMaxResponseHeaderBytes
};

// Why a bound ended a transfer; none for kNone.
Reason DownloadBoundReason(DownloadBound bound);


class CHttpDownload {
public:
    static constexpr int64_t kDefaultStallTimeoutMs = 60000;
    static constexpr int64_t kStopWaitMs = 4000;

    CHttpDownload() = default;
    CHttpDownload(const CHttpDownload&) = delete;
    CHttpDownload& operator=(const CHttpDownload&) = delete;
    // Stops a running transfer first (see Stop).
    ~CHttpDownload();

    // Copies the request for the next Start. False (and nothing changes) while a
    // transfer is running.
    bool Configure(const DownloadRequest& request);

    // Prepares the local file and starts the transfer. Returns "" when it was
    // started (inline: when it has ended and OnDownloadDone was called), else one
    // of these texts, and then no event follows:
    //   "Failed to parse the URL: %s\n"  (also for schemes other than http/https)
    //   "The file '%s' already exists."
    //   "An error occured while opening the file to be downloaded, Error:%d"
    //   "An error occurred while seeking to the end of the file to be downloaded, Error:%d"
    //   "Failed to create download thread, dialog is aborting\n"
    //   kDownloadAlreadyRunning
    std::string Start(bool runInline);

    // Asks a running transfer to end with DL_ABORTED and cancels its wait on the
    // network; returns at once.
    void RequestAbort();

    // Asks a running transfer to end and waits up to kStopWaitMs for its thread.
    // A thread that has not ended by then is left to finish on its own and reports
    // nothing more. Safe at any time, also when nothing was started.
    void Stop();

    // True from a successful Start until OnDownloadDone was called.
    bool IsRunning() const;

    // The bound that ended the last transfer; kNone when none did (or it runs).
    DownloadBound LastBound() const;

    // Why the last transfer ended, for people: "HTTP status 404", "cannot
    // connect: Couldn't resolve host name", the bound's reason, "cannot write the
    // downloaded file: Permission denied"; "" after success (or while it runs).
    Reason LastFailureReason() const;

    // The address as fetched, after "http://" completion by Start.
    const std::string& Url() const { return request_.url; }

    // A transfer that receives nothing for this long ends with DL_ERR_TRANSFER.
    void SetStallTimeoutMs(int64_t ms) { stallTimeoutMs_ = ms; }
    int64_t StallTimeoutMs() const { return stallTimeoutMs_; }

    // Certificate authorities to trust instead of the system's (PEM file); empty =
    // the system's store. Verification itself is always on.
    void SetCaBundle(std::string pemPath) { caBundle_ = std::move(pemPath); }

    // Shared between this object and the transfer thread; the thread owns a
    // reference so that a thread left behind by Stop never touches this object.
    struct Shared;

private:
    DownloadRequest request_;
    int64_t stallTimeoutMs_ = kDefaultStallTimeoutMs;
    std::string caBundle_;
    // The worker starts inline transfers while the window may abort or stop them.
    mutable std::mutex stateMutex_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace pelmora
