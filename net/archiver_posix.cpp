// Archivers on POSIX systems: looked up on PATH, run with posix_spawn in a
// session of their own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "net/archiver.h"
#include "net/archiver_run.h"
#include "net/work_folders.h"

namespace fs = std::filesystem;

namespace pelmora {
namespace {

enum class ArchiveKind { kOther, kRar, kZip, k7z };

ArchiveKind KindOf(std::string_view archive) {
    std::string lower(archive);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto endsWith = [&](std::string_view tail) {
        return lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith("rar")) return ArchiveKind::kRar;
    if (endsWith("zip")) return ArchiveKind::kZip;
    if (endsWith("7z")) return ArchiveKind::k7z;
    return ArchiveKind::kOther;
}

struct Row {
    const char* name;
    const char* program;
};

// Preference order of the archivers looked up on PATH.
constexpr Row kRows[] = {
    {"unrar", "unrar"}, {"7z", "7z"}, {"7zz", "7zz"}, {"7za", "7za"}, {"bsdtar", "bsdtar"},
};

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Absolute folders of the list only: a relative entry would make the program
// depend on the current folder.
std::string FindOnPath(std::string_view program, std::string_view searchPath) {
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        std::size_t end = searchPath.find(':', start);
        if (end == std::string_view::npos) end = searchPath.size();
        const std::string_view dir = searchPath.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate.push_back('/');
            candidate.append(program);
            if (IsExecutableFile(candidate)) return candidate;
        }
        start = end + 1;
    }
    return "";
}

// Debian's unrar may be unrar-free (libarchive, reads rar, zip and 7z, its own
// flags) instead of RARLAB's unrar (rar only).
bool IsUnrarFree(const std::string& programPath) {
    std::error_code ec;
    const std::string target = fs::canonical(programPath, ec).filename().string();
    return !ec && target.find("unrar-free") != std::string::npos;
}

bool Reads(const std::string& row, bool unrarFree, ArchiveKind kind) {
    if (kind == ArchiveKind::kOther) return true;
    if (row == "unrar") return unrarFree || kind == ArchiveKind::kRar;
    // Debian's 7-Zip builds come without the RAR codec; p7zip's 7z loads it when
    // installed.
    if (row == "7zz" || row == "7za") return kind != ArchiveKind::kRar;
    return true;
}

// Each command extracts everything with its folders into the destination,
// overwriting, never asking. Leading "--" ends the options, so an archive name
// cannot be read as one. Paths with ".." or a leading "/" are refused or kept
// inside by these archivers' defaults; no option that relaxes them is given.
std::vector<std::string> Arguments(const std::string& row, bool unrarFree, const std::string& archive,
                                   const std::string& destination) {
    std::string dest = destination;
    if (dest.empty() || dest.back() != '/') dest.push_back('/');
    if (row == "unrar") {
        if (unrarFree) return {"-x", "-f", "--", archive, dest};
        return {"x", "-o+", "-y", "-p-", "--", archive, dest};
    }
    if (row == "bsdtar") return {"-x", "--no-same-owner", "-f", archive, "-C", dest};
    return {"x", "-aoa", "-y", "-bd", "-o" + dest, "--", archive};
}

}  // namespace

const char* ArchiverNames() { return "unrar, 7z, 7zz, 7za or bsdtar"; }

std::optional<ArchiverCommand> FindArchiver(const std::string& destination, const std::string& archive) {
    const char* path = std::getenv("PATH");
    return FindArchiverOnPath(destination, archive, path ? path : "/usr/bin:/bin");
}

std::optional<ArchiverCommand> FindArchiverOnPath(const std::string& destination,
                                                  const std::string& archive,
                                                  std::string_view searchPath) {
    const ArchiveKind kind = KindOf(archive);
    for (const Row& row : kRows) {
        const std::string program = FindOnPath(row.program, searchPath);
        if (program.empty()) continue;
        const bool unrarFree = std::string_view(row.name) == "unrar" && IsUnrarFree(program);
        if (!Reads(row.name, unrarFree, kind)) continue;
        PrepareExtractionFolder(destination);
        ArchiverCommand cmd;
        cmd.name = row.name;
        cmd.programPath = program;
        cmd.arguments = Arguments(row.name, unrarFree, archive, destination);
        cmd.destination = destination;
        return cmd;
    }
    return std::nullopt;
}

ArchiverRun RunArchiver(const ArchiverCommand& command, const ExtractionBounds& bounds, const std::atomic<bool>* cancel) {
    ArchiverRun run;
    std::vector<std::string> args;
    args.push_back(command.programPath);
    args.insert(args.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A session of its own: no terminal to ask a password on, and one process
    // group (its id is the archiver's pid) that a stop ends as a whole.
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    posix_spawnattr_setsigmask(&attr, &noSignals);
    posix_spawnattr_setsigdefault(&attr, &allSignals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, command.programPath.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return run;
    run.started = true;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point nextMeasure = start;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // Looked at without reaping: while the leader is a zombie its group id
        // cannot be taken by another process, so the kill below is safe.
        siginfo_t info {};
        const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (w == 0 && info.si_pid == pid) break;
        if (w < 0 && errno != EINTR && errno != EAGAIN) break;
        const Clock::time_point now = Clock::now();
        if (cancel && cancel->load()) {
            run.bound = ExtractionBound::kCancelled;
        } else if (bounds.timeoutMs > 0 && now - start >= std::chrono::milliseconds(bounds.timeoutMs)) {
            run.bound = ExtractionBound::kTimedOut;
        } else if ((bounds.maxBytes > 0 || bounds.maxEntries > 0) && now >= nextMeasure) {
            run.bound = MeasureExtraction(command.destination, bounds);
            // Often, so that little is written past a bound, but never more than
            // a third of the time on measuring.
            const Clock::time_point measured = Clock::now();
            nextMeasure = measured + std::max<Clock::duration>(std::chrono::milliseconds(10), 2 * (measured - now));
        }
        if (run.bound != ExtractionBound::kNone) break;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(10)) pause *= 2;
    }
    // Whatever the archiver started in its group goes with it, also after a
    // normal end.
    ::kill(-pid, SIGKILL);
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped == pid) {
        if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) run.exitCode = 128 + WTERMSIG(status);
    }
    // Members of the group may take a moment to die; none may still write
    // when the tree goes.
    if (run.bound != ExtractionBound::kNone) {
        for (int i = 0; i < 200 && ::kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return FinishArchiverRun(command, bounds, run, RemoveUnsafeEntries);
}

}  // namespace pelmora
