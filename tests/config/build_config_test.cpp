/*
 * Pins the field lengths both build profiles share, then what tells them apart: a blank maker text
 * in the neutral one, mutually consistent maker strings in the branded one.
 */
#include "config/build_config.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

TEST(BuildConfig, ProfilesHaveTheFixedShapes) {
    for (const BuildConfig& c : {BrandedBuildConfig(), NeutralBuildConfig()}) {
        SCOPED_TRACE(c.profileName);
        EXPECT_EQ(c.makerText.size(), kMakerTextLength);
        // Paired by index with brandEndpoints, so reordering the entries fails here even if their
        // texts are unchanged.
        const std::size_t lengths[6] = {11, 5, 6, 8, 10, 4};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(c.brandEndpoints[i].brandPrefix.size(), lengths[i]);
        EXPECT_EQ(c.makerEntryPrefix.size(), 12u);
        EXPECT_EQ(c.packageBrandText8.size(), 8u);
        EXPECT_EQ(c.packageBrandText4.size(), 4u);
        EXPECT_EQ(c.settingsBrandPrefix5.size(), 5u);
        EXPECT_EQ(c.settingsSecondMaker.size(), kMakerTextLength);
        EXPECT_EQ(c.markerText.size(), 7u);
        // An entry may leave its replacement empty; otherwise it must be exactly 5 characters.
        for (const AcceptEntry& e : c.acceptTable)
            EXPECT_TRUE(e.replacementBrand.empty() || e.replacementBrand.size() == 5u);
    }
}

TEST(BuildConfig, NeutralProfileStartsWith21Blanks) {
    EXPECT_TRUE(IsNeutralMaker(NeutralBuildConfig().makerText));
    EXPECT_FALSE(IsNeutralMaker(BrandedBuildConfig().makerText));
    // 20 blanks plus X is 21 characters, so a single non-blank in the last position must be enough
    // to reject.
    EXPECT_FALSE(IsNeutralMaker(std::string(20, ' ') + "X"));
}

TEST(BuildConfig, BrandedMakerMatchesItsOwnPackageBrand) {
    const BuildConfig c = BrandedBuildConfig();
    // Both prefixes are cut from makerText, so changing its first 8 characters means changing
    // packageBrandText8 and makerEntryPrefix too.
    EXPECT_EQ(c.makerText.substr(0, 8), c.packageBrandText8);
    EXPECT_EQ(c.makerText.substr(0, 12), c.makerEntryPrefix);
    EXPECT_NE(c.makerText, c.settingsSecondMaker);
}

}  // namespace
}  // namespace pelmora
