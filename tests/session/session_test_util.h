// Small helpers of the session tests: whole-file reads and writes, environment
// variables set for one test, where the system keeps the temporary and the
// state folder, and running a program (no shell) with its output captured.
// The system calls live in session_test_util_<platform>.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmora::test {

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The process's environment (children started later inherit it).
std::optional<std::string> GetEnv(const std::string& name);
void SetEnv(const std::string& name, const std::optional<std::string>& value);  // nullopt: unset

// Sets a variable for one scope and puts the old value back after it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)), old_(GetEnv(name_)) {
        SetEnv(name_, value);
    }
    ~ScopedEnv() { SetEnv(name_, old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points the user's temporary folder (TMPDIR; TMP and TEMP on Windows) at
// `folder` for this process and the programs it starts, for one scope.
class ScopedTempFolder {
public:
    explicit ScopedTempFolder(const std::string& folder);
    ~ScopedTempFolder();
    ScopedTempFolder(const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

private:
    std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Points the base of the owner's state folder ($XDG_STATE_HOME; %LOCALAPPDATA%
// on Windows) at `base` for one scope. StateFolder() then lies in it.
class ScopedStateHome {
public:
    explicit ScopedStateHome(const std::string& base);

private:
    ScopedEnv var_;
};

// This process's id, as the system shows it.
std::string ProcessIdText();

// A started program: its pid on POSIX, its process handle on Windows (closed
// once it has been waited for); -1 when it could not start.
struct Program {
    std::intptr_t id = -1;
    bool Started() const { return id != -1; }
};

// Starts args[0] (a path) with no standard input and standard output and error
// both written to `outputPath` (discarded when empty), and returns at once.
// With `environment` ("NAME=value" entries) the program gets only those
// variables, else this process's.
Program StartProgram(const std::vector<std::string>& args, const std::string& outputPath = std::string(),
                     const std::optional<std::vector<std::string>>& environment = std::nullopt);
// The exit status of a program StartProgram started (128 + N when signal N
// ended it); -1 when it did not start or cannot be waited for.
int WaitProgram(Program& program);
// As WaitProgram, but nullopt while it still runs after `boundMs`.
std::optional<int> WaitProgramFor(Program& program, int boundMs);
// Runs args[0] as StartProgram starts it and waits for it. Its exit status, -1
// when it could not run or did not exit normally.
int RunProgram(const std::vector<std::string>& args, const std::string& outputPath = std::string());

// The first of the 7-Zip programs on PATH; empty when there is none.
std::string SevenZipProgram();

}  // namespace pelmora::test
