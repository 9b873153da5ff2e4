/*
 * Runs desktop_peer from the test program's own folder and tracks it by pid. The constructor
 * spawns it and records either a pid or the reason for failure. Wait polls for its end, while Kill
 * forces it. Both store the result in the shared status, which also tells later calls and the
 * destructor that the child is already reaped.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/desktop/peer_process.h"
#include "tests/signal_process.h"

extern char** environ;

namespace pelmora::test {

struct PeerProcess::Impl {
    pid_t pid = -1;
    int status = -1;  // the exit code once it has ended
    std::string why;
};

PeerProcess::PeerProcess(const std::vector<std::string>& args) : impl_(std::make_unique<Impl>()) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string program = (self.parent_path() / "desktop_peer").string();
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers refer into the strings of `all`, so `all` must stay unchanged and alive until
    // the spawn returns.
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so it can share `error` with
    // the symlink lookup's code.
    const int error = ec ? ec.value() : ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error == 0)
        impl_->pid = pid;
    else
        impl_->why = "cannot start " + program + ": " + std::strerror(error);
}

PeerProcess::~PeerProcess() {
    if (impl_->pid > 0 && impl_->status < 0) Kill();
}

bool PeerProcess::Started() const { return impl_->pid > 0; }

const std::string& PeerProcess::Why() const { return impl_->why; }

int PeerProcess::Wait(int timeoutMs) {
    if (impl_->pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (impl_->status < 0) {
        int status = 0;
        const pid_t done = ::waitpid(impl_->pid, &status, WNOHANG);
        if (done == impl_->pid) {
            // A normal exit keeps its code, so 3 stays 3; death by SIGKILL (9) becomes 128 + 9 =
            // 137.
            impl_->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Checked after waitpid, so a timeout of 0 still polls once.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return impl_->status;
}

void PeerProcess::Kill() {
    if (impl_->pid <= 0 || impl_->status >= 0) return;
    test::SignalProcess(impl_->pid, SIGKILL);
    int status = 0;
    ::waitpid(impl_->pid, &status, 0);
    impl_->status = 128 + SIGKILL;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

bool WaitForFile(const std::string& path, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::error_code ec;
    // With `ec` a failed lookup returns false instead of throwing, and counts as not there yet.
    while (!std::filesystem::exists(path, ec)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace pelmora::test
