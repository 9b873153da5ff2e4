#include "package/package_writer.h"

#include <gtest/gtest.h>

#include "package/sample_package.h"
#include "package/update_package.h"

namespace pelmora {
namespace {

struct RoundTripCase {
    const char* what;
    uint32_t kind;
    bool extended;
    SampleSize size;
};

TEST(PackageWriter, WriteReadWriteGivesTheSameBytes) {
    const BuildConfig config = BrandedBuildConfig();
    const RoundTripCase cases[] = {
        {"520 extended", kTrailer520, true, SampleSize::kSmall},
        {"520 legacy", kTrailer520, false, SampleSize::kSmall},
        {"320 extended", kTrailer320, true, SampleSize::kSmall},
        {"320 legacy", kTrailer320, false, SampleSize::kSmall},
        {"304 extended", kTrailer304, true, SampleSize::kSmall},
        {"304 legacy", kTrailer304, false, SampleSize::kSmall},
        {"520 max", kTrailer520, true, SampleSize::kMax},
    };
    for (const RoundTripCase& c : cases) {
        SampleOptions o;
        o.trailerKind = c.kind;
        o.extendedFirmwareTable = c.extended;
        o.size = c.size;
        o.seed = 7;
        const PackageContents built = BuildSampleContents(o, config);
        std::vector<uint8_t> first;
        ASSERT_TRUE(WritePackage(built, config, first)) << c.what;
        PackageContents parsed;
        std::string error;
        ASSERT_TRUE(ReadPackageContents(first.data(), first.size(), config, parsed, &error)) << c.what << ": " << error;
        EXPECT_EQ(parsed.trailerKind, c.kind);
        EXPECT_EQ(parsed.firmwareTableExtended, c.extended) << c.what;
        EXPECT_EQ(parsed.pointData, built.pointData) << c.what;
        ASSERT_EQ(parsed.firmwareImages.size(), built.firmwareImages.size());
        EXPECT_EQ(parsed.firmwareImages[1].image, built.firmwareImages[1].image);
        EXPECT_EQ(parsed.provinces.size(), built.provinces.size());
        std::vector<uint8_t> second;
        ASSERT_TRUE(WritePackage(parsed, config, second)) << c.what;
        EXPECT_TRUE(first == second) << c.what << ": bytes differ after a round trip";

        // The loader sees what was written.
        UpdatePackage pkg;
        ASSERT_TRUE(LoadPackageFromBuffer(pkg, first.data(), first.size(), config)) << c.what;
        EXPECT_EQ(pkg.trailerKind, c.kind);
        EXPECT_EQ(pkg.firmwareTableExtended, c.extended);
        EXPECT_EQ(pkg.firmwareCount, 3u);
        EXPECT_EQ(pkg.pointData.scrambledLength, built.pointData.size());
        EXPECT_EQ(pkg.provinceBlockCount, c.kind == kTrailer520 ? kProvinceCount : 0u);
    }
}

TEST(PackageWriter, RefusesContentTheShortKindsCannotCarry) {
    PackageContents c;
    c.trailerKind = kTrailer304;
    c.extraData = {1, 2, 3};
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(WritePackage(c, BrandedBuildConfig(), out, &error));
    EXPECT_NE(error.find("304"), std::string::npos);
    c.trailerKind = 400;
    EXPECT_FALSE(WritePackage(c, BrandedBuildConfig(), out, &error));
}

TEST(PackageWriter, ReadContentsRefusesSectionsOutsideTheFile) {
    const BuildConfig config = BrandedBuildConfig();
    PackageDirectory dir;
    dir.entries[kEntryAuxData] = {0, 5000};  // the file is far shorter
    const std::vector<uint8_t> file = EncodeTrailer(kTrailer520, dir, config);
    PackageContents c;
    std::string error;
    EXPECT_FALSE(ReadPackageContents(file.data(), file.size(), config, c, &error));
    EXPECT_NE(error.find("auxData"), std::string::npos);
}

}  // namespace
}  // namespace pelmora
