// DeviceLock: one program at a time on a device. Every Pelmora program (the
// window, the command line, the benchmarks) holds an exclusive advisory lock on
// the device for as long as it has it open, so a second one cannot read or write
// it in the middle of another's update. On a hidraw node the lock is flock on the
// node itself; where the node cannot be locked (the sim link's socket, another
// HID backend) it is a lock file per device path in the user's runtime folder.
// On Windows it is a named kernel object per device path.
#pragma once

#include <memory>
#include <string>

#include "device/hid_transport.h"

namespace pelmora {

class DeviceLock {
public:
    virtual ~DeviceLock() = default;  // releases the lock
};

// Takes the lock for `info` without waiting. Null when another program holds it
// (`*busy` set, `error` kDeviceInUsePid with the holder's PID where known) or
// when no lock can be made at all (`error` says why, `*busy` false).
std::unique_ptr<DeviceLock> AcquireDeviceLock(const HidInterfaceInfo& info, Reason* error, bool* busy);

// The folder of the lock files: $XDG_RUNTIME_DIR/pelmora, else
// /tmp/pelmora-locks-<uid> (a folder of the user's own).
std::string DeviceLockFolder();

}  // namespace pelmora
