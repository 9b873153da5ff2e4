#include "session/version_check.h"

#include "net/http_download.h"
#include "session/update_texts.h"

namespace pelmora {

VersionCheckActions VersionCheck::Begin(const std::string& endpoint, VersionCheckDownloader& downloader) {
    VersionCheckActions a;
    running_ = false;
    packageUrl.clear();
    versionFileUrl = endpoint;
    if (versionFileUrl.empty()) {
        endpointAtStart = false;
        networkVersion = -1;
        a.statusText = texts::kChooseFile;
    } else if (IsPackageArchiveAddress(versionFileUrl)) {
        packageUrl = versionFileUrl;
        a.statusText = packageUrl;
        endpointAtStart = true;
    } else {
        a.statusText = texts::kCheckingVersion;
        const bool started = downloader.StartVersionFile(versionFileUrl).empty();
        networkVersion = 0;
        // Nothing is in flight when the start failed: no completion will come to
        // end the check or give the open button back.
        running_ = started;
        if (!started) a.statusText = texts::kChooseFileOrConnect;
        a.openButton = !started;
        endpointAtStart = true;
    }
    a.settingsButton = false;
    a.updateButton = false;
    return a;
}

VersionCheckActions VersionCheck::Start(const VersionCheckSituation& s, VersionCheckDownloader& downloader) {
    VersionCheckActions a;
    StartInto(a, s, downloader);
    return a;
}

void VersionCheck::StartInto(VersionCheckActions& a, const VersionCheckSituation& s,
                             VersionCheckDownloader& downloader) {
    a.title = s.connected ? std::string(texts::kCaption) + texts::kConnected + texts::kCurrentVersion +
                                s.deviceVersionText
                          : std::string(texts::kCaption) + texts::kNotConnected;
    if (!s.connected) {
        a.settingsButton = false;
        a.updateButton = false;
        return;
    }
    // While a worker runs it owns the three buttons and the downloader.
    if (s.workerRunning) return;
    if (s.statusNamesFile || networkVersion > 0 || !packageUrl.empty()) a.updateButton = true;
    a.settingsButton = true;

    if (s.localPackageChosen || endpointAtStart) {
        a.openButton = true;
        return;
    }
    if (s.endpoint.empty()) {
        versionFileUrl.clear();
        return;
    }
    // The one downloader is never reconfigured while it carries a transfer. A
    // check still in flight is asked again once it has ended; the worker's
    // package download is left alone.
    if (downloader.IsRunning()) {
        if (running_) pending_ = true;
        return;
    }
    versionFileUrl = s.endpoint;
    a.statusText = texts::kCheckingVersion;
    running_ = true;
    const std::string error = downloader.StartVersionFile(versionFileUrl);
    if (!error.empty()) {
        downloader.Stop(false);
        running_ = false;
        a.statusText = error;
        a.openButton = true;
    } else {
        a.openButton = false;
    }
    networkVersion = 0;
}

VersionCheckActions VersionCheck::OnDownloadDone(uint32_t code, const VersionCheckSituation& s,
                                                 VersionCheckDownloader& downloader) {
    VersionCheckActions a;
    if (staleCompletions_ > 0) {
        // The check that was cut short for the worker's download.
        --staleCompletions_;
        return a;
    }
    // While a worker runs the downloader is its own, and so are the buttons.
    if (!s.workerRunning) {
        downloader.Stop(false);
        a.openButton = true;
    }
    if (code == DL_ABORTED) {
        // An aborted check is over too; a newer device may be waiting for one.
        running_ = false;
    } else if (code != DL_OK) {
        if (running_) {
            running_ = false;
            networkVersion = -1;
            a.statusText = texts::kVersionCheckFailed;
        } else {
            a.packageDownloadFailed = true;
        }
    } else if (running_) {
        running_ = false;
        const std::optional<VersionFile> file = downloader.TakeVersionFile();
        if (!file) {
            networkVersion = -1;
            a.statusText = texts::kVersionCheckFailed;
        } else {
            networkVersion = file->networkVersion;
            packageUrl = file->packageUrl;
            a.statusText = texts::kNetworkVersion + file->versionLine;
            if (s.connected && !s.workerRunning) a.updateButton = true;
        }
    } else {
        a.packageDownloadDone = true;
    }
    if (pending_ && !running_) {
        pending_ = false;
        if (!s.closing && s.connected) StartInto(a, s, downloader);
    }
    return a;
}

void VersionCheck::FreeDownloaderForWorker(bool localPackageChosen, VersionCheckDownloader& downloader) {
    if (localPackageChosen || !downloader.IsRunning()) return;
    if (downloader.Stop(true)) ++staleCompletions_;
    running_ = false;
    pending_ = false;
}

}  // namespace pelmora
