// pelmora-cli update FILE.dpq | update --network [--endpoint URL]: one whole update
// run by the same update worker as the desktop window, through a terminal host:
// the progress bar becomes a progress line, the message boxes become printed
// lines and the province question is answered from the options or the terminal.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "device/device_link.h"
#include "device/report_trace.h"
#include "device/transfer_plan.h"
#include "net/http_download.h"
#include "net/version_check.h"
#include "net/work_folders.h"
#include "package/province_names.h"
#include "package/update_package.h"
#include "session/transfer_text_display.h"
#include "session/session_fields_host.h"
#include "session/update_host.h"
#include "session/device_identity.h"
#include "session/update_journal.h"
#include "session/update_request.h"
#include "session/update_texts.h"
#include "session/update_worker.h"
#include "text/gbk.h"
#include "tools/cli/cli_context.h"
#include "tools/cli/console.h"
#include "tools/cli/interrupt_stop.h"
#include "tools/cli/inline_version_download.h"
#include "text/wide_text.h"

namespace pelmora::cli {
namespace {

using Clock = std::chrono::steady_clock;

struct UpdateOptions {
    std::string file;
    bool network = false;
    std::string endpoint;
    bool national = false;
    std::vector<std::string> provinces;
    bool yes = false;
    bool verify = false;
    bool dryRun = false;
};

// How the province question is answered.
struct ProvinceChoice {
    enum class Source { kTerminal, kNational, kProvinces } source = Source::kTerminal;
    ProvinceSelection selection;
};

const char* ResultText(int result) {
    switch (result) {
    case kTransferWritten: return texts::kUpdateSucceeded;
    case kTransferFailed: return texts::kTransferFailed;
    case kTransferNoSoundSet: return texts::kNoSoundSet;
    case kTransferTooLarge: return texts::kTooLarge;
    default: return "";
    }
}

// Province names (UTF-8, as ProvinceNames gives them) or their numbers in
// selection order (1..34) to a selection. Empty on success.
std::string BuildSelection(const std::vector<std::string>& names, ProvinceSelection& selection) {
    selection.mode = 1;
    selection.selected.fill(0);
    std::size_t chosen = 0;
    for (const std::string& name : names) {
        std::size_t index = kProvinceCount;
        for (std::size_t i = 0; i < kProvinceCount; ++i)
            if (name == ProvinceNames()[i].utf8) index = i;
        if (index == kProvinceCount && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
            name.size() <= 2) {
            const std::size_t n = std::stoul(name);
            if (n >= 1 && n <= kProvinceCount) index = n - 1;
        }
        if (index == kProvinceCount) return "unknown province: " + name;
        if (!selection.selected[index]) ++chosen;
        selection.selected[index] = 1;
    }
    if (chosen == 0) return "no province chosen";
    if (chosen > kMaxChosenProvinces) return "at most 12 provinces can be chosen";
    return std::string();
}

std::vector<std::string> SplitList(const std::string& line) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(line);
    while (std::getline(in, item, ',')) {
        std::istringstream words(item);
        std::string word;
        while (words >> word) out.push_back(word);
    }
    return out;
}

std::string WithoutLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The answer, or nullopt at the end of input.
std::optional<bool> AskYesNoAnswer(const std::string& question) {
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return std::nullopt;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "是";
}

bool AskYesNo(const std::string& question) { return AskYesNoAnswer(question).value_or(false); }

// A question without a default: an empty or unrecognised answer asks again.
// The answer, or nullopt at the end of input.
std::optional<bool> AskYesOrNo(const std::string& question) {
    for (;;) {
        std::cerr << question << " [y/n] " << std::flush;
        std::string answer;
        if (!std::getline(std::cin, answer)) return std::nullopt;
        answer = WithoutLineEnd(answer);
        if (answer == "y" || answer == "Y" || answer == "yes" || answer == "是") return true;
        if (answer == "n" || answer == "N" || answer == "no" || answer == "否") return false;
    }
}

constexpr const char* kChooseProvinceRoute = "the package carries province data: choose --national or --provinces";
constexpr const char* kWriteWarning =
    "writing to the device: stopping now leaves it with incomplete data; press Ctrl-C again within 5 s to stop anyway";
constexpr const char* kInterruptedLine = "interrupted: the device holds incomplete data; run the update again";
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it
constexpr auto kSecondSignalWindow = std::chrono::seconds(5);

// Trace first, link second: the link's I/O records into the trace until it is gone.
struct CliDevice {
    explicit CliDevice(const BuildConfig& config) : link(config) {}
    ReportTrace trace;
    DeviceLink link;
};

// The update worker's host on the terminal. Every operation may come from the
// worker's thread or from the progress ticker; SessionFieldsHost's lock keeps
// the output whole.
class TerminalHost final : public SessionFieldsHost {
public:
    TerminalHost(DeviceLink& link, ProvinceChoice choice, bool verify, bool verbose, bool yes)
        : link_(link),
          choice_(std::move(choice)),
          verify_(verify),
          verbose_(verbose),
          yes_(yes),
          tty_(ErrorIsTerminal()) {
        link_.transferListener = this;
    }
    ~TerminalHost() override {
        link_.transferListener = nullptr;
        downloader_.Stop();
    }

    // The worker on a thread of its own while this thread plays the window's
    // 166 ms progress timer. True when the run ended with the success message.
    bool Run() {
        fields.stopRequested = false;
        running_ = true;
        RunWorker(link_);
        CloseLine();
        // The device's settings are erased only at the end of a good update; one
        // that failed or was refused leaves them in place, with nothing to bring back.
        std::string saved;
        {
            const auto lock = Lock();
            saved = savedSettings_;
        }
        if (succeeded_ && !saved.empty())
            Say("after the device has restarted, bring them back with: pelmora-cli settings import '" + saved + "' --yes");
        return succeeded_;
    }
    // The worker was started (it may have ended since).
    bool Started() const { return running_.load(); }
    // The worker waits for an answer on the terminal.
    bool AtPrompt() const { return atPrompt_.load(); }

    // A line of the command's own, between progress lines.
    void Say(const std::string& text) {
        const auto lock = Lock();
        CloseLine();
        std::cout << text << "\n" << std::flush;
    }

    CHttpDownload& Downloader() { return downloader_; }

    // The device write in progress (between the worker's first and last write).
    bool Writing() const { return writing_.load(); }
    // Stops the device write at the next report boundary, or keeps one from starting.
    void StopWrite() { writeStop_ = true; }
    bool WriteStopped() const { return writeStop_.load(); }
    // Set when the province question could not be answered: exit 2.
    bool ProvinceChoiceMissing() const { return provinceChoiceMissing_; }

    // --- UpdateHost: device writes ---
    const UpdateJournal* Journal() override { return journal_.Path().empty() ? nullptr : &journal_; }
    const std::atomic<bool>* WriteStopFlag() override { return &writeStop_; }
    void OnDeviceWrite(bool writing) override { writing_ = writing; }

    // --- UpdateHost: questions and messages ---
    int AskProvinces() override {
        const auto lock = Lock();
        CloseLine();
        std::cout << texts::kProvinceQuestion << "\n";
        switch (choice_.source) {
        case ProvinceChoice::Source::kNational:
            std::cout << "  否 (--national)\n" << std::flush;
            fields.provinceSelection.mode = 0;
            return kProvincesGoOn;
        case ProvinceChoice::Source::kProvinces:
            std::cout << "  是: " << ChosenNames(choice_.selection) << "\n" << std::flush;
            fields.provinceSelection = choice_.selection;
            return kProvincesGoOn;
        case ProvinceChoice::Source::kTerminal:
            break;
        }
        // Writing the national package must be a choice, not a default.
        if (yes_ || !InputIsTerminal()) return MissingProvinceChoice();
        std::cout << std::flush;
        atPrompt_ = true;
        const std::optional<bool> yes = AskYesOrNo("是 (y) / 否 (n)?");
        atPrompt_ = false;
        if (!yes) return MissingProvinceChoice();  // end of input
        if (!*yes) {
            fields.provinceSelection.mode = 0;
            return kProvincesGoOn;
        }
        return AskProvinceList();
    }
    void ShowMessage(const std::string& text, MessageIcon icon, const std::string&,
                     const std::string& detail) override {
        const auto lock = Lock();
        CloseLine();
        succeeded_ = icon == MessageIcon::kInformation;
        std::cout << text << "\n" << std::flush;
        if (!detail.empty()) std::cerr << "pelmora-cli: " << detail << "\n" << std::flush;
    }
    void OpenFolder(const std::string& path) override {
        const auto lock = Lock();
        CloseLine();
        std::cerr << "work folder: " << path << "\n";
    }
    void OnSettingsSaved(const std::string& path) override {
        Say("settings saved to " + path);
        const auto lock = Lock();
        savedSettings_ = path;
    }
    void Diagnostic(const std::string& line) override {
        if (!verbose_) return;
        const auto lock = Lock();
        CloseLine();
        std::cerr << line << "\n";
    }

    // --- UpdateHost: members (the session fields are SessionFieldsHost's) ---
    DeviceLink& GetDeviceLink() override { return link_; }
    CHttpDownload& GetDownloader() override { return downloader_; }

    bool CheckWrittenPackage(DeviceLink& link, const TransferSchedule& written) override {
        if (!verify_) return true;
        const auto start = Clock::now();
        for (const RegionWrite& region : written.regions) {
            std::string problem;
            if (!VerifyRegion(link, region, &problem)) {
                Say("verify failed: " + problem);
                return false;
            }
        }
        char line[96] = {};
        std::snprintf(line, sizeof line, "verified %zu regions in %.1f s", written.regions.size(),
                      std::chrono::duration<double>(Clock::now() - start).count());
        Say(line);
        return true;
    }

protected:
    // The bar as one line: a gauge from position and range, then its text. On a
    // terminal the line is redrawn in place; in a log a line is written when the
    // text changed, progress refreshes at most once a second. An empty text (the
    // bar cleared) is not drawn.
    void DrawBar(const BarModel& bar, bool settled) override {
        if (bar.text.empty()) return;
        // The window shows a failed download in its bar and in the message box;
        // here the message's line follows, so the text is printed once.
        if (bar.text == texts::kDownloadFailed) return;
        std::string gauge;
        if (bar.range > 0) {
            constexpr uint32_t kWidth = 24;
            const uint64_t filled = std::min<uint64_t>(kWidth, uint64_t{bar.position} * kWidth / bar.range);
            gauge = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
        }
        const std::string line = gauge + bar.text;
        if (tty_) {
            std::cerr << RewrittenLine(line, lineColumns_);
            std::cerr << std::flush;
            lineOpen_ = true;
            return;
        }
        const auto now = Clock::now();
        if (line == lastLine_ || (!settled && now - lastLineAt_ < std::chrono::seconds(1))) return;
        PrintError("%s\n", line.c_str());
        std::cerr << std::flush;
        lastLine_ = line;
        lastLineAt_ = now;
    }

private:
    static std::string ChosenNames(const ProvinceSelection& s) {
        std::string out;
        for (std::size_t i = 0; i < kProvinceCount; ++i)
            if (s.selected[i]) out += (out.empty() ? "" : ",") + std::string(ProvinceNames()[i].utf8);
        return out;
    }

    int MissingProvinceChoice() {
        std::cerr << "pelmora-cli: " << kChooseProvinceRoute << "\n" << std::flush;
        provinceChoiceMissing_ = true;
        return kProvincesCancelled;
    }

    // The province dialog on the terminal; an empty answer leaves it.
    int AskProvinceList() {
        // Six to a row, each name padded to the widest (three Chinese
        // characters), so 黑龙江 and 内蒙古 keep the columns.
        std::string table;
        for (std::size_t i = 0; i < kProvinceCount; ++i) {
            const bool rowEnds = (i + 1) % 6 == 0 || i + 1 == kProvinceCount;
            char number[8] = {};
            std::snprintf(number, sizeof number, "%2zu ", i + 1);
            table += number;
            table += rowEnds ? std::string(ProvinceNames()[i].utf8) + "\n" : PadToColumns(ProvinceNames()[i].utf8, 8);
        }
        std::cerr << table << std::flush;
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::cerr << "provinces (numbers or names, at most 12; empty = cancel): " << std::flush;
            std::string line;
            atPrompt_ = true;
            const bool read = static_cast<bool>(std::getline(std::cin, line));
            atPrompt_ = false;
            if (!read || line.empty()) return kProvincesCancelled;
            ProvinceSelection selection;
            const std::string problem = BuildSelection(SplitList(line), selection);
            if (problem.empty()) {
                fields.provinceSelection = selection;
                std::cout << "  是: " << ChosenNames(selection) << "\n" << std::flush;
                return kProvincesGoOn;
            }
            std::cerr << kErrorPrefix << problem << "\n";
        }
        return kProvincesCancelled;
    }

    void CloseLine() {
        if (!lineOpen_) return;
        std::cerr << '\n' << std::flush;
        lineOpen_ = false;
        lineColumns_ = 0;
    }

    DeviceLink& link_;
    ProvinceChoice choice_;
    bool verify_ = false;
    bool verbose_ = false;
    bool yes_ = false;
    bool tty_ = false;
    std::size_t lineColumns_ = 0;  // of the bar line drawn last
    CHttpDownload downloader_;

    bool lineOpen_ = false;
    std::string lastLine_;
    Clock::time_point lastLineAt_{};
    bool succeeded_ = false;
    bool provinceChoiceMissing_ = false;
    UpdateJournal journal_{UpdateJournal::DefaultPath()};
    std::atomic<bool> writing_{false};
    std::string savedSettings_;  // the copy made before this update's first write
    std::atomic<bool> writeStop_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> atPrompt_{false};

};

// SIGINT and SIGTERM during `update`. While the device is being written, the
// first one only warns (stopping leaves the device with incomplete data) and a
// second within 5 s stops the write at the next report boundary; the run then
// ends as interrupted (exit 130). Outside the write the program ends at once,
// removing the extraction folder as the worker's end would.
//
// The signals are blocked in every thread from Block() on and taken by this
// watcher's own thread (WaitForStopSignal), so no handler runs inside the worker.
class InterruptWatch {
public:
    static void Block() { BlockStopSignals(); }

    explicit InterruptWatch(TerminalHost& host) : host_(host), thread_([this] { Watch(); }) {}
    ~InterruptWatch() {
        done_ = true;
        WakeStopWaiter(thread_);
        thread_.join();
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The folder an interrupted network run leaves behind otherwise.
    void SetExtractionFolder(const std::string& folder) {
        std::lock_guard<std::mutex> lock(mutex_);
        extractionFolder_ = folder;
    }
    // The version check's own file while it is being fetched ("" after).
    void SetVersionFile(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        versionFile_ = path;
    }
    // A second signal stopped the device write.
    bool Interrupted() const { return interrupted_.load(); }
    // A signal outside the write stopped the run.
    bool Stopped() const { return stopped_.load(); }

private:
    void Watch() {
        std::optional<Clock::time_point> warnedAt;
        while (!done_.load()) {
            if (!WaitForStopSignal(100)) continue;
            if (stopped_.load()) continue;
            if (!host_.Writing()) {
                EndNow();
                continue;
            }
            const auto now = Clock::now();
            if (warnedAt && now - *warnedAt <= kSecondSignalWindow) {
                interrupted_ = true;
                host_.StopWrite();
                continue;
            }
            warnedAt = now;
            std::cerr << "\n" << kWriteWarning << "\n" << std::flush;
        }
    }

    // Nothing of the device is at stake: stop what runs and end. A running
    // worker ends by itself (the archiver's group killed, its tree removed) and
    // the command reports it; one held by a terminal prompt, or the command's
    // own steps before the worker, end here.
    void EndNow() {
        stopped_ = true;
        host_.StopWrite();                  // a write about to begin does not
        host_.fields.stopRequested = true;  // the archiver is cancelled, no message box follows
        host_.Downloader().RequestAbort();
        while (host_.fields.workerRunning.load() && !host_.AtPrompt())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (host_.Started() && !host_.fields.workerRunning.load()) return;
        std::string folder;
        std::string versionFile;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            folder = extractionFolder_;
            versionFile = versionFile_;
        }
        if (!folder.empty()) DeleteTree(folder);
        std::error_code ec;
        if (!versionFile.empty()) std::filesystem::remove(PathFromUtf8(versionFile), ec);
        std::cout << std::flush;
        std::cerr << "\npelmora-cli: interrupted\n" << std::flush;
        std::_Exit(kExitInterrupted);
    }

    TerminalHost& host_;
    std::atomic<bool> done_{false};
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::string extractionFolder_;
    std::string versionFile_;
    std::thread thread_;
};

// The version check of the network route: the endpoint for the device's brand
// (or the one given), its version file, and from it packageUrl and
// networkVersion. An endpoint that names an archive is the package itself.
bool CheckVersion(CliContext& ctx, const UpdateOptions& opt, TerminalHost& host, InterruptWatch& interrupts) {
    const DeviceLink& link = host.GetDeviceLink();
    std::string endpoint = opt.endpoint;
    if (endpoint.empty()) {
        const std::string brand(reinterpret_cast<const char*>(link.info.brandBlock.data()), link.info.brandBlock.size());
        endpoint = SelectVersionEndpoint(brand, *ctx.config);
        if (endpoint.empty()) {
            std::cerr << kErrorPrefix << "no version-file endpoint serves this device's brand; give --endpoint or a package file\n";
            ctx.exitCode = kExitFailed;
            return false;
        }
    }
    if (IsPackageArchiveAddress(endpoint)) {
        host.fields.packageUrl = endpoint;
        host.Say("package address   " + endpoint);
        return true;
    }

    host.Say("version file      " + endpoint);
    host.Say(texts::kCheckingVersion);
    InlineVersionDownload download(host.Downloader(), nullptr);
    if (!download.RootReason().empty()) {
        std::cerr << kErrorPrefix << texts::kVersionCheckFailed << "\n" << kErrorPrefix << R(ReasonCode::kWorkFolderUnusable, {download.RootReason()}).Chinese() << "\n";
        ctx.exitCode = kExitFailed;
        return false;
    }
    if (!download.Prepared()) {
        std::cerr << kErrorPrefix << "cannot create a file in the temporary folder\n";
        ctx.exitCode = kExitFailed;
        return false;
    }
    VersionCheck check;
    VersionCheckActions done;
    interrupts.SetVersionFile(download.Path());
    const std::string error = RunVersionCheck(check, endpoint, download, &done);
    interrupts.SetVersionFile("");
    // A version line without digits gives 0 and still names the package.
    if (check.networkVersion < 0 || check.packageUrl.empty()) {
        std::cerr << "pelmora-cli: " << texts::kVersionCheckFailed << "\n";
        if (!error.empty()) std::cerr << "pelmora-cli: " << WithoutLineEnd(error) << "\n";
        else if (download.Code() != DL_OK) std::cerr << "pelmora-cli: " << download.FailureReason().Chinese() << " (" << endpoint << ")\n";
        else std::cerr << "pelmora-cli: the version file from " << endpoint << " is not valid\n";
        ctx.exitCode = kExitFailed;
        return false;
    }
    host.fields.networkVersion = check.networkVersion;
    host.fields.packageUrl = check.packageUrl;
    host.Say(done.statusText.value_or(std::string()));
    host.Say("package address   " + check.packageUrl);
    return true;
}

// False when the plan does not fit (or the device's information is uncertain).
bool PrintPlan(DeviceLink& link, const UpdatePackage& package) {
    const FirmwareImage* image = FindImage(package, link.info.ModelIdWord());
    const PlanDecision d = DecideTransferPlan(link.info, package, image);
    Print("firmware image    %s\n", image ? "found for this device" : "none for this device");
    const char* layoutText = "older fixed layout";
    if (d.action == PlanDecision::LayoutAction::kStoreNew)
        layoutText = "new computed layout (record stored, reserved zone erased)";
    else if (d.action == PlanDecision::LayoutAction::kReturnToOlder)
        layoutText = "back to the older layout (record erased)";
    else if (d.computedLayout)
        layoutText = "the device's current layout record";
    Print("layout            %s\n", layoutText);
    Print("memory size       0x%X\n", link.info.memorySize);
    if (d.newLayout)
        Print("layout end        0x%X\n", d.layout.Word(layout::kEndAddress));
    const Reason uncertain = UncertainInfoReason(link.info, kUpdateRestsOn);
    if (!uncertain.empty()) {
        Print("fits              unknown\n%s\n", texts::kTransferFailed);
        std::cerr << "pelmora-cli: " << uncertain.Chinese() << "\n";
        return false;
    }
    if (d.result != kTransferWritten) {
        Print("fits              no\n%s\n", ResultText(d.result));
        if (!d.reason.empty()) std::cerr << "pelmora-cli: " << d.reason.Chinese() << "\n";
        return d.result == kTransferWritten;
    }
    const Reason overwrite =
        BrandOverwriteReason(link, package, d.plan, d.action == PlanDecision::LayoutAction::kReturnToOlder);
    if (!overwrite.empty()) {
        Print("fits              no\n%s\n", texts::kTransferFailed);
        std::cerr << "pelmora-cli: " << overwrite.Chinese() << "\n";
        return false;
    }
    const TransferSchedule s = ScheduleTransfer(package, image, d.plan, link.info.brandRewritten);
    Print("%-26s %4s %10s %10s %10s\n", "region", "area", "address", "size", "end");
    for (std::size_t i = 0; i < s.regions.size(); ++i) {
        if (s.missingSoundSet && i == s.missingSoundAt) break;
        const RegionWrite& r = s.regions[i];
        Print("%-26s %4u %#10x %#10x %#10x\n", r.name.c_str(), static_cast<unsigned>(r.area), r.address, r.size,
                    r.address + r.size);
    }
    if (s.missingSoundSet) Print("%s\n", ResultText(kTransferNoSoundSet));
    Print("total             %llu bytes\nfits              %s\n", static_cast<unsigned long long>(s.total),
                s.missingSoundSet ? "no" : "yes");
    return !s.missingSoundSet;
}

// The checks made before anything is sent. False sets the exit code.
bool CheckOptions(CliContext& ctx, const UpdateOptions& opt, ProvinceChoice& choice) {
    auto bad = [&ctx](const std::string& text) {
        std::cerr << "pelmora-cli: " << text << "\n";
        ctx.exitCode = kExitBadInput;
        return false;
    };
    if (opt.file.empty() == !opt.network) return bad("give either a package file or --network");
    if (opt.national && !opt.provinces.empty()) return bad("choose either --national or --provinces");
    if (opt.national) choice.source = ProvinceChoice::Source::kNational;
    if (!opt.provinces.empty()) {
        choice.source = ProvinceChoice::Source::kProvinces;
        const std::string problem = BuildSelection(opt.provinces, choice.selection);
        if (!problem.empty()) return bad(problem);
    }
    if (opt.file.empty()) return true;

    // The local file is read once here so that a wrong file is bad input, not a
    // failed update; the worker reads it again.
    UpdatePackage package;
    LoadStatus status = LoadStatus::kLoaded;
    if (!LoadPackage(package, PathFromUtf8(opt.file), *ctx.config, &status) || !MatchesBuildMaker(package, *ctx.config)) {
        std::cerr << kErrorPrefix << texts::kWrongPackage << "\n";
        if (status != LoadStatus::kLoaded)
            std::cerr << kErrorPrefix << LoadStatusText(status).Chinese() << "\n";
        else
            std::cerr << kErrorPrefix << MakerMismatchReason(package, *ctx.config).Chinese() << "\n";
        ctx.exitCode = kExitBadInput;
        return false;
    }
    if (!opt.provinces.empty() && package.provinceBlocks.empty()) return bad("this package carries no province data");
    if (opt.yes && choice.source == ProvinceChoice::Source::kTerminal && !package.provinceBlocks.empty())
        return bad(kChooseProvinceRoute);
    return true;
}

void RunUpdate(CliContext& ctx, const UpdateOptions& opt) {
    ProvinceChoice choice;
    if (!CheckOptions(ctx, opt, choice)) return;
    // Before any thread starts, so that every thread has them blocked.
    InterruptWatch::Block();

    CliDevice dev(*ctx.config);
    if (!ctx.tracePath.empty()) {
        if (!dev.trace.Open(ctx.tracePath)) {
            std::cerr << kErrorPrefix << "cannot create the trace file " << ctx.tracePath << "\n";
            ctx.exitCode = kExitBadInput;
            return;
        }
        dev.link.SetTrace(&dev.trace);
    }
    dev.link.SetSimDir(ctx.simDir);
    Reason error;
    if (!ConnectDevice(dev.link, &error)) {
        std::cerr << kErrorPrefix << texts::kNotConnected << "\n" << kErrorPrefix << error.Chinese() << "\n";
        ctx.exitCode = kExitFailed;
        return;
    }
    DeviceLink& link = dev.link;
    // On a terminal, an incomplete reading is offered to be read again; without
    // one (or with --yes) the update refuses it with the reason.
    while (!opt.yes && InputIsTerminal() && !UncertainInfoReason(link.info, kUpdateRestsOn).empty()) {
        std::cerr << "pelmora-cli: " << UncertainInfoReason(link.info, kUpdateRestsOn).Chinese() << "\n";
        if (!AskYesNo("read the device again?")) break;
        link.Close();
        if (!ConnectDevice(link, &error)) {
            std::cerr << texts::kNotConnected << "\n" << error.Chinese() << "\n";
            ctx.exitCode = kExitFailed;
            return;
        }
    }

    TerminalHost host(link, choice, opt.verify, ctx.verbose, opt.yes);
    InterruptWatch interrupts(host);
    host.fields.localPackagePath = opt.file;
    host.Say(std::string(texts::kConnected) + texts::kCurrentVersion + link.DataVersionText());
    if (opt.network && !CheckVersion(ctx, opt, host, interrupts)) {
        link.EndSession();
        return;
    }

    if (opt.dryRun) {
        if (!opt.file.empty()) {
            UpdatePackage package;
            LoadPackage(package, PathFromUtf8(opt.file), *ctx.config);
            if (!PrintPlan(link, package)) ctx.exitCode = kExitFailed;
        } else {
            Print("dry run: nothing downloaded or written\n");
        }
        link.EndSession();
        return;
    }

    UpdateRequestState state;
    state.connected = link.IsConnected();
    state.localPackageChosen = !host.fields.localPackagePath.empty();
    state.networkVersion = host.fields.networkVersion;
    state.deviceVersion = link.DataVersionNumber();
    state.lastUpdateIncomplete =
        LastUpdateIncomplete(UpdateJournal(UpdateJournal::DefaultPath()).Read(), IdentityOf(link.info));
    if (state.lastUpdateIncomplete) host.Say(texts::kLastUpdateIncomplete);
    const UpdateRequestAction action = DecideUpdateRequest(state);
    if (action == UpdateRequestAction::kNotConnected) {
        std::cerr << kErrorPrefix << texts::kNotConnected << "\n";
        ctx.exitCode = kExitFailed;
        return;
    }
    if (opt.yes) {
        if (action == UpdateRequestAction::kAskFirst) host.Say(std::string(texts::kAlreadyNewest) + "  是 (--yes)");
    } else {
        if (!InputIsTerminal()) {
            std::cerr << kErrorPrefix << "writing needs confirmation: add --yes\n";
            ctx.exitCode = kExitBadInput;
            link.EndSession();
            return;
        }
        const std::string question = action == UpdateRequestAction::kAskFirst
                                         ? std::string(texts::kAlreadyNewest)
                                         : "write " + (opt.file.empty() ? host.fields.packageUrl : opt.file) +
                                               " into the device?";
        if (!AskYesNo(question)) {
            link.EndSession();
            return;
        }
    }

    const std::string extractionFolder =
        opt.file.empty() ? MakePackageWorkNames(host.fields.packageUrl).extractionFolder : std::string();
    interrupts.SetExtractionFolder(extractionFolder);
    const bool succeeded = host.Run();
    if (host.ProvinceChoiceMissing()) {
        // Refused, not cancelled by the owner: nothing unpacked is kept for later.
        if (!extractionFolder.empty()) DeleteTree(extractionFolder);
        ctx.exitCode = kExitBadInput;
    } else if (interrupts.Interrupted() && !succeeded) {
        std::cerr << "pelmora-cli: " << kInterruptedLine << "\n" << std::flush;
        ctx.exitCode = kExitInterrupted;
    } else if (interrupts.Stopped()) {
        std::cerr << "pelmora-cli: interrupted\n" << std::flush;
        ctx.exitCode = kExitInterrupted;
    } else {
        ctx.exitCode = succeeded ? kExitOk : kExitFailed;
    }
}

}  // namespace

void AddUpdateCommand(CLI::App& app, CliContext& ctx) {
    auto opt = std::make_shared<UpdateOptions>();
    CLI::App* update = app.add_subcommand("update", "Update the device from a package file (.dpq) or from the network");
    update->add_option("file", opt->file, "The package file (the local route)");
    CLI::Option* network =
        update->add_flag("--network", opt->network, "Check the newest version, download, unpack and write it");
    update->add_option("--endpoint", opt->endpoint, "Version-file endpoint (or package archive address) to use")
        ->needs(network);
    update->add_flag("--national", opt->national, "Answer the province question with the national slim package");
    update->add_option("--provinces", opt->provinces, "Up to 12 provinces, e.g. 北京,上海")->delimiter(',');
    update->add_flag("-y,--yes", opt->yes,
                     "Do not ask before writing (a package with province data then needs --national or --provinces)");
    update->add_flag("--verify", opt->verify, "Read every written region back and compare");
    update->add_flag("--dry-run", opt->dryRun, "Print the transfer plan (or the package address) without writing");
    update->callback([&ctx, opt] { RunUpdate(ctx, *opt); });
}

}  // namespace pelmora::cli
