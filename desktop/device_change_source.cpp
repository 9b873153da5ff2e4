#include "desktop/device_change_source.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "desktop/folder_wake.h"
#include "device/hid_transport.h"

namespace pelmora {
namespace {

std::set<std::string> SimDevices(const std::string& simDir) {
    std::set<std::string> names;
    // No folder, no emulated devices (an empty one would list the system's).
    if (simDir.empty()) return names;
    for (const HidInterfaceInfo& info : EnumerateHidInterfaces(simDir)) names.insert(info.devicePath);
    return names;
}

class SimFolderSource final : public DeviceChangeSource {
public:
    SimFolderSource(std::string simDir, DeviceChangeHandler handler, int pollMs)
        : simDir_(std::move(simDir)),
          handler_(std::move(handler)),
          pollMs_(std::max(pollMs, 1)),
          wake_(MakeFolderWake(simDir_)) {
        // Taken here, so that a device plugged in after this returns is an arrival.
        devices_ = SimDevices(simDir_);
        thread_ = std::thread([this] { Run(); });
    }

    ~SimFolderSource() override {
        wake_->Stop();
        thread_.join();
    }

private:
    // A change in the folder wakes the thread at once; the timed look catches
    // what the system does not report (a pipe, a folder made anew).
    void Run() {
        const ClassGuid hid = InterfaceClassGuid(kClassHid);
        while (wake_->Wait(pollMs_)) {
            std::set<std::string> now = SimDevices(simDir_);
            for (const std::string& name : devices_)
                if (!now.count(name)) handler_(DeviceChange{kDeviceRemoveComplete, hid, name});
            for (const std::string& name : now)
                if (!devices_.count(name)) handler_(DeviceChange{kDeviceArrival, hid, name});
            devices_ = std::move(now);
        }
    }

    const std::string simDir_;
    const DeviceChangeHandler handler_;
    const int pollMs_;
    const std::unique_ptr<FolderWake> wake_;
    std::set<std::string> devices_;  // the thread's alone once it runs
    std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceChangeSource> WatchSimFolder(const std::string& simDir, DeviceChangeHandler handler, int pollMs) {
    return std::make_unique<SimFolderSource>(simDir, std::move(handler), pollMs);
}

}  // namespace pelmora
