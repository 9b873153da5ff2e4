// Unpacking in the browser: 7-Zip compiled to WebAssembly (the page's
// Module.pelmoraArchiver, web/src/archiver.ts) reads the archive from the
// in-memory file system and unpacks it in a file system of its own; only plain
// files and folders inside it are copied into the extraction folder, within the
// extraction bounds. It reads 7z, zip and rar alike.
#include <emscripten.h>

#include <filesystem>
#include <system_error>

#include "net/archiver.h"

namespace pelmora {
namespace {

// Extraction bounds: what the largest package the format allows needs, with margin.
constexpr double kMaxExtractedBytes = 256.0 * 1024 * 1024;
constexpr int kMaxExtractedEntries = 10000;

// Resolves with 7-Zip's exit code, or -1 when the archiver could not run or the
// bounds were passed (then nothing stays in `destination`).
EM_ASYNC_JS(int, PelmoraExtract, (const char* archive, const char* destination, double maxBytes, int maxEntries), {
    if (!Module.pelmoraArchiver) return -1;
    return await Module.pelmoraArchiver.extract(UTF8ToString(archive), UTF8ToString(destination), maxBytes,
                                                maxEntries);
});

}  // namespace

std::optional<ArchiverCommand> FindArchiver(const std::string& destination, const std::string& archive) {
    return FindArchiverOnPath(destination, archive, "");
}

std::optional<ArchiverCommand> FindArchiverOnPath(const std::string& destination, const std::string& archive,
                                                  std::string_view /*searchPath*/) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The extraction folder must be a real folder of ours.
    const fs::file_status st = fs::symlink_status(destination, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) fs::remove(destination, ec);
    fs::create_directories(destination, ec);
    ArchiverCommand cmd;
    cmd.name = "7z";
    cmd.programPath = "7zz.wasm";
    cmd.arguments = {"x", "-aoa", "-y", "-bd", "-o" + destination, "--", archive};
    cmd.destination = destination;
    return cmd;
}

// 7-Zip runs to its end in one go here: neither the time bound nor the cancel
// flag can cut it short, but the copy out of its file system keeps the size and
// entry bounds.
ArchiverRun RunArchiver(const ArchiverCommand& command, int64_t /*timeoutMs*/, const std::atomic<bool>* cancel) {
    ArchiverRun run;
    if (cancel && cancel->load()) {
        run.timedOut = true;
        return run;
    }
    const std::string& archive = command.arguments.back();
    run.started = true;
    run.exitCode = PelmoraExtract(archive.c_str(), command.destination.c_str(), kMaxExtractedBytes,
                                  kMaxExtractedEntries);
    RemoveUnsafeEntries(command.destination);
    return run;
}

}  // namespace pelmora
