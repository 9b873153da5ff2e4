// pelmora-cli check | fetch: the version check and the package download with its
// unpacking, from the terminal.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/device_link.h"
#include "net/archiver.h"
#include "net/http_download.h"
#include "net/version_check.h"
#include "net/work_folders.h"
#include "session/update_texts.h"
#include "text/gbk.h"
#include "tools/cli/cli_context.h"
#include "tools/cli/console.h"
#include "tools/cli/interrupt_stop.h"
#include "tools/cli/inline_version_download.h"
#include "text/wide_text.h"

namespace pelmora::cli {
namespace {

namespace fs = std::filesystem;

// Shows the download on the terminal (when stderr is one) and keeps the outcome.
class TerminalProgress : public DownloadListener {
public:
    void OnDownloadDone(uint32_t code, int64_t) override {
        code_ = code;
        // A final redraw with the full size, so a finished download does not stay on its last
        // partial figure. It is skipped when no size was announced.
        if (code == DL_OK && size_ > 0) Show(0, size_);
        // The progress line is rewritten in place and has no line end, so one is added before
        // other messages, but only if a line was really drawn.
        if (shown_) std::cerr << '\n';
    }
    void OnDownloadSize(uint64_t length, uint32_t) override { size_ = length; }
    void OnDownloadStatus(uint32_t) override {}
    void OnDownloadProgress(uint64_t speed, uint64_t received) override { Show(speed, received); }

    uint32_t Code() const { return code_; }
private:
    void Show(uint64_t speed, uint64_t received) {
        // When stderr goes to a file or pipe nothing is drawn, and `shown_` stays false, so
        // OnDownloadDone adds no blank line either.
        if (!ErrorIsTerminal()) return;
        std::cerr << RewrittenLine(FormatDownloadProgress(speed, received, size_), lineColumns_) << std::flush;
        shown_ = true;
    }
    uint64_t size_ = 0;
    // Starts as aborted, so a download that never reports its end cannot be taken for a success by
    // the callers that test Code().
    uint32_t code_ = DL_ABORTED;
    bool shown_ = false;
    std::size_t lineColumns_ = 0;  // of the line shown last
};

std::string WithoutLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The shell convention for a program ended by Ctrl-C: 128 plus the signal number 2. A stop by
// SIGTERM gets the same code.
constexpr int kExitInterrupted = 130;

// Begins with a line end because the cursor may still stand on an unfinished progress line.
void PrintInterrupted() { std::cerr << "\n" << kErrorPrefix << "interrupted\n" << std::flush; }

// Downloads `url` into `path`; on failure prints one line and returns false.
// Ctrl-C or SIGTERM aborts it: false with *interrupted set, nothing printed.
bool Download(const std::string& url, const std::string& path, const char* what, const DownloadBounds& bounds,
              bool* interrupted) {
    // Declared before the downloader, which holds a pointer to it, so it is destroyed after the
    // downloader.
    TerminalProgress progress;
    DownloadRequest request;
    request.notifyWindow = &progress;
    request.url = url;
    request.localPath = path;
    request.bounds = bounds;
    CHttpDownload downloader;
    downloader.Configure(request);
    std::string error;
    {
        std::atomic<bool> stop{false};
        // The guard covers only this block: signals reach the downloader while it runs, and the
        // guard is gone before the downloader is. Interrupted() has to be asked inside the block.
        InterruptStop interrupt(stop, &downloader);
        error = downloader.Start(true);
        downloader.Stop();
        *interrupted = interrupt.Interrupted();
    }
    // Tested first, because an interrupted transfer also looks like a failed one and would
    // otherwise print a misleading reason.
    if (*interrupted) return false;
    // Two kinds of failure: `error` is what Start itself returned, while the listener's code below
    // tells how the transfer ended. Both must be good.
    if (!error.empty()) {
        std::cerr << kErrorPrefix << what << ": " << WithoutLineEnd(error) << "\n";
        return false;
    }
    if (progress.Code() != DL_OK) {
        std::cerr << kErrorPrefix << what << " failed: " << downloader.LastFailureReason().Chinese() << " ("
                  << downloader.Url() << ")\n";
        return false;
    }
    return true;
}

struct CheckOptions {
    std::string brand;
    std::string endpoint;
    bool json = false;
};

// The version-file endpoint for the chosen brand, or the connected device's.
bool ChooseEndpoint(CliContext& ctx, const CheckOptions& o, std::string& endpoint) {
    // An explicit endpoint wins and needs neither a brand nor a device, so the check can run with
    // nothing plugged in.
    if (!o.endpoint.empty()) {
        endpoint = o.endpoint;
        return true;
    }
    std::string brand;
    if (!o.brand.empty()) {
        // The device's brand block is raw bytes while the option is UTF-8, so the option is
        // converted to GBK before the lookup. Text with no GBK form is bad input, not a missing
        // endpoint.
        const auto gbk = Utf8ToGbk(o.brand);
        if (!gbk) {
            std::cerr << kErrorPrefix << "check: the brand text cannot be written in GBK\n";
            ctx.exitCode = kExitBadInput;
            return false;
        }
        brand = *gbk;
    } else {
        DeviceLink link(*ctx.config);
        link.SetSimDir(ctx.simDir);
        std::string error;
        if (!ConnectDevice(link, &error)) {
            std::cerr << kErrorPrefix << "check: no device (" << WithoutLineEnd(error) << "); give --brand or --endpoint\n";
            ctx.exitCode = kExitFailed;
            return false;
        }
        // The whole block is copied with its explicit size, zero bytes included;
        // SelectVersionEndpoint gets it as the device sent it.
        brand.assign(reinterpret_cast<const char*>(link.info.brandBlock.data()), link.info.brandBlock.size());
        // The device is released before the version file is fetched, so a slow server does not
        // keep it occupied.
        link.EndSession();
        link.Close();
    }
    endpoint = SelectVersionEndpoint(brand, *ctx.config);
    if (endpoint.empty()) {
        std::cerr << kErrorPrefix << "check: this build has no version-file endpoint for that brand\n";
        ctx.exitCode = kExitFailed;
        return false;
    }
    return true;
}

// Picks the endpoint, fetches the version file and prints what RunVersionCheck read from it. The
// outcome is judged in order: interruption, an error of the check, the transfer's code, then the
// version number; each test assumes that the earlier ones passed.
void RunCheck(CliContext& ctx, const CheckOptions& o) {
    std::string endpoint;
    if (!ChooseEndpoint(ctx, o, endpoint)) return;

    TerminalProgress progress;
    CHttpDownload downloader;
    // Holds on to the downloader and the progress listener, so it is declared after both and is
    // destroyed before them.
    InlineVersionDownload download(downloader, &progress);
    if (!download.RootReason().empty()) {
        std::cerr << kErrorPrefix << "check: " << R(ReasonCode::kWorkFolderUnusable, {download.RootReason()}).Chinese() << "\n";
        ctx.exitCode = kExitFailed;
        return;
    }
    if (!download.Prepared()) {
        std::cerr << kErrorPrefix << "check: cannot create a file in the temporary folder\n";
        ctx.exitCode = kExitFailed;
        return;
    }
    VersionCheck check;
    VersionCheckActions done;
    std::string error;
    {
        std::atomic<bool> stop{false};
        InterruptStop interrupt(stop, &downloader);
        error = RunVersionCheck(check, endpoint, download, &done);
        // Comes before `error` is looked at, so Ctrl-C ends with the interrupted code and not with
        // the download error it causes.
        if (interrupt.Interrupted()) {
            // The version file goes with `download`.
            PrintInterrupted();
            ctx.exitCode = kExitInterrupted;
            return;
        }
    }
    if (!error.empty()) {
        std::cerr << kErrorPrefix << "check: version file: " << WithoutLineEnd(error) << "\n";
        ctx.exitCode = kExitFailed;
        return;
    }
    if (progress.Code() != DL_OK) {
        std::cerr << kErrorPrefix << "check: version file failed: " << downloader.LastFailureReason().Chinese()
                  << " (" << downloader.Url() << ")\n";
        ctx.exitCode = kExitFailed;
        return;
    }
    // A line 1 without digits reads as version 0, as the window shows it; only
    // a file that could not be read has none.
    if (check.networkVersion < 0) {
        std::cerr << kErrorPrefix << "check: 获取版本失败！ the version file from " << endpoint << " is not valid\n";
        ctx.exitCode = kExitFailed;
        return;
    }
    if (o.json) {
        nlohmann::json j;
        j["versionFileUrl"] = endpoint;
        j["networkVersion"] = check.networkVersion;
        j["packageUrl"] = check.packageUrl;
        std::cout << j.dump(2) << "\n";
    } else {
        std::cout << "versionFileUrl  " << endpoint << "\n"
                  << "networkVersion  " << check.networkVersion << "\n"
                  << "packageUrl      " << check.packageUrl << "\n";
    }
}

// A folder under `dir` that did not exist before: `stem` and a random suffix.
// Empty when none could be made (`error` says why).
std::string MakeFreshFolder(const std::string& dir, const std::string& stem, std::string& error) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::error_code ec;
    // Six characters out of 36 give 2,176,782,336 names, so a clash is rare and simply tries
    // again. The limit keeps the loop finite.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem + "-";
        // sizeof counts the string's terminating zero, so 1 is taken off to pick only from the 36
        // visible characters.
        for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        const fs::path path = PathFromUtf8(dir) / PathFromUtf8(name);
        // create_directory is true only when this call made the folder.
        if (fs::create_directory(path, ec)) return Utf8FromPath(path);
        // False without an error means that the name is taken, which is worth another try. A real
        // error, such as a missing permission, would repeat for every name, so the loop stops.
        if (ec) break;
    }
    error = ec ? ec.message() : "every name tried already exists";
    return {};
}

// The download and its unpacking happen in a folder of fetch's own, made fresh
// under DIR: the names the server's address gives never reach a file fetch did
// not make. On failure that folder goes again, with DIR when fetch made it.
void RunFetch(CliContext& ctx, const std::string& url, const std::string& dir) {
    const PackageWorkNames urlNames = MakePackageWorkNames(url, dir);
    if (!urlNames.usable) {
        std::cerr << kErrorPrefix << "fetch: " << texts::kDownloadFailed << " the package address names no file: " << url << "\n";
        ctx.exitCode = kExitFailed;
        return;
    }
    // The folders of DIR's path that fetch makes, deepest first.
    std::vector<fs::path> madeFolders;
    std::error_code ec;
    // Walks up from DIR to the first folder that exists. With only /tmp present, /tmp/a/b collects
    // /tmp/a/b and then /tmp/a; removal later needs that order, since a parent can go only once
    // its child is gone.
    for (fs::path p = fs::absolute(PathFromUtf8(dir), ec); !ec && !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        madeFolders.push_back(p);
        // The parent of a root is the root itself, so a root that does not exist would keep the
        // loop running forever.
        if (p == p.parent_path()) break;
    }
    // Must come after the walk above, which could no longer tell new folders from old ones once
    // they are made.
    if (!ec && !madeFolders.empty()) fs::create_directories(PathFromUtf8(dir), ec);
    std::string error;
    const std::string folder =
        ec ? std::string() : MakeFreshFolder(dir, urlNames.baseName.empty() ? "fetch" : urlNames.baseName, error);
    if (folder.empty()) {
        std::cerr << kErrorPrefix << "fetch: cannot create a work folder in " << dir << ": "
                  << (ec ? ec.message() : error) << "\n";
        ctx.exitCode = kExitFailed;
        return;
    }
    const std::string downloadedFile = folder + "/" + urlNames.fileName;
    const std::string extractionFolder = folder + "/TmpTmp";
    // Every failure from here on leaves through this lambda. It removes the work folder first,
    // since the folders above it can go only when empty, and it keeps a DIR that something else
    // has put files into.
    auto fail = [&](int code) {
        DeleteTree(folder);
        std::error_code ignored;
        for (const fs::path& made : madeFolders) fs::remove(made, ignored);  // only while empty
        ctx.exitCode = code;
    };

    bool interrupted = false;
    if (!Download(url, downloadedFile, "fetch: package", PackageBounds(), &interrupted)) {
        if (interrupted) PrintInterrupted();
        return fail(interrupted ? kExitInterrupted : kExitFailed);
    }
    // The name decides before any program is started, so a download that is no archive gets its
    // own message.
    if (!IsArchivePath(downloadedFile)) {
        std::cerr << kErrorPrefix << "fetch: " << texts::kPackageNotFound << " " << urlNames.fileName
                  << " is not a rar, zip or 7z archive\n";
        return fail(kExitFailed);
    }
    const auto archiver = FindArchiver(extractionFolder, downloadedFile);
    if (!archiver) {
        std::cerr << kErrorPrefix << "fetch: no archiver for " << urlNames.fileName << " installed (" << ArchiverNames() << ")\n";
        return fail(kExitFailed);
    }
    std::atomic<bool> stop{false};
    ArchiverRun run;
    {
        InterruptStop interrupt(stop, nullptr);
        run = RunArchiver(*archiver, ExtractionBounds{}, &stop);
    }
    // Asked before the other results, so a stop by the user is not reported as an archiver that
    // failed.
    if (run.bound == ExtractionBound::kCancelled) {
        PrintInterrupted();
        return fail(kExitInterrupted);
    }
    if (!run.started) {
        std::cerr << kErrorPrefix << "fetch: " << archiver->name << " could not be started\n";
        return fail(kExitFailed);
    }
    // Both a bound that was hit and a failure of the archiver itself reject the result, even if
    // some files were already unpacked.
    if (run.bound != ExtractionBound::kNone || run.failure != ExtractionFailure::kNone) {
        std::cerr << kErrorPrefix << "fetch: " << texts::kTransferFailed << " " << ExtractionReason(*archiver, run).Chinese()
                  << "\n";
        return fail(kExitFailed);
    }
    std::string package;
    EnumerateFiles(
        extractionFolder,
        [&](const std::string& p, bool isFolder) { return MatchPackageFile(p, isFolder, package); }, true);
    if (package.empty()) {
        std::cerr << kErrorPrefix << "fetch: " << texts::kPackageNotFound << " no .dpq file in " << urlNames.fileName << " (unpacked with "
                  << archiver->name << ")\n";
        // A warning alone does not fail the command, but when no package is found it may explain
        // why, so it is shown here.
        if (run.warning) std::cerr << ExtractionReason(*archiver, run).Chinese() << "\n";
        return fail(kExitFailed);
    }
    // Only the package path goes to stdout, so a script can capture it. The work folder stays in
    // place on success, because the package lies inside it.
    std::cout << package << "\n";
}

}  // namespace

void AddNetCommands(CLI::App& app, CliContext& ctx) {
    // One shared object holds all options of `check`; the callback keeps it alive until parsing
    // has filled it in.
    auto check = std::make_shared<CheckOptions>();
    CLI::App* c = app.add_subcommand(
        "check", "Fetch the version file for the connected device's brand (or the given one) and show the newest version");
    CLI::Option* brand = c->add_option("--brand", check->brand, "Brand text (UTF-8) instead of the device's");
    CLI::Option* endpoint = c->add_option("--endpoint", check->endpoint, "Version-file address to fetch instead");
    // CLI11 rejects a command line with both options, so ChooseEndpoint never has to drop a given
    // brand silently.
    brand->excludes(endpoint);
    c->add_flag("--json", check->json, "Print versionFileUrl, networkVersion and packageUrl as JSON");
    c->callback([&ctx, check] { RunCheck(ctx, *check); });

    auto url = std::make_shared<std::string>();
    auto dir = std::make_shared<std::string>();
    CLI::App* f = app.add_subcommand("fetch", "Download a package archive into a new folder under DIR, unpack it there and print the package file found");
    f->add_option("URL", *url, "Package address")->required();
    f->add_option("DIR", *dir, "Folder in which fetch makes a new folder of its own (NAME-xxxxxx) for the download and its unpacking")->required();
    // Both arguments are required, so RunFetch runs only when an address and a folder were given.
    // `ctx` is held by reference and must outlive the parsing.
    f->callback([&ctx, url, dir] { RunFetch(ctx, *url, *dir); });
}

}  // namespace pelmora::cli
