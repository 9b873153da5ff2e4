// RaiseRecorder: a raise server's handler for tests, which keeps each request's
// package and the thread it came on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/raise_channel.h"

namespace pelmora::test {

class RaiseRecorder {
public:
    RaiseHandler Handler() {
        return [this](const std::string& packagePath) {
            std::lock_guard<std::mutex> lock(mutex_);
            packages_.push_back(packagePath);
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }

    // Waits until `n` requests have come (at most timeoutMs).
    bool WaitFor(std::size_t n, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return packages_.size() >= n; });
    }
    std::vector<std::string> Packages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packages_;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> packages_;
    std::vector<std::thread::id> threads_;
};

}  // namespace pelmora::test
