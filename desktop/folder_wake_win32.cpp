// FolderWake on Windows: a change notification on the folder's file names and an
// event to stop, waited for together.
#include <windows.h>

#include "desktop/folder_wake.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

class ChangeNotificationWake final : public FolderWake {
public:
    explicit ChangeNotificationWake(const std::string& folder)
        : folder_(WideFromUtf8(folder)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        Watch();
    }
    ~ChangeNotificationWake() override {
        if (change_ != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change_);
        if (stop_) CloseHandle(stop_);
    }

    bool Wait(int timeoutMs) override {
        if (!stop_ || WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return false;
        // A folder that was missing may be there now.
        if (change_ == INVALID_HANDLE_VALUE) Watch();
        HANDLE handles[2] = {stop_, change_};
        const DWORD count = change_ == INVALID_HANDLE_VALUE ? 1 : 2;
        const DWORD result = WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(timeoutMs));
        if (result == WAIT_OBJECT_0) return false;
        if (result == WAIT_OBJECT_0 + 1 && !FindNextChangeNotification(change_)) {
            // The folder went away: watch it again once it is back.
            FindCloseChangeNotification(change_);
            change_ = INVALID_HANDLE_VALUE;
        }
        return true;
    }

    void Stop() override {
        if (stop_) SetEvent(stop_);
    }

private:
    void Watch() {
        if (!folder_.empty()) change_ = FindFirstChangeNotificationW(folder_.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    }

    std::wstring folder_;
    HANDLE stop_ = nullptr;
    HANDLE change_ = INVALID_HANDLE_VALUE;
};

}  // namespace

std::unique_ptr<FolderWake> MakeFolderWake(const std::string& folder) {
    return std::make_unique<ChangeNotificationWake>(folder);
}

}  // namespace pelmora
