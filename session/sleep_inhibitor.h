// SleepInhibitor: keeps the computer from sleeping (or suspending on a closed
// lid) while the device is written, since a sleep mid-write leaves the device
// with half its data. On Linux it holds a logind "block" inhibitor lock over
// the system bus, on Windows the thread's execution state; where neither is
// there (no bus, no logind, the web) no lock is taken and the write goes on.
//
// Threads: one object is used by one thread at a time; separate objects are
// independent.
#pragma once

#include <memory>
#include <string>

namespace pelmora {

// What the lock asks logind for, and the texts logind shows for it.
inline constexpr const char* kSleepLockWhat = "sleep:idle:handle-lid-switch";
inline constexpr const char* kSleepLockWho = "Pelmora";
inline constexpr const char* kSleepLockWhy = "正在写入设备数据";
inline constexpr const char* kSleepLockMode = "block";
// Bound of the one call to logind.
constexpr int kSleepLockCallTimeoutMs = 5000;

class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
    // Takes the lock. True when it is held; false when none was taken, with
    // `why` (may be null) saying why. Taking it again while held keeps the one lock.
    virtual bool Take(std::string* why) = 0;
    // Lets the lock go; nothing happens when none is held. Destruction lets it go too.
    virtual void Release() = 0;
    virtual bool Held() const = 0;
};

// The system's inhibitor: logind's on Linux, the execution state on Windows,
// MakeNoSleepInhibitor's elsewhere.
std::unique_ptr<SleepInhibitor> MakeSleepInhibitor();
// One that never takes a lock.
std::unique_ptr<SleepInhibitor> MakeNoSleepInhibitor();

// Holds a lock for one scope: taken on construction, let go on destruction.
class SleepLock {
public:
    explicit SleepLock(SleepInhibitor* inhibitor) : inhibitor_(inhibitor) {
        if (inhibitor_) held_ = inhibitor_->Take(&why_);
        else why_ = "no inhibitor";
    }
    ~SleepLock() {
        if (inhibitor_) inhibitor_->Release();
    }
    SleepLock(const SleepLock&) = delete;
    SleepLock& operator=(const SleepLock&) = delete;

    bool Held() const { return held_; }
    const std::string& Why() const { return why_; }  // why none was taken

private:
    SleepInhibitor* inhibitor_ = nullptr;
    bool held_ = false;
    std::string why_;
};

}  // namespace pelmora
