// The records the host shares with the device: settings block kinds, the layout
// record block, report traces, interface identity, and the acceptance rule.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "device/command_frame.h"
#include "device/device_link.h"
#include "device/device_settings.h"
#include "device/flash_layout.h"
#include "device/interface_class.h"
#include "device/report_trace.h"
#include "tests/temp_folder.h"
#include "text/gbk.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

using Block = std::array<uint8_t, 256>;

// The fill has to come first: the stamp computes its sum over the bytes that are then in the
// block, and a later fill would overwrite both the sum and any marker.
Block StampedBlock(int32_t kind, uint8_t fill) {
    Block b;
    b.fill(fill);
    StampSettings(b.data(), kind);
    return b;
}

TEST(DeviceSettings, KindIsDecidedBySumAndMarkerInOrder) {
    struct Case {
        const char* what;
        Block block;
        int32_t kind;
    };
    // An erased block must not pass for any kind. Its bytes 4 to 27 add up to 24 * 255 = 6120,
    // while the sum field reads 0xFFFFFFFF.
    Block blank;
    blank.fill(0xFF);
    // Kind 3 stamped over zeros after the marker: the 72-byte sum matches as well
    // (bytes 63..75 are zero), yet the marker makes it kind 3.
    Block both{};
    StampSettings(both.data(), kSettingsKind3);
    // This makes sure that the block really is ambiguous; otherwise the case below would pass
    // without testing which check comes first.
    ASSERT_EQ(ReadLe32(both.data()), ByteSum(both.data() + 4, 72));
    Block noMarker = StampedBlock(kSettingsKind3, 0x11);
    WriteLe32(noMarker.data() + settings::kK3Marker, 0);  // sum now stale as well
    const Case cases[] = {
        {"blank block", blank, kSettingsNone},
        {"kind 1", StampedBlock(kSettingsKind1, 0x21), kSettingsKind1},
        {"kind 2", StampedBlock(kSettingsKind2, 0x22), kSettingsKind2},
        {"kind 3", StampedBlock(kSettingsKind3, 0x23), kSettingsKind3},
        {"kind 3 whose 72-byte sum matches too", both, kSettingsKind3},
        {"marker removed", noMarker, kSettingsNone},
    };
    for (const Case& c : cases) EXPECT_EQ(SettingsKindOf(c.block.data()), c.kind) << c.what;
}

TEST(DeviceSettings, Kind1SumCoversBytes4To27Only) {
    // Changing a single byte by exclusive or with 0xFF always gives a different value, so the sum
    // must change if the byte is covered. Byte 28 lies just outside the range and byte 27 is its
    // last one.
    Block b = StampedBlock(kSettingsKind1, 0x30);
    b[28] ^= 0xFF;  // outside the kind-1 sum
    EXPECT_EQ(SettingsKindOf(b.data()), kSettingsKind1);
    b[27] ^= 0xFF;
    EXPECT_EQ(SettingsKindOf(b.data()), kSettingsNone);
}

TEST(FlashLayout, BlockRoundTripsAndNeedsMarkerAndSum) {
    FlashLayout rec;
    // Since 7 is odd, no value comes twice within 256 bytes, so a shifted or swapped byte would
    // show. The marker is set after the loop, which would otherwise overwrite it.
    for (std::size_t i = 0; i < kLayoutRecordSize; ++i) rec.record[i] = static_cast<uint8_t>(i * 7);
    rec.SetWord(layout::kMarker, kRecordMarker);
    const auto block = LayoutBlock(rec);
    EXPECT_EQ(ReadLe32(block.data()), ByteSum(rec.record.data(), kLayoutRecordSize));
    // The sum and the record end at byte 234; the remaining 21 bytes keep the value of erased
    // flash.
    for (std::size_t i = 235; i < 256; ++i) EXPECT_EQ(block[i], 0xFF);

    FlashLayout back;
    ASSERT_TRUE(ReadLayoutBlock(block.data(), back));
    EXPECT_EQ(back.record, rec.record);

    auto wrongSum = block;
    // Only the stored sum is touched, so the record and its marker are still good and the sum
    // check alone has to reject the block.
    wrongSum[0] ^= 1;
    auto noMarker = block;
    // The record starts behind the four-byte sum, hence the added 4. The sum is then computed
    // again so that the marker check alone can reject this block.
    WriteLe32(noMarker.data() + 4 + layout::kMarker, 0);
    WriteLe32(noMarker.data(), ByteSum(noMarker.data() + 4, kLayoutRecordSize));  // sum right, marker gone
    FlashLayout untouched;
    EXPECT_FALSE(ReadLayoutBlock(wrongSum.data(), untouched));
    EXPECT_FALSE(ReadLayoutBlock(noMarker.data(), untouched));
    // The caller's record must not look valid after a failed read, as HasMarker is how a present
    // layout is recognised.
    EXPECT_FALSE(untouched.HasMarker());
}

// A trace file is named in UTF-8 like every path: a Chinese folder works on
// every system (a narrow open on Windows would miss it).
TEST(ReportTrace, OpensAFileInAChineseFolder) {
    const test::TempFolder folder("pelmora-trace-");
    const std::string dir = folder.Path() + "/跟踪 记录";
    ASSERT_TRUE(std::filesystem::create_directory(PathFromUtf8(dir)));
    const std::string path = dir + "/设备.trace";
    const Report out = MakeCommandReport(CommandFrame{kCmdEraseSectors, kFrameLength, 17, 1, 0, 0, 0});
    {
        // The inner block ends the life of the trace, and with it its hold on the file, before the
        // file is read back.
        ReportTrace trace;
        ASSERT_TRUE(trace.Open(path));
        trace.Record(TraceDirection::kOut, out.data());
    }
    std::ifstream in(PathFromUtf8(path));
    std::stringstream text;
    text << in.rdbuf();
    const auto records = ParseTrace(text.str());
    ASSERT_TRUE(records.has_value()) << text.str();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].report, out);
    ReportTrace nowhere;
    // Opening does not create missing folders; it reports the failure through its result.
    EXPECT_FALSE(nowhere.Open(dir + "/没有/设备.trace"));
}

TEST(ReportTrace, LinesRoundTripThroughTheParser) {
    Report out = MakeCommandReport(CommandFrame{kCmdEraseSectors, kFrameLength, 17, 1, 0, 0, 0});
    Report in{};
    // The values run from 0xF0 to 0xFF and wrap to 0x00 at index 16, so the hexadecimal form is
    // tried with high bytes, zero and low bytes.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(0xF0 + i);
    const std::string text = FormatTraceLine(1.5, TraceDirection::kOut, out.data()) + "\n" +
                             FormatTraceLine(12.000001, TraceDirection::kIn, in.data()) + "\n";
    // The time has six decimals, so "1.500000", a blank, "OUT" and a blank make 13 characters. The
    // 130 digits behind them are the 65 bytes of a report.
    EXPECT_EQ(text.substr(0, 13), "1.500000 OUT ");
    EXPECT_EQ(text.find('\n'), 13u + 130u);

    const auto records = ParseTrace(text);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].direction, TraceDirection::kOut);
    EXPECT_EQ((*records)[0].report, out);
    EXPECT_EQ((*records)[1].direction, TraceDirection::kIn);
    EXPECT_EQ((*records)[1].report, in);
    // One microsecond is the smallest step that six decimals can hold, and it survives the round
    // trip.
    EXPECT_DOUBLE_EQ((*records)[1].seconds, 12.000001);

    const std::string hex(130, 'a');
    // Each start is joined with the tail at the same position. The faults are, in order: an
    // unknown direction, a time that is no number, 128 digits instead of 130, and a negative time.
    const char* bad[] = {"1.0 UP " , "x OUT ", "1.0 OUT ", "-1 IN "};
    const std::string tails[] = {hex, hex, hex.substr(2), hex};
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(ParseTraceLine(std::string(bad[i]) + tails[i]).has_value()) << i;
    // The length is right here, so the last character, which is no hexadecimal digit, is what has
    // to be caught.
    EXPECT_FALSE(ParseTraceLine("1.0 IN " + std::string(129, 'a') + "G").has_value());
    std::size_t badLine = 0;
    EXPECT_FALSE(ParseTrace(text + "garbage\n", &badLine).has_value());
    // Lines are counted from 1: two good lines come first, so the bad one is the third.
    EXPECT_EQ(badLine, 3u);
}

TEST(InterfaceClass, PathMatchIgnoresCaseAndNeedsBothIds) {
    // The first path has its identifiers in capitals and the second in small letters. The two
    // refused paths each differ in one identifier only, so neither can match on the other alone.
    EXPECT_TRUE(PathMatchesDevice("\\\\?\\HID#VID_0416&PID_B500#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"));
    EXPECT_TRUE(PathMatchesDevice("hid#vid_0416&pid_b500#unit-1"));
    EXPECT_FALSE(PathMatchesDevice("hid#vid_0416&pid_b501#unit-1"));
    EXPECT_FALSE(PathMatchesDevice("hid#vid_0417&pid_b500#unit-1"));
}

TEST(InterfaceClass, PositionsFollowTheWatchedTable) {
    // A class outside the table gives 0, as the last check shows, so a match has to be tested
    // against 0 and not against a negative value.
    EXPECT_EQ(MatchInterfaceClass(InterfaceClassGuid(kClassHid).data()), 4);
    EXPECT_EQ(MatchInterfaceClass(InterfaceClassGuid(kClassVolume).data()), 2);
    // The HID GUID in its memory form starts with Data1 little-endian.
    const uint8_t hid[16] = {0xB2, 0x55, 0x1E, 0x4D, 0x6F, 0xF1, 0xCF, 0x11,
                             0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30};
    EXPECT_EQ(MatchInterfaceClass(hid), 4);
    uint8_t other[16];
    std::memcpy(other, hid, 16);
    // Only the last byte differs, so comparing just the start of the identifier would wrongly
    // match.
    other[15] ^= 1;
    EXPECT_EQ(MatchInterfaceClass(other), 0);
}

// ---- AcceptDevice ---------------------------------------------------------

std::string Gbk(const char* utf8) { return Utf8ToGbk(utf8).value_or(""); }

// One device as the acceptance rule sees it, and what should be left of its brand block
// afterwards. The rule can accept a device without changing its brand, so the two results are
// stated separately.
struct AcceptCase {
    const char* what;
    bool neutral;
    std::string brand;       // start of the brand block; empty = blank (all 0xFF)
    int32_t settingsKind;
    bool accepted;
    bool rewritten;
    std::string brandAfter;  // expected start of the brand block afterwards
};

TEST(AcceptDevice, RulesApplyInTheirOrder) {
    BuildConfig branded = BrandedBuildConfig();
    // A table whose first entry replaces the brand, so the kind rule decides
    // whether the search goes on to the plain entry behind it.
    branded.acceptTable = {
        {"KSD-R", branded.makerText.substr(0, 8), "REPL5"},
        {"KSD", branded.makerText.substr(0, 4), ""},
        {Gbk("欧布兰"), "NO-SUCH-MAKER", ""},
    };
    const BuildConfig neutral = NeutralBuildConfig();
    // With the brand "KSD-R1234", kind 1 takes the first entry, whose five replacement bytes
    // overwrite "KSD-R" and leave "1234" standing. On kind 2 that entry is passed over, and the
    // shorter "KSD" entry accepts the brand unchanged. The last table entry matches its brand but
    // names a maker text this build does not have, so it accepts nothing.
    const AcceptCase cases[] = {
        {"neutral build takes a foreign brand", true, "FOREIGN BRAND", 2, true, false, "FOREIGN BRAND"},
        {"neutral build leaves a blank brand alone", true, "", 1, true, false, "\xFF\xFF\xFF"},
        {"blank brand is stamped with the maker", false, "", 2, true, true, branded.makerText},
        {"exact maker text", false, branded.makerText, 3, true, false, branded.makerText},
        {"replacement entry on kind 1", false, "KSD-R1234", 1, true, true, "REPL51234"},
        {"replacement entry skipped on kind 2, next entry accepts", false, "KSD-R1234", 2, true, false, "KSD-R1234"},
        {"replacement entry on an unread kind (-1) counts as old", false, "KSD-R", -1, true, true, "REPL5"},
        {"entry whose maker prefix does not match", false, Gbk("欧布兰雷达"), 1, false, false, Gbk("欧布兰雷达")},
        {"foreign brand", false, "SOMEONE ELSE", 1, false, false, "SOMEONE ELSE"},
    };
    for (const AcceptCase& c : cases) {
        // The link is never opened. AcceptDevice decides from the configuration and the
        // information held in the link, so filling in the kind and the brand by hand is enough.
        DeviceLink link(c.neutral ? neutral : branded);
        link.info.settingsKind = c.settingsKind;
        // Only the given bytes are copied, so the rest of the block keeps its initial 0xFF, and an
        // empty brand leaves it blank.
        std::memcpy(link.info.brandBlock.data(), c.brand.data(), c.brand.size());
        EXPECT_EQ(AcceptDevice(link), c.accepted) << c.what;
        EXPECT_EQ(link.info.brandRewritten, c.rewritten) << c.what;
        // The comparison covers just the length of the expected text, so the bytes behind it are
        // not checked.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(link.info.brandBlock.data()), c.brandAfter.size()),
                  c.brandAfter)
            << c.what;
    }
}

}  // namespace
}  // namespace pelmora
