#include "net/archiver.h"

#include "net/archiver_run.h"
#include "net/work_folders.h"
#include "text/wide_text.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace pelmora {
namespace {

int RemoveUnsafeBelow(const fs::path& folder) {
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    std::vector<fs::path> entries;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    int removed = 0;
    for (const fs::path& p : entries) {
        const fs::file_status st = fs::symlink_status(p, ec);
        if (ec) continue;
        if (fs::is_directory(st)) {
            removed += RemoveUnsafeBelow(p);
            continue;
        }
        // A second hard link may be the same file as one outside the folder.
        if (fs::is_regular_file(st) && fs::hard_link_count(p, ec) == 1 && !ec) continue;
        if (fs::remove(p, ec)) ++removed;
    }
    return removed;
}

}  // namespace

int RemoveUnsafeEntries(const std::string& folder) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const fs::path p = PathFromUtf8(path);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(p, ec)) || ec) return 0;
    return RemoveUnsafeBelow(p);
}

// The extraction folder must be a real folder of ours: a link (or anything else)
// in its place would send the archiver's output elsewhere.
void PrepareExtractionFolder(const std::string& destination) {
    std::string path = destination;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const fs::path p = PathFromUtf8(path);
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) fs::remove(p, ec);
    fs::create_directories(p, ec);
}

const char* ExtractionBoundReason(ExtractionBound bound) {
    switch (bound) {
    case ExtractionBound::kNone: return "";
    case ExtractionBound::kTooLarge: return "the archive unpacks to more than a package can be";
    case ExtractionBound::kTooManyEntries: return "the archive holds more entries than a package archive can";
    case ExtractionBound::kTimedOut: return "unpacking took too long";
    case ExtractionBound::kCancelled: return "unpacking was stopped";
    }
    return "";
}

namespace {

// What the archivers' documented exit codes mean; "" for a code without one.
const char* ExitCodeMeaning(const std::string& archiver, int code) {
    if (archiver == "WinRAR") {
        switch (code) {
        case 1: return "a warning";
        case 2: return "a fatal error";
        case 3: return "a CRC error: the archive is damaged";
        case 4: return "the archive is locked";
        case 5: return "a write error";
        case 6: return "a file could not be opened";
        case 7: return "a wrong command line";
        case 8: return "not enough memory";
        case 9: return "a file could not be created";
        case 10: return "no file matched";
        case 11: return "a wrong password";
        case 255: return "stopped by the user";
        default: return "";
        }
    }
    switch (code) {  // 7-Zip, and HaoZip, which is built on it
    case 1: return "a warning";
    case 2: return "a fatal error: the archive is damaged or cannot be read";
    case 7: return "a wrong command line";
    case 8: return "not enough memory";
    case 255: return "stopped by the user";
    default: return "";
    }
}

std::string Quoted(const std::string& entry) { return "\"" + entry + "\""; }

}  // namespace

std::string ExtractionReason(const ArchiverCommand& command, const ArchiverRun& run) {
    if (run.bound != ExtractionBound::kNone) return ExtractionBoundReason(run.bound);
    const std::string entry = run.entry.empty() ? std::string() : Quoted(run.entry);
    const std::string cause = run.detail.empty() ? std::string() : ": " + run.detail;
    switch (run.failure) {
    case ExtractionFailure::kNone: break;
    case ExtractionFailure::kUnreadable:
        return (entry.empty() ? std::string("the archive could not be read")
                              : "the archive could not be read after the entry " + entry) +
               cause;
    case ExtractionFailure::kDamagedEntry: return "the archive's entry " + entry + " is damaged" + cause;
    case ExtractionFailure::kEncrypted:
        return entry.empty() ? "the archive is encrypted" + cause : "the archive's entry " + entry + " is encrypted";
    case ExtractionFailure::kPartOfVolumes:
        return "the archive is one part of a multi-volume archive: the entry " + entry +
               " is split with a part that was not downloaded";
    case ExtractionFailure::kUnsafeEntry: return "the archive's entry " + entry + " is refused" + cause;
    case ExtractionFailure::kDiskFull:
        return "the disk is full: the archive's entry " + entry + " does not fit in " + command.destination + cause;
    case ExtractionFailure::kWriteFailed:
        return "the archive's entry " + entry + " could not be written in " + command.destination + cause;
    case ExtractionFailure::kArchiverError: {
        const char* meaning = ExitCodeMeaning(command.name, run.exitCode);
        return command.name + " ended with exit code " + std::to_string(run.exitCode) +
               (*meaning ? std::string(" (") + meaning + ")" : std::string());
    }
    }
    if (run.warning) return command.name + " ended with a warning (exit code " + std::to_string(run.exitCode) + ")";
    return "";
}

void JudgeArchiverExitCode(ArchiverRun& run) {
    if (run.exitCode == 0) return;
    if (run.exitCode == 1) {
        run.warning = true;
        return;
    }
    run.failure = ExtractionFailure::kArchiverError;
}

ExtractionBound MeasureExtraction(const std::string& folder, const ExtractionBounds& bounds) {
    if (bounds.maxBytes == 0 && bounds.maxEntries == 0) return ExtractionBound::kNone;
    const TreeMeasure m = MeasureTree(folder, bounds.maxBytes, bounds.maxEntries);
    if (bounds.maxBytes > 0 && m.bytes > bounds.maxBytes) return ExtractionBound::kTooLarge;
    if (bounds.maxEntries > 0 && m.entries > bounds.maxEntries) return ExtractionBound::kTooManyEntries;
    return ExtractionBound::kNone;
}

ArchiverRun FinishArchiverRun(const ArchiverCommand& command, const ExtractionBounds& bounds, ArchiverRun run,
                              int (*removeUnsafe)(const std::string& folder)) {
    if (run.bound != ExtractionBound::kNone) {
        run.timedOut = run.bound == ExtractionBound::kTimedOut || run.bound == ExtractionBound::kCancelled;
        DeleteTree(command.destination);
        return run;
    }
    run.bound = MeasureExtraction(command.destination, bounds);
    if (run.bound == ExtractionBound::kNone) JudgeArchiverExitCode(run);
    if (run.bound != ExtractionBound::kNone || run.failure != ExtractionFailure::kNone) {
        DeleteTree(command.destination);
        return run;
    }
    removeUnsafe(command.destination);
    return run;
}

ArchiverRun RunArchiver(const ArchiverCommand& command, int64_t timeoutMs, const std::atomic<bool>* cancel) {
    ExtractionBounds bounds;
    bounds.timeoutMs = timeoutMs;
    return RunArchiver(command, bounds, cancel);
}

}  // namespace pelmora
