// Archivers on Windows: found through their App Paths registry keys, run with
// CreateProcess in a job object with a hidden window.
#include <windows.h>

#include "net/archiver.h"
#include "net/work_folders.h"
#include "text/win32_support.h"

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

ArchiverRun RunArchiver(const ArchiverCommand& command, const ExtractionBounds& bounds, const std::atomic<bool>* cancel) {
    ArchiverRun run;
    std::wstring line = Widen("\"" + command.programPath + "\" " + command.commandTail);
    // A job object holds the archiver and whatever it starts, so a stop ends the
    // whole tree, and closing the job's last handle ends it too.
    win32::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.Valid()) return run;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi = {};
    // Started suspended, so it cannot start a child before it is in the job.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
        return run;
    win32::UniqueHandle process(pi.hProcess);
    win32::UniqueHandle thread(pi.hThread);
    if (!AssignProcessToJobObject(job.Get(), process.Get())) {
        TerminateProcess(process.Get(), 1);
        return run;
    }
    ResumeThread(thread.Get());
    run.started = true;

    const ULONGLONG start = GetTickCount64();
    ULONGLONG nextMeasure = start;
    for (;;) {
        if (WaitForSingleObject(process.Get(), 20) == WAIT_OBJECT_0) break;
        const ULONGLONG now = GetTickCount64();
        if (cancel && cancel->load()) {
            run.bound = ExtractionBound::kCancelled;
        } else if (bounds.timeoutMs > 0 && now - start >= static_cast<ULONGLONG>(bounds.timeoutMs)) {
            run.bound = ExtractionBound::kTimedOut;
        } else if ((bounds.maxBytes > 0 || bounds.maxEntries > 0) && now >= nextMeasure) {
            const TreeMeasure m = MeasureTree(command.destination, bounds.maxBytes, bounds.maxEntries);
            if (bounds.maxBytes > 0 && m.bytes > bounds.maxBytes) run.bound = ExtractionBound::kTooLarge;
            else if (bounds.maxEntries > 0 && m.entries > bounds.maxEntries) run.bound = ExtractionBound::kTooManyEntries;
            nextMeasure = GetTickCount64() + 100;
        }
        if (run.bound != ExtractionBound::kNone) break;
    }
    // Whatever the archiver started goes with it, also after a normal end.
    TerminateJobObject(job.Get(), 1);
    WaitForSingleObject(process.Get(), 5000);
    DWORD code = 0;
    if (GetExitCodeProcess(process.Get(), &code)) run.exitCode = static_cast<int>(code);
    if (run.bound != ExtractionBound::kNone) {
        run.timedOut = run.bound == ExtractionBound::kTimedOut || run.bound == ExtractionBound::kCancelled;
        DeleteTree(command.destination);
        return run;
    }
    if (bounds.maxBytes > 0 || bounds.maxEntries > 0) {
        const TreeMeasure m = MeasureTree(command.destination, bounds.maxBytes, bounds.maxEntries);
        if (bounds.maxBytes > 0 && m.bytes > bounds.maxBytes) run.bound = ExtractionBound::kTooLarge;
        else if (bounds.maxEntries > 0 && m.entries > bounds.maxEntries) run.bound = ExtractionBound::kTooManyEntries;
        if (run.bound != ExtractionBound::kNone) {
            DeleteTree(command.destination);
            return run;
        }
    }
    RemoveUnsafeEntries(command.destination);
    return run;
}

}  // namespace pelmora
