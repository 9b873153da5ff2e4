/*
 * Turns command fields into the 27-byte wire frame and back, and wraps a frame or raw data in a
 * 65-byte report. Encoding adds the tag and checksum. Decoding looks at neither, so received bytes
 * need FrameIsValid as a separate step.
 */
#include "device/command_frame.h"

#include <cstring>

namespace pelmora {

namespace {
constexpr uint8_t kTagBytes[4] = {'H', 'I', 'D', 'C'};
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
    // Summed last: the sum covers bytes 0 to 22, tag included, so a field written later would
    // leave it stale.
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
    // The frame takes bytes 1 to 27; bytes 28 to 64 keep the fill.
    std::memcpy(&r[1], bytes.data(), bytes.size());
    return r;
}

Report MakeDataReport(const uint8_t* data64) {
    Report r;
    r.fill(kReportFill);
    r[0] = 0;
    // Reads 64 bytes in every case, so a shorter piece must be padded by the caller.
    std::memcpy(&r[1], data64, kReportPayload);
    return r;
}

}  // namespace pelmora
