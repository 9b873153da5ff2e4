// Archivers on Windows: found through their App Paths registry keys, run with
// CreateProcess and a hidden window.
#include <windows.h>

#include "net/archiver.h"
#include "net/work_folders.h"

namespace pelmora {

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
        PrepareExtractionFolder(destination);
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

// The size bounds are not measured here yet; time and cancel are.
ArchiverRun RunArchiver(const ArchiverCommand& command, const ExtractionBounds& bounds, const std::atomic<bool>* cancel) {
    const int64_t timeoutMs = bounds.timeoutMs;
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

}  // namespace pelmora
