// Unpacking a downloaded package archive into an extraction folder. On Linux
// Pelmora unpacks in process with libarchive (zip, 7z, RAR 4, RAR 5) and creates
// every file itself; on Windows it runs an installed archiver (WinRAR, HaoZip,
// 7-Zip) found through the registry; on the web the page's 7-Zip in WebAssembly.
// Whatever unpacks, a damaged archive is a failure, never a half-written folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net_bounds.h"
#include "text/reason.h"

namespace pelmora {


struct ArchiverCommand {
    std::string name;         // who unpacks: "libarchive", "WinRAR", "HaoZip", "7-Zip"
    std::string programPath;  // the program run (empty when unpacking in process)
    std::string commandTail;  // Windows: the text after the quoted program
    std::string archive;      // the archive to unpack
    std::string destination;  // the extraction folder
};

// What unpacks this archive into `destination`, everything overwritten and
// nothing asked. On Linux always libarchive; on Windows the first of WinRAR,
// HaoZip and 7-Zip registered (App Paths) whose program is there. The
// destination folder is created (a link or file in its place is removed
// first). nullopt when nothing can unpack.
std::optional<ArchiverCommand> FindArchiver(const std::string& destination, const std::string& archive);

// What FindArchiver may choose, in words for the owner.
const char* ArchiverNames();

// Which bound ended an extraction.
enum class ExtractionBound {
    kNone,
    kTooLarge,        // the extraction passed maxBytes
    kTooManyEntries,  // it passed maxEntries
    kTimedOut,        // it ran longer than timeoutMs
    kCancelled,       // *cancel was set (a stop, Ctrl-C, the window's close)
};

// Why a bound ended an extraction; none for kNone.
Reason ExtractionBoundReason(ExtractionBound bound);

// Why the archive's content cannot be trusted: any of these fails the update,
// and nothing of the extraction is kept.
enum class ExtractionFailure {
    kNone,
    kUnreadable,     // not an archive, or its headers are damaged or cut short
    kDamagedEntry,   // an entry's data fails its check (CRC), is cut short or uses a method not read
    kEncrypted,      // an entry (or the archive's headers) is encrypted
    kPartOfVolumes,  // an entry goes on in another part of a multi-volume archive
    kUnsafeEntry,    // a link, device or pipe, an absolute or ".." name, a name too long
    kDiskFull,       // no room left on the disk for what the archive holds
    kWriteFailed,    // a file or folder of the extraction could not be made
    kArchiverError,  // the archiver program ended with a fatal or CRC error (exit code 2 and above)
};

struct ArchiverRun {
    bool started = false;
    int exitCode = -1;      // the archiver program's exit code; 0 when unpacked in process
    bool timedOut = false;  // stopped after timeoutMs, or because *cancel was set
    ExtractionBound bound = ExtractionBound::kNone;
    ExtractionFailure failure = ExtractionFailure::kNone;
    bool warning = false;   // the archiver ended with a warning (exit code 1): accepted when the package loads
    std::string entry;      // the entry the failure is about, as the archive names it (UTF-8); "" when none
    std::string detail;     // what the reader or the system said
    Reason why;             // or, instead, our own words on the entry
};

// The one reason for a run that did not end well (none when it did): the
// bound, or the failure with the entry and the cause, or the archiver's warning.
// Every front end shows this reason.
Reason ExtractionReason(const ArchiverCommand& command, const ArchiverRun& run);

// Unpacks command.archive into command.destination within the bounds; *cancel
// ends it early. Only plain files and folders inside the destination are made.
// A bound passed or any failure removes the destination folder whole.
// Linux: in this thread, with libarchive; every entry's data is checked as it is
// read. Windows: the archiver runs hidden in a job object that a stop ends whole,
// and its exit code is judged (0 fine, 1 a warning, 2 and above a failure).
ArchiverRun RunArchiver(const ArchiverCommand& command, const ExtractionBounds& bounds,
                        const std::atomic<bool>* cancel = nullptr);
// As above with the default size bounds and this time bound.
ArchiverRun RunArchiver(const ArchiverCommand& command, int64_t timeoutMs = kArchiverTimeoutMs,
                        const std::atomic<bool>* cancel = nullptr);

// Makes `destination` a real folder: anything else in its place (a link, a file)
// is removed first. FindArchiver calls it.
void PrepareExtractionFolder(const std::string& destination);

// Removes from `folder` (recursively, never following a link) every entry that
// is not a plain file with one link or a real folder. Returns how many it removed.
// For what an archiver program made.
int RemoveUnsafeEntries(const std::string& folder);

// An archiver program's exit code judged: 1 marks a warning, 2 and above (or a
// code that could not be read) a failure. Windows and the web use it.
void JudgeArchiverExitCode(ArchiverRun& run);

}  // namespace pelmora
