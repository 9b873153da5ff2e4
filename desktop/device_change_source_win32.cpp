// The system's device changes on Windows: a message-only window on a thread of
// its own, registered for device-interface notifications of the five watched
// classes; each WM_DEVICECHANGE arrival or removal of an interface becomes one
// event.
#include <windows.h>
#include <dbt.h>

#include <future>
#include <thread>
#include <vector>

#include "desktop/device_change_source.h"
#include "text/little_endian.h"
#include "text/win32_support.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

constexpr UINT kStopMessage = WM_APP + 1;

// The device-interface broadcast record: size, device type and a reserved word
// (4 bytes each), the class GUID (16 bytes), then the NUL-ended UTF-16 name.
constexpr std::size_t kBroadcastTypeOffset = 4;
constexpr std::size_t kBroadcastGuidOffset = 12;
constexpr std::size_t kBroadcastNameOffset = 28;
// No interface name is near this long; a larger size is not believed.
constexpr std::size_t kMaxBroadcastBytes = 64 * 1024;

GUID ToGuid(const ClassGuid& bytes) {
    GUID guid{};
    guid.Data1 = ReadLe32(bytes.data());
    guid.Data2 = ReadLe16(bytes.data() + 4);
    guid.Data3 = ReadLe16(bytes.data() + 6);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
    return guid;
}

// The event a broadcast record means; nothing for other events, other kinds of
// record, and records too short for what they claim.
std::optional<DeviceChange> ChangeFromBroadcast(WPARAM event, const uint8_t* record) {
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return std::nullopt;
    if (!record) return std::nullopt;
    const std::size_t size = ReadLe32(record);
    if (size < kBroadcastNameOffset || size > kMaxBroadcastBytes) return std::nullopt;
    if (ReadLe32(record + kBroadcastTypeOffset) != DBT_DEVTYP_DEVICEINTERFACE) return std::nullopt;
    DeviceChange change;
    change.event = event == DBT_DEVICEARRIVAL ? kDeviceArrival : kDeviceRemoveComplete;
    std::copy(record + kBroadcastGuidOffset, record + kBroadcastGuidOffset + 16, change.classGuid.begin());
    std::wstring name;
    for (std::size_t at = kBroadcastNameOffset; at + 2 <= size; at += 2) {
        const wchar_t unit = static_cast<wchar_t>(ReadLe16(record + at));
        if (unit == 0) break;
        name.push_back(unit);
    }
    change.devicePath = Utf8FromWide(name);
    return change;
}

class NotificationSource final : public DeviceChangeSource {
public:
    explicit NotificationSource(DeviceChangeHandler handler) : handler_(std::move(handler)) {}

    ~NotificationSource() override {
        if (!thread_.joinable()) return;
        PostMessageW(window_, kStopMessage, 0, 0);
        thread_.join();
    }

    bool Start(std::string* why) {
        std::promise<std::string> started;
        std::future<std::string> result = started.get_future();
        thread_ = std::thread([this, &started] { Run(started); });
        const std::string error = result.get();
        if (error.empty()) return true;
        thread_.join();
        if (why) *why = error;
        return false;
    }

private:
    void Run(std::promise<std::string>& started) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        const std::wstring className = WideFromUtf8(kDeviceChangeWindowClass);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &NotificationSource::Procedure;
        wc.hInstance = instance;
        wc.lpszClassName = className.c_str();
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            started.set_value("cannot register the window class: " + win32::ErrorText(GetLastError()));
            return;
        }
        window_ = CreateWindowExW(0, className.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
        if (!window_) {
            started.set_value("cannot make the notification window: " + win32::ErrorText(GetLastError()));
            return;
        }
        // The five classes in table order; the first refusal ends the watch.
        std::vector<HDEVNOTIFY> registrations;
        std::string error;
        for (const ClassGuid& guid : WatchedInterfaceClasses()) {
            DEV_BROADCAST_DEVICEINTERFACE_W filter{};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = ToGuid(guid);
            HDEVNOTIFY registration = RegisterDeviceNotificationW(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            if (!registration) {
                error = "cannot register for device notifications: " + win32::ErrorText(GetLastError());
                break;
            }
            registrations.push_back(registration);
        }
        if (error.empty()) {
            started.set_value(std::string());
            MSG msg{};
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        for (HDEVNOTIFY registration : registrations) UnregisterDeviceNotification(registration);
        if (IsWindow(window_)) DestroyWindow(window_);
        if (!error.empty()) started.set_value(error);
    }

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<NotificationSource*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
        case WM_DEVICECHANGE:
            if (self) {
                if (auto change = ChangeFromBroadcast(wParam, reinterpret_cast<const uint8_t*>(lParam)))
                    self->handler_(*change);
            }
            return TRUE;
        case kStopMessage:
            // The registrations go first, while the window still exists.
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    DeviceChangeHandler handler_;
    HWND window_ = nullptr;  // written before Start returns, then only read
    std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceChangeSource> WatchSystemDevices(DeviceChangeHandler handler, std::string* why) {
    auto source = std::make_unique<NotificationSource>(std::move(handler));
    if (!source->Start(why)) return nullptr;
    return source;
}

}  // namespace pelmora
