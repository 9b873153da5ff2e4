// Names of locks and window classes for one test: on Windows they live in the
// session, which every test program running at the same time shares, so each
// program and test takes its own.
#pragma once

#include <atomic>
#include <chrono>
#include <random>
#include <string>

namespace pelmora::test {

inline std::string UniqueName(const std::string& base) {
    static const std::string program = [] {
        std::random_device random;
        std::mt19937_64 next(random() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        return std::to_string(next() % 1000000000ull);
    }();
    static std::atomic<int> serial{0};
    return base + "_" + program + "_" + std::to_string(serial++);
}

}  // namespace pelmora::test
