/*
 * Moves HID reports between callers and the transport that is currently attached, and works out
 * how long a reply may take after an erase or a long write. Each I/O call takes its own counted
 * reference to the transport under the mutex and then transfers with the mutex released, so Attach
 * can swap the handle meanwhile. Successful transfers raise the counters and, when a trace is set,
 * are recorded there. A caller that passes the generation it started with gets a failure, not the
 * new device, once another handle was attached.
 */
#include "device/hid_io.h"

#include <algorithm>
#include <cstring>

#include "device/command_frame.h"
#include "device/report_trace.h"

namespace pelmora {

int ReplyTimeoutForErase(uint32_t sectors, int baseMs) {
    // Computed in 64 bits so the product cannot overflow; a negative base counts as 0. With the
    // default base, 8 sectors give 5000 + 8 * 250 = 7000 ms. The cap of one hour also keeps the
    // result within int.
    const uint64_t ms = static_cast<uint64_t>(std::max(baseMs, 0)) + static_cast<uint64_t>(sectors) * kEraseMsPerSector;
    return static_cast<int>(std::min<uint64_t>(ms, 3600000));
}

int ReplyTimeoutForWrite(uint64_t bytes, int baseMs) {
    // Rounds up: a partly filled last sector costs as much as a full one, and 0 bytes add nothing
    // to the base.
    const uint64_t sectors = (bytes + kSectorSize - 1) / kSectorSize;
    const uint64_t ms = static_cast<uint64_t>(std::max(baseMs, 0)) + sectors * kStoreMsPerSector;
    return static_cast<int>(std::min<uint64_t>(ms, 3600000));
}

CHidIO::~CHidIO() { CloseHandles(); }

void CHidIO::Attach(std::unique_ptr<HidTransport> transport) {
    std::shared_ptr<HidTransport> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(handle_);
        handle_ = std::move(transport);
        // Raised under the same lock as the swap, so Current cannot pair the new handle with the
        // old number. The first Attach makes it 1, which leaves 0 free to mean "whatever is
        // attached".
        generation_.fetch_add(1);
    }
    // Closed outside the lock, because Close may have to wait for a read in progress and Current
    // needs the mutex.
    if (old) old->Close();
}

std::shared_ptr<HidTransport> CHidIO::Current(uint64_t generation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != 0 && generation != generation_.load()) return nullptr;
    return handle_;
}

bool CHidIO::ReadReport(uint8_t* buffer65, std::size_t* count, int timeoutMs, uint64_t generation) {
    if (count) *count = 0;
    const std::shared_ptr<HidTransport> handle = Current(generation);
    if (!handle) return false;
    std::size_t n = 0;
    if (!handle->Read(buffer65, &n, timeoutMs)) return false;
    reportsRead_.fetch_add(1, std::memory_order_relaxed);
    if (count) *count = n;
    if (ReportTrace* trace = trace_.load()) {
        // The trace gets a zero-padded copy, so stale bytes of buffer65 behind a short report are
        // not recorded.
        Report copy{};
        std::memcpy(copy.data(), buffer65, std::min(n, kReportSize));
        trace->Record(TraceDirection::kIn, copy.data());
    }
    return true;
}

bool CHidIO::DrainReport(uint8_t* buffer65) {
    const std::shared_ptr<HidTransport> handle = Current();
    if (!handle) return false;
    std::size_t n = 0;
    if (!handle->Read(buffer65, &n, 0)) return false;
    reportsRead_.fetch_add(1, std::memory_order_relaxed);
    if (ReportTrace* trace = trace_.load()) {
        Report copy{};
        std::memcpy(copy.data(), buffer65, std::min(n, kReportSize));
        trace->Record(TraceDirection::kLate, copy.data());
    }
    return true;
}

bool CHidIO::WriteReport(const uint8_t* report65, std::size_t* count, uint64_t generation) {
    if (count) *count = 0;
    const std::shared_ptr<HidTransport> handle = Current(generation);
    if (!handle) return false;
    std::size_t n = 0;
    if (!handle->Write(report65, &n, kReportTimeoutMs)) return false;
    reportsWritten_.fetch_add(1, std::memory_order_relaxed);
    if (count) *count = n;
    if (ReportTrace* trace = trace_.load()) trace->Record(TraceDirection::kOut, report65);
    return true;
}

bool CHidIO::WriteReports(const uint8_t* reports, std::size_t n, std::size_t* written, uint64_t generation) {
    if (written) *written = 0;
    const std::shared_ptr<HidTransport> handle = Current(generation);
    if (!handle) return false;
    std::size_t done = 0;
    const bool ok = handle->WriteMany(reports, n, &done, kReportTimeoutMs);
    // Goes by done, not n, and also when ok is false: the reports before a failure did go out.
    reportsWritten_.fetch_add(done, std::memory_order_relaxed);
    if (ReportTrace* trace = trace_.load())
        for (std::size_t i = 0; i < done; ++i) trace->Record(TraceDirection::kOut, reports + i * kReportSize);
    if (written) *written = done;
    return ok;
}

void CHidIO::CloseHandles() {
    // The closed transport stays referenced until the next Attach, so a thread
    // still inside a call on it finishes on a valid (closed) object.
    if (const std::shared_ptr<HidTransport> handle = Current()) handle->Close();
}

bool CHidIO::IsOpen() const {
    const std::shared_ptr<HidTransport> handle = Current();
    // A closed transport can still sit in handle_, so a non-null pointer alone does not mean open.
    return handle && handle->IsOpen();
}

}  // namespace pelmora
