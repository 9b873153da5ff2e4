/*
 * Pins the command frame's bytes inside a report, the checks that reject a damaged frame, and the
 * byte sum that frames carry.
 */
#include "device/command_frame.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

TEST(CommandFrame, EraseSettingsFrameMatchesTheWireVector) {
    CommandFrame f;
    f.cmd = kCmdEraseSectors;
    f.argA = 17;
    f.argB = 1;
    const Report r = MakeCommandReport(f);
    // The sum is stored low byte first: the 23 bytes before it add up to 282 for the header and
    // arguments plus 280 for the four tag bytes, 562 or 0x0232, hence 0x32, 0x02.
    const uint8_t expected[27] = {0xF1, 0x17, 0x11, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0x48, 0x49, 0x44, 0x43, 0x32, 0x02, 0, 0};
    // The frame starts at the report's second byte, and what follows its 27 bytes is filled with
    // 0xCC.
    EXPECT_EQ(r[0], 0);
    for (int i = 0; i < 27; ++i) EXPECT_EQ(r[1 + i], expected[i]) << "byte " << i;
    for (size_t i = 28; i < kReportSize; ++i) EXPECT_EQ(r[i], 0xCC) << "byte " << i;
}

TEST(CommandFrame, ValidationRejectsEachCorruption) {
    CommandFrame f;
    f.cmd = kCmdBootVersion;
    f.argB = 1011;
    const FrameBytes good = f.Encode();
    EXPECT_TRUE(FrameIsValid(good.data()));
    EXPECT_EQ(CommandFrame::Decode(good.data()).argB, 1011u);

    struct Case { const char* what; void (*mutate)(FrameBytes&); };
    // Reversing the tag leaves the byte sum unchanged, so only a comparison of the tag itself can
    // catch that case.
    const Case cases[] = {
        {"length byte", [](FrameBytes& b) { b[frame::kLength] = 27; }},
        {"reversed tag", [](FrameBytes& b) { std::swap(b[19], b[22]); std::swap(b[20], b[21]); }},
        {"checksum", [](FrameBytes& b) { b[frame::kSum] ^= 1; }},
        {"payload without new sum", [](FrameBytes& b) { b[frame::kArgB] ^= 0x80; }},
    };
    for (const Case& c : cases) {
        FrameBytes bad = good;
        c.mutate(bad);
        EXPECT_FALSE(FrameIsValid(bad.data())) << c.what;
    }
}

TEST(ByteSum, SumsUnsignedAndWraps) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(ByteSum(abc, 3), 294u);
    // 255 * 16843010 is 4294967550, which wraps to 254.
    std::vector<uint8_t> ff(16843010, 0xFF);  // 0xFF * n wraps past 2^32
    EXPECT_EQ(ByteSum(ff.data(), ff.size()), static_cast<uint32_t>(0xFFull * ff.size()));
}

}  // namespace
}  // namespace pelmora
