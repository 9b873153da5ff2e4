/*
 * Pins down the byte-level parts of the package format one at a time: scrambling, trailer key and
 * trailer recognition, padding, checksums, point record keys and the firmware header. Expected
 * values come from fixed vectors or from a second calculation inside the test, and round trips are
 * added on top of them. The trailer tests share one route: a directory is encoded, appended to
 * filler bytes, and recognized again from the file's last 520 bytes. TestConfig supplies the same
 * keys to both directions, and Pattern supplies plain data whose neighbouring bytes differ.
 */
#include "package/package_format.h"

#include <gtest/gtest.h>

#include <numeric>

#include "package/update_package.h"
#include "text/byte_sum.h"

namespace pelmora {
namespace {

// Printable key characters make trailer checks easy to read: a zero byte in the plain trailer
// shows up as the key letter at that position. The scrambler key equals the literal used in the
// fixed vectors.
BuildConfig TestConfig() {
    BuildConfig c = BrandedBuildConfig();
    c.trailerKey = {'P', 'm', '7', '#', 'q', 'X', '2', 'v'};
    c.scramblerInitialKey = 0x11223344u;
    return c;
}

// Starts 3, 10, 17 and wraps at 256. As 7 is odd, any 256 bytes in a row are all different, so a
// shifted or swapped byte shows up.
std::vector<uint8_t> Pattern(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// The top byte is cast before its shift because a uint8_t promotes to int, where a value of 0x80
// or more shifted by 24 wouldn't fit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Expected bytes below were worked out by hand (and cross-checked with a
// byte-at-a-time script), so a mistake shared by Encode and Decode cannot pass.
TEST(SectionScrambler, EncodesFixedVectors) {
    struct Case {
        const char* what;
        std::vector<uint8_t> plain;
        std::size_t checkAt;
        std::vector<uint8_t> expected;
    };
    std::vector<uint8_t> ones(264, 0);
    // The sum of 64 words of 1 is 0x40. The zero words after them are stored as 40 00 00 00 once
    // keyed, and folding byte 0 into byte 2 and byte 1 into byte 3 gives 40 00 40 00.
    for (std::size_t i = 0; i < 256; i += 4) ones[i] = 1;  // 64 plain words of 1: next key 0x40
    // First row traced: the word 0x03020100 xor 0x11223344 is 0x12203244, stored as 44 32 20 12.
    // Then 20 xor 44 gives 64 and 12 xor 32 gives 20, so the bytes become 44 32 64 20. In the last
    // row, 302 bytes hold 75 whole words, and bytes 300 and 301 stay 37 3e.
    const std::vector<Case> cases = {
        {"first block, key 0x11223344", {0, 1, 2, 3, 4, 5, 6, 7}, 0, {0x44, 0x32, 0x64, 0x20, 0x40, 0x36, 0x64, 0x20}},
        {"second block keyed by the plain sum 0x40", ones, 256, {0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00}},
        {"all-zero first block gives key 0 (not the stored sum)", std::vector<uint8_t>(260, 0), 256, {0, 0, 0, 0}},
        {"pattern across the block edge", Pattern(264), 252,
         {0xa3, 0xdd, 0x74, 0x30, 0x43, 0x2a, 0xb2, 0xad, 0x5f, 0x06, 0x92, 0xad}},
        {"300+2 bytes: last words and two untouched bytes", Pattern(302), 292,
         {0xbf, 0x26, 0x52, 0xad, 0x5b, 0x02, 0x92, 0xad, 0x37, 0x3e}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf = c.plain;
        SectionScrambler s(0x11223344u);
        s.Encode(buf.data(), buf.size());
        const std::vector<uint8_t> got(buf.begin() + c.checkAt, buf.begin() + c.checkAt + c.expected.size());
        EXPECT_EQ(got, c.expected) << c.what;
        // Decoding needs a fresh scrambler with the same start key, because encoding has moved the
        // first one's state along.
        SectionScrambler d(0x11223344u);
        d.Decode(buf.data(), buf.size());
        EXPECT_EQ(buf, c.plain) << c.what;
    }
}

TEST(SectionScrambler, ThreeHundredBytesKeyTheSecondBlockBySumOfFirst64PlainWords) {
    const std::vector<uint8_t> plain = Pattern(300);
    uint32_t sum = 0;
    // The sum wraps modulo 2^32, and the key is the wrapped value. For this pattern the full sum
    // is 0x1F9FE02040, so the second block is keyed with 0x9FE02040.
    for (std::size_t i = 0; i < 256; i += 4) sum += Le32(&plain[i]);
    std::vector<uint8_t> stored = plain;
    SectionScrambler(0x11223344u).Encode(stored.data(), stored.size());
    // 300 bytes are 75 words, so words 64 to 74 are the whole of the second, incomplete block.
    for (std::size_t w = 64; w < 75; ++w) {
        uint8_t s[4] = {stored[4 * w], stored[4 * w + 1], stored[4 * w + 2], stored[4 * w + 3]};
        // Undoes the fold before the key is removed. Bytes 0 and 1 aren't changed by the fold, so
        // their stored values are the ones it was made with.
        s[2] ^= s[0];
        s[3] ^= s[1];
        EXPECT_EQ(Le32(s) ^ sum, Le32(&plain[4 * w])) << "word " << w;
    }
}

TEST(SectionScrambler, RoundTripsAnyLengthAndAnySplitOfCalls) {
    // The lengths sit on and around the word edge at 4 and the block edges at 256 and 512, with
    // zero included.
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 255u, 256u, 257u, 300u, 511u, 1027u}) {
        const std::vector<uint8_t> plain = Pattern(n);
        std::vector<uint8_t> whole = plain;
        SectionScrambler(0xCAFEF00Du).Encode(whole.data(), whole.size());
        // The same stream in word-aligned pieces gives the same bytes.
        std::vector<uint8_t> pieces = plain;
        SectionScrambler s(0xCAFEF00Du);
        std::size_t at = 0;
        // The steps end at 4, 16, 264 and 328, so for long input the third call runs across the
        // block edge at 256 and the scrambler has to carry its sum and position between calls.
        for (std::size_t step : {4u, 12u, 248u, 64u}) {
            // Pieces stay whole words and drop to zero length once the words run out. With n = 300
            // the steps are 4, 12, 248 and 36. Bytes past the last word go into the final call,
            // since a split inside a word isn't part of what is promised.
            const std::size_t len = std::min(step, n / 4 * 4 - at);
            s.Encode(pieces.data() + at, len);
            at += len;
        }
        s.Encode(pieces.data() + at, n - at);
        EXPECT_EQ(pieces, whole) << n;
        // With n = 1027, for example, bytes 1024 to 1026 make no whole word and must come through
        // unchanged.
        for (std::size_t i = n / 4 * 4; i < n; ++i) EXPECT_EQ(whole[i], plain[i]) << "trailing byte " << i;
        SectionScrambler(0xCAFEF00Du).Decode(whole.data(), whole.size());
        EXPECT_EQ(whole, plain) << n;
    }
}

TEST(TrailerKey, XorsFromTheFirstByteWithAnEightByteCycle) {
    std::vector<uint8_t> buf(10, 0);
    // Index 8 is where the key starts again. A nonzero byte there proves the data is xored with
    // the key and not overwritten by it.
    buf[8] = 0xFF;
    TrailerKey(buf.data(), buf.size(), TestConfig().trailerKey);
    const std::vector<uint8_t> expected = {'P', 'm', '7', '#', 'q', 'X', '2', 'v', 0xFF ^ 'P', 'm'};
    EXPECT_EQ(buf, expected);
}

TEST(Trailer, Kind304EncodesToHandComputedBytes) {
    PackageDirectory dir;
    dir.entries[kEntryBaseImage] = {0, 0x100};
    // The plain bytes that aren't zero are 2C 01 for the declared length and 01 for the high byte
    // of 0x100, which add up to the 2E stored at 300. The key letter at an offset is the one at
    // offset mod 8: 264 gives P and 300 gives q.
    const std::vector<uint8_t> t = EncodeTrailer(kTrailer304, dir, TestConfig());
    ASSERT_EQ(t.size(), 304u);
    // declared length 300 = 2C 01, baseImage length at 264, sum 0x2E at 300
    EXPECT_EQ(t[0], 0x2C ^ 'P');
    EXPECT_EQ(t[1], 0x01 ^ 'm');
    EXPECT_EQ(t[2], '7');
    EXPECT_EQ(t[264], 'P');
    EXPECT_EQ(t[265], 0x01 ^ 'm');
    EXPECT_EQ(t[300], 0x2E ^ 'q');
    EXPECT_EQ(t[301], 'X');
    EXPECT_EQ(t[303], 'v');
    for (std::size_t i : {4u, 100u, 260u, 270u, 299u}) EXPECT_EQ(t[i], TestConfig().trailerKey[i % 8]) << i;
}

// A file of filler bytes ending in a trailer of `kind` for `dir`.
std::vector<uint8_t> FileWithTrailer(uint32_t kind, const PackageDirectory& dir, std::size_t filler = 600) {
    // With the default filler even the shortest kind makes a file of 904 bytes, so the 520-byte
    // window also takes in bytes that aren't part of the trailer.
    std::vector<uint8_t> f(filler, 0xA5);
    const std::vector<uint8_t> t = EncodeTrailer(kind, dir, TestConfig());
    f.insert(f.end(), t.begin(), t.end());
    return f;
}

std::optional<uint32_t> KindOf(const std::vector<uint8_t>& f) {
    // The window must end at the end of the file, because trailers are found from there. Files
    // shorter than 520 bytes are passed whole.
    const std::size_t tail = std::min<std::size_t>(f.size(), 520);
    auto dir = RecognizeTrailer(f.data() + f.size() - tail, tail, TestConfig());
    if (!dir) return std::nullopt;
    return dir->trailerKind;
}

TEST(Trailer, LimitsHoldExactlyAtTheBoundary) {
    struct Case {
        const char* what;
        uint32_t kind;
        std::size_t entry;
        uint32_t length;
        bool passes;
    };
    const Case cases[] = {
        {"520 baseImage 32768", kTrailer520, kEntryBaseImage, 32768, true},
        {"520 baseImage 32769", kTrailer520, kEntryBaseImage, 32769, false},
        {"520 pointData is not limited", kTrailer520, kEntryPointData, 0x7FFFFFFF, true},
        {"304 pointData 0x522000", kTrailer304, kEntryPointData, 0x522000, true},
        {"304 pointData 0x522001", kTrailer304, kEntryPointData, 0x522001, false},
        {"304 auxData 819200", kTrailer304, kEntryAuxData, 819200, true},
        {"304 auxData 819201", kTrailer304, kEntryAuxData, 819201, false},
        {"320 sound 0x200000", kTrailer320, kEntrySound, 0x200000, true},
        {"320 sound 0x200001", kTrailer320, kEntrySound, 0x200001, false},
        {"320 baseImage 32769", kTrailer320, kEntryBaseImage, 32769, false},
    };
    for (const Case& c : cases) {
        PackageDirectory dir;
        dir.formatVersion = 5;
        // Accepted lengths go far past the end of these small files. Recognition sees only the
        // tail and checks the limits, not whether a section fits.
        dir.entries[c.entry] = {0, c.length};
        const auto kind = KindOf(FileWithTrailer(c.kind, dir));
        // A refused length must give no kind at all, so this also proves that none of the other
        // kinds takes the same bytes.
        EXPECT_EQ(kind.has_value(), c.passes) << c.what;
        if (c.passes && kind) {
            EXPECT_EQ(*kind, c.kind) << c.what;
        }
    }
}

TEST(Trailer, KindsAreToldApartByContentNotJustSize) {
    PackageDirectory dir;
    dir.entries[kEntryPointData] = {0, 4096};
    // The last 520 and 320 bytes of these files are not valid trailers of those
    // kinds, so the short kind behind them is found.
    EXPECT_EQ(KindOf(FileWithTrailer(kTrailer304, dir)), kTrailer304);
    EXPECT_EQ(KindOf(FileWithTrailer(kTrailer320, dir)), kTrailer320);
    EXPECT_EQ(KindOf(FileWithTrailer(kTrailer520, dir)), kTrailer520);
    // A 520 trailer followed by a 304 one: the file ends in the 304.
    std::vector<uint8_t> both = FileWithTrailer(kTrailer520, dir);
    const std::vector<uint8_t> t304 = EncodeTrailer(kTrailer304, dir, TestConfig());
    both.insert(both.end(), t304.begin(), t304.end());
    EXPECT_EQ(KindOf(both), kTrailer304);

    // A failing 520 trailer (wrong magic) is no package when nothing else passes.
    std::vector<uint8_t> bad = FileWithTrailer(kTrailer520, dir);
    // This is offset 512 of the trailer. The key is applied by xor, so a bit flipped in the stored
    // byte flips the same bit in the decoded one.
    bad[bad.size() - 8] ^= 0x01;
    EXPECT_FALSE(KindOf(bad).has_value());
    // Shorter than any trailer.
    EXPECT_FALSE(KindOf(std::vector<uint8_t>(303, 0)).has_value());
    // The short kinds never carry the later pairs.
    PackageDirectory full;
    // Every entry gets a nonzero length, so a zero read back later can only mean that the short
    // trailer dropped it.
    for (std::size_t i = 0; i < kDirectoryEntryCount; ++i) full.entries[i] = {static_cast<uint32_t>(i), 16};
    const std::vector<uint8_t> f = FileWithTrailer(kTrailer320, full);
    const auto d = RecognizeTrailer(f.data() + f.size() - 520, 520, TestConfig());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->formatVersion, 3u);
    for (std::size_t i = kShortTrailerEntryCount; i < kDirectoryEntryCount; ++i) EXPECT_EQ(d->entries[i].length, 0u);
}

TEST(Trailer, Kind520KeepsItsFormatVersionAndRejectsAFlippedChecksum) {
    PackageDirectory dir;
    dir.formatVersion = 7;
    dir.infoBlock[0] = 'X';
    std::vector<uint8_t> f = FileWithTrailer(kTrailer520, dir);
    auto d = RecognizeTrailer(f.data() + f.size() - 520, 520, TestConfig());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->formatVersion, 7u);
    EXPECT_EQ(d->infoBlock[0], 'X');
    f[f.size() - 520 + 100] ^= 0x10;  // inside infoBlock: the sum no longer matches
    EXPECT_FALSE(RecognizeTrailer(f.data() + f.size() - 520, 520, TestConfig()));
}

// An empty section stays empty and a full multiple gets no extra block, while 257 bytes grow to
// 512. The last content byte is checked too, to show that the fill starts after it.
TEST(PadSection, FillsWithFFToTheNextMultipleOf256) {
    struct Case {
        std::size_t in, out;
    };
    for (const Case c : {Case{0, 0}, Case{1, 256}, Case{256, 256}, Case{257, 512}}) {
        std::vector<uint8_t> b(c.in, 0x11);
        ASSERT_TRUE(PadSection(b));
        ASSERT_EQ(b.size(), c.out) << c.in;
        for (std::size_t i = c.in; i < c.out; ++i) EXPECT_EQ(b[i], 0xFF);
        if (c.in > 0) {
            EXPECT_EQ(b[c.in - 1], 0x11);
        }
    }
}

TEST(ScrambledChecksum, IsTheSumOfTheDecodedCopyPlusTheFill) {
    for (std::size_t n : {1u, 7u, 256u, 300u, 1001u}) {
        const std::vector<uint8_t> plain = Pattern(n);
        std::vector<uint8_t> stored = plain;
        SectionScrambler(0x11223344u).Encode(stored.data(), stored.size());
        ASSERT_TRUE(PadSection(stored));
        // The fill is added after scrambling, so it counts as plain FF bytes. For n = 1 the
        // section has 256 bytes and the sum is 3 + 255 * 255 = 65028.
        const uint32_t expected = ByteSum(plain.data(), n) + 0xFFu * static_cast<uint32_t>(stored.size() - n);
        EXPECT_EQ(ScrambledChecksum(stored.data(), stored.size(), n, 0x11223344u), expected) << n;
    }
}

// The key is the 25-bit value in bits 6 to 30, negated when bit 31 is set. 0x80000040 gives 1 and
// then -1, and the largest value, 0x7FFFFFC0 shifted right by 6, is 0x1FFFFFF.
TEST(PointRecord, KeyUsesBit31AsSignOverBits6To30) {
    // Builds a 12-byte record that is zero except for the key word, stored little-endian at bytes
    // 4 to 7.
    auto record = [](uint32_t word) {
        std::array<uint8_t, 12> r{};
        r[4] = static_cast<uint8_t>(word);
        r[5] = static_cast<uint8_t>(word >> 8);
        r[6] = static_cast<uint8_t>(word >> 16);
        r[7] = static_cast<uint8_t>(word >> 24);
        return r;
    };
    EXPECT_EQ(PointRecordKey(record(0x80000040u).data()), -1);
    EXPECT_EQ(PointRecordKey(record(0x00000040u).data()), 1);
    EXPECT_EQ(PointRecordKey(record(0x80000000u).data()), 0);  // negative zero
    EXPECT_EQ(PointRecordKey(record(0x0000003Fu).data()), 0);  // low bits are not key
    EXPECT_EQ(PointRecordKey(record(0x7FFFFFC0u).data()), 0x1FFFFFF);
    EXPECT_EQ(PointRecordKey(record(0xFFFFFFC0u).data()), -0x1FFFFFF);

    // Sorting: -1 before +1; an unsigned compare of the word would put it last.
    std::vector<uint8_t> recs;
    for (uint32_t w : {0x00000040u, 0x80000040u, 0x00000080u, 0x80000000u})
        for (uint8_t b : record(w)) recs.push_back(b);
    // The second argument counts records, not bytes: 4 records are 48 bytes. Before sorting, the
    // keys are 1, -1, 2 and 0.
    SortPointRecords(recs.data(), 4);
    std::vector<int32_t> keys;
    for (std::size_t i = 0; i < 4; ++i) keys.push_back(PointRecordKey(&recs[12 * i]));
    EXPECT_EQ(keys, (std::vector<int32_t>{-1, 0, 1, 2}));
}

TEST(FirmwareHeader, ExtendedOnlyWithMagicAndSum) {
    uint8_t h[60] = {};
    WriteExtendedFirmwareHeader(h, 3);
    EXPECT_TRUE(IsExtendedFirmwareHeader(h));
    EXPECT_EQ(Le32(h + 12), 3u);
    h[20] ^= 1;  // an unread byte, but inside the summed range
    EXPECT_FALSE(IsExtendedFirmwareHeader(h));
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

TEST(FastByteSum, EqualsByteSumForAnyLengthAndAllOnes) {
    // The lengths lie around 8 and 1024, and 70001 leaves one byte over after groups of 8. Filling
    // with FF makes partial sums as large as they can get, so a counter that is too narrow would
    // overflow and differ from ByteSum.
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 70001u}) {
        std::vector<uint8_t> v(n, 0xFF);
        EXPECT_EQ(FastByteSum(v.data(), n), ByteSum(v.data(), n)) << n;
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
        EXPECT_EQ(FastByteSum(v.data(), n), ByteSum(v.data(), n)) << n;
    }
}

}  // namespace
}  // namespace pelmora
