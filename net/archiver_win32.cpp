// Archivers on Windows: found through their App Paths registry keys, run with
// CreateProcess in a job object with a hidden window; their exit code decides
// whether what they unpacked is kept.
#include <windows.h>

#include "net/archiver.h"
#include "net/archiver_run.h"
#include "net/work_folders.h"
#include "text/win32_support.h"
#include "text/wide_text.h"

#include <utility>
#include <vector>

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

bool IsUnsafeFile(const std::wstring& path) {
    // A second hard link may be the same file as one outside the folder.
    win32::UniqueHandle h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                      nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h.Valid() || !GetFileInformationByHandle(h.Get(), &info)) return true;
    return GetFileType(h.Get()) != FILE_TYPE_DISK || info.nNumberOfLinks != 1;
}

// The post-extraction walk on Windows: links and junctions (reparse points) are
// removed themselves and never entered — std::filesystem on this system takes a
// junction for a folder —, and so are files with several hard links. Returns how
// many entries went.
int RemoveUnsafeBelowWin32(const std::wstring& folder) {
    int removed = 0;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return 0;
    std::vector<std::pair<std::wstring, DWORD>> entries;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") entries.emplace_back(folder + L"\\" + name, data.dwFileAttributes);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    for (const auto& [path, attributes] : entries) {
        const bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        const bool folderEntry = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (folderEntry && !reparse) {
            removed += RemoveUnsafeBelowWin32(path);
            continue;
        }
        if (!reparse && !IsUnsafeFile(path)) continue;
        if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (folderEntry ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) ++removed;
    }
    return removed;
}

int RemoveUnsafeEntriesWin32(const std::string& folder) {
    std::wstring path = WideFromUtf8(folder);
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    return RemoveUnsafeBelowWin32(path);
}

}  // namespace

const char* ArchiverNames() { return "WinRAR, HaoZip or 7-Zip"; }

std::optional<ArchiverCommand> FindArchiver(const std::string& destination, const std::string& archive) {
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
        cmd.archive = archive;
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
    if (!win32::StartProcess(nullptr, line, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, si, pi)) return run;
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
            run.bound = MeasureExtraction(command.destination, bounds);
            nextMeasure = GetTickCount64() + 100;
        }
        if (run.bound != ExtractionBound::kNone) break;
    }
    // Whatever the archiver started goes with it, also after a normal end.
    TerminateJobObject(job.Get(), 1);
    WaitForSingleObject(process.Get(), 5000);
    DWORD code = 0;
    if (GetExitCodeProcess(process.Get(), &code)) run.exitCode = static_cast<int>(code);
    return FinishArchiverRun(command, bounds, run, RemoveUnsafeEntriesWin32);
}

}  // namespace pelmora
