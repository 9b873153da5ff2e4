// CommandFrame: the 27-byte command and reply frame exchanged with the device,
// carried in 65-byte HID reports. Described once here (offsets as named constants,
// one encoder, one decoder) and shared by the host's command layer and the emulator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "text/byte_sum.h"
#include "text/little_endian.h"

namespace pelmora {

constexpr std::size_t kReportSize = 65;      // report id + 64 bytes
constexpr std::size_t kReportPayload = 64;   // data bytes per report
constexpr std::size_t kFrameSize = 27;
constexpr uint8_t kFrameLength = 23;         // bytes before the checksum
constexpr std::size_t kBlockSize = 256;      // addressing unit of 0xF2 / 0xF3
constexpr std::size_t kSectorSize = 4096;    // addressing unit of 0xF1
constexpr uint8_t kReportFill = 0xCC;        // every output report starts filled with it

using Report = std::array<uint8_t, kReportSize>;
using FrameBytes = std::array<uint8_t, kFrameSize>;

// Frame field offsets (all multi-byte fields little-endian).
namespace frame {
constexpr std::size_t kCmd = 0;
constexpr std::size_t kLength = 1;
constexpr std::size_t kArgA = 2;   // status in a reply: 0 = success
constexpr std::size_t kArgB = 6;   // result value of 0xF7 and 0xFB
constexpr std::size_t kArgC = 10;
constexpr std::size_t kArgD = 14;  // area selector (one byte)
constexpr std::size_t kArgE = 15;
constexpr std::size_t kTag = 19;   // "HIDC"
constexpr std::size_t kSum = 23;   // ByteSum of bytes 0..22
}  // namespace frame

enum DeviceCommand : uint8_t {
    kCmdEraseSectors = 0xF1,
    kCmdReadBlock = 0xF2,
    kCmdWriteBlocks = 0xF3,
    kCmdApplySettings = 0xF4,
    kCmdBootVersion = 0xF7,
    kCmdFinish = 0xF9,
    kCmdLeave = 0xFA,
    kCmdMemorySize = 0xFB,
};

struct CommandFrame {
    uint8_t cmd = 0;
    uint8_t length = kFrameLength;
    uint32_t argA = 0;
    uint32_t argB = 0;
    uint32_t argC = 0;
    uint8_t argD = 0;
    uint32_t argE = 0;

    // The 27 bytes with the tag "HIDC" and the checksum filled in.
    FrameBytes Encode() const;
    // Reads the fields of 27 frame bytes (no validation; see FrameIsValid).
    static CommandFrame Decode(const uint8_t* bytes);
};

// Length byte 23, tag "HIDC" and a checksum equal to ByteSum of bytes 0..22.
bool FrameIsValid(const uint8_t* bytes);

// Output report of a command: id 0, the frame, then 0xCC.
Report MakeCommandReport(const CommandFrame& frame);
// Output report of one data piece: id 0 and 64 data bytes.
Report MakeDataReport(const uint8_t* data64);


}  // namespace pelmora
