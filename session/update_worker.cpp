#include "session/update_worker.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "device/transfer_plan.h"
#include "net/archiver.h"
#include "net/download_outcome.h"
#include "net/work_folders.h"
#include "package/update_package.h"
#include "session/device_identity.h"
#include "session/saved_settings.h"
#include "session/sleep_inhibitor.h"
#include "session/update_journal.h"
#include "session/update_texts.h"
#include "text/gbk.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class UpdateRun {
public:
    // The worker holds the device link for its whole run.
    explicit UpdateRun(UpdateHost& host) : host_(host), link_(host.GetDeviceLink()) { link_.BeginUse(); }

    void Execute() {
        EnableButtons(false);
        // Nothing is downloaded or written on an uncertain picture of the device;
        // the transfer refuses it again should it come about later.
        const Reason uncertain = UncertainInfoReason(link_.info, kUpdateRestsOn);
        if (!uncertain.empty()) {
            Refuse(texts::kTransferFailed, uncertain);
            return Finish();
        }
        const std::string localPath = host_.LocalPackagePath();
        if (!localPath.empty()) {
            packagePath_ = localPath;  // used where it is
        } else {
            const std::string packageUrl = host_.PackageUrl();
            if (packageUrl.empty()) {
                errorReason_ = R(ReasonCode::kNoPackageChosen);
                return Fail(texts::kWrongPackage);
            }
            if (!Acquire(packageUrl)) return Finish();
        }

        const BuildConfig& config = link_.Config();
        LoadStatus status = LoadStatus::kLoaded;
        if (!LoadPackage(package_, PathFromUtf8(packagePath_), config, &status)) {
            errorReason_ = LoadStatusText(status);
            return BadPackage();
        }
        if (!MatchesBuildMaker(package_, config)) {
            errorReason_ = MakerMismatchReason(package_, config);
            return BadPackage();
        }

        if (!package_.provinceBlocks.empty()) {
            if (host_.AskProvinces() != kProvincesGoOn) return Cancelled();
            const ProvinceSelection selection = host_.GetProvinceSelection();
            if (selection.mode == 1 && !ApplyProvinceSelection(package_, selection, config)) {
                errorReason_ = R(ReasonCode::kProvincesNotAssembled);
                return Fail(texts::kWrongPackage);
            }
            provinces_ = ProvincesText(selection);
        }
        // The owner stopped the run before the write: none is begun.
        if (const std::atomic<bool>* stop = host_.WriteStopFlag(); stop && stop->load()) {
            errorReason_ = R(ReasonCode::kWriteStopped);
            return Fail(texts::kTransferFailed);
        }
        Write();
        Finish();
    }

private:
    void EnableButtons(bool enabled) { host_.SetSessionButtonsEnabled(enabled); }

    // Network route: download, unpack and find the package file. False with the
    // error text (and the folder to open) set.
    bool Acquire(const std::string& packageUrl) { return Download(packageUrl) && Unpack(); }

    // Downloads the package archive into its work folder.
    bool Download(const std::string& packageUrl) {
        const PackageWorkNames names = MakePackageWorkNames(packageUrl);
        // Only names of files Pelmora made may be derived: an address without a
        // file name would name the own folder itself, and a folder that is not
        // ours would let a server's names reach other people's files.
        if (!names.usable) return Refuse(texts::kDownloadFailed, R(ReasonCode::kAddressNamesNoFile, {packageUrl}));
        Reason rootReason;
        if (!PrepareWorkRoot(&rootReason)) return Refuse(texts::kDownloadFailed, R(ReasonCode::kWorkFolderUnusable, {rootReason}));
        workFolder_ = names.workFolder;
        downloadedFile_ = names.downloadedFile;
        extractionFolder_ = names.extractionFolder;
        PrepareWorkFolder(names);
        DeleteTree(downloadedFile_);  // an earlier run's download (a link goes, not its target)
        host_.ClearDownloadError();

        DownloadOutcome outcome(host_.DownloadNotify());
        DownloadRequest request;
        request.notifyWindow = &outcome;
        request.url = packageUrl;
        request.localPath = downloadedFile_;
        request.bounds = host_.PackageDownloadBounds();
        CHttpDownload& downloader = host_.GetDownloader();
        if (!downloader.Configure(request)) {
            errorText_ = kDownloadAlreadyRunning;
            return false;
        }
        const std::string startError = downloader.Start(true);
        if (!startError.empty()) {
            errorText_ = startError;
            errorReason_ = R(ReasonCode::kAddressCannotBeFetched, {packageUrl});
            return false;
        }
        SleepMs(kAfterDownloadWaitMs);
        // The host's text wins; a failure it has not recorded (yet) is still a
        // failure, and so is an aborted download, which the host records nowhere.
        std::string downloadError = host_.DownloadError();
        if (downloadError.empty() && !outcome.Succeeded()) downloadError = texts::kDownloadFailed;
        if (!downloadError.empty()) {
            errorText_ = downloadError;
            errorReason_ = downloader.LastFailureReason();
            return false;
        }
        return true;
    }

    // Unpacks the downloaded archive and finds the package file in it.
    bool Unpack() {
        host_.SetBarPosition(0);
        if (!IsArchivePath(downloadedFile_)) {
            folderToOpen_ = workFolder_;
            return Refuse(texts::kPackageNotFound, R(ReasonCode::kAddressNamesNoArchive));
        }
        host_.SetBarText(texts::kUnpacking);
        // Files left by an earlier run must not be taken for this archive's package.
        DeleteTree(extractionFolder_);
        const std::optional<ArchiverCommand> archiver = FindArchiver(extractionFolder_, downloadedFile_);
        if (!archiver) {
            folderToOpen_ = workFolder_;
            errorText_ = texts::kNoArchiver;
            errorReason_ = R(ReasonCode::kNoArchiverFor, {downloadedFile_});
            return false;
        }
        const ExtractionBounds bounds = host_.PackageExtractionBounds();
        if (!EnoughRoomToUnpack(bounds)) {
            folderToOpen_ = workFolder_;
            return Refuse(texts::kPackageNotFound, R(ReasonCode::kNoSpaceToUnpack));
        }
        const ArchiverRun run = RunArchiver(*archiver, bounds, &host_.StopRequested());
        if (run.bound == ExtractionBound::kTooLarge || run.bound == ExtractionBound::kTooManyEntries) {
            // Not a package archive: it goes like a package that was refused.
            DeleteTree(downloadedFile_);
            downloadedFile_.clear();
            return Refuse(texts::kWrongPackage, ExtractionBoundReason(run.bound));
        }
        if (run.bound != ExtractionBound::kNone) {
            folderToOpen_ = workFolder_;
            return Refuse(texts::kPackageNotFound, ExtractionBoundReason(run.bound));
        }
        // The archive's checks are the only ones a package's bytes get on the
        // way: a damaged or unreadable archive fails the update and goes, and
        // nothing of it was kept.
        if (run.failure != ExtractionFailure::kNone) {
            DeleteTree(downloadedFile_);
            downloadedFile_.clear();
            return Refuse(texts::kTransferFailed, ExtractionReason(*archiver, run));
        }
        // A warning is accepted only when the package then loads.
        if (run.warning) archiverWarning_ = ExtractionReason(*archiver, run);
        SleepMs(kAfterArchiverWaitMs);

        packagePath_.clear();
        EnumerateFiles(
            extractionFolder_,
            [this](const std::string& path, bool isFolder) { return MatchPackageFile(path, isFolder, packagePath_); },
            true);
        if (packagePath_.empty()) {
            folderToOpen_ = workFolder_;
            return Refuse(texts::kPackageNotFound, archiverWarning_.empty() ? NoPackageReason(run) : archiverWarning_);
        }
        return true;
    }

    // Why an unpacked archive gave no package file: an archiver that never
    // ran or was stopped leaves nothing to find. Damage was judged before.
    static Reason NoPackageReason(const ArchiverRun& run) {
        if (!run.started) return R(ReasonCode::kArchiverNotStarted);
        if (run.timedOut) return R(ReasonCode::kArchiverTookTooLong);
        return R(ReasonCode::kArchiveHoldsNoPackage);
    }

    // Unpacking needs about the archive's size again (the package inside is
    // scrambled, so it barely compresses), with room to spare.
    bool EnoughRoomToUnpack(const ExtractionBounds& bounds) const {
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(PathFromUtf8(downloadedFile_), ec);
        if (bounds.freeSpaceFactor == 0 || ec) return true;
        const std::optional<uint64_t> free = FreeBytesAt(workFolder_);
        return !free || *free / bounds.freeSpaceFactor >= size;
    }

    bool Refuse(const char* text, Reason reason) {
        errorText_ = text;
        errorReason_ = std::move(reason);
        return false;
    }

    // The work folder must be a real folder inside the temporary folder: a link
    // or file of that name (left there by anyone) is removed first, so nothing
    // is downloaded or unpacked elsewhere. The temporary folder itself (a package
    // name without a dot) is used as it is.
    static void PrepareWorkFolder(const PackageWorkNames& names) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path folder = PathFromUtf8(names.workFolder);
        if (!names.baseName.empty()) {
            const fs::file_status st = fs::symlink_status(folder, ec);
            if (!ec && fs::exists(st) && !fs::is_directory(st)) fs::remove(folder, ec);
        }
        fs::create_directories(folder, ec);
    }

    static std::string ProvincesText(const ProvinceSelection& selection) {
        if (selection.mode != 1) return "national";
        std::string names;
        for (std::size_t i = 0; i < kProvinceCount; ++i) {
            if (!selection.selected[i]) continue;
            if (!names.empty()) names += ",";
            names += ProvinceNames()[i].utf8;
        }
        return names;
    }

    // The journal's start line goes to disk before the first device write:
    // without it an interruption would not be remembered, so a start line that
    // cannot be written stops the update. A host without a journal has none.
    bool JournalStart() {
        const UpdateJournal* journal = host_.Journal();
        if (!journal) return true;
        entry_.event = JournalEntry::Event::kStart;
        entry_.run = NewRunId();
        entry_.time = static_cast<int64_t>(std::time(nullptr));
        entry_.device = IdentityOf(link_.info);
        entry_.versionBefore = link_.DataVersionNumber();
        const std::string localPath = host_.LocalPackagePath();
        entry_.route = localPath.empty() ? "network" : "local";
        entry_.source = localPath.empty() ? host_.PackageUrl() : AbsolutePath(localPath);
        entry_.provinces = provinces_;
        Reason error;
        if (!journal->Append(entry_, &error))
            return Refuse(texts::kTransferFailed, R(ReasonCode::kJournalNotWritten, {FolderOf(journal->Path()), error}));
        writeStarted_ = std::chrono::steady_clock::now();
        return true;
    }

    // The journal names a local package by its whole path: the folder it was
    // typed relative to is not known when the journal is read.
    static std::string AbsolutePath(const std::string& path) {
        std::error_code error;
        const std::filesystem::path whole = std::filesystem::absolute(PathFromUtf8(path), error);
        return error ? path : Utf8FromPath(whole.lexically_normal());
    }

    static std::string FolderOf(const std::string& path) {
        const std::size_t slash = path.find_last_of('/');
        return slash == std::string::npos ? path : path.substr(0, slash + 1);
    }

    // The end line, after the last device write.
    void JournalEnd(bool interrupted) {
        const UpdateJournal* journal = host_.Journal();
        if (!journal) return;
        JournalEntry end = entry_;
        end.event = JournalEntry::Event::kEnd;
        end.time = static_cast<int64_t>(std::time(nullptr));
        end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - writeStarted_).count();
        if (errorText_.empty()) {
            end.result = journal_result::kSucceeded;
            end.versionAfter = link_.DataVersionNumber();
        } else {
            end.result = interrupted             ? journal_result::kInterrupted
                         : link_.DeviceGone()   ? journal_result::kUnplugged
                                                : journal_result::kFailed;
            end.reason = errorReason_.empty() ? errorText_ : errorText_ + " (" + errorReason_.English() + ")";
            end.reasonCodes = errorReason_.Codes();
        }
        journal->Append(end);
    }

    // The sleep lock is held from before the transfer's first write to the
    // finish command's reply, whatever the outcome.
    void Write() {
        if (host_.KeepsOwnerState() && host_.StateFolderPath().empty()) {
            Refuse(texts::kTransferFailed, R(ReasonCode::kNoStateFolder, {StateFolderVariables()}));
            return;
        }
        if (!SaveSettings()) return;
        const std::unique_ptr<SleepInhibitor> inhibitor = host_.NewSleepInhibitor();
        SleepLock sleepLock(inhibitor.get());
        host_.Diagnostic(sleepLock.Held() ? std::string("sleep lock taken")
                                          : "no sleep lock taken: " + sleepLock.Why());
        // The host hears of the write first, so that from the journal's start
        // line on it treats stopping as costing data.
        host_.OnDeviceWrite(true);
        if (!JournalStart()) {
            host_.OnDeviceWrite(false);
            if (sleepLock.Held()) inhibitor->Release();
            return;
        }
        const std::atomic<bool>* stop = host_.WriteStopFlag();
        link_.hid.SetStopFlag(stop);
        TransferSchedule written;
        Reason reason;
        int result = SendPackage(link_, package_, &written, &reason);
        if (result == kTransferWritten && !host_.CheckWrittenPackage(link_, written)) {
            result = kTransferFailed;
            reason = R(ReasonCode::kReadBackDiffers);
        }
        // Stopped by the owner (or by a closing window): whatever the transfer
        // says, the settings erase and the finish command were not sent.
        if (stop && stop->load()) result = kTransferFailed;
        const bool interrupted = (stop && stop->load()) || host_.StopRequested().load();
        switch (result) {
        case kTransferWritten:
            // Its refusal is not looked at; an erase that got no answer leaves
            // the link out of step, and the update is not finished on that.
            if (!link_.EraseSettings() && link_.OutOfStep()) {
                errorText_ = texts::kTransferFailed;
                reason = R(ReasonCode::kStepEraseSettings).Because(link_.LastFailure());
            }
            break;
        case kTransferNoSoundSet:
            errorText_ = texts::kNoSoundSet;
            break;
        case kTransferTooLarge:
            errorText_ = texts::kTooLarge;
            break;
        default:  // kTransferFailed, and any result the transfer does not define
            errorText_ = texts::kTransferFailed;
            break;
        }
        if (!errorText_.empty()) {
            errorReason_ = interrupted ? R(ReasonCode::kWriteStopped).Because(reason) : reason;
        }
        host_.UpdateTransferText();
        if (errorText_.empty() && link_.IsConnected()) link_.FinishUpdate();
        link_.hid.SetStopFlag(nullptr);
        JournalEnd(interrupted && !errorText_.empty());
        host_.OnDeviceWrite(false);
        if (sleepLock.Held()) {
            inhibitor->Release();
            host_.Diagnostic("sleep lock released");
        }
    }

    // The transfer ends by erasing the settings block: the owner's settings are
    // kept first, so that they can be brought back once the device restarted.
    // A copy that cannot be written stops the update before the first device
    // write. A host that keeps no owner state saves none.
    bool SaveSettings() {
        if (link_.info.settingsKind < kSettingsKind1) return true;
        const std::string path = SavedSettingsPath(host_.StateFolderPath(), IdentityOf(link_.info));
        if (path.empty()) {
            host_.Diagnostic("settings not saved: this run keeps no owner state");
            return true;
        }
        const SavedSettings current = CaptureSettings(link_);
        std::string target = path;
        // A copy still waiting to be restored (neither restored nor declined)
        // whose fields the device no longer has is the owner's: after an update
        // without a restore the device holds its factory settings. It stays
        // where it is offered, and what the device holds now goes beside it.
        if (const std::optional<SavedSettings> pending = ReadSavedSettings(path);
            pending && (pending->kind != current.kind ||
                        SettingsFormJson(pending->form) != SettingsFormJson(current.form)))
            target = path.substr(0, path.size() - std::string(".json").size()) + "." + TimeStamp() + ".json";
        Reason error;
        if (!WriteSavedSettings(target, current, &error))
            return Refuse(texts::kTransferFailed, R(ReasonCode::kSettingsNotSaved, {FolderOf(path), error}));
        // The host names the copy to bring back.
        host_.OnSettingsSaved(path);
        if (target != path)
            host_.Diagnostic("an earlier copy of the settings, not yet restored, is kept; the device's present "
                             "settings are saved beside it: " + target);
        return true;
    }

    // UTC, for a file name: 20261218T220501Z.
    static std::string TimeStamp() {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
#ifdef _WIN32
        gmtime_s(&tm, &now);
#else
        gmtime_r(&now, &tm);
#endif
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
        return text;
    }

    // Unreadable package or another maker's: a downloaded archive goes with it,
    // the user's own file never.
    void BadPackage() {
        if (!downloadedFile_.empty()) {
            std::error_code ec;
            std::filesystem::remove(PathFromUtf8(downloadedFile_), ec);
            downloadedFile_.clear();
        }
        if (!extractionFolder_.empty()) DeleteTree(extractionFolder_);
        if (!archiverWarning_.empty()) errorReason_ = R(ReasonCode::kBothReasons, {archiverWarning_, errorReason_});
        Fail(texts::kWrongPackage);
    }

    void Fail(const char* text) {
        errorText_ = text;
        Finish();
    }

    // The province dialog was left: no message, the bar as it is.
    void Cancelled() {
        EnableButtons(true);
        End();
    }

    void Finish() {
        if (!extractionFolder_.empty()) DeleteTree(extractionFolder_);
        // A closing host serves no message box, not even the success one.
        const bool closing = host_.StopRequested().load();
        if (errorText_.empty()) {
            if (!closing) {
                host_.ShowMessage(texts::kUpdateSucceeded, MessageIcon::kInformation, texts::kCaption, "");
                EnableButtons(true);
            }
        } else if (!closing) {
            host_.SetBarText("");
            EnableButtons(true);
            // The owner reads the reason in Chinese; support hears it in English.
            if (!errorReason_.empty()) host_.Diagnostic("reason: " + errorReason_.English());
            host_.ShowMessage(errorText_, MessageIcon::kError, texts::kDefaultCaption, errorReason_.Chinese());
            if (!folderToOpen_.empty()) host_.OpenFolder(folderToOpen_);
        }
        End();
    }

    void End() {
        ReleasePackage(package_);
        link_.EndUse();
        host_.ClearWorkerThread();
    }

    UpdateHost& host_;
    DeviceLink& link_;
    UpdatePackage package_;
    std::string errorText_;
    Reason errorReason_;  // why, when the worker knows more than the text says
    std::string packagePath_;
    std::string workFolder_;
    std::string downloadedFile_;
    std::string extractionFolder_;
    std::string folderToOpen_;
    Reason archiverWarning_;  // the archiver's warning, for when the package then fails
    std::string provinces_;  // for the journal: empty when the package has no province blocks
    JournalEntry entry_;     // the journal's start line of this run's device write
    std::chrono::steady_clock::time_point writeStarted_{};
};

}  // namespace

Reason MakerMismatchReason(const UpdatePackage& package, const BuildConfig& config) {
    const std::string_view packageMaker(reinterpret_cast<const char*>(package.infoBlock.data()),
                                        std::min<std::size_t>(package.infoBlock.size(), kMakerTextLength));
    return R(ReasonCode::kPackageOtherMaker, {FieldToUtf8(packageMaker), FieldToUtf8(config.makerText)});
}

int UpdateWorkerThread(UpdateHost& host) {
    UpdateRun run(host);
    run.Execute();
    return 0;
}

}  // namespace pelmora
