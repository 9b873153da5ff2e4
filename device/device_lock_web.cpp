// DeviceLock in the browser: the page that opened a device through WebHID is the
// only program there that can reach it, and the browser keeps no lock that a
// desktop program could see, so the lock holds nothing.
#include "device/device_lock.h"

namespace pelmora {
namespace {

class PageLock final : public DeviceLock {};

}  // namespace

std::string DeviceLockFolder() { return std::string(); }

std::unique_ptr<DeviceLock> AcquireDeviceLock(const HidInterfaceInfo& /*info*/, Reason* error, bool* busy) {
    if (busy) *busy = false;
    if (error) *error = Reason();
    return std::make_unique<PageLock>();
}

}  // namespace pelmora
