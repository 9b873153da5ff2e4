// A stand-in for WinRAR, HaoZip and 7-Zip in the Windows archiver tests: the
// tests copy it under the archiver's program name ("WinRar.exe", "HaoZipC.exe",
// "7z.exe") into a folder they register, so FindArchiver finds it and
// RunArchiver starts it like the real one.
//
// It takes only the command line that archiver gets: the quoted program, then
// WinRAR's tail (x -o+ -y -IBCK "archive" *.* "dest") or HaoZip's and 7-Zip's
// ( x "archive" -aoa -y "-odest"). Any other line ends it with exit code 2,
// having written nothing. It always leaves the whole command line it was given,
// as UTF-8, in "command-line.txt" beside itself.
//
// The "archive" is a script in UTF-8, one step a line, fields split by tabs;
// paths of steps are relative to the destination, with "/" between folders:
//   file      PATH  TEXT          a file holding TEXT
//   hardlink  PATH  TARGET        a second name for the existing file TARGET
//   junction  PATH  TARGET        a folder made a junction to the folder TARGET
//   symlink   PATH  TARGET        a symbolic link to the file TARGET
//                                 (both fail where the system makes no reparse point)
//   fill      PATH  BYTES  PAUSE  a file of BYTES bytes, written 64 KiB at a time
//                                 with PAUSE ms after each piece
//   entries   PATH  COUNT  PAUSE  COUNT small files in the folder PATH, PAUSE ms
//                                 after every ten
//   tree      PIDS                starts a child copy of itself that sleeps for
//                                 ever, then writes "OWN-PID CHILD-PID" to the
//                                 absolute file PIDS
//   sleep     MS | forever
//   exit      CODE
// A step that fails ends the program with exit code 3.
#include <windows.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/net/reparse_points_win32.h"
#include "text/win32_support.h"

namespace {

std::wstring Wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string Narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring Lower(std::wstring s) {
    for (wchar_t& c : s)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return s;
}

std::wstring FolderOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    CloseHandle(h);
    return ok;
}

// Written under a temporary name first, so a reader never sees half of it.
bool PublishFile(const std::wstring& path, const std::string& bytes) {
    const std::wstring part = path + L".part";
    return WriteWholeFile(part, bytes) && MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool ReadWholeFile(const std::wstring& path, std::string& out) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char chunk[4096];
    DWORD got = 0;
    out.clear();
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0 && out.size() < (16u << 20)) out.append(chunk, got);
    CloseHandle(h);
    return true;
}

// Creates every missing folder of `path` (a folder).
bool MakeFolders(const std::wstring& path) {
    if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
    if (GetLastError() != ERROR_PATH_NOT_FOUND) return false;
    const std::wstring parent = FolderOf(path);
    if (parent.empty() || parent == path || !MakeFolders(parent)) return false;
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

struct Command {
    std::wstring program;
    std::wstring archive;
    std::wstring destination;
};

bool Take(const std::wstring& line, std::size_t& at, const std::wstring& text) {
    if (line.compare(at, text.size(), text) != 0) return false;
    at += text.size();
    return true;
}

// The text up to the next double quote (which is passed over).
bool TakeQuoted(const std::wstring& line, std::size_t& at, std::wstring& out) {
    const std::size_t end = line.find(L'"', at);
    if (end == std::wstring::npos || end == at) return false;
    out = line.substr(at, end - at);
    at = end + 1;
    return true;
}

// The archiver's command line, read the way its program name says.
bool ParseCommandLine(const std::wstring& line, Command& cmd) {
    std::size_t at = 0;
    if (!Take(line, at, L"\"") || !TakeQuoted(line, at, cmd.program)) return false;
    const std::wstring name = Lower(cmd.program.substr(cmd.program.find_last_of(L"\\/") + 1));
    if (name == L"winrar.exe") {
        return Take(line, at, L" x -o+ -y -IBCK \"") && TakeQuoted(line, at, cmd.archive) &&
               Take(line, at, L" *.* \"") && TakeQuoted(line, at, cmd.destination) && at == line.size();
    }
    if (name == L"haozipc.exe" || name == L"7z.exe") {
        return Take(line, at, L"  x \"") && TakeQuoted(line, at, cmd.archive) && Take(line, at, L" -aoa -y \"-o") &&
               TakeQuoted(line, at, cmd.destination) && at == line.size();
    }
    return false;
}

std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(sep, start);
        out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

std::wstring Inside(const std::wstring& destination, const std::string& rel) {
    std::wstring path = destination;
    if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
    for (wchar_t c : Wide(rel)) path.push_back(c == L'/' ? L'\\' : c);
    return path;
}

bool MakeParent(const std::wstring& path) {
    const std::wstring parent = FolderOf(path);
    return parent.empty() || MakeFolders(parent);
}

bool StartTree(const std::wstring& self, const std::wstring& pidFile) {
    const std::wstring childFile = pidFile + L".child";
    std::wstring line = L"\"" + self + L"\" --child \"" + childFile + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!pelmora::win32::StartProcess(nullptr, line, FALSE, CREATE_NO_WINDOW, nullptr, si, pi)) return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::string childPid;
    for (int i = 0; i < 2000 && !ReadWholeFile(childFile, childPid); ++i) Sleep(10);
    if (childPid.empty()) return false;
    return PublishFile(pidFile, std::to_string(GetCurrentProcessId()) + " " + childPid);
}

bool Fill(const std::wstring& path, unsigned long long bytes, DWORD pause) {
    if (!MakeParent(path)) return false;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::string piece(64 * 1024, 'f');
    bool ok = true;
    while (ok && bytes > 0) {
        const DWORD n = static_cast<DWORD>(bytes < piece.size() ? bytes : piece.size());
        DWORD written = 0;
        ok = WriteFile(h, piece.data(), n, &written, nullptr) && written == n;
        bytes -= n;
        if (pause > 0) Sleep(pause);
    }
    CloseHandle(h);
    return ok;
}

bool Entries(const std::wstring& folder, unsigned long count, DWORD pause) {
    if (!MakeFolders(folder)) return false;
    for (unsigned long i = 0; i < count; ++i) {
        if (!WriteWholeFile(folder + L"\\e" + std::to_wstring(i), "e")) return false;
        if (pause > 0 && i % 10 == 9) Sleep(pause);
    }
    return true;
}

// One step of the script; false when it failed. `exitCode` takes an exit step.
bool RunStep(const std::wstring& self, const Command& cmd, const std::vector<std::string>& f, int& exitCode, bool& stop) {
    const std::string& verb = f[0];
    const auto arg = [&](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
    if (verb.empty()) return true;
    if (verb == "file") {
        const std::wstring path = Inside(cmd.destination, arg(1));
        return MakeParent(path) && WriteWholeFile(path, arg(2));
    }
    if (verb == "hardlink") {
        const std::wstring path = Inside(cmd.destination, arg(1));
        return MakeParent(path) && CreateHardLinkW(path.c_str(), Wide(arg(2)).c_str(), nullptr);
    }
    if (verb == "junction") {
        const std::wstring path = Inside(cmd.destination, arg(1));
        return MakeParent(path) && pelmora::test::MakeJunction(path, Wide(arg(2)));
    }
    if (verb == "symlink") {
        const std::wstring path = Inside(cmd.destination, arg(1));
        return MakeParent(path) && pelmora::test::MakeSymbolicLink(path, Wide(arg(2)), false);
    }
    if (verb == "fill")
        return Fill(Inside(cmd.destination, arg(1)), std::stoull(arg(2)), static_cast<DWORD>(std::stoul(arg(3))));
    if (verb == "entries")
        return Entries(Inside(cmd.destination, arg(1)), std::stoul(arg(2)), static_cast<DWORD>(std::stoul(arg(3))));
    if (verb == "tree") return StartTree(self, Wide(arg(1)));
    if (verb == "sleep") {
        Sleep(arg(1) == "forever" ? INFINITE : static_cast<DWORD>(std::stoul(arg(1))));
        return true;
    }
    if (verb == "exit") {
        exitCode = std::stoi(arg(1));
        stop = true;
        return true;
    }
    return false;
}

}  // namespace

int wmain() {
    const std::wstring line = GetCommandLineW();
    wchar_t selfBuffer[32768] = {};
    GetModuleFileNameW(nullptr, selfBuffer, static_cast<DWORD>(std::size(selfBuffer)));
    const std::wstring self = selfBuffer;

    // A child of the "tree" step: says it runs, then waits to be ended.
    const std::size_t child = line.find(L"\" --child \"");
    if (child != std::wstring::npos) {
        const std::size_t start = child + 11;
        const std::wstring pidFile = line.substr(start, line.size() - start - 1);
        PublishFile(pidFile, std::to_string(GetCurrentProcessId()));
        Sleep(INFINITE);
        return 0;
    }

    WriteWholeFile(FolderOf(self) + L"\\command-line.txt", Narrow(line));
    Command cmd;
    if (!ParseCommandLine(line, cmd)) return 2;
    std::string script;
    if (!ReadWholeFile(cmd.archive, script)) return 2;
    if (!MakeFolders(cmd.destination)) return 3;

    int exitCode = 0;
    bool stop = false;
    for (std::string step : Split(script, '\n')) {
        if (!step.empty() && step.back() == '\r') step.pop_back();
        try {
            if (!RunStep(self, cmd, Split(step, '\t'), exitCode, stop)) return 3;
        } catch (...) {  // a number that does not read
            return 3;
        }
        if (stop) break;
    }
    return exitCode;
}
