#include "session/transfer_text_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pelmora {

BarDisplay TransferTextDisplay::UpdateTransferText(DeviceLink& link, std::string_view barText) {
    const uint32_t ticks = link.transferTicks.fetch_add(1) + 1;
    return Refresh(ticks, link.transferDone.load(), link.transferTotal.load(), barText);
}

BarDisplay TransferTextDisplay::ShowWritten(DeviceLink& link, std::string_view barText) {
    const uint32_t ticks = link.transferTicks.fetch_add(1) + 1;
    const uint32_t total = link.transferTotal.load();
    // The total also counts regions a layout does not write (region D on the
    // older one), so a complete transfer is shown full, not by its bytes.
    if (link.transferComplete.load()) return Refresh(ticks, total, total, barText);
    return Refresh(ticks, link.transferWritten.load(), total, barText, true);
}

std::optional<BarDisplay> TransferTextDisplay::RefreshOnLink(DeviceLink& link, std::string_view barText) {
    if (link.transferActive.load()) return UpdateTransferText(link, barText);
    if (!lastRefreshDue_) return std::nullopt;
    lastRefreshDue_ = false;
    return ShowWritten(link, barText);
}

BarDisplay TransferTextDisplay::Refresh(uint32_t ticks, uint32_t done, uint32_t total, std::string_view barText,
                                        bool unfinished) {
    // The transfer resets its tick count; the first tick of a new transfer must
    // not reuse the base text of the one before.
    if (ticks <= 1) haveBase_ = false;
    const uint32_t seconds = ticks / kTicksPerSecond;

    BarDisplay bar;
    bar.position = done;
    char number[64] = {};
    if (done == 0) {
        if (!haveBase_) {
            baseText_ = FirstChars(barText, kMaxBaseTextChars);
            haveBase_ = true;
        }
        std::snprintf(number, sizeof number, " %u", seconds);
        bar.text = baseText_ + "时间" + number + "   ";
        return bar;
    }
    double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    if (!(percent <= 100.0)) percent = 100.0;  // also a total of 0
    if (unfinished) percent = std::min(std::floor(percent * 100.0) / 100.0, 99.99);
    std::snprintf(number, sizeof number, " %.02f%%   ", percent);
    bar.text = std::string("已更新") + number + "时间";
    std::snprintf(number, sizeof number, " %u ", seconds);
    bar.text += number;
    bar.text += "秒";
    return bar;
}

std::string FirstChars(std::string_view utf8, std::size_t maxChars) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        // A character starts at every byte that is not a continuation byte.
        if ((static_cast<uint8_t>(utf8[i]) & 0xC0) != 0x80) {
            if (chars == maxChars) break;
            ++chars;
        }
        ++i;
    }
    return std::string(utf8.substr(0, i));
}

}  // namespace pelmora
