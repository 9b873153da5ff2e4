/*
 * Exercises the package loader from bytes or a file to the filled UpdatePackage, then the maker
 * check and the release. Sample contents are written to a buffer, sometimes damaged at known
 * offsets, and loaded again, so the expected values come from the contents that went in. Changes
 * to a directory entry are made on a copy and reach the file only through Reseal. The rule running
 * through the load tests is that a bad section or table is dropped on its own, while the package
 * as a whole fails only when no trailer passes or no usable section is left.
 */
#include "package/update_package.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "tests/package/alloc_probe.h"
#include "tests/package/package_test_util.h"
#include "text/byte_sum.h"
#include "text/gbk.h"

namespace pelmora {
namespace {

using test::DirectoryOf;
using test::GetLe32;
using test::Load;
using test::PutLe32;
using test::Reseal;
using test::Write;

const BuildConfig& Config() {
    static const BuildConfig c = BrandedBuildConfig();
    return c;
}

// The default trailer kind gives format version 5 with all the optional sections the first test
// looks for; kTrailer304 gives version 1, which lacks several of them.
PackageContents Small(uint32_t kind = kTrailer520) {
    SampleOptions o;
    o.trailerKind = kind;
    return BuildSampleContents(o, Config());
}

TEST(LoadPackage, SectionsCarryStoredBytesFillAndChecksums) {
    const PackageContents c = Small();
    const std::vector<uint8_t> file = Write(c, Config());
    bool ok = false;
    const UpdatePackage pkg = Load(file, Config(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(pkg.formatVersion, 5u);
    EXPECT_EQ(pkg.infoBlock, c.infoBlock);

    // Scrambled section: stored bytes + fill; the checksum is over the plain bytes.
    const PackageDirectory dir = DirectoryOf(file, Config());
    const SectionRef aux = dir.entries[kEntryAuxData];
    ASSERT_EQ(pkg.auxData.scrambledLength, c.auxData.size());
    ASSERT_EQ(pkg.auxData.paddedLength, PaddedLength(c.auxData.size()));
    // The section keeps the file's bytes as they are, still scrambled. The checksum below is
    // nevertheless taken from the plain contents, so the loader has to descramble in order to sum
    // without leaving the plain bytes in data.
    EXPECT_TRUE(std::equal(file.begin() + aux.offset, file.begin() + aux.offset + aux.length, pkg.auxData.data.begin()));
    EXPECT_EQ(pkg.auxData.data.back(), 0xFF);
    // Each fill byte adds 255 to the sum; 10 bytes of fill, for example, would add 2550.
    const uint32_t fill = static_cast<uint32_t>(pkg.auxData.paddedLength - c.auxData.size()) * 0xFF;
    EXPECT_EQ(pkg.auxData.checksum, ByteSum(c.auxData.data(), c.auxData.size()) + fill);
    EXPECT_EQ(GetLe32(c.auxData.data()), DefaultSampleBuildTime());

    // Opaque section: no scrambled length, sum of the filled buffer.
    EXPECT_EQ(pkg.sound.scrambledLength, 0u);
    EXPECT_EQ(pkg.sound.checksum, ByteSum(pkg.sound.data.data(), pkg.sound.data.size()));
    EXPECT_TRUE(std::equal(c.sound.begin(), c.sound.end(), pkg.sound.data.begin()));
    EXPECT_TRUE(pkg.soundUncompressed.IsPresent());
    EXPECT_TRUE(pkg.provinceSoundUncompressed.IsPresent());
    EXPECT_TRUE(pkg.extraData.IsPresent());

    // Firmware image: header, plain block and image checksum.
    ASSERT_EQ(pkg.firmwareCount, 3u);
    const FirmwareImage& fw = pkg.firmwareImages[2];
    const FirmwareContent& src = c.firmwareImages[2];
    EXPECT_EQ(fw.targetId, ModelIdWord(model_id::kKind3));
    EXPECT_EQ(fw.soundVariant, 1u);
    EXPECT_EQ(fw.regionBase, 0x20000u);
    EXPECT_EQ(fw.regionParam, src.regionParam);
    const uint32_t plainSum = ByteSum(src.image.data(), src.image.size());
    EXPECT_EQ(GetLe32(fw.header.data()), kPackageMagic);
    EXPECT_EQ(GetLe32(fw.header.data() + 4), src.image.size());
    // The header carries the sum of the image alone. The checksum of fw.image, tested further
    // down, also includes the fill, so the two differ whenever the image is padded.
    EXPECT_EQ(GetLe32(fw.header.data() + 8), plainSum);
    EXPECT_EQ(fw.header[12], 0xFF);
    ASSERT_EQ(fw.plainBlock.size(), kPlainBlockSize);
    EXPECT_TRUE(std::equal(fw.header.begin(), fw.header.end(), fw.plainBlock.begin()));
    // The header area takes the first 4096 bytes of the plain block and is filled with 0xFF behind
    // the header, so the image starts at offset 4096.
    EXPECT_EQ(fw.plainBlock[4095], 0xFF);
    EXPECT_TRUE(std::equal(src.image.begin(), src.image.end(), fw.plainBlock.begin() + 4096));
    // This byte lies inside the block only while the sample image is shorter than 32768 bytes.
    EXPECT_EQ(fw.plainBlock[4096 + src.image.size()], 0xFF);
    EXPECT_EQ(fw.image.scrambledLength, src.image.size());
    EXPECT_EQ(fw.image.checksum, plainSum + 0xFFu * static_cast<uint32_t>(fw.image.paddedLength - src.image.size()));

    // Province blocks, descrambled, in file order.
    ASSERT_EQ(pkg.provinceBlockCount, kProvinceCount);
    EXPECT_EQ(pkg.provinceBuildTime, DefaultSampleBuildTime());
    EXPECT_STREQ(reinterpret_cast<const char*>(pkg.provinceBlocks[33].name.data()), ProvinceNames()[33].gbk);
    EXPECT_EQ(pkg.provinceBlocks[5].records, c.provinces[5].records);
}

// A pair is a compressed set and its uncompressed partner. In version 5 a failed read of either
// one removes both, but the other pair stays. In version 4 the partner is not read at all, so
// damage to its entry cannot cost the compressed set.
TEST(LoadPackage, SoundPairsAreReadAndDroppedTogether) {
    struct Case {
        const char* what;
        uint32_t formatVersion;
        std::size_t breakEntry;  // a length pointing past the end of the file; 0 = none
        bool sound, soundUncompressed, provinceSound, provinceSoundUncompressed;
    };
    const Case cases[] = {
        {"version 5 reads both", 5, 0, true, true, true, true},
        {"version 4 reads the compressed sets only", 4, 0, true, false, true, false},
        {"short read of the second member drops the pair", 5, kEntrySoundUncompressed, false, false, true, true},
        {"short read of the first member drops the pair", 5, kEntryProvinceSound, true, true, false, false},
        {"version 4 ignores a broken second member", 4, kEntrySoundUncompressed, true, false, true, false},
    };
    for (const Case& c : cases) {
        PackageContents contents = Small();
        contents.formatVersion = c.formatVersion;
        std::vector<uint8_t> file = Write(contents, Config());
        if (c.breakEntry != 0) {
            PackageDirectory dir = DirectoryOf(file, Config());
            // A length equal to the whole file runs past the end for a section that starts
            // anywhere after byte 0.
            dir.entries[c.breakEntry].length = static_cast<uint32_t>(file.size());
            Reseal(file, dir, Config());
        }
        bool ok = false;
        const UpdatePackage pkg = Load(file, Config(), &ok);
        ASSERT_TRUE(ok) << c.what;
        EXPECT_EQ(pkg.sound.IsPresent(), c.sound) << c.what;
        EXPECT_EQ(pkg.soundUncompressed.IsPresent(), c.soundUncompressed) << c.what;
        EXPECT_EQ(pkg.provinceSound.IsPresent(), c.provinceSound) << c.what;
        EXPECT_EQ(pkg.provinceSoundUncompressed.IsPresent(), c.provinceSoundUncompressed) << c.what;
        EXPECT_TRUE(pkg.auxData.IsPresent() && pkg.pointData.IsPresent() && pkg.extraData.IsPresent()) << c.what;
        // A dropped section must not keep a length or checksum from the member that was read
        // successfully. Both numbers are unsigned, so a sum of 0 shows that each is 0.
        if (!c.sound) {
            EXPECT_EQ(pkg.sound.paddedLength + pkg.sound.checksum, 0u);
        }
    }
}

TEST(LoadPackage, FirmwareTableWithMagicButWrongHeaderSumIsLegacy) {
    // A legacy table whose first entry's targetId is the magic word: its bytes
    // 4..7 look like an extended header, but the header sum does not match.
    PackageContents c = Small();
    c.firmwareTableExtended = false;
    // With one entry the legacy table begins with the count 1, and the targetId follows directly
    // in bytes 4 to 7, where an extended header would have its magic word.
    c.firmwareImages.resize(1);
    c.firmwareImages[0].targetId = kPackageMagic;
    c.firmwareImages[0].soundVariant = 9;  // not stored by the legacy form
    bool ok = false;
    UpdatePackage pkg = Load(Write(c, Config()), Config(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(pkg.firmwareTableExtended);
    ASSERT_EQ(pkg.firmwareCount, 1u);
    EXPECT_EQ(pkg.firmwareImages[0].targetId, kPackageMagic);
    EXPECT_EQ(pkg.firmwareImages[0].soundVariant + pkg.firmwareImages[0].regionBase + pkg.firmwareImages[0].regionParam,
              0u);

    // An extended table whose header sum is broken reads its first word as the
    // legacy count (0 here): an empty table, which still counts as read.
    PackageContents e;
    e.hasFirmwareTable = true;
    e.firmwareImages = Small().firmwareImages;
    std::vector<uint8_t> file = Write(e, Config());
    const SectionRef table = DirectoryOf(file, Config()).entries[kEntryFirmwareTable];
    // The word at offset 56 is the sum of the 56 header bytes before it. Flipping one bit makes it
    // wrong for certain, and the directory is untouched, so no Reseal is needed.
    file[table.offset + 56] ^= 1;
    // Starts at a different value, so that kLoaded below can only come from the call.
    LoadStatus status = LoadStatus::kNoSection;
    pkg = Load(file, Config(), &ok, &status);
    EXPECT_TRUE(ok);
    EXPECT_EQ(status, LoadStatus::kLoaded);
    EXPECT_FALSE(pkg.firmwareTableExtended);
    EXPECT_EQ(pkg.firmwareCount, 0u);
}

TEST(LoadPackage, FirmwareImageLimitIs32768Bytes) {
    PackageContents c = Small();
    // 4096 header bytes plus 32768 image bytes fill the plain block to its last byte; one byte
    // more has no room. The refused image keeps its place in firmwareCount, so the indexes of the
    // images after it do not shift.
    c.firmwareImages[0].image.assign(32768, 0x5A);
    c.firmwareImages[1].image.assign(32769, 0x5A);
    bool ok = false;
    const UpdatePackage pkg = Load(Write(c, Config()), Config(), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(pkg.firmwareCount, 3u);
    EXPECT_EQ(pkg.firmwareImages[0].image.scrambledLength, 32768u);
    EXPECT_EQ(pkg.firmwareImages[0].plainBlock[kPlainBlockSize - 1], 0x5A);
    EXPECT_TRUE(pkg.firmwareImages[1].IsEmpty());  // refused: it would not fit the plain block
    EXPECT_EQ(pkg.firmwareImages[1].targetId, 0u);
    EXPECT_FALSE(pkg.firmwareImages[1].image.IsPresent());
    EXPECT_EQ(pkg.firmwareImages[1].plainBlock, std::vector<uint8_t>(kPlainBlockSize, 0xFF));  // still writable
    EXPECT_FALSE(pkg.firmwareImages[2].IsEmpty());
}

// A province table alone does not make a package, unlike a firmware table, which is enough even
// when it has no entries. The status tells the two failures apart: kNoSection means a trailer was
// accepted, kNotPackage that none was.
TEST(LoadPackage, RefusesWholePackagesOnlyForNoTrailerOrNoSection) {
    PackageContents onlyProvinces;
    onlyProvinces.hasProvinceTable = true;
    onlyProvinces.provinceBuildTime = 1;
    onlyProvinces.provinces = Small().provinces;
    LoadStatus status = LoadStatus::kLoaded;
    bool ok = true;
    UpdatePackage pkg = Load(Write(onlyProvinces, Config()), Config(), &ok, &status);
    EXPECT_FALSE(ok);
    EXPECT_EQ(status, LoadStatus::kNoSection);

    std::vector<uint8_t> notPackage(4096, 0x20);
    pkg = Load(notPackage, Config(), &ok, &status);
    EXPECT_FALSE(ok);
    EXPECT_EQ(status, LoadStatus::kNotPackage);

    // Another build's trailer key: no trailer passes.
    BuildConfig other = Config();
    other.trailerKey[3] ^= 0x20;
    pkg = Load(Write(Small(), other), Config(), &ok, &status);
    EXPECT_FALSE(ok);
    EXPECT_EQ(status, LoadStatus::kNotPackage);

    // Empty input has no room for a trailer and must end as kNotPackage like other foreign data.
    pkg = Load({}, Config(), &ok, &status);
    EXPECT_FALSE(ok);
    EXPECT_EQ(status, LoadStatus::kNotPackage);
}

TEST(LoadPackage, ReadsFromAFileAndTellsAMissingOne) {
    const std::vector<uint8_t> bytes = Write(Small(kTrailer304), Config());
    const std::string path = testing::TempDir() + "pkg_load_test.dpq";
    {
        // The inner scope closes the stream, so all bytes are on disk before LoadPackage opens the
        // file. Binary mode prevents newline translation on Windows.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    UpdatePackage fromFile;
    LoadStatus status = LoadStatus::kNoSection;
    ASSERT_TRUE(LoadPackage(fromFile, path, Config(), &status));
    EXPECT_EQ(status, LoadStatus::kLoaded);
    EXPECT_EQ(fromFile.trailerKind, 304u);
    EXPECT_EQ(fromFile.formatVersion, 1u);
    // Loading from a file and from memory must give the same result.
    const UpdatePackage fromBuffer = Load(bytes, Config());
    EXPECT_EQ(fromFile.pointData.data, fromBuffer.pointData.data);
    EXPECT_EQ(fromFile.firmwareImages[0].plainBlock, fromBuffer.firmwareImages[0].plainBlock);
    EXPECT_FALSE(fromFile.extraData.IsPresent() || fromFile.soundUncompressed.IsPresent() ||
                 fromFile.provinceSound.IsPresent() || fromFile.provinceBlockCount != 0);
    // Removing the file turns the same path into the missing one tested next.
    std::remove(path.c_str());

    UpdatePackage missing;
    EXPECT_FALSE(LoadPackage(missing, path, Config(), &status));
    EXPECT_EQ(status, LoadStatus::kCannotOpen);
}

// Counts and offsets from the file must be checked against its size before memory is reserved or a
// loop is run for them. Each case damages one value and states which tables survive; a bad image
// offset, for instance, costs that image but not the firmware table.
TEST(LoadPackage, HostileTablesAreRefusedWithoutAllocatingForThem) {
    const PackageContents base = Small();
    const std::vector<uint8_t> good = Write(base, Config());
    const PackageDirectory dir = DirectoryOf(good, Config());
    const uint32_t fwAt = dir.entries[kEntryFirmwareTable].offset;
    const uint32_t provAt = dir.entries[kEntryProvinceTable].offset;

    struct Case {
        const char* what;
        // A plain function pointer accepts only lambdas without captures, which is why the two
        // table offsets are passed as arguments.
        void (*edit)(std::vector<uint8_t>& file, PackageDirectory& dir, uint32_t fwAt, uint32_t provAt);
        bool firmwareTable;  // firmwareImages still read
        bool provinceTable;
    };
    const Case cases[] = {
        {"firmware count 0xFFFFFFFF",
         [](auto& f, auto&, uint32_t fw, uint32_t) {
             PutLe32(f, fw + 12, 0xFFFFFFFFu);
             // The header sum is renewed after the edit. Otherwise the table would be taken for a
             // legacy one and the forged count would never be tried.
             PutLe32(f, fw + 56, ByteSum(f.data() + fw, 56));
         },
         false, true},
        {"firmware count just beyond the file",
         [](auto& f, auto&, uint32_t fw, uint32_t) {
             // One entry more than can fit at 220 bytes each: with 1000 bytes left, 1000 / 220 + 1
             // = 5 entries would need 1100.
             PutLe32(f, fw + 12, static_cast<uint32_t>((f.size() - fw) / 220 + 1));
             PutLe32(f, fw + 56, ByteSum(f.data() + fw, 56));
         },
         false, true},
        {"firmware table offset at the last bytes",
         [](auto& f, auto& d, uint32_t, uint32_t) { d.entries[kEntryFirmwareTable].offset = static_cast<uint32_t>(f.size() - 2); },
         false, true},
        {"firmware image offset past the end",
         [](auto& f, auto&, uint32_t fw, uint32_t) { PutLe32(f, fw + 60 + 4, 0xFFFFFF00u); }, true, true},
        {"province count 0xFFFFFFFF",
         [](auto& f, auto&, uint32_t, uint32_t pv) { PutLe32(f, pv + 4, 0xFFFFFFFFu); }, true, false},
        {"province record count 0x7FFFFFFF",
         [](auto& f, auto&, uint32_t, uint32_t pv) { PutLe32(f, pv + 8 + 50, 0x7FFFFFFFu); }, true, false},
        {"last province records beyond the file",
         [](auto& f, auto&, uint32_t, uint32_t pv) {
             // Province entries follow an 8-byte head, take 54 bytes each and hold their record
             // count at offset 50. Entry 33 is the last, so its count lies at 8 + 33 * 54 + 50 =
             // 1840 from the table start.
             const uint32_t n = GetLe32(f.data() + pv + 8 + 33 * 54 + 50);
             // The added records alone cover about the whole file. With n = 10 and 12000 bytes the
             // count becomes 1010, or 12120 bytes.
             PutLe32(f, pv + 8 + 33 * 54 + 50, n + static_cast<uint32_t>(f.size() / 12));
         },
         true, false},
        {"section offset wrapping 32 bits",
         [](auto&, auto& d, uint32_t, uint32_t) { d.entries[kEntryExtraData] = {0xFFFFFF00u, 0x200u}; }, true, true},
    };
    for (const Case& c : cases) {
        // Fresh copies for every case, since the edits change the file and the directory in place.
        std::vector<uint8_t> file = good;
        PackageDirectory d = dir;
        c.edit(file, d, fwAt, provAt);
        Reseal(file, d, Config());
        // Reset after the file is built and edited, so the figure covers the load alone.
        test::ResetLargestAllocation();
        const auto start = std::chrono::steady_clock::now();
        bool ok = false;
        const UpdatePackage pkg = Load(file, Config(), &ok);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(ok) << c.what;  // the other sections still make a package
        EXPECT_TRUE(pkg.auxData.IsPresent() && pkg.pointData.IsPresent()) << c.what;
        EXPECT_EQ(!pkg.firmwareImages.empty(), c.firmwareTable) << c.what;
        EXPECT_EQ(!pkg.provinceBlocks.empty(), c.provinceTable) << c.what;
        if (test::AllocProbeAvailable()) {
            // The limit grows with the file and not with the counts in it. A 100000-byte file
            // allows 265536 bytes, while 0x7FFFFFFF records of 12 bytes would ask for over 25 GB.
            EXPECT_LT(test::LargestAllocation(), 2 * file.size() + 65536) << c.what;
        }
        // Catches a loop that runs through a forged count without allocating anything.
        EXPECT_LT(took, std::chrono::seconds(20)) << c.what;
    }
}

TEST(MatchesBuildMaker, AppliesTheRulesInOrder) {
    const BuildConfig branded = BrandedBuildConfig();
    const BuildConfig neutral = NeutralBuildConfig();
    BuildConfig otherMaker = BrandedBuildConfig();  // maker text not starting with the 8-byte brand
    otherMaker.makerText = Utf8ToGbk("欧布兰导航科技有限公司").value();
    // The 11 characters take 22 bytes in GBK, and six spaces bring the text to 28.
    otherMaker.makerText.resize(28, ' ');

    // Puts the text at the front of a block otherwise filled with 0xFF. The copy is not bounded,
    // so the text may have at most 256 bytes.
    auto info = [](const std::string& head) {
        std::array<uint8_t, 256> b{};
        b.fill(0xFF);
        std::copy(head.begin(), head.end(), b.begin());
        return b;
    };
    const std::string brand8 = branded.packageBrandText8;
    const std::string brand4 = branded.packageBrandText4;
    struct Case {
        const char* what;
        const BuildConfig* config;
        std::array<uint8_t, 256> infoBlock;
        bool accepted;
    };
    std::array<uint8_t, 256> zeros{};
    const Case cases[] = {
        {"neutral build accepts an all-zero block", &neutral, zeros, true},
        {"exact maker text", &branded, info(branded.makerText), true},
        {"8-byte brand text", &branded, info(brand8 + "XXXX"), true},
        {"4-byte brand text", &branded, info(brand4 + "XXXXXXXX"), true},
        {"another maker", &branded, info(otherMaker.makerText), false},
        {"all zero block on a branded build", &branded, zeros, false},
        {"exact maker text wins before the brand rule", &otherMaker, info(otherMaker.makerText), true},
        {"brand texts only count for a maker that starts with the brand", &otherMaker, info(brand8), false},
    };
    // The check needs nothing but infoBlock, so a bare package is enough. The two otherMaker cases
    // show the order of the rules: its own full text is accepted first, and the brand texts are
    // then refused because its maker text does not start with the brand.
    for (const Case& c : cases) {
        UpdatePackage pkg;
        pkg.infoBlock = c.infoBlock;
        EXPECT_EQ(MatchesBuildMaker(pkg, *c.config), c.accepted) << c.what;
    }
}

TEST(ReleasePackage, ReturnsToTheEmptyState) {
    UpdatePackage pkg = Load(Write(Small(), Config()), Config());
    // Makes sure there is something to release; on a package that failed to load, the checks below
    // would prove nothing.
    ASSERT_TRUE(pkg.pointData.IsPresent());
    ReleasePackage(pkg);
    EXPECT_FALSE(pkg.pointData.IsPresent() || pkg.sound.IsPresent() || pkg.provincesApplied ||
                 pkg.firmwareTableExtended);
    // All terms are unsigned counts, times or sums, so a total of 0 stands for each of them being
    // cleared.
    EXPECT_EQ(pkg.firmwareCount + pkg.provinceBlockCount + pkg.provinceBuildTime + pkg.pointData.checksum, 0u);
    EXPECT_TRUE(pkg.firmwareImages.empty() && pkg.provinceBlocks.empty());
}

}  // namespace
}  // namespace pelmora
