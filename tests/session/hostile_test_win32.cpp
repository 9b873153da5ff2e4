// The hostile cases' Windows side: processes found by their command lines,
// read from each listed process's parameters in its own memory (the system's
// query for another process's command line is not there under wine).
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "tests/session/hostile_platform.h"
#include "text/win32_support.h"
#include "text/wide_text.h"

namespace pelmora::test {
namespace {

using QueryProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

template <typename T>
bool ReadFrom(HANDLE process, const void* address, T& out) {
    SIZE_T read = 0;
    return ReadProcessMemory(process, address, &out, sizeof out, &read) && read == sizeof out;
}

// A process's command line, read from its process parameters; empty when the
// process is gone or may not be read.
std::string CommandLineOf(DWORD pid, QueryProcess query) {
    win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (!process.Valid()) return {};
    PROCESS_BASIC_INFORMATION basic{};
    ULONG size = 0;
    if (query(process.Get(), ProcessBasicInformation, &basic, sizeof basic, &size) < 0 || !basic.PebBaseAddress)
        return {};
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (!ReadFrom(process.Get(), basic.PebBaseAddress, peb) || !peb.ProcessParameters ||
        !ReadFrom(process.Get(), peb.ProcessParameters, parameters))
        return {};
    const UNICODE_STRING& line = parameters.CommandLine;
    if (!line.Buffer || line.Length == 0 || line.Length > 65534) return {};
    std::wstring text(line.Length / sizeof(wchar_t), L'\0');
    SIZE_T read = 0;
    if (!ReadProcessMemory(process.Get(), line.Buffer, text.data(), line.Length, &read) || read != line.Length)
        return {};
    return Utf8FromWide(text);
}

}  // namespace

std::vector<std::string> ProcessesUsing(const std::string& folder) {
    std::vector<std::string> found;
    const auto query = reinterpret_cast<QueryProcess>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!query || !snapshot.Valid()) return {"the process list cannot be read"};
    // Paths may be written with either separator.
    std::string wanted = folder;
    for (char& c : wanted)
        if (c == '/') c = '\\';
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry)) {
        std::string line = CommandLineOf(entry.th32ProcessID, query);
        std::string normal = line;
        for (char& c : normal)
            if (c == '/') c = '\\';
        if (!line.empty() && normal.find(wanted) != std::string::npos)
            found.push_back(std::to_string(entry.th32ProcessID) + ": " + line);
    }
    return found;
}

}  // namespace pelmora::test
