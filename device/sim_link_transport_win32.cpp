// The sim link on Windows: one message-mode named pipe per emulated device,
// SimPipePrefix(sim folder) + device path; one message per report.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_backends.h"
#include "device/overlapped_transport_win32.h"
#include "text/wide_text.h"

namespace pelmora {

namespace {

const std::string kPipeRoot = "\\\\.\\pipe\\";
// How long a busy pipe may take to be ready for the next host.
constexpr int64_t kBusyWaitMs = 1000;

HidInterfaceInfo SimInterface(const std::string& simDir, const std::string& devicePath) {
    HidInterfaceInfo info;
    info.devicePath = devicePath;
    info.openPath = SimPipePrefix(simDir) + devicePath;
    info.backend = HidBackend::kSimLink;
    ParseDeviceIds(info.devicePath, info);
    return info;
}

}  // namespace

// The pipes under the folder's prefix; where the system cannot list pipes
// (wine), the marker files the emulator keeps in the folder instead.
std::vector<HidInterfaceInfo> EnumerateSimLinkInterfaces(const std::string& simDir) {
    std::vector<HidInterfaceInfo> out;
    const std::string namePrefix = SimPipePrefix(simDir).substr(kPipeRoot.size());  // "pelmora-sim\<folder>\"
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(WideFromUtf8(kPipeRoot + "*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = Utf8FromWide(data.cFileName);
            if (name.size() > namePrefix.size() && name.compare(0, namePrefix.size(), namePrefix) == 0)
                out.push_back(SimInterface(simDir, name.substr(namePrefix.size())));
        } while (FindNextFileW(find, &data));
        FindClose(find);
        return out;
    }
    std::wstring folder = WideFromUtf8(simDir);
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    find = FindFirstFileW((folder + L"hid#*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            out.push_back(SimInterface(simDir, Utf8FromWide(data.cFileName)));
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return out;
}

std::unique_ptr<HidTransport> OpenSimLinkTransport(const HidInterfaceInfo& info, Reason* error) {
    // The device serves one host: its pipe has a single instance, so a second
    // host finds it busy. So does a host that comes right after another left,
    // until the device has made its pipe ready again: that wait is short, and
    // only a pipe still busy after it is in use.
    const std::wstring path = WideFromUtf8(info.openPath);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyWaitMs);
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_SUCCESS;
    for (;;) {
        h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                        nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        code = GetLastError();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (code != ERROR_PIPE_BUSY || left.count() <= 0) break;
        // Returns once an instance is free (or at once when none exists); the
        // next open may still lose the race to another host, and then waits again.
        if (!WaitNamedPipeW(path.c_str(), static_cast<DWORD>(left.count())))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (h == INVALID_HANDLE_VALUE) {
        if (error) {
            if (code == ERROR_PIPE_BUSY)
                *error = R(ReasonCode::kDeviceAtInUse, {info.openPath});
            else if (code == ERROR_ACCESS_DENIED)
                *error = R(ReasonCode::kSimPipeNoAccess, {info.openPath});
            else
                *error = R(ReasonCode::kSimCannotConnect, {info.openPath})
                             .Because(R(ReasonCode::kSystemSaid, {win32::ErrorText(code)}));
        }
        return nullptr;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
        if (error) *error = R(ReasonCode::kSimPipeNotByMessages, {info.openPath})
                                 .Because(R(ReasonCode::kSystemSaid, {win32::ErrorText(GetLastError())}));
        CloseHandle(h);
        return nullptr;
    }
    return std::make_unique<win32::OverlappedTransport>(h);
}

}  // namespace pelmora
