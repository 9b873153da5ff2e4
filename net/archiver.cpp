#include "net/archiver.h"

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#endif

#include "net/work_folders.h"

namespace fs = std::filesystem;

namespace pelmora {
namespace {

// The extraction folder must be a real folder of ours: a link (or anything else)
// in its place would send the archiver's output elsewhere.
void PrepareDestination(const std::string& destination) {
    std::string path = destination;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) fs::remove(path, ec);
    fs::create_directories(path, ec);
}

#ifndef _WIN32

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

#endif  // !_WIN32

int RemoveUnsafeBelow(const std::string& folder) {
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
            removed += RemoveUnsafeBelow(p.string());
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
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec)) || ec) return 0;
    return RemoveUnsafeBelow(path);
}

#ifndef _WIN32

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
        PrepareDestination(destination);
        ArchiverCommand cmd;
        cmd.name = row.name;
        cmd.programPath = program;
        cmd.arguments = Arguments(row.name, unrarFree, archive, destination);
        cmd.destination = destination;
        return cmd;
    }
    return std::nullopt;
}

ArchiverRun RunArchiver(const ArchiverCommand& command, int64_t timeoutMs, const std::atomic<bool>* cancel) {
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
    // group to end on time-out.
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
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto pause = std::chrono::milliseconds(1);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            status = 0;
            run.exitCode = -1;
            RemoveUnsafeEntries(command.destination);
            return run;
        }
        if (Clock::now() >= deadline || (cancel && cancel->load())) {
            run.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
    }
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) run.exitCode = 128 + WTERMSIG(status);
    RemoveUnsafeEntries(command.destination);
    return run;
}

#else  // _WIN32

namespace {

struct WinRow {
    const wchar_t* key;
    const char* name;
    const char* program;
    bool rarStyle;  // WinRAR's tail; HaoZip and 7-Zip share the other one
};

constexpr WinRow kWinRows[] = {
    {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\WinRAR.exe", "WinRAR", "WinRar.exe", true},
    {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\HaoZip.exe", "HaoZip", "HaoZipC.exe", false},
    {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\7zFM.exe", "7-Zip", "7z.exe", false},
};

std::string Narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring Widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// The "Path" value of an App Paths key; a value that does not fit 260 units counts
// as missing.
std::optional<std::string> ReadAppPath(const wchar_t* key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return std::nullopt;
    wchar_t value[260] = {};
    DWORD bytes = sizeof value;
    DWORD type = 0;
    const LONG rc = RegQueryValueExW(h, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    value[259] = L'\0';
    return Narrow(value);
}

}  // namespace

std::optional<ArchiverCommand> FindArchiver(const std::string& destination, const std::string& archive) {
    return FindArchiverOnPath(destination, archive, "");
}

std::optional<ArchiverCommand> FindArchiverOnPath(const std::string& destination,
                                                  const std::string& archive, std::string_view) {
    for (const WinRow& row : kWinRows) {
        std::optional<std::string> folder = ReadAppPath(row.key);
        if (!folder) continue;
        std::string program = *folder;
        if (program.empty() || program.back() != '\\') program.push_back('\\');
        program += row.program;
        if (!FileExists(program)) continue;
        PrepareDestination(destination);
        ArchiverCommand cmd;
        cmd.name = row.name;
        cmd.programPath = program;
        cmd.destination = destination;
        cmd.commandTail = row.rarStyle
                              ? "x -o+ -y -IBCK \"" + archive + "\" *.* \"" + destination + "\""
                              : " x \"" + archive + "\" -aoa -y \"-o" + destination + "\"";
        return cmd;
    }
    return std::nullopt;
}

ArchiverRun RunArchiver(const ArchiverCommand& command, int64_t timeoutMs, const std::atomic<bool>* cancel) {
    ArchiverRun run;
    std::wstring line = Widen("\"" + command.programPath + "\" " + command.commandTail);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return run;
    run.started = true;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
        if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) break;
        if (GetTickCount64() >= deadline || (cancel && cancel->load())) {
            run.timedOut = true;
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, INFINITE);
            break;
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    run.exitCode = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    RemoveUnsafeEntries(command.destination);
    return run;
}

#endif  // _WIN32

}  // namespace pelmora
