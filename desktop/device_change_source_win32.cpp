// The system's device changes on Windows: a message-only window on a thread of
// its own, registered for device-interface notifications of the five watched
// classes; each WM_DEVICECHANGE arrival or removal of an interface becomes one
// event.
#include <windows.h>
#include <dbt.h>

#include <optional>
#include <vector>

#include "desktop/device_change_source.h"
#include "desktop/message_window_win32.h"
#include "text/little_endian.h"
#include "text/win32_support.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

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

    bool Start(std::string* why) {
        return window_.Start(
            WideFromUtf8(kDeviceChangeWindowClass), "the notification window",
            [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> std::optional<LRESULT> {
                if (message != WM_DEVICECHANGE) return std::nullopt;
                if (auto change = ChangeFromBroadcast(wParam, reinterpret_cast<const uint8_t*>(lParam)))
                    handler_(*change);
                return TRUE;
            },
            [this](HWND window) { return Register(window); },
            [this] {
                for (HDEVNOTIFY registration : registrations_) UnregisterDeviceNotification(registration);
                registrations_.clear();
            },
            why);
    }

private:
    // The five classes in table order; the first refusal ends the watch.
    std::string Register(HWND window) {
        for (const ClassGuid& guid : WatchedInterfaceClasses()) {
            DEV_BROADCAST_DEVICEINTERFACE_W filter{};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = ToGuid(guid);
            HDEVNOTIFY registration = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            if (!registration) return "cannot register for device notifications: " + win32::ErrorText(GetLastError());
            registrations_.push_back(registration);
        }
        return std::string();
    }

    DeviceChangeHandler handler_;
    std::vector<HDEVNOTIFY> registrations_;  // only touched on the window's thread
    // Last, so its thread ends before the rest goes.
    win32::MessageWindowThread window_;
};

}  // namespace

std::unique_ptr<DeviceChangeSource> WatchSystemDevices(DeviceChangeHandler handler, std::string* why) {
    auto source = std::make_unique<NotificationSource>(std::move(handler));
    if (!source->Start(why)) return nullptr;
    return source;
}

}  // namespace pelmora
