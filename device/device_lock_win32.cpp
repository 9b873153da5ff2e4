// DeviceLock on Windows: a named kernel object per interface path in the session's
// namespace. Whoever creates it holds the lock; it goes when its last handle is
// closed, also when the program ends abruptly.
#include <windows.h>

#include <cstdio>

#include "device/device_lock.h"
#include "text/win32_support.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

class NamedObjectLock final : public DeviceLock {
public:
    explicit NamedObjectLock(HANDLE h) : handle_(h) {}

private:
    win32::UniqueHandle handle_;
};

// Object names may not hold backslashes; a hash of the lower-cased path keeps
// them short and free of them (FNV-1a, 64 bits).
std::wstring LockName(const std::string& path) {
    uint64_t hash = 1469598103934665603ull;
    for (char c : path) {
        const unsigned char u = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        hash = (hash ^ u) * 1099511628211ull;
    }
    wchar_t name[64] = {};
    std::swprintf(name, 64, L"Local\\pelmora-device-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

}  // namespace

std::unique_ptr<DeviceLock> AcquireDeviceLock(const HidInterfaceInfo& info, Reason* error, bool* busy) {
    if (busy) *busy = false;
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, LockName(info.openPath).c_str());
    if (!h) {
        if (error) *error = R(ReasonCode::kCannotLock, {info.devicePath})
                                 .Because(R(ReasonCode::kSystemSaid, {win32::ErrorText(GetLastError())}));
        return nullptr;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        if (busy) *busy = true;
        if (error) *error = R(ReasonCode::kDeviceInUse);
        return nullptr;
    }
    return std::make_unique<NamedObjectLock>(h);
}

// Windows keeps its device locks as named objects, not files.
std::string DeviceLockFolder() { return std::string(); }

}  // namespace pelmora
