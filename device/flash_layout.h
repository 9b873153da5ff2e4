// FlashLayout: the 231-byte memory layout record the device keeps in block 0x160 of
// area 0, which says where the data regions lie. Its offsets, the block it is
// stored in (sum, record, 0xFF fill) and the device's fixed memory map are
// described once here, with one reader and one writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pelmora {

constexpr std::size_t kLayoutRecordSize = 231;
constexpr uint32_t kLayoutBlockNumber = 0x160;  // area 0, address 0x16000
constexpr uint32_t kLayoutSector = 22;

// The device's fixed memory map (byte addresses; area 0 unless noted).
namespace memory_map {
constexpr uint32_t kBrandBlockPlain = 0x7000;    // brand block without a layout record
constexpr uint32_t kBrandBlockLayout = 0x18000;  // brand block with a layout record
constexpr uint32_t kSettingsAddress = 0x11000;
constexpr uint32_t kLayoutAddress = 0x16000;
// Area 1, older layout.
constexpr uint32_t kDefaultSoundAddress = 0xDE000;   // region A
constexpr uint32_t kDefaultAuxAddress = 0x16000;     // region B
constexpr uint32_t kDefaultPointAddress = 0x2DE000;  // region C
constexpr uint32_t kFirmwareHeaderAddress = 0x8000;  // area 1: image header block
constexpr uint32_t kFirmwareImageAddress = 0x9000;   // area 1: scrambled image
// Sectors below this lie in area 0 for 0xF1, from it on in area 1.
constexpr uint32_t kAreaOneFirstSector = 34;
}  // namespace memory_map

// Record offsets (little-endian 32-bit words unless noted).
namespace layout {
constexpr std::size_t kZero = 0;
constexpr std::size_t kModelId = 4;          // 4 ASCII bytes of the installed image's target
constexpr std::size_t kFirmwareVersion = 8;
constexpr std::size_t kParamVersion = 13;
constexpr std::size_t kCreated = 18;         // byte: 1 when made or when region D is used
constexpr std::size_t kSoundVariant = 19;    // byte: nonzero = uncompressed sound sets
constexpr std::size_t kMemorySize = 59;
constexpr std::size_t kDataStart = 63;       // always 0x22000
constexpr std::size_t kRegionBase = 67;
constexpr std::size_t kExtraAddress = 71;    // region D
constexpr std::size_t kExtraSize = 75;
constexpr std::size_t kSoundAddress = 79;    // region A
constexpr std::size_t kSoundSize = 83;
constexpr std::size_t kAuxAddress = 87;      // region B
constexpr std::size_t kAuxSize = 91;
constexpr std::size_t kPointAddress = 95;    // region C
constexpr std::size_t kPointSize = 99;
constexpr std::size_t kFirmwareBlockAddress = 103;  // always 0x19000
constexpr std::size_t kFirmwareBlockSize = 107;     // always 0x9000
constexpr std::size_t kEndAddress = 111;
constexpr std::size_t kMarker = 227;

constexpr uint32_t kDataStartValue = 0x22000;
constexpr uint32_t kFirmwareBlockAddressValue = 0x19000;
constexpr uint32_t kFirmwareBlockSizeValue = 0x9000;

// The stored block: bytes 0..3 ByteSum of the record, 4..234 the record, then 0xFF.
constexpr std::size_t kBlockSumOffset = 0;
constexpr std::size_t kBlockRecordOffset = 4;
}  // namespace layout

struct FlashLayout {
    std::array<uint8_t, kLayoutRecordSize> record{};  // all zero = the device has none

    uint32_t Word(std::size_t offset) const;
    void SetWord(std::size_t offset, uint32_t value);
    uint8_t Byte(std::size_t offset) const { return record[offset]; }
    void SetByte(std::size_t offset, uint8_t value) { record[offset] = value; }

    bool HasMarker() const;  // a record counts as present only with the marker
    void Clear() { record.fill(0); }
};

// Reads a stored block: true (and `out` filled) when the marker is present and the
// stored sum matches the record; `out` is left untouched otherwise.
bool ReadLayoutBlock(const uint8_t* block256, FlashLayout& out);

// The 256-byte block that stores `record` on the device.
std::array<uint8_t, 256> LayoutBlock(const FlashLayout& record);

}  // namespace pelmora
