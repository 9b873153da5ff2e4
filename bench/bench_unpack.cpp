// Unpacking figures: a package archive unpacked in process (RunArchiver with
// libarchive) against `bsdtar -xf` of the same archive, alternating A B B A in
// one run, medians of wall time; and the peak resident memory of each, every
// run in a child process of its own. With --peak-rss it runs a command and
// prints that command's peak resident memory instead (the whole update, for
// the script beside it).
//   bench_unpack ARCHIVE [ROUNDS]
//   bench_unpack --peak-rss PROGRAM [ARGS...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "net/archiver.h"
#include "net/work_folders.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Child {
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
};

// Runs a child (a program, or a function in a fork) and reads its own peak RSS.
Child Wait(pid_t pid, Clock::time_point start) {
    Child c;
    struct rusage usage {};
    int status = 0;
    if (wait4(pid, &status, 0, &usage) != pid) return c;
    c.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    c.peakKiB = usage.ru_maxrss;
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return c;
}

Child RunProgram(std::vector<std::string> args, bool quiet) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {};
    return Wait(pid, start);
}

Child RunInProcess(const std::string& archive, const std::string& dest) {
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const std::optional<pelmora::ArchiverCommand> cmd = pelmora::FindArchiver(dest, archive);
        const pelmora::ArchiverRun run = pelmora::RunArchiver(*cmd, pelmora::ExtractionBounds{});
        _exit(run.failure == pelmora::ExtractionFailure::kNone && run.bound == pelmora::ExtractionBound::kNone ? 0
                                                                                                              : 1);
    }
    return Wait(pid, start);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--peak-rss") {
        const Child c = RunProgram(std::vector<std::string>(argv + 2, argv + argc), false);
        std::printf("peak RSS %ld KiB (exit %d, %.2f s)\n", c.peakKiB, c.status, c.seconds);
        return c.status == 0 ? 0 : 1;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_unpack ARCHIVE [ROUNDS] | --peak-rss PROGRAM [ARGS...]\n");
        return 2;
    }
    const std::string archive = fs::absolute(argv[1]).string();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const fs::path work = fs::temp_directory_path() / ("pelmora-bench-unpack-" + std::to_string(getpid()));
    const std::string dest = (work / "TmpTmp").string();
    std::vector<double> inProcess, bsdtar;
    long inProcessKiB = 0, bsdtarKiB = 0;
    const auto once = [&](bool ours) {
        fs::remove_all(work);
        fs::create_directories(dest);
        const Child c = ours ? RunInProcess(archive, dest)
                             : RunProgram({"/usr/bin/bsdtar", "-xf", archive, "-C", dest}, true);
        if (c.status != 0) {
            std::fprintf(stderr, "bench_unpack: %s failed (%d)\n", ours ? "in-process unpacking" : "bsdtar", c.status);
            std::exit(1);
        }
        (ours ? inProcess : bsdtar).push_back(c.seconds);
        long& peak = ours ? inProcessKiB : bsdtarKiB;
        peak = std::max(peak, c.peakKiB);
    };
    once(true);  // warms the page cache for both
    inProcess.clear();
    for (int i = 0; i < rounds; ++i) {
        once(true);
        once(false);
        once(false);
        once(true);
    }
    fs::remove_all(work);
    const double a = Median(inProcess);
    const double b = Median(bsdtar);
    std::printf("archive %s (%ju bytes), %d runs each\n", archive.c_str(), static_cast<uintmax_t>(fs::file_size(archive)),
                2 * rounds);
    std::printf("in process  median %8.2f ms   peak RSS %7ld KiB\n", a * 1000, inProcessKiB);
    std::printf("bsdtar -xf  median %8.2f ms   peak RSS %7ld KiB\n", b * 1000, bsdtarKiB);
    std::printf("ratio in process / bsdtar: %.3f (target <= 1.0)\n", b > 0 ? a / b : 0);
    return 0;
}
