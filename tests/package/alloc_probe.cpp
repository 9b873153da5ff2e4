/*
 * Replaces the global operator new so that each request notes its size, and keeps the largest one
 * since the last reset. A test resets the value, runs the code in question and reads the value
 * back. Under a sanitizer the replacement is left out and AllocProbeAvailable returns false, so
 * ask it before trusting a reading.
 */
#include "tests/package/alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PELMORA_PROBE_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELMORA_PROBE_OFF 1
#endif

namespace pelmora::test {
namespace {
std::atomic<std::size_t> largest{0};
}

#ifdef PELMORA_PROBE_OFF
bool AllocProbeAvailable() { return false; }
#else
bool AllocProbeAvailable() { return true; }
#endif
void ResetLargestAllocation() { largest.store(0); }
std::size_t LargestAllocation() { return largest.load(); }

void Note(std::size_t n) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so a larger size noted by another thread is never
    // overwritten.
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
}

}  // namespace pelmora::test

#ifndef PELMORA_PROBE_OFF
void* operator new(std::size_t n) {
    pelmora::test::Note(n);
    // malloc(0) may return null, which would look like running out of memory.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
