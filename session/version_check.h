// VersionCheck: the network version check of an update session as a model
// without a window or threads. Events come in (the start-up route, a start for
// the connected or removed device, the downloader's completion, the worker
// needing the downloader); what the window should show comes out as actions
// (title, status text, button states), the outcome stays in networkVersion and
// packageUrl, and the one downloader is driven through VersionCheckDownloader.
// The desktop window and the command line both drive it.
//
// Threads: call it from one thread (the window's); the downloader's completion
// must be handed to OnDownloadDone on that thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/version_check.h"

namespace pelmora {

// The one downloader as the version check uses it.
class VersionCheckDownloader {
public:
    virtual ~VersionCheckDownloader() = default;
    virtual bool IsRunning() = 0;
    // Starts fetching the version file at `url` into the check's own file; ""
    // when it started, else the error text (kDownloadAlreadyRunning or Start's).
    virtual std::string StartVersionFile(const std::string& url) = 0;
    // Ends the running transfer, asking it to abort first when `abort`; true when
    // it has ended (its completion may still be on its way).
    virtual bool Stop(bool abort) = 0;
    // The version file fetched by the last completed transfer, read once and
    // removed; nullopt when it is missing or not valid.
    virtual std::optional<VersionFile> TakeVersionFile() = 0;
};

// What the model reads from its host with each event.
struct VersionCheckSituation {
    bool connected = false;          // the device is open
    std::string deviceVersionText;   // DataVersionText of the connected device
    std::string endpoint;            // SelectVersionEndpoint for the device's brand
    bool workerRunning = false;      // workerThread is set: it owns the buttons and the downloader
    bool localPackageChosen = false; // localPackagePath is not empty
    bool statusNamesFile = false;    // the status line's text names an existing file
    bool closing = false;            // the window is closing
};

// Changes for the window; an empty optional leaves that control as it is.
struct VersionCheckActions {
    std::optional<std::string> title;       // the whole window title (UTF-8)
    std::optional<std::string> statusText;  // the status line (UTF-8)
    std::optional<bool> settingsButton;
    std::optional<bool> updateButton;
    std::optional<bool> openButton;
    bool packageDownloadFailed = false;  // the worker's download failed: downloadError and the bar get texts::kDownloadFailed
    bool packageDownloadDone = false;    // the worker's download completed: the bar shows the whole size
};

class VersionCheck {
public:
    // Session fields the check fills; the worker takes packageUrl.
    int32_t networkVersion = -1;  // -1 none, 0 check under way, else yyyymmdd
    std::string packageUrl;
    std::string versionFileUrl;
    bool endpointAtStart = false;  // the start-up route found an endpoint (or a package address)

    // The start-up route, before any device was read: `endpoint` is the one for
    // an unread brand (test endpoint or maker entry). An archive address is the
    // package itself; another endpoint's version file is fetched at once.
    VersionCheckActions Begin(const std::string& endpoint, VersionCheckDownloader& downloader);

    // StartVersionCheck: the device was connected (or has gone, with `connected`
    // false). Shows the connection in the title and, while no worker runs, sets
    // the buttons and fetches the version file for the device's brand unless a
    // local file or the start-up route decides the package. A check still in
    // flight is asked again once it has ended.
    VersionCheckActions Start(const VersionCheckSituation& situation, VersionCheckDownloader& downloader);

    // WM_DOWNLOAD_DONE of the one downloader: the version check's or the
    // worker's package download.
    VersionCheckActions OnDownloadDone(uint32_t code, const VersionCheckSituation& situation,
                                       VersionCheckDownloader& downloader);

    // The worker's network route needs the downloader: a version check in flight
    // is ended and its completion, already on its way, is then ignored.
    void FreeDownloaderForWorker(bool localPackageChosen, VersionCheckDownloader& downloader);

    // True while the version file is being fetched.
    bool Running() const { return running_; }
    // Download progress is shown only for the worker's package download.
    bool ShowsDownloadProgress() const { return !running_; }

private:
    void StartInto(VersionCheckActions& a, const VersionCheckSituation& s, VersionCheckDownloader& downloader);

    bool running_ = false;
    bool pending_ = false;    // asked again while running: start once it has ended
    int staleCompletions_ = 0;
};

}  // namespace pelmora
