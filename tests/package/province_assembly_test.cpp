/*
 * Checks how the blocks of chosen provinces are merged into one pointData section. Packages are
 * written and loaded in memory, a ProvinceSelection is applied to them, and the result is read
 * through Plain, because the section stays scrambled inside the package. That result is an 8-byte
 * head, build time and record count, followed by 12-byte records in ascending key order. The first
 * word of a test record serves as a label, so the order of the labels shows which records were
 * taken and where they landed.
 */
#include <gtest/gtest.h>

#include <set>

#include "package/province_names.h"
#include "tests/package/package_test_util.h"
#include "text/byte_sum.h"
#include "text/gbk.h"

namespace pelmora {
namespace {

using test::GetLe32;
using test::Load;
using test::NameField;
using test::Write;

const BuildConfig& Config() {
    static const BuildConfig c = BrandedBuildConfig();
    return c;
}

// Packs three little-endian words into a 12-byte record. The middle word yields the sort key: the
// top bit is the sign and the value starts at bit 6, so 0x00000080 gives 2 and 0x80000040 gives
// -1.
std::vector<uint8_t> Record(uint32_t first, uint32_t keyWord, uint32_t third) {
    std::vector<uint8_t> r(12);
    test::PutLe32(r, 0, first);
    test::PutLe32(r, 4, keyWord);
    test::PutLe32(r, 8, third);
    return r;
}

ProvinceContent Block(const char* gbk, std::vector<std::vector<uint8_t>> records) {
    ProvinceContent p;
    p.name = NameField(gbk);
    for (const auto& r : records) p.records.insert(p.records.end(), r.begin(), r.end());
    return p;
}

// A package with some base content and the given province blocks.
UpdatePackage PackageWith(std::vector<ProvinceContent> blocks) {
    PackageContents c;
    c.auxData.assign(64, 1);
    c.pointData.assign(1000, 2);  // national data, replaced by the assembly
    c.hasProvinceTable = true;
    c.provinceBuildTime = 1741939200;
    c.provinces = std::move(blocks);
    bool ok = false;
    UpdatePackage pkg = Load(Write(c, Config()), Config(), &ok);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(ok);
    return pkg;
}

// Sets one flag per index into ProvinceNames order, so the order of the arguments carries no
// meaning. The index is used directly as a subscript and must stay below kProvinceCount.
ProvinceSelection Choose(std::initializer_list<std::size_t> indexes) {
    ProvinceSelection s;
    s.mode = 1;
    for (std::size_t i : indexes) s.selected[i] = 1;
    return s;
}

// The plain assembled pointData.
std::vector<uint8_t> Plain(const UpdatePackage& pkg) {
    // Only the first scrambledLength bytes are copied and decoded; the 0xFF fill behind them is
    // stored plain. Working on a copy leaves the package unchanged.
    std::vector<uint8_t> d(pkg.pointData.data.begin(), pkg.pointData.data.begin() + pkg.pointData.scrambledLength);
    SectionScrambler(Config().scramblerInitialKey).Decode(d.data(), d.size());
    return d;
}

const char* Gbk(std::size_t i) { return ProvinceNames()[i].gbk; }

TEST(ProvinceNames, ThirtyFourDistinctGbkNamesInSelectionOrder) {
    const auto& names = ProvinceNames();
    std::set<std::string> seen;
    for (const ProvinceName& n : names) {
        EXPECT_EQ(Utf8ToGbk(n.utf8).value_or(""), n.gbk) << n.utf8;
        // Strictly shorter, so that a terminating zero still fits in the slot.
        EXPECT_LT(std::string(n.gbk).size(), kProvinceNameSlot);
        seen.insert(n.gbk);
    }
    EXPECT_EQ(seen.size(), kProvinceCount);
    EXPECT_STREQ(names[0].utf8, "北京");
    EXPECT_STREQ(names[4].utf8, "黑龙江");
    EXPECT_STREQ(names[33].utf8, "台湾");
}

TEST(ProvinceAssembly, MergesChosenBlocksSortedByKey) {
    UpdatePackage pkg = PackageWith({
        Block(Gbk(1), {Record(1, 0x00000080, 11), Record(2, 0x80000040, 12)}),  // keys 2, -1
        Block(Gbk(0), {Record(3, 0x00000040, 13), Record(4, 0x800000C0, 14)}),  // keys 1, -3
        Block(Gbk(2), {Record(5, 0x00000000, 15)}),                             // not chosen
    });
    ASSERT_TRUE(ApplyProvinceSelection(pkg, Choose({0, 1}), Config()));
    EXPECT_TRUE(pkg.provincesApplied);
    const std::vector<uint8_t> plain = Plain(pkg);
    ASSERT_EQ(plain.size(), 8u + 4 * 12);
    EXPECT_EQ(GetLe32(plain.data()), 1741939200u);
    EXPECT_EQ(GetLe32(plain.data() + 4), 4u);
    std::vector<uint32_t> firsts;
    for (std::size_t i = 0; i < 4; ++i) firsts.push_back(GetLe32(plain.data() + 8 + 12 * i));
    // The order is by signed key. Sorting the raw middle words as unsigned numbers would put the
    // negative keys last and give 3, 1, 2, 4.
    EXPECT_EQ(firsts, (std::vector<uint32_t>{4, 2, 3, 1}));  // keys -3, -1, 1, 2
    EXPECT_EQ(GetLe32(plain.data() + 8 + 8), 14u);          // the other words travel with the key

    // 8 + 4 * 12 = 56 bytes, padded to 256 with 200 bytes of 0xFF. The checksum covers the plain
    // bytes plus that fill.
    EXPECT_EQ(pkg.pointData.scrambledLength, 56u);
    EXPECT_EQ(pkg.pointData.paddedLength, 256u);
    EXPECT_EQ(pkg.pointData.checksum, ByteSum(plain.data(), plain.size()) + 200u * 0xFF);
}

TEST(ProvinceAssembly, ResultDoesNotDependOnBlockOrderInTheFile) {
    // Equal keys across provinces: only the order the blocks are taken in
    // decides how they come out, and that is ProvinceNames order.
    auto a = Block(Gbk(3), {Record(30, 0x40, 0), Record(31, 0x40, 0)});
    auto b = Block(Gbk(20), {Record(200, 0x40, 0)});
    auto c = Block(Gbk(33), {Record(330, 0x40, 0)});
    UpdatePackage one = PackageWith({a, b, c});
    UpdatePackage two = PackageWith({c, a, b});
    ASSERT_TRUE(ApplyProvinceSelection(one, Choose({3, 20, 33}), Config()));
    ASSERT_TRUE(ApplyProvinceSelection(two, Choose({33, 20, 3}), Config()));
    // Compares the stored buffers whole, so the scrambled records and the fill must match too.
    EXPECT_EQ(one.pointData.data, two.pointData.data);
}

// The name is spelled out in bytes instead of taken from the table, so a shifted table cannot
// agree with itself. The neighbouring block is labelled 32 to expose an index that is off by one.
TEST(ProvinceAssembly, FlagThirtyThreeTakesTheTaiwanBlock) {
    UpdatePackage pkg = PackageWith({
        Block(Gbk(32), {Record(32, 0x40, 0)}),
        Block("\xcc\xa8\xcd\xe5", {Record(33, 0x40, 0)}),  // 台湾
    });
    ASSERT_TRUE(ApplyProvinceSelection(pkg, Choose({33}), Config()));
    const std::vector<uint8_t> plain = Plain(pkg);
    ASSERT_EQ(GetLe32(plain.data() + 4), 1u);
    EXPECT_EQ(GetLe32(plain.data() + 8), 33u);
}

TEST(ProvinceAssembly, NameMatchingRules) {
    // A second block of the same name is never used; a longer name does not match.
    UpdatePackage pkg = PackageWith({
        Block("\xb1\xb1\xbe\xa9\x41", {Record(99, 0x40, 0)}),  // "北京A"
        Block(Gbk(0), {Record(1, 0x40, 0)}),
        Block(Gbk(0), {Record(2, 0x40, 0)}),
    });
    ASSERT_TRUE(ApplyProvinceSelection(pkg, Choose({0}), Config()));
    const std::vector<uint8_t> plain = Plain(pkg);
    ASSERT_EQ(GetLe32(plain.data() + 4), 1u);
    EXPECT_EQ(GetLe32(plain.data() + 8), 1u);

    // Letter case is ignored and the name ends at the zero byte, so the 'z' behind it does not
    // count. A trailing space in the wanted name does count.
    const uint8_t mixed[] = {'h', 'K', 0, 'z'};
    EXPECT_TRUE(ProvinceNameEquals(mixed, sizeof mixed, "Hk"));
    EXPECT_FALSE(ProvinceNameEquals(mixed, sizeof mixed, "Hk "));
    // Without a zero byte the field's size ends the name.
    const uint8_t unterminated[] = {'a', 'b'};
    EXPECT_TRUE(ProvinceNameEquals(unterminated, sizeof unterminated, "AB"));
}

TEST(ProvinceAssembly, ProvincesWithoutBlocksGiveAnEmptyHead) {
    UpdatePackage pkg = PackageWith({Block(Gbk(0), {Record(1, 0x40, 0)})});
    ASSERT_TRUE(ApplyProvinceSelection(pkg, Choose({5, 6}), Config()));
    EXPECT_EQ(pkg.pointData.scrambledLength, 8u);
    EXPECT_EQ(pkg.pointData.paddedLength, 256u);
    const std::vector<uint8_t> plain = Plain(pkg);
    EXPECT_EQ(GetLe32(plain.data()), 1741939200u);
    EXPECT_EQ(GetLe32(plain.data() + 4), 0u);
    // Byte 8 is the first one after the head and reads 0xFF without decoding.
    EXPECT_EQ(pkg.pointData.data[8], 0xFF);
}

TEST(ProvinceAssembly, NationalModeIsNotAssembled) {
    UpdatePackage pkg = PackageWith({Block(Gbk(0), {Record(1, 0x40, 0)})});
    const std::vector<uint8_t> national = pkg.pointData.data;
    // Flag 0 is set and its block exists, so mode 0 alone is what makes the call return false.
    ProvinceSelection s = Choose({0});
    s.mode = 0;
    EXPECT_FALSE(ApplyProvinceSelection(pkg, s, Config()));
    EXPECT_EQ(pkg.pointData.data, national);
    EXPECT_FALSE(pkg.provincesApplied);
}

TEST(ProvinceAssembly, SampleProvincesAreSortedPerBlockAndMergeSorted) {
    SampleOptions o;
    o.seed = 3;
    bool ok = false;
    UpdatePackage pkg = Load(BuildSamplePackage(o, Config()), Config(), &ok);
    ASSERT_TRUE(ok);
    for (const ProvinceBlock& b : pkg.provinceBlocks)
        for (std::size_t i = 1; i < b.recordCount; ++i)
            ASSERT_LE(PointRecordKey(&b.records[12 * (i - 1)]), PointRecordKey(&b.records[12 * i]));
    ASSERT_TRUE(ApplyProvinceSelection(pkg, Choose({0, 7, 12, 19, 26, 33}), Config()));
    const std::vector<uint8_t> plain = Plain(pkg);
    const uint32_t n = GetLe32(plain.data() + 4);
    // More than six records from six provinces means at least one block gave several, so the loop
    // below has real neighbours to compare.
    EXPECT_GT(n, 6u);
    for (uint32_t i = 1; i < n; ++i)
        ASSERT_LE(PointRecordKey(&plain[8 + 12 * (i - 1)]), PointRecordKey(&plain[8 + 12 * i]));
}

}  // namespace
}  // namespace pelmora
