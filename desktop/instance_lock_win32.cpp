// The instance lock on Windows: a named mutex in the session's namespace, made
// without an initial owner. Whoever creates the name holds the lock; a second
// creator learns that the name existed and lets its handle go at once.
#include <windows.h>

#include "desktop/instance_lock.h"
#include "text/win32_support.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

class MutexInstanceLock final : public InstanceLock {
public:
    explicit MutexInstanceLock(std::string name) : name_(std::move(name)) {}

    InstanceLockState TryLock(std::string* why) override {
        if (handle_.Valid()) return InstanceLockState::kTaken;
        const std::wstring wide = WideFromUtf8(name_);
        if (wide.empty()) {
            if (why) *why = "the lock name is not valid text";
            return InstanceLockState::kFailed;
        }
        HANDLE h = CreateMutexW(nullptr, FALSE, wide.c_str());
        const DWORD error = GetLastError();
        if (!h) {
            // A holder of another user or integrity level refuses us the name.
            if (error == ERROR_ACCESS_DENIED) {
                if (why) *why = "another copy holds " + name_;
                return InstanceLockState::kBusy;
            }
            if (why) *why = "cannot create " + name_ + ": " + win32::ErrorText(error);
            return InstanceLockState::kFailed;
        }
        if (error == ERROR_ALREADY_EXISTS) {
            CloseHandle(h);
            if (why) *why = "another copy holds " + name_;
            return InstanceLockState::kBusy;
        }
        handle_.Reset(h);
        return InstanceLockState::kTaken;
    }

    void Unlock() override { handle_.Reset(); }
    bool Held() const override { return handle_.Valid(); }

private:
    std::string name_;
    win32::UniqueHandle handle_;
};

}  // namespace

std::unique_ptr<InstanceLock> MakeInstanceLock(const std::string&, const std::string& name) {
    return std::make_unique<MutexInstanceLock>(name);
}

std::string RuntimeFolder() { return std::string(); }

}  // namespace pelmora
