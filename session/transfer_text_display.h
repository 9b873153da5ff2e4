// TransferTextDisplay: the progress bar's text and position while a package is
// written, refreshed by the window's 166 ms timer (and once by the worker after
// the transfer). It keeps the bar's base text of the current transfer, so the
// running time is appended to "正在更新" and not to its own earlier output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/device_link.h"

namespace pelmora {

// Six ticks of the 166 ms progress timer count as one second.
constexpr uint32_t kProgressTimerMs = 166;
constexpr uint32_t kTicksPerSecond = 6;
// The longest base text taken from the bar, in characters.
constexpr std::size_t kMaxBaseTextChars = 1023;

struct BarDisplay {
    std::string text;  // UTF-8
    uint32_t position = 0;
};

class TransferTextDisplay {
public:
    // UpdateTransferText on the device's counters: counts one tick and gives the
    // bar's new text and position. `barText` is the bar's text now; it is read
    // only by the first refresh of a transfer while no byte has been counted.
    // Call from one thread at a time.
    BarDisplay UpdateTransferText(DeviceLink& link, std::string_view barText);

    // The same on plain numbers: `ticks` is transferTicks after this tick's
    // increment (1 for the first refresh of a transfer). `unfinished`: the
    // transfer ended without writing everything, so the share is never shown
    // as 100 % (at most 99.99 %, rounded down).
    BarDisplay Refresh(uint32_t ticks, uint32_t done, uint32_t total, std::string_view barText,
                       bool unfinished = false);

    // The last refresh of a transfer that ended: 100 % when it wrote everything
    // it planned, else the bytes it really wrote (transferWritten), never 100 %.
    BarDisplay ShowWritten(DeviceLink& link, std::string_view barText);

    // A transfer started (the worker's start notice): its last refresh is
    // still to come.
    void BeginTransfer() { lastRefreshDue_ = true; }
    // The refresh for the device's counters now: a tick of UpdateTransferText
    // while the transfer runs; once it ended, its last refresh (ShowWritten),
    // once; nothing when no transfer was begun (one refused before it started).
    std::optional<BarDisplay> RefreshOnLink(DeviceLink& link, std::string_view barText);

    const std::string& BaseText() const { return baseText_; }

private:
    std::string baseText_;
    bool haveBase_ = false;
    bool lastRefreshDue_ = false;
};

// The first `maxChars` characters of a UTF-8 text (whole characters only).
std::string FirstChars(std::string_view utf8, std::size_t maxChars);

}  // namespace pelmora
