// CHidIO: the open device handle and the single-report I/O on it. The handle can
// be closed from another thread (device removal on the window's thread) while the
// update worker is inside a read or write: the transport serialises the two, the
// pending call fails promptly and no handle is used after it was closed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "device/hid_transport.h"

namespace pelmora {

class ReportTrace;

// Bounds of the waits for a report. The device answers most commands at once but
// may need seconds for an erase or to store a long write, so those waits scale
// with the work; a silent device never holds the caller longer than the bound.
constexpr int kReportTimeoutMs = 5000;
constexpr int kReplyTimeoutMs = 5000;
constexpr int kEraseMsPerSector = 250;
constexpr int kStoreMsPerSector = 100;
int ReplyTimeoutForErase(uint32_t sectors, int baseMs = kReplyTimeoutMs);
int ReplyTimeoutForWrite(uint64_t bytes, int baseMs = kReplyTimeoutMs);

class CHidIO {
public:
    CHidIO() = default;
    CHidIO(const CHidIO&) = delete;
    CHidIO& operator=(const CHidIO&) = delete;
    virtual ~CHidIO();

    // Takes an opened transport as the device handle (Open of CHidCmd does this).
    void Attach(std::unique_ptr<HidTransport> transport);

    // One 65-byte input report into buffer65; `count` (optional) gets the bytes
    // transferred, 0 first. False on failure, timeout or a closed handle, and when
    // `generation` is non-zero and another handle has been attached since.
    bool ReadReport(uint8_t* buffer65, std::size_t* count = nullptr, int timeoutMs = kReportTimeoutMs,
                    uint64_t generation = 0);
    // Takes one report that is already waiting, without waiting for one, and
    // records it in the trace as late. False when none is waiting.
    bool DrainReport(uint8_t* buffer65);
    // One 65-byte output report; `count` and `generation` as above.
    bool WriteReport(const uint8_t* report65, std::size_t* count = nullptr, uint64_t generation = 0);
    // `n` full output reports lying back to back; `written` gets how many went out.
    bool WriteReports(const uint8_t* reports, std::size_t n, std::size_t* written, uint64_t generation = 0);

    // Cancels pending I/O and closes the handle. Safe to repeat, safe when nothing
    // is open, callable from any thread.
    void CloseHandles();

    bool IsOpen() const;

    // Changes every time a handle is attached, so a long operation can tell that
    // the device it started on was closed and opened again under it.
    uint64_t Generation() const { return generation_.load(); }

    // Reports moved since construction (both directions), for link statistics.
    uint64_t ReportsRead() const { return reportsRead_.load(std::memory_order_relaxed); }
    uint64_t ReportsWritten() const { return reportsWritten_.load(std::memory_order_relaxed); }

    // Every report moved from now on is recorded (null: none). The trace must
    // outlive this object or be reset first.
    void SetTrace(ReportTrace* trace) { trace_.store(trace); }

private:
    std::shared_ptr<HidTransport> Current(uint64_t generation = 0) const;

    mutable std::mutex mutex_;  // guards handle_ (the pointer, not the I/O)
    std::shared_ptr<HidTransport> handle_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<ReportTrace*> trace_{nullptr};
    std::atomic<uint64_t> reportsRead_{0};
    std::atomic<uint64_t> reportsWritten_{0};
};

}  // namespace pelmora
