/*
 * Holds the steps around an extraction that do not depend on who unpacks: readying the
 * destination, judging what a finished archiver program left, and turning the outcome into one
 * reason. An ArchiverRun carries the state from step to step. FinishArchiverRun takes it once the
 * program has ended, measures the folder, judges the exit code, and then either deletes the
 * destination or sweeps it for unsafe entries. ExtractionReason reads the same record afterwards,
 * where a bound outranks a failure and a failure outranks a warning.
 */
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

// Goes down into real folders only and counts what it removed at every depth. A folder that cannot
// be listed adds 0.
int RemoveUnsafeBelow(const fs::path& folder) {
    std::error_code ec;
    // An unpacked folder may lack the owner's read or write permission, without which it could be
    // neither listed nor emptied. The iterator below sets ec afresh, so a failure here does not
    // end the work by itself.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    // The paths are gathered before anything is removed, because it is unspecified whether a
    // directory iterator sees changes made while it runs.
    std::vector<fs::path> entries;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    int removed = 0;
    for (const fs::path& p : entries) {
        // The status is the link's own, so a link to a folder is not taken for a folder and never
        // descended into.
        const fs::file_status st = fs::symlink_status(p, ec);
        if (ec) continue;
        if (fs::is_directory(st)) {
            removed += RemoveUnsafeBelow(p);
            continue;
        }
        // A second hard link may be the same file as one outside the folder.
        if (fs::is_regular_file(st) && fs::hard_link_count(p, ec) == 1 && !ec) continue;
        // This removes the name, not what a link points to. Of two names for one file inside the
        // folder, the first met counts 2 links and goes; the second then counts 1 and stays.
        if (fs::remove(p, ec)) ++removed;
    }
    return removed;
}

}  // namespace

int RemoveUnsafeEntries(const std::string& folder) {
    // With a slash at the end, "folder/" would resolve a link and show its target's status. The
    // loop leaves a lone "/" as it is.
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
    // Only something that is not a folder is removed. A real folder stays, with whatever it
    // already holds.
    if (!ec && fs::exists(st) && !fs::is_directory(st)) fs::remove(p, ec);
    // The error is not passed on; on Linux, Extraction::Run meets a missing folder again when it
    // opens the destination.
    fs::create_directories(p, ec);
}

Reason ExtractionBoundReason(ExtractionBound bound) {
    switch (bound) {
    case ExtractionBound::kNone: return Reason();
    case ExtractionBound::kTooLarge: return R(ReasonCode::kArchiveTooLarge);
    case ExtractionBound::kTooManyEntries: return R(ReasonCode::kArchiveTooManyEntries);
    case ExtractionBound::kTimedOut: return R(ReasonCode::kUnpackTookTooLong);
    case ExtractionBound::kCancelled: return R(ReasonCode::kUnpackStopped);
    }
    return Reason();
}

namespace {

// What the archivers' documented exit codes mean; none for a code without one.
Reason ExitCodeMeaning(const std::string& archiver, int code) {
    // The name must match the one in ArchiverCommand. Any other name is read by the second table,
    // so code 3 has a meaning for WinRAR and gives an empty reason for 7-Zip.
    if (archiver == "WinRAR") {
        switch (code) {
        case 1: return R(ReasonCode::kExitWarning);
        case 2: return R(ReasonCode::kExitFatal);
        case 3: return R(ReasonCode::kExitCrc);
        case 4: return R(ReasonCode::kExitLocked);
        case 5: return R(ReasonCode::kExitWriteError);
        case 6: return R(ReasonCode::kExitOpenError);
        case 7: return R(ReasonCode::kExitCommandLine);
        case 8: return R(ReasonCode::kExitMemory);
        case 9: return R(ReasonCode::kExitCreateError);
        case 10: return R(ReasonCode::kExitNoFiles);
        case 11: return R(ReasonCode::kExitPassword);
        case 255: return R(ReasonCode::kExitUserStop);
        default: return Reason();
        }
    }
    switch (code) {  // 7-Zip, and HaoZip, which is built on it
    case 1: return R(ReasonCode::kExitWarning);
    case 2: return R(ReasonCode::kExitFatalDamaged);
    case 7: return R(ReasonCode::kExitCommandLine);
    case 8: return R(ReasonCode::kExitMemory);
    case 255: return R(ReasonCode::kExitUserStop);
    default: return Reason();
    }
}

std::string Quoted(const std::string& entry) { return "\"" + entry + "\""; }

// Our words on the entry, or the reader's or the system's own, carried after the reason.
Reason WithDetail(Reason reason, const ArchiverRun& run) {
    // Our own words win over the system's text; with neither, the reason goes back unchanged.
    if (!run.why.empty()) return reason.Because(run.why);
    return run.detail.empty() ? reason : reason.Because(R(ReasonCode::kSystemSaid, {run.detail}));
}

}  // namespace

Reason ExtractionReason(const ArchiverCommand& command, const ArchiverRun& run) {
    if (run.bound != ExtractionBound::kNone) return ExtractionBoundReason(run.bound);
    const std::string entry = run.entry.empty() ? std::string() : Quoted(run.entry);
    switch (run.failure) {
    case ExtractionFailure::kNone: break;
    case ExtractionFailure::kUnreadable:
        return WithDetail(entry.empty() ? R(ReasonCode::kArchiveUnreadable)
                                        : R(ReasonCode::kArchiveUnreadableAfter, {entry}),
                          run);
    case ExtractionFailure::kDamagedEntry: return WithDetail(R(ReasonCode::kArchiveEntryDamaged, {entry}), run);
    case ExtractionFailure::kEncrypted:
        // The detail is added only when no entry can be named.
        return entry.empty() ? WithDetail(R(ReasonCode::kArchiveEncrypted), run)
                             : R(ReasonCode::kArchiveEntryEncrypted, {entry});
    case ExtractionFailure::kPartOfVolumes: return R(ReasonCode::kArchivePartOfVolumes, {entry});
    case ExtractionFailure::kUnsafeEntry: return WithDetail(R(ReasonCode::kArchiveEntryRefused, {entry}), run);
    case ExtractionFailure::kDiskFull:
        return WithDetail(R(ReasonCode::kArchiveDiskFull, {entry, command.destination}), run);
    case ExtractionFailure::kWriteFailed:
        return WithDetail(R(ReasonCode::kArchiveEntryNotWritten, {entry, command.destination}), run);
    case ExtractionFailure::kArchiverError: {
        // WinRAR's code 3 is shown with its meaning; a code outside the tables, such as 7-Zip's 3,
        // is shown as the bare number.
        const Reason meaning = ExitCodeMeaning(command.name, run.exitCode);
        return meaning.empty() ? R(ReasonCode::kArchiverExitCode, {command.name, run.exitCode})
                               : R(ReasonCode::kArchiverExitCodeMeaning, {command.name, run.exitCode, meaning});
    }
    }
    // Reached only without a bound or a failure, so an accepted run that ended with code 1 still
    // gives a reason that is not empty.
    if (run.warning) return R(ReasonCode::kArchiverWarning, {command.name, run.exitCode});
    return Reason();
}

// exitCode starts at -1, so a code that was never read falls through to the failure.
void JudgeArchiverExitCode(ArchiverRun& run) {
    if (run.exitCode == 0) return;
    if (run.exitCode == 1) {
        run.warning = true;
        return;
    }
    run.failure = ExtractionFailure::kArchiverError;
}

ExtractionBound MeasureExtraction(const std::string& folder, const ExtractionBounds& bounds) {
    // 0 means no limit; with both at 0 the walk over the tree is spared.
    if (bounds.maxBytes == 0 && bounds.maxEntries == 0) return ExtractionBound::kNone;
    const TreeMeasure m = MeasureTree(folder, bounds.maxBytes, bounds.maxEntries);
    // Reaching a limit exactly is allowed: with maxBytes at 4194304, that many bytes pass and one
    // more is too large. When both limits are passed, the size is the one reported.
    if (bounds.maxBytes > 0 && m.bytes > bounds.maxBytes) return ExtractionBound::kTooLarge;
    if (bounds.maxEntries > 0 && m.entries > bounds.maxEntries) return ExtractionBound::kTooManyEntries;
    return ExtractionBound::kNone;
}

// Expects a run whose program has ended. The sweep comes in as a function with the signature of
// RemoveUnsafeEntries.
ArchiverRun FinishArchiverRun(const ArchiverCommand& command, const ExtractionBounds& bounds, ArchiverRun run,
                              int (*removeUnsafe)(const std::string& folder)) {
    if (run.bound != ExtractionBound::kNone) {
        run.timedOut = run.bound == ExtractionBound::kTimedOut || run.bound == ExtractionBound::kCancelled;
        DeleteTree(command.destination);
        return run;
    }
    // Measured before the exit code is judged, so an extraction that is too large is reported as
    // such even when the program also failed.
    run.bound = MeasureExtraction(command.destination, bounds);
    if (run.bound == ExtractionBound::kNone) JudgeArchiverExitCode(run);
    if (run.bound != ExtractionBound::kNone || run.failure != ExtractionFailure::kNone) {
        DeleteTree(command.destination);
        return run;
    }
    // Comes last, since only a folder that is kept needs the sweep.
    removeUnsafe(command.destination);
    return run;
}

ArchiverRun RunArchiver(const ArchiverCommand& command, int64_t timeoutMs, const std::atomic<bool>* cancel) {
    ExtractionBounds bounds;
    // Only the time bound is replaced. Passing an ExtractionBounds selects the other overload, so
    // this does not call itself.
    bounds.timeoutMs = timeoutMs;
    return RunArchiver(command, bounds, cancel);
}

}  // namespace pelmora
