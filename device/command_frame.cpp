#include "device/command_frame.h"

#include <cstring>

namespace pelmora {

namespace {
constexpr uint8_t kTagBytes[4] = {'H', 'I', 'D', 'C'};
}

uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t ReadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void WriteLe16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

FrameBytes CommandFrame::Encode() const {
    FrameBytes b{};
    b[frame::kCmd] = cmd;
    b[frame::kLength] = length;
    WriteLe32(&b[frame::kArgA], argA);
    WriteLe32(&b[frame::kArgB], argB);
    WriteLe32(&b[frame::kArgC], argC);
    b[frame::kArgD] = argD;
    WriteLe32(&b[frame::kArgE], argE);
    std::memcpy(&b[frame::kTag], kTagBytes, 4);
    WriteLe32(&b[frame::kSum], ByteSum(b.data(), frame::kSum));
    return b;
}

CommandFrame CommandFrame::Decode(const uint8_t* bytes) {
    CommandFrame f;
    f.cmd = bytes[frame::kCmd];
    f.length = bytes[frame::kLength];
    f.argA = ReadLe32(bytes + frame::kArgA);
    f.argB = ReadLe32(bytes + frame::kArgB);
    f.argC = ReadLe32(bytes + frame::kArgC);
    f.argD = bytes[frame::kArgD];
    f.argE = ReadLe32(bytes + frame::kArgE);
    return f;
}

bool FrameIsValid(const uint8_t* bytes) {
    return bytes[frame::kLength] == kFrameLength &&
           std::memcmp(bytes + frame::kTag, kTagBytes, 4) == 0 &&
           ReadLe32(bytes + frame::kSum) == ByteSum(bytes, frame::kSum);
}

Report MakeCommandReport(const CommandFrame& f) {
    Report r;
    r.fill(kReportFill);
    r[0] = 0;
    const FrameBytes bytes = f.Encode();
    std::memcpy(&r[1], bytes.data(), bytes.size());
    return r;
}

Report MakeDataReport(const uint8_t* data64) {
    Report r;
    r.fill(kReportFill);
    r[0] = 0;
    std::memcpy(&r[1], data64, kReportPayload);
    return r;
}

}  // namespace pelmora
