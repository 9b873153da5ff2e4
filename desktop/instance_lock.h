// InstanceLock: only one copy of the desktop program runs. Whoever holds the lock
// "WM_APP_ONE_HANDLE" is the running copy; a later start that finds it held asks
// that copy to come to the front instead (raise_channel.h) and ends.
//
// POSIX: a lock file of that name in the user's runtime folder, held with flock.
// The kernel drops the hold when its process ends however it ends, so a file left
// by a copy that died is simply taken over; a copy that ends normally removes the
// file. Windows: a named mutex in the session, created without an owner; only the
// name's existence matters, and it goes with the holder's last handle.
//
// Threads: one object is used by one thread at a time; separate objects are
// independent (two objects of one process exclude each other like two processes).
#pragma once

#include <memory>
#include <string>

namespace pelmora {

inline constexpr char kInstanceLockName[] = "WM_APP_ONE_HANDLE";

enum class InstanceLockState {
    kTaken,  // this object holds the lock
    kBusy,   // another copy holds it
    kFailed, // no lock can be made here (an unusable runtime folder, a refused name)
};

class InstanceLock {
public:
    virtual ~InstanceLock() = default;  // lets the lock go
    // Takes the lock without waiting. kTaken also when this object holds it
    // already. `why` (may be null) says what failed for kFailed and kBusy.
    virtual InstanceLockState TryLock(std::string* why) = 0;
    // Lets the lock go; nothing happens when none is held.
    virtual void Unlock() = 0;
    virtual bool Held() const = 0;
};

// The lock `name`. `folder` is where POSIX keeps the lock file (RuntimeFolder()
// for the program); Windows keeps the name in the session and ignores it.
std::unique_ptr<InstanceLock> MakeInstanceLock(const std::string& folder, const std::string& name = kInstanceLockName);

// The user's runtime folder, where the lock and the raise channel's sockets
// live: $XDG_RUNTIME_DIR when it names a folder, else /run/user/<uid> when that
// is the user's, else /tmp/pelmora-runtime-<uid> (made for the user when
// missing; empty when it is someone else's), not $TMPDIR, since two copies
// started with different temporary folders must still find each other. Empty
// on Windows, whose names are the session's. A lock in an empty folder fails.
std::string RuntimeFolder();

}  // namespace pelmora
