// The version check as a table of event sequences: the start-up route, a device
// connected or removed, the downloader's completions and the worker taking the
// downloader, against a downloader stand-in that records what it was asked.
#include "session/version_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "net/http_download.h"
#include "tests/shown_texts.h"

// The expectations name only the fields a case is about; the rest keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pelmora {
namespace {

constexpr char kEndpoint[] = "http://v.example/version.txt";
constexpr char kOtherEndpoint[] = "http://w.example/version.txt";
constexpr char kArchive[] = "http://p.example/pkg.RAR";
constexpr char kPackage[] = "http://p.example/data.7z";

// Runs no transfer: a started transfer "runs" until its completion step or a Stop.
class RecordingDownloader final : public VersionCheckDownloader {
public:
    std::string startError;                  // Start's answer
    std::optional<VersionFile> versionFile;  // what the fetched file holds
    bool stopEnds = true;                    // false: the transfer outlives Stop

    std::vector<std::string> starts;
    int stops = 0;
    int aborts = 0;
    int filesTaken = 0;
    bool running = false;

    bool IsRunning() override { return running; }
    std::string StartVersionFile(const std::string& url) override {
        starts.push_back(url);
        if (startError.empty()) running = true;
        return startError;
    }
    bool Stop(bool abort) override {
        ++stops;
        if (abort) ++aborts;
        if (stopEnds) running = false;
        return !running;
    }
    std::optional<VersionFile> TakeVersionFile() override {
        ++filesTaken;
        return versionFile;
    }
};

struct Step {
    enum Kind { kBegin, kStart, kDone, kWorkerNeedsDownloader } kind = kStart;
    VersionCheckSituation situation;
    std::string endpoint;       // kBegin
    uint32_t code = DL_OK;      // kDone
    bool localPackage = false;  // kWorkerNeedsDownloader
};

VersionCheckSituation Connected(const std::string& endpoint = kEndpoint) {
    VersionCheckSituation s;
    s.connected = true;
    s.deviceVersionText = "20240115";
    s.endpoint = endpoint;
    return s;
}
VersionCheckSituation Removed() { return VersionCheckSituation{}; }
VersionCheckSituation WithWorker(VersionCheckSituation s) {
    s.workerRunning = true;
    return s;
}
VersionCheckSituation WithLocalFile(VersionCheckSituation s) {
    s.localPackageChosen = true;
    s.statusNamesFile = true;
    return s;
}
VersionCheckSituation Closing(VersionCheckSituation s) {
    s.closing = true;
    return s;
}

Step Begin(const std::string& endpoint) { return {Step::kBegin, {}, endpoint}; }
Step Start(const VersionCheckSituation& s) { return {Step::kStart, s}; }
// The transfer ended (its thread is done) and its completion arrives.
Step Done(uint32_t code, const VersionCheckSituation& s = Connected()) { return {Step::kDone, s, "", code}; }
Step WorkerNeedsDownloader(bool localPackage = false) {
    return {Step::kWorkerNeedsDownloader, {}, "", DL_OK, localPackage};
}

const std::string kConnectedTitle = std::string(shown::kCaption) + shown::kConnected + shown::kCurrentVersion + "20240115";
const std::string kRemovedTitle = std::string(shown::kCaption) + shown::kNotConnected;

// What the last step's actions and the check's state must be afterwards.
struct Expected {
    int32_t networkVersion = -1;
    std::string packageUrl;
    bool running = false;
    std::vector<std::string> starts;
    std::optional<std::string> title;
    std::optional<std::string> status;
    std::optional<bool> settings;
    std::optional<bool> update;
    std::optional<bool> open;
    bool packageDownloadFailed = false;
    bool packageDownloadDone = false;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
    Expected expected;
    std::string startError = "";
    bool validFile = true;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class VersionCheckTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(VersionCheckTest, EndsAsExpected) {
    const SequenceCase& c = GetParam();
    RecordingDownloader downloader;
    downloader.startError = c.startError;
    if (c.validFile) downloader.versionFile = VersionFile{20250101, "20250101 全国", kPackage};

    VersionCheck check;
    VersionCheckActions last;
    for (const Step& step : c.steps) {
        switch (step.kind) {
            case Step::kBegin:
                last = check.Begin(step.endpoint, downloader);
                break;
            case Step::kStart:
                last = check.Start(step.situation, downloader);
                break;
            case Step::kDone:
                downloader.running = false;
                last = check.OnDownloadDone(step.code, step.situation, downloader);
                break;
            case Step::kWorkerNeedsDownloader:
                last = VersionCheckActions{};
                check.FreeDownloaderForWorker(step.localPackage, downloader);
                break;
        }
    }
    const Expected& e = c.expected;
    EXPECT_EQ(check.networkVersion, e.networkVersion);
    EXPECT_EQ(check.packageUrl, e.packageUrl);
    EXPECT_EQ(check.Running(), e.running);
    EXPECT_EQ(check.ShowsDownloadProgress(), !e.running);
    EXPECT_EQ(downloader.starts, e.starts);
    EXPECT_EQ(last.title, e.title);
    EXPECT_EQ(last.statusText, e.status);
    EXPECT_EQ(last.settingsButton, e.settings);
    EXPECT_EQ(last.updateButton, e.update);
    EXPECT_EQ(last.openButton, e.open);
    EXPECT_EQ(last.packageDownloadFailed, e.packageDownloadFailed);
    EXPECT_EQ(last.packageDownloadDone, e.packageDownloadDone);
}

const std::string kFound = std::string(shown::kNetworkVersion) + "20250101 全国";

INSTANTIATE_TEST_SUITE_P(
    StartUp, VersionCheckTest,
    ::testing::Values(
        SequenceCase{"NoEndpoint", {Begin("")},
                     {.status = shown::kChooseFile, .settings = false, .update = false}},
        SequenceCase{"ArchiveIsThePackage", {Begin(kArchive)},
                     {.packageUrl = kArchive, .status = kArchive, .settings = false, .update = false}},
        SequenceCase{"FetchesAtOnce", {Begin(kEndpoint)},
                     {.networkVersion = 0, .running = true, .starts = {kEndpoint}, .status = shown::kCheckingVersion,
                      .settings = false, .update = false, .open = false}},
        SequenceCase{"StartFails", {Begin(kEndpoint)},
                     {.networkVersion = 0, .starts = {kEndpoint}, .status = shown::kChooseFileOrConnect,
                      .settings = false, .update = false, .open = true},
                     "A download is already running.\n"},
        // Found before any device was read: the update button waits for a device.
        SequenceCase{"FoundWithoutDevice", {Begin(kEndpoint), Done(DL_OK, Removed())},
                     {.networkVersion = 20250101, .packageUrl = kPackage, .starts = {kEndpoint}, .status = kFound,
                      .open = true}},
        // The start-up route decided: a device arriving later fetches nothing.
        SequenceCase{"DeviceAfterStartUpRoute", {Begin(kEndpoint), Done(DL_OK, Removed()), Start(Connected())},
                     {.networkVersion = 20250101, .packageUrl = kPackage, .starts = {kEndpoint},
                      .title = kConnectedTitle, .settings = true, .update = true, .open = true}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Device, VersionCheckTest,
    ::testing::Values(
        SequenceCase{"ConnectedFetches", {Start(Connected())},
                     {.networkVersion = 0, .running = true, .starts = {kEndpoint}, .title = kConnectedTitle,
                      .status = shown::kCheckingVersion, .settings = true, .open = false}},
        SequenceCase{"Found", {Start(Connected()), Done(DL_OK)},
                     {.networkVersion = 20250101, .packageUrl = kPackage, .starts = {kEndpoint}, .status = kFound,
                      .update = true, .open = true}},
        SequenceCase{"DownloadFailed", {Start(Connected()), Done(DL_ERR_CONNECT)},
                     {.starts = {kEndpoint}, .status = shown::kVersionCheckFailed, .open = true}},
        SequenceCase{"FileNotValid", {Start(Connected()), Done(DL_OK)},
                     {.starts = {kEndpoint}, .status = shown::kVersionCheckFailed, .open = true}, "", false},
        // The start's own error is shown; the check counts as under way (0).
        SequenceCase{"StartFails", {Start(Connected())},
                     {.networkVersion = 0, .starts = {kEndpoint}, .title = kConnectedTitle,
                      .status = "A download is already running.\n", .settings = true, .open = true},
                     "A download is already running.\n"},
        // An aborted check is over; nothing is said about it.
        SequenceCase{"Aborted", {Start(Connected()), Done(DL_ABORTED)},
                     {.networkVersion = 0, .starts = {kEndpoint}, .open = true}},
        SequenceCase{"NoEndpointForBrand", {Start(Connected(""))},
                     {.title = kConnectedTitle, .settings = true}},
        SequenceCase{"Removed", {Start(Connected()), Done(DL_OK), Start(Removed())},
                     {.networkVersion = 20250101, .packageUrl = kPackage, .starts = {kEndpoint},
                      .title = kRemovedTitle, .settings = false, .update = false}},
        SequenceCase{"LocalFileChosen", {Start(WithLocalFile(Connected()))},
                     {.title = kConnectedTitle, .settings = true, .update = true, .open = true}},
        // A worker owns the buttons and the downloader: only the title changes.
        SequenceCase{"WorkerRunning", {Start(WithWorker(Connected()))}, {.title = kConnectedTitle}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Overlaps, VersionCheckTest,
    ::testing::Values(
        // A device that comes back while its check runs is checked again afterwards,
        // with the endpoint of the device now connected.
        SequenceCase{"AskedAgainAfterTheRunningCheck",
                     {Start(Connected()), Start(Connected(kOtherEndpoint)), Done(DL_OK, Connected(kOtherEndpoint))},
                     {.networkVersion = 0, .packageUrl = kPackage, .running = true,
                      .starts = {kEndpoint, kOtherEndpoint}, .title = kConnectedTitle,
                      .status = shown::kCheckingVersion, .settings = true, .update = true, .open = false}},
        SequenceCase{"NotAskedAgainOnceRemoved",
                     {Start(Connected()), Start(Connected()), Done(DL_ERR_CONNECT, Removed())},
                     {.starts = {kEndpoint}, .status = shown::kVersionCheckFailed, .open = true}},
        SequenceCase{"NotAskedAgainWhileClosing",
                     {Start(Connected()), Start(Connected()), Done(DL_ERR_CONNECT, Closing(Connected()))},
                     {.starts = {kEndpoint}, .status = shown::kVersionCheckFailed, .open = true}},
        // The worker takes the downloader: the cut-short check's completion is
        // ignored whatever it says (it may have ended just before the abort),
        // the package download's is the worker's.
        SequenceCase{"WorkerTakesTheDownloader",
                     {Start(Connected()), WorkerNeedsDownloader(), Done(DL_OK, WithWorker(Connected()))},
                     {.networkVersion = 0, .starts = {kEndpoint}}},
        SequenceCase{"PackageDownloadFails",
                     {Start(Connected()), WorkerNeedsDownloader(), Done(DL_OK, WithWorker(Connected())),
                      Done(DL_ERR_HTTP_STATUS, WithWorker(Connected()))},
                     {.networkVersion = 0, .starts = {kEndpoint}, .packageDownloadFailed = true}},
        SequenceCase{"PackageDownloadCompletes",
                     {Start(Connected()), WorkerNeedsDownloader(), Done(DL_OK, WithWorker(Connected())),
                      Done(DL_OK, WithWorker(Connected()))},
                     {.networkVersion = 0, .starts = {kEndpoint}, .packageDownloadDone = true}},
        // A worker on a local file needs no downloader: the check goes on.
        SequenceCase{"LocalWorkerLeavesTheCheck",
                     {Start(Connected()), WorkerNeedsDownloader(true), Done(DL_OK, WithWorker(Connected()))},
                     {.networkVersion = 20250101, .packageUrl = kPackage, .starts = {kEndpoint}, .status = kFound}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VersionCheckTest, TheWorkerAbortsTheCheckAndIgnoresOnlyItsCompletion) {
    RecordingDownloader downloader;
    downloader.versionFile = VersionFile{20250101, "20250101", kPackage};
    VersionCheck check;
    check.Start(Connected(), downloader);
    check.FreeDownloaderForWorker(false, downloader);
    EXPECT_EQ(downloader.aborts, 1);
    // Two completions arrive; only the first belonged to the check, which had
    // failed just before it was aborted.
    downloader.running = false;
    EXPECT_FALSE(check.OnDownloadDone(DL_ERR_CONNECT, WithWorker(Connected()), downloader).packageDownloadFailed);
    EXPECT_TRUE(check.OnDownloadDone(DL_ERR_CONNECT, WithWorker(Connected()), downloader).packageDownloadFailed);
    EXPECT_EQ(downloader.filesTaken, 0);
}

TEST(VersionCheckTest, ATransferThatOutlivesStopIsNotCountedAsTheChecks) {
    // Stop gave up waiting: no completion is known to be on its way, so the next
    // one is taken as it comes.
    RecordingDownloader downloader;
    downloader.stopEnds = false;
    VersionCheck check;
    check.Start(Connected(), downloader);
    check.FreeDownloaderForWorker(false, downloader);
    EXPECT_FALSE(check.Running());
    downloader.running = false;
    EXPECT_TRUE(check.OnDownloadDone(DL_ERR_CONNECT, WithWorker(Connected()), downloader).packageDownloadFailed);
}

}  // namespace
}  // namespace pelmora
