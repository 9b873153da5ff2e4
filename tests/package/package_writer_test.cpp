/*
 * Checks that the package writer and the two readers agree. ExpectRoundTrip is the centre: it
 * writes contents, reads them with the strict reader, writes the result again, compares contents
 * and bytes, and then has ExpectLoaderSees compare what the loader made of the same file. Sample
 * packages and small hand-made contents both go through it. The remaining tests look at refusals:
 * contents that can't be stored, legacy tables that would read back as extended ones, and sections
 * that lie outside the file. One shared configuration is used for writing and reading, since the
 * keys must match.
 */
#include "package/package_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "package/package_tables.h"
#include "package/sample_package.h"
#include "package/update_package.h"
#include "text/byte_sum.h"
#include "text/little_endian.h"

namespace pelmora {
namespace {

// Built on the first call and kept until the program ends, so callers may hold the reference.
const BuildConfig& Config() {
    static const BuildConfig c = BrandedBuildConfig();
    return c;
}

std::vector<uint8_t> Descrambled(const PackageSection& s) {
    // Works on a copy, so the loaded section stays scrambled for later checks. The copy stops at
    // scrambledLength because the FF fill behind it was never scrambled, and decoding it would
    // give noise.
    std::vector<uint8_t> plain(s.data.begin(), s.data.begin() + s.scrambledLength);
    SectionScrambler scrambler(Config().scramblerInitialKey);
    scrambler.Decode(plain.data(), plain.size());
    return plain;
}

// The parameter is taken by value, so padding the expected bytes leaves the caller's contents as
// they were.
std::vector<uint8_t> Filled(std::vector<uint8_t> bytes) {
    PadSection(bytes);
    return bytes;
}

// What LoadPackage made of a written file is, section by section and image by
// image, what was written.
void ExpectLoaderSees(const UpdatePackage& pkg, const PackageContents& c, const std::string& what) {
    EXPECT_EQ(pkg.trailerKind, c.trailerKind) << what;
    EXPECT_EQ(pkg.infoBlock, c.infoBlock) << what;
    // The rows hold references, so the package, the contents and the empty vector below must
    // outlive the table.
    struct Row {
        const char* name;
        const PackageSection& loaded;
        const std::vector<uint8_t>& written;
        bool scrambled;
    };
    // For an older format version the loader leaves both uncompressed sections empty even if the
    // writer stored them, so the expectation changes to empty and not to the written bytes.
    const bool uncompressedRead = pkg.formatVersion >= kUncompressedSoundVersion;
    // Being a const lvalue like the contents' members, this lets the conditional expressions below
    // yield a reference. A temporary there would be a copy.
    const std::vector<uint8_t> none;
    const Row rows[] = {
        {"baseImage", pkg.baseImage, c.baseImage, true},
        {"auxData", pkg.auxData, c.auxData, true},
        {"pointData", pkg.pointData, c.pointData, true},
        {"sound", pkg.sound, c.sound, false},
        {"soundUncompressed", pkg.soundUncompressed, uncompressedRead ? c.soundUncompressed : none, false},
        {"extraData", pkg.extraData, c.extraData, false},
        {"provinceSound", pkg.provinceSound, c.provinceSound, false},
        {"provinceSoundUncompressed", pkg.provinceSoundUncompressed,
         uncompressedRead ? c.provinceSoundUncompressed : none, false},
    };
    for (const Row& r : rows) {
        if (r.scrambled) {
            EXPECT_EQ(r.loaded.scrambledLength, r.written.size()) << what << ": " << r.name;
            EXPECT_TRUE(Descrambled(r.loaded) == r.written) << what << ": " << r.name;
        }
        // Scrambled sections are let through here because their stored bytes differ from the
        // written ones; the descrambled comparison above has already covered them.
        EXPECT_TRUE(r.loaded.data == Filled(r.written) || r.scrambled) << what << ": " << r.name;
        EXPECT_EQ(r.loaded.paddedLength, PaddedLength(r.written.size())) << what << ": " << r.name;
    }

    // An ASSERT leaves only this helper, not the calling test. It has to come before the loop,
    // which indexes both lists with the same counter.
    ASSERT_EQ(pkg.firmwareCount, c.firmwareImages.size()) << what;
    ASSERT_EQ(pkg.firmwareImages.size(), c.firmwareImages.size()) << what;
    if (c.hasFirmwareTable) {
        EXPECT_EQ(pkg.firmwareTableExtended, c.firmwareTableExtended) << what;
    }
    for (std::size_t i = 0; i < c.firmwareImages.size(); ++i) {
        const FirmwareImage& got = pkg.firmwareImages[i];
        const FirmwareContent& want = c.firmwareImages[i];
        const std::string at = what + ": image " + std::to_string(i);
        EXPECT_EQ(got.targetId, want.targetId) << at;
        // A legacy table entry has no room for these three fields, so the loader must report zeros
        // whatever the contents held.
        EXPECT_EQ(got.soundVariant, c.firmwareTableExtended ? want.soundVariant : 0u) << at;
        EXPECT_EQ(got.regionBase, c.firmwareTableExtended ? want.regionBase : 0u) << at;
        EXPECT_EQ(got.regionParam, c.firmwareTableExtended ? want.regionParam : 0u) << at;
        // The image's own header must carry the plain length and plain byte sum, so they are
        // checked against the original image and not against the block.
        EXPECT_EQ(ReadLe32(got.header.data() + fwheader::kImageLength), want.image.size()) << at;
        EXPECT_EQ(ReadLe32(got.header.data() + fwheader::kPlainSum), ByteSum(want.image.data(), want.image.size()))
            << at;
        // The size must be known first: the std::equal below has no end for its second range and
        // relies on the block being long enough for the offset plus the image.
        ASSERT_EQ(got.plainBlock.size(), kPlainBlockSize) << at;
        EXPECT_TRUE(std::equal(want.image.begin(), want.image.end(), got.plainBlock.begin() + kPlainImageOffset))
            << at;
    }

    ASSERT_EQ(pkg.provinceBlocks.size(), c.provinces.size()) << what;
    EXPECT_EQ(pkg.provinceBlockCount, c.provinces.size()) << what;
    // With no blocks the build time isn't compared, as in the edge case that has a province table
    // but no provinces.
    if (!c.provinces.empty()) {
        EXPECT_EQ(pkg.provinceBuildTime, c.provinceBuildTime) << what;
    }
    for (std::size_t i = 0; i < c.provinces.size(); ++i) {
        const ProvinceBlock& got = pkg.provinceBlocks[i];
        EXPECT_TRUE(std::equal(c.provinces[i].name.begin(), c.provinces[i].name.end(), got.name.begin()))
            << what << ": province " << i;
        EXPECT_TRUE(got.records == c.provinces[i].records) << what << ": province " << i;
    }
}

// write -> strict read gives the contents back -> write gives the same bytes,
// and the loader sees the same contents in the file.
void ExpectRoundTrip(const PackageContents& built, const std::string& what) {
    std::vector<uint8_t> first;
    std::string error;
    ASSERT_TRUE(WritePackage(built, Config(), first, &error)) << what << ": " << error;
    PackageContents parsed;
    ASSERT_TRUE(ReadPackageContents(first.data(), first.size(), Config(), parsed, &error)) << what << ": " << error;
    // The short kinds store no format version: they read as 3 (320) and 1 (304);
    // a legacy entry has no room for the extended fields.
    PackageContents expected = built;
    if (built.trailerKind == kTrailer320) expected.formatVersion = trailer320::kFormatVersion;
    if (built.trailerKind == kTrailer304) expected.formatVersion = trailer304::kFormatVersion;
    if (!built.firmwareTableExtended) {
        for (FirmwareContent& fw : expected.firmwareImages) fw.soundVariant = fw.regionBase = fw.regionParam = 0;
    }
    EXPECT_TRUE(parsed == expected) << what << ": the strict reader gives other contents";
    // Comparing bytes catches what comparing contents can't, such as a different section order or
    // different padding that still reads back the same.
    std::vector<uint8_t> second;
    ASSERT_TRUE(WritePackage(parsed, Config(), second, &error)) << what << ": " << error;
    EXPECT_TRUE(first == second) << what << ": bytes differ after a round trip";

    UpdatePackage pkg;
    // When the load returns false, the loader comparison is skipped and the case rests on the
    // strict reader and the byte comparison alone.
    const bool anySection = LoadPackageFromBuffer(pkg, first.data(), first.size(), Config());
    if (anySection) ExpectLoaderSees(pkg, built, what);
}

TEST(PackageWriter, SamplesRoundTripInEverySectionAndImage) {
    struct Case {
        const char* what;
        uint32_t kind;
        bool extended;
        SampleSize size;
    };
    // Every trailer kind is paired with both table forms, because the kind decides which sections
    // exist and the form decides which image fields survive. The largest size is tried once, with
    // the longest trailer.
    const Case cases[] = {
        {"520 extended", kTrailer520, true, SampleSize::kSmall},
        {"520 legacy", kTrailer520, false, SampleSize::kSmall},
        {"320 extended", kTrailer320, true, SampleSize::kSmall},
        {"320 legacy", kTrailer320, false, SampleSize::kSmall},
        {"304 extended", kTrailer304, true, SampleSize::kSmall},
        {"304 legacy", kTrailer304, false, SampleSize::kSmall},
        {"520 max", kTrailer520, true, SampleSize::kMax},
    };
    for (const Case& c : cases) {
        SampleOptions o;
        o.trailerKind = c.kind;
        o.extendedFirmwareTable = c.extended;
        o.size = c.size;
        o.seed = 7;
        const PackageContents built = BuildSampleContents(o, Config());
        ASSERT_EQ(built.firmwareImages.size(), 3u) << c.what;
        // The two short kinds have no place for province data, so their samples must contain none.
        EXPECT_EQ(built.provinces.size(), c.kind == kTrailer520 ? kProvinceCount : 0u) << c.what;
        ExpectRoundTrip(built, c.what);
    }
}

// Opaque sound bytes that, behind a 4-byte legacy count word, make up a valid
// extended header counting three images: a reader that let the bytes after a
// short table decide its form would see three images that are not there.
std::vector<uint8_t> HeaderLikeSound() {
    std::vector<uint8_t> window(fwtable::kHeaderSize, 0);
    WriteLe32(window.data() + fwtable::kHeaderMagic, kPackageMagic);
    WriteLe32(window.data() + fwtable::kHeaderCount, 3);
    // The magic and the count must be in place before this line, because the sum is taken over all
    // bytes ahead of the sum field.
    WriteLe32(window.data() + fwtable::kHeaderSum, ByteSum(window.data(), fwtable::kHeaderSum));
    // The first bytes are dropped because the table's count word takes their place in the file.
    // For a table of zero images that word is four zero bytes, just like the dropped ones, so the
    // file holds the full valid header again.
    std::vector<uint8_t> sound(window.begin() + fwtable::kLegacyCountSize, window.end());
    // Makes the sound longer than the header window, so that ordinary bytes follow the imitation.
    sound.resize(700, 0x5A);
    return sound;
}

TEST(PackageWriter, EdgeContentsRoundTrip) {
    struct Case {
        const char* what;
        uint32_t kind;
        bool firmwareTable;
        bool extended;
        std::vector<std::size_t> imageLengths;
        bool headerLikeSound;
        bool provinceTable;
        std::size_t provinceCount;
    };
    // The legacy rows put header-like sound behind tables of zero, one or two images, which are
    // too short to fill the header window themselves. The other rows separate an absent table from
    // one that is present but empty, and an empty image from no image.
    const Case cases[] = {
        {"304 empty legacy table, header-like bytes after it", kTrailer304, true, false, {}, true, false, 0},
        {"520 empty legacy table, header-like bytes after it", kTrailer520, true, false, {}, true, false, 0},
        {"304 legacy table of one empty image", kTrailer304, true, false, {0}, true, false, 0},
        {"320 legacy table of two small images", kTrailer320, true, false, {3, 5}, true, false, 0},
        {"520 empty extended table", kTrailer520, true, true, {}, false, false, 0},
        {"520 extended table of an empty image", kTrailer520, true, true, {0, 1}, false, false, 0},
        {"304 sound only", kTrailer304, false, false, {}, true, false, 0},
        {"520 province table without blocks", kTrailer520, false, false, {}, true, true, 0},
        {"520 province blocks without records", kTrailer520, false, false, {}, false, true, 3},
    };
    for (const Case& c : cases) {
        PackageContents built;
        built.trailerKind = c.kind;
        built.formatVersion = c.kind == kTrailer520 ? 5 : (c.kind == kTrailer320 ? 3 : 1);
        built.infoBlock[0] = 'X';
        built.hasFirmwareTable = c.firmwareTable;
        built.firmwareTableExtended = c.firmwareTable ? c.extended : true;
        for (std::size_t i = 0; i < c.imageLengths.size(); ++i) {
            FirmwareContent fw;
            fw.targetId = static_cast<uint32_t>(0x100 + i);
            if (c.extended) fw.soundVariant = 1;
            // Each image is filled with its own byte, 0x30, 0x31 and so on, so swapped images of
            // equal length would still be noticed.
            fw.image.assign(c.imageLengths[i], static_cast<uint8_t>(0x30 + i));
            built.firmwareImages.push_back(fw);
        }
        if (c.headerLikeSound) built.sound = HeaderLikeSound();
        built.hasProvinceTable = c.provinceTable;
        if (c.provinceTable) built.provinceBuildTime = 1234;
        // A one-letter name and no records: the block must survive with its name alone.
        for (std::size_t i = 0; i < c.provinceCount; ++i) built.provinces.push_back(ProvinceContent{{'A'}, {}});
        ExpectRoundTrip(built, c.what);
    }
}

TEST(PackageWriter, RefusesContentItCannotWriteFaithfully) {
    // Each of these contents is meant to break one rule: a section the kind can't hold, a kind
    // that doesn't exist, one image over the limit, and 13 record bytes, which are one whole
    // 12-byte record and one byte more.
    PackageContents shortKind;
    shortKind.trailerKind = kTrailer304;
    shortKind.extraData = {1, 2, 3};
    PackageContents badKind;
    badKind.trailerKind = 400;
    PackageContents tooManyImages;
    tooManyImages.hasFirmwareTable = true;
    tooManyImages.firmwareImages.resize(kMaxFirmwareImages + 1);
    PackageContents brokenRecords;
    brokenRecords.hasProvinceTable = true;
    brokenRecords.provinces.push_back(ProvinceContent{{'A'}, std::vector<uint8_t>(13, 0)});
    struct Case {
        const char* what;
        // A reference, so the contents above must stay alive for as long as the table is used.
        const PackageContents& contents;
        const char* reasonHas;
    };
    const Case cases[] = {
        {"a section the short kind lacks", shortKind, "304"},
        {"an unknown kind", badKind, "520, 320 or 304"},
        {"more images than a table may hold", tooManyImages, "256"},
        {"records that are not whole", brokenRecords, "12-byte"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        std::string error;
        EXPECT_FALSE(WritePackage(c.contents, Config(), out, &error)) << c.what;
        // The message must name the expected reason; without this check, a refusal for some other
        // cause would pass as well.
        EXPECT_NE(error.find(c.reasonHas), std::string::npos) << c.what << ": " << error;
    }
}

// A legacy table that is long enough holds its own 60-byte window; when its
// first target id is the magic and its bytes sum to the word at 56, it would
// read back extended. Over every value of one target id, the writer either
// refuses or writes a file that both readers take as legacy, and some value
// is refused.
TEST(PackageWriter, LegacyTableNeverReadsBackExtended) {
    PackageContents c;
    c.trailerKind = kTrailer304;
    c.formatVersion = 1;
    c.hasFirmwareTable = true;
    c.firmwareTableExtended = false;
    // Four entries and the count word are long enough to cover the whole header window, so here
    // the table's own bytes, and not the sound behind it, decide whether it looks extended.
    c.firmwareImages.resize(4);
    c.firmwareImages[0].targetId = kPackageMagic;
    c.firmwareImages[2].image.assign(1000, 0x11);
    int refused = 0;
    // Only the two low bytes of the id change, which moves the byte sum of the window through 0 to
    // 510 above its base. That is enough to hit the value that the sum field would need.
    for (uint32_t id = 0; id <= 0xFFFF; ++id) {
        c.firmwareImages[1].targetId = id;
        std::vector<uint8_t> file;
        if (!WritePackage(c, Config(), file)) {
            // A refusal is a correct outcome here, so it is counted and not reported as a failure.
            ++refused;
            continue;
        }
        PackageContents parsed;
        // Both readers are asked about each accepted file, since each one has to tell the table's
        // form by itself and they could disagree.
        ASSERT_TRUE(ReadPackageContents(file.data(), file.size(), Config(), parsed)) << id;
        ASSERT_FALSE(parsed.firmwareTableExtended) << id;
        UpdatePackage pkg;
        ASSERT_TRUE(LoadPackageFromBuffer(pkg, file.data(), file.size(), Config())) << id;
        ASSERT_FALSE(pkg.firmwareTableExtended) << id;
    }
    // Without this the loop would also pass if no id ever produced the clash, and the test would
    // prove nothing about it.
    EXPECT_GT(refused, 0);
}

TEST(PackageWriter, ReadContentsRefusesSectionsOutsideTheFile) {
    PackageDirectory dir;
    dir.entries[kEntryAuxData] = {0, 5000};  // the file is far shorter
    // The file is nothing but the trailer, 520 bytes long. The trailer itself is well formed, so
    // the refusal has to come from comparing the section's end at 5000 with the file size.
    const std::vector<uint8_t> file = EncodeTrailer(kTrailer520, dir, Config());
    PackageContents c;
    std::string error;
    EXPECT_FALSE(ReadPackageContents(file.data(), file.size(), Config(), c, &error));
    // The error has to name the section at fault, not just report that the package is bad.
    EXPECT_NE(error.find("auxData"), std::string::npos);
}

}  // namespace
}  // namespace pelmora
