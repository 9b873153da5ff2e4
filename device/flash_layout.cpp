/*
 * Converts the layout record to its stored block and back. LayoutBlock sums the record as it
 * stands and adds no marker, so a record without one yields a block that ReadLayoutBlock refuses.
 */
#include "device/flash_layout.h"

#include <cstring>

#include "device/command_frame.h"
#include "device/device_settings.h"
#include "text/byte_sum.h"

namespace pelmora {

// Four bytes are read from a 231-byte record with no range check, so the caller keeps offset at
// 227 or below; SetWord has the same limit.
uint32_t FlashLayout::Word(std::size_t offset) const { return ReadLe32(record.data() + offset); }

void FlashLayout::SetWord(std::size_t offset, uint32_t value) { WriteLe32(record.data() + offset, value); }

bool FlashLayout::HasMarker() const { return Word(layout::kMarker) == kRecordMarker; }

bool ReadLayoutBlock(const uint8_t* block, FlashLayout& out) {
    const uint8_t* rec = block + layout::kBlockRecordOffset;
    if (ReadLe32(rec + layout::kMarker) != kRecordMarker) return false;
    if (ReadLe32(block + layout::kBlockSumOffset) != ByteSum(rec, kLayoutRecordSize)) return false;
    std::memcpy(out.record.data(), rec, kLayoutRecordSize);
    return true;
}

std::array<uint8_t, 256> LayoutBlock(const FlashLayout& l) {
    std::array<uint8_t, 256> block;
    block.fill(0xFF);
    std::memcpy(block.data() + layout::kBlockRecordOffset, l.record.data(), kLayoutRecordSize);
    WriteLe32(block.data() + layout::kBlockSumOffset, ByteSum(l.record.data(), kLayoutRecordSize));
    return block;
}

}  // namespace pelmora
