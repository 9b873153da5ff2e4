// Unpacking a downloaded package archive with an archiver installed on the PC:
// finding one (on PATH here, through the registry on Windows) and running it as a
// separate process into an extraction folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net_bounds.h"

namespace pelmora {


struct ArchiverCommand {
    std::string name;                    // table row, e.g. "unrar", "7z", "bsdtar"
    std::string programPath;             // the program to run
    std::vector<std::string> arguments;  // its arguments (no shell is involved)
    std::string commandTail;             // Windows: the text after the quoted program
    std::string destination;             // the extraction folder
};

// The first installed archiver that reads this kind of archive (judged by the
// archive's ending: rar, zip or 7z; any archiver when it has none of them), with
// the command that extracts everything into `destination`, overwriting and
// without asking. On Linux the rows are, in order: unrar, 7z, 7zz, 7za, bsdtar,
// looked up on PATH; on Windows WinRAR, HaoZip and 7-Zip from the registry. The destination folder is created (a link or file in its
// place is removed first). nullopt when no row fits.
std::optional<ArchiverCommand> FindArchiver(const std::string& destination, const std::string& archive);

// The archivers FindArchiver looks for, in words for the owner: "unrar, 7z, 7zz,
// 7za or bsdtar" here, "WinRAR, HaoZip or 7-Zip" on Windows.
const char* ArchiverNames();

// As FindArchiver, looking the programs up in `searchPath` (a PATH-style list).
std::optional<ArchiverCommand> FindArchiverOnPath(const std::string& destination,
                                                  const std::string& archive,
                                                  std::string_view searchPath);

// Which bound ended an extraction.
enum class ExtractionBound {
    kNone,
    kTooLarge,        // the extraction folder passed maxBytes
    kTooManyEntries,  // it passed maxEntries
    kTimedOut,        // the archiver ran longer than timeoutMs
    kCancelled,       // *cancel was set (a stop, Ctrl-C, the window's close)
};

// A short English reason for a bound, "" for kNone.
const char* ExtractionBoundReason(ExtractionBound bound);

struct ArchiverRun {
    bool started = false;
    int exitCode = -1;      // the program's exit status; 128 + signal when killed
    bool timedOut = false;  // killed after timeoutMs, or because *cancel was set
    ExtractionBound bound = ExtractionBound::kNone;
};

// Runs the archiver in a session of its own with stdin from /dev/null (a password
// question gets end-of-file instead of waiting), its output discarded and no
// descriptor of ours inherited. While it runs the extraction folder is measured;
// when it passes a bound, or *cancel is set, the archiver's whole process group
// is killed and the extraction folder removed. Afterwards the folder is checked:
// links, devices, pipes and files with several hard links are removed, so what
// stays are plain files and folders inside it.
ArchiverRun RunArchiver(const ArchiverCommand& command, const ExtractionBounds& bounds,
                        const std::atomic<bool>* cancel = nullptr);
// As above with the default size bounds and this time bound.
ArchiverRun RunArchiver(const ArchiverCommand& command, int64_t timeoutMs = kArchiverTimeoutMs,
                        const std::atomic<bool>* cancel = nullptr);

// Makes `destination` a real folder: anything else in its place (a link, a file)
// is removed first. The platform's FindArchiver calls it for the row it returns.
void PrepareExtractionFolder(const std::string& destination);

// Removes from `folder` (recursively, never following a link) every entry that
// is not a plain file with one link or a real folder. Returns how many it removed.
int RemoveUnsafeEntries(const std::string& folder);

}  // namespace pelmora
