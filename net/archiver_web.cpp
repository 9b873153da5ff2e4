// Unpacking in the browser: 7-Zip compiled to WebAssembly (the page's
// Module.pelmoraArchiver, web/src/archiver.ts) reads the archive from the
// in-memory file system and unpacks it in a file system of its own; only plain
// files and folders inside it are copied into the extraction folder, within the
// extraction bounds, and only when 7-Zip ended without an error. It reads 7z,
// zip and rar alike.
#include <emscripten.h>

#include <filesystem>
#include <system_error>

#include "net/archiver.h"
#include "net/work_folders.h"

namespace pelmora {
namespace {

// Answers of the page's extraction besides 7-Zip's exit code.
constexpr int kExtractFailed = -1;
constexpr int kExtractTooLarge = -2;
constexpr int kExtractTooManyEntries = -3;

// Resolves with 7-Zip's exit code, or one of the answers above (a bound passed:
// nothing was kept). 0 for a bound means none.
EM_ASYNC_JS(int, PelmoraExtract, (const char* archive, const char* destination, double maxBytes, double maxEntries), {
    if (!Module.pelmoraArchiver) return -1;
    return await Module.pelmoraArchiver.extract(UTF8ToString(archive), UTF8ToString(destination), maxBytes,
                                                maxEntries);
});

}  // namespace

const char* ArchiverNames() { return "the page's 7-Zip"; }

std::optional<ArchiverCommand> FindArchiver(const std::string& destination, const std::string& archive) {
    PrepareExtractionFolder(destination);
    ArchiverCommand cmd;
    cmd.name = "7-Zip";
    cmd.programPath = "7zz.wasm";
    cmd.archive = archive;
    cmd.destination = destination;
    return cmd;
}

// 7-Zip runs to its end in one go here: neither the time bound nor the cancel
// flag can cut it short (7-Zip's output stays in its own memory until then), but
// the copy out of its file system keeps the size and entry bounds.
ArchiverRun RunArchiver(const ArchiverCommand& command, const ExtractionBounds& bounds,
                        const std::atomic<bool>* cancel) {
    ArchiverRun run;
    if (cancel && cancel->load()) {
        run.timedOut = true;
        run.bound = ExtractionBound::kCancelled;
        return run;
    }
    const std::string& archive = command.archive;
    run.started = true;
    const int answer = PelmoraExtract(archive.c_str(), command.destination.c_str(),
                                      static_cast<double>(bounds.maxBytes), static_cast<double>(bounds.maxEntries));
    if (answer == kExtractTooLarge || answer == kExtractTooManyEntries) {
        run.bound = answer == kExtractTooLarge ? ExtractionBound::kTooLarge : ExtractionBound::kTooManyEntries;
        DeleteTree(command.destination);
        return run;
    }
    run.exitCode = answer == kExtractFailed ? -1 : answer;
    // 7-Zip's exit code is judged as on Windows: a damaged archive (2, a CRC
    // error among them) keeps nothing.
    JudgeArchiverExitCode(run);
    if (run.failure != ExtractionFailure::kNone) {
        if (answer == kExtractFailed) run.detail = "the page's 7-Zip could not be run";
        DeleteTree(command.destination);
        return run;
    }
    RemoveUnsafeEntries(command.destination);
    return run;
}

}  // namespace pelmora
