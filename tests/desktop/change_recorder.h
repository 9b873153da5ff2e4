// ChangeRecorder: a device-change handler for tests, which keeps each event and
// the thread it came on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/device_change_source.h"

namespace pelmora::test {

// Collects device changes on whatever thread calls the handler and lets a test wait for them. The
// callback from Handler() appends the change and its thread id under one mutex, then wakes the
// waiters, which test their condition again over everything kept so far. Both vectors grow and are
// cleared together, so index i in each belongs to the same event.
class ChangeRecorder {
public:
    // The returned handler holds this, so the recorder must outlive any source that may still call
    // it.
    DeviceChangeHandler Handler() {
        return [this](const DeviceChange& change) {
            std::lock_guard<std::mutex> lock(mutex_);
            changes_.push_back(change);
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }

    // Waits until an event satisfying `match` has come (at most timeoutMs).
    template <class Match>
    bool WaitFor(Match match, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before the first sleep, so an event that came before the call
        // counts too.
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const DeviceChange& c : changes_)
                if (match(c)) return true;
            return false;
        });
    }
    bool WaitForCount(std::size_t n, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return changes_.size() >= n; });
    }
    std::vector<DeviceChange> Changes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return changes_;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        changes_.clear();
        threads_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DeviceChange> changes_;
    std::vector<std::thread::id> threads_;
};

}  // namespace pelmora::test
