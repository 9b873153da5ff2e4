// Fuzz target: a downloaded package archive, unpacked in process (libarchive and
// the RAR header checksums). Whatever the bytes, the unpacking ends; a failure
// has a reason and leaves no extraction folder; a success leaves only plain
// files and folders inside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/archiver.h"
#include "net/rar_checksums.h"
#include "net/work_folders.h"

namespace fs = std::filesystem;

namespace {

// The run's own folder, removed when the fuzzer ends.
struct WorkFolder {
    fs::path path = fs::temp_directory_path() / ("pelmora-fuzz-unpack-" + std::to_string(getpid()));
    WorkFolder() { fs::create_directories(path); }
    ~WorkFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const WorkFolder folder;
    const fs::path& work = folder.path;
    const fs::path archive = work / "update.rar";
    std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                      static_cast<std::streamsize>(size));
    (void)pelmora::ReadRarChecksums(archive.string());
    const std::string dest = (work / "TmpTmp").string();
    const auto cmd = pelmora::FindArchiver(dest, archive.string());
    if (!cmd) std::abort();
    pelmora::ExtractionBounds bounds;
    bounds.maxBytes = 4 * 1024 * 1024;
    bounds.maxEntries = 100;
    bounds.timeoutMs = 5000;
    const pelmora::ArchiverRun run = pelmora::RunArchiver(*cmd, bounds);
    const bool failed = run.failure != pelmora::ExtractionFailure::kNone || run.bound != pelmora::ExtractionBound::kNone;
    if (failed) {
        if (pelmora::ExtractionReason(*cmd, run).empty() || fs::exists(fs::symlink_status(dest))) std::abort();
        return 0;
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::file_status st = it->symlink_status();
        if (!fs::is_regular_file(st) && !fs::is_directory(st)) std::abort();
    }
    pelmora::DeleteTree(dest);
    return 0;
}
