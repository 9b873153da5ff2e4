// The session tests' helpers on POSIX systems: setenv, posix_spawn and waitpid.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/session/session_test_util.h"

// A variable set here changes the process's own table, and a program started without a list of its
// own gets that table, so a scoped value reaches it. StartProgram leaves a pid in Program::id, and
// a wait function must then collect the ended child with waitpid. WaitProgram and WaitProgramFor
// set the id back to -1 afterwards, so a second wait returns -1 instead of asking for a pid the
// system may have given out again.
extern char** environ;

namespace pelmora::test {

std::optional<std::string> GetEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

ScopedTempFolder::ScopedTempFolder(const std::string& folder) {
    vars_.push_back(std::make_unique<ScopedEnv>("TMPDIR", folder));
}
ScopedTempFolder::~ScopedTempFolder() = default;

ScopedStateHome::ScopedStateHome(const std::string& base) : var_("XDG_STATE_HOME", base) {}

std::string ProcessIdText() { return std::to_string(::getpid()); }

Program StartProgram(const std::vector<std::string>& args, const std::string& outputPath,
                     const std::optional<std::vector<std::string>>& environment) {
    std::vector<char*> argv;
    // The pointers borrow the strings of `args`, which outlive the call; posix_spawn does not
    // write to them.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment) {
        for (const std::string& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    const std::string out = outputPath.empty() ? "/dev/null" : outputPath;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added, so descriptor 1 must be the output file before
    // 2 becomes its copy. Both then share one file offset and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    return Program{rc == 0 ? pid : -1};
}

namespace {

// An exit with 3 gives 3; an end by signal 9 gives 128 + 9 = 137.
int StatusOf(int status) {
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int WaitProgram(Program& program) {
    int status = 0;
    const pid_t pid = static_cast<pid_t>(program.id);
    // waitpid would take -1 as "any child", so a program that did not start is turned away first.
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    program.id = -1;
    return StatusOf(status);
}

std::optional<int> WaitProgramFor(Program& program, int boundMs) {
    const pid_t pid = static_cast<pid_t>(program.id);
    if (pid <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            program.id = -1;
            return StatusOf(status);
        }
        if (ended < 0) return -1;
        // The clock is read after the child was polled, so even a bound of 0 gives one look. The
        // id stays on nullopt, and the caller can wait again.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int RunProgram(const std::vector<std::string>& args, const std::string& outputPath) {
    Program program = StartProgram(args, outputPath);
    if (!program.Started()) return -1;
    int status = 0;
    const pid_t pid = static_cast<pid_t>(program.id);
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SevenZipProgram() {
    const char* path = std::getenv("PATH");
    const std::string list = path ? path : "";
    // The names are the outer loop: 7zz in the last folder wins over 7z in the first.
    for (const char* name : {"7zz", "7z", "7za"}) {
        std::size_t start = 0;
        while (start <= list.size()) {
            // After the last folder find gives npos, which min cuts to the length. "/a:/b" gives 0
            // to 2 and 3 to 5; start is then 6, past the size of 5, and the loop ends.
            const std::size_t end = std::min(list.find(':', start), list.size());
            const std::string candidate = list.substr(start, end - start) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
    }
    return std::string();
}

}  // namespace pelmora::test
