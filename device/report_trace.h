// ReportTrace: a text record of every HID report moved in either direction, one
// line per report: "<seconds since start, 6 decimals> <OUT|IN|LATE> <130 hex chars>"
// (OUT = host to device; LATE = a report that came after its wait had ended and
// was drained before the next command). Written by pelmora-cli --trace and pelmora-devsim --trace
// for support; the parser lets tests replay a recorded exchange.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/command_frame.h"

namespace pelmora {

enum class TraceDirection { kOut, kIn, kLate };

struct TraceRecord {
    double seconds = 0.0;
    TraceDirection direction = TraceDirection::kOut;
    Report report{};
};

// Thread-safe: several threads may call Record at once; each line is written whole.
class ReportTrace {
public:
    ReportTrace() = default;
    ReportTrace(const ReportTrace&) = delete;
    ReportTrace& operator=(const ReportTrace&) = delete;

    // Creates (truncates) the file; the clock starts now. False when it cannot be created.
    bool Open(const std::string& path);
    bool IsOpen() const;
    void Close();

    // Appends one line and flushes it, so a trace survives a crash or a kill.
    void Record(TraceDirection direction, const uint8_t* report65);

private:
    mutable std::mutex mutex_;
    std::ofstream file_;
    std::chrono::steady_clock::time_point start_{};
};

// One trace line in its text form (without the newline).
std::string FormatTraceLine(double seconds, TraceDirection direction, const uint8_t* report65);

// Parses one line; nullopt when it is not a well-formed trace line.
std::optional<TraceRecord> ParseTraceLine(std::string_view line);

// Parses a whole trace; blank lines are skipped. nullopt (and `badLine`, 1-based,
// when given) at the first malformed line.
std::optional<std::vector<TraceRecord>> ParseTrace(std::string_view text, std::size_t* badLine = nullptr);

}  // namespace pelmora
