// The session tests' helpers on Windows: the CRT's and the process's
// environment together, and CreateProcess with the output in a file.
#include <windows.h>

#include <cstdlib>

#include "tests/session/session_test_util.h"
#include "text/win32_support.h"
#include "text/wide_text.h"

namespace pelmora::test {
namespace {

// Text comes in as UTF-8 and is widened for the system calls. StartProgram joins the quoted
// arguments into one command line, opens the standard handles, starts the process and leaves its
// handle in Program::id. WaitProgram and RunProgram both end in WaitProgramFor, the one place that
// closes this handle, so a started program has to be waited for until it has ended.
std::wstring Wide(const std::string& s) { return WideFromUtf8(s); }

// One argument as CommandLineToArgvW and the C runtime read it back: quoted
// when it holds blanks or quotes, with the backslashes before a quote doubled.
std::wstring Quoted(const std::wstring& arg) {
    // An empty argument goes on to be written as a pair of quotes; bare, it would vanish from the
    // command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote. One backslash and a quote become 1 * 2
        // + 1 = 3 backslashes and the quote; the one in C:\a b stays single.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote comes next, so trailing backslashes are doubled; a single one would escape
    // that quote.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

HANDLE Inheritable(HANDLE h) {
    if (h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return h;
}

}  // namespace

std::optional<std::string> GetEnv(const std::string& name) {
    const wchar_t* value = _wgetenv(Wide(name).c_str());
    return value ? std::optional<std::string>(Utf8FromWide(value)) : std::nullopt;
}

// The C runtime keeps a copy of its own; the system's calls (GetTempPath) and
// the programs started read the process's.
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring n = Wide(name);
    const std::wstring v = value ? Wide(*value) : std::wstring();
    // _wputenv_s removes the variable when the value is empty, which serves nullopt. After an
    // empty string GetEnv therefore reports nullopt too, while the process's environment holds an
    // empty variable.
    _wputenv_s(n.c_str(), v.c_str());
    SetEnvironmentVariableW(n.c_str(), value ? v.c_str() : nullptr);
}

ScopedTempFolder::ScopedTempFolder(const std::string& folder) {
    const std::string native = std::filesystem::path(folder).make_preferred().string();
    for (const char* name : {"TMP", "TEMP"}) vars_.push_back(std::make_unique<ScopedEnv>(name, native));
}
ScopedTempFolder::~ScopedTempFolder() = default;

ScopedStateHome::ScopedStateHome(const std::string& base)
    : var_("LOCALAPPDATA", std::filesystem::path(base).make_preferred().string()) {}

std::string ProcessIdText() { return std::to_string(GetCurrentProcessId()); }

Program StartProgram(const std::vector<std::string>& args, const std::string& outputPath,
                     const std::optional<std::vector<std::string>>& environment) {
    if (args.empty()) return Program{};
    std::wstring commandLine;
    // Quoted never returns empty text, so only the first argument goes without a blank before it.
    for (const std::string& a : args) commandLine += (commandLine.empty() ? L"" : L" ") + Quoted(Wide(a));
    std::wstring block;
    if (environment) {
        // Each entry ends in a NUL and the block in one more: A=1 and B=2 give A=1, NUL, B=2, NUL,
        // NUL.
        for (const std::string& e : *environment) block += Wide(e) + L'\0';
        block += L'\0';
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, 0, nullptr);
    // The wide path is a temporary that lives until CreateFileW returns. A real file is created or
    // emptied; NUL is a device and is opened as existing.
    const HANDLE output = CreateFileW(outputPath.empty() ? L"NUL" : Wide(outputPath).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                      outputPath.empty() ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = Inheritable(input);
    startup.hStdOutput = Inheritable(output);
    // Errors use the same handle as output, so both share one file position.
    startup.hStdError = output;
    PROCESS_INFORMATION info{};
    bool started = false;
    if (input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE) {
        started = win32::StartProcess(Wide(args[0]).c_str(), commandLine, TRUE,
                                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                                      environment ? block.data() : nullptr, startup, info);
    }
    // The child has its own inherited copies, so this process closes its handles whether or not
    // the start worked.
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    if (!started) return Program{};
    CloseHandle(info.hThread);
    return Program{reinterpret_cast<std::intptr_t>(info.hProcess)};
}

std::optional<int> WaitProgramFor(Program& program, int boundMs) {
    if (!program.Started()) return -1;
    const HANDLE process = reinterpret_cast<HANDLE>(program.id);
    // A negative bound waits without limit; WaitProgram passes -1 for this.
    const DWORD waited = WaitForSingleObject(process, boundMs < 0 ? INFINITE : static_cast<DWORD>(boundMs));
    // The handle stays open and the id stays set on a timeout, so the program can be waited for
    // again.
    if (waited == WAIT_TIMEOUT) return std::nullopt;
    DWORD code = 0;
    const bool known = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
    CloseHandle(process);
    program.id = -1;
    return known ? static_cast<int>(code) : -1;
}

int WaitProgram(Program& program) { return WaitProgramFor(program, -1).value_or(-1); }

int RunProgram(const std::vector<std::string>& args, const std::string& outputPath) {
    Program program = StartProgram(args, outputPath);
    return WaitProgram(program);
}

std::string SevenZipProgram() {
    const std::optional<std::string> path = GetEnv("PATH");
    const std::string list = path.value_or("");
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(';', start), list.size());
        const std::filesystem::path candidate = std::filesystem::path(list.substr(start, end - start)) / "7z.exe";
        std::error_code ec;
        // An empty entry, as between the semicolons of "C:\a;;D:\b", is skipped, since it would
        // look in the current folder. The error_code form keeps an unreadable folder from
        // throwing.
        if (end > start && std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
        start = end + 1;
    }
    return std::string();
}

}  // namespace pelmora::test
