// The settings dialog's logic on the three block layouts: which band list, the
// labels, what is shown, the range checks and what goes back into the block.
#include <gtest/gtest.h>

#include <cstring>

#include "config/build_config.h"
#include "device/command_frame.h"
#include "device/settings_form.h"
#include "emulator/device_profile.h"

namespace pelmora {
namespace {

using namespace settings;

// The name must be one that MakeProfile knows, because its optional result is dereferenced without
// a check. Only the block is filled from the profile; the other members stay as DeviceSettings
// makes them.
DeviceSettings Defaults(const char* profile, const BuildConfig& config) {
    DeviceSettings s;
    s.block = MakeProfile(profile, config)->defaultSettings;
    return s;
}

// The text goes to offset 0 with no terminator, so "OTHER" gives five letters and then 251 bytes
// of 0xFF. A text longer than 256 bytes would overrun the array.
std::array<uint8_t, 256> BrandOf(const std::string& text) {
    std::array<uint8_t, 256> b;
    b.fill(0xFF);
    std::memcpy(b.data(), text.data(), text.size());
    return b;
}

TEST(SettingsForm, Kind3PerEntryLabelsAndColumns) {
    const BuildConfig config = BrandedBuildConfig();
    DeviceSettings s = Defaults("kind3", config);
    uint8_t* b = s.block.data();
    // One count per band group, in label order: X 1, Ku 2, K 3, Ka 1, laser 2, nine entries in
    // all. A group with a single entry gets no number in its label, while Ku with two becomes Ku1
    // and Ku2.
    const int8_t counts[5] = {1, 2, 3, 1, 2};
    for (int i = 0; i < 5; ++i) b[kK3BandCounts + i] = static_cast<uint8_t>(counts[i]);
    for (int i = 0; i < 9; ++i) {
        // A range takes four bytes, the low end first and the high end two bytes later, both
        // little-endian. The other entries keep the high end 10600 but start at 900, and that
        // alone must leave the range out of their labels.
        WriteLe16(b + kK3Ranges + 4 * i, static_cast<uint16_t>(i == 0 ? 10500 : 900));  // only entry 0 has a range
        WriteLe16(b + kK3Ranges + 4 * i + 2, static_cast<uint16_t>(10600));
    }
    // The default sub-version 2 with radar status 0 would give the five boxes instead, and none of
    // the labels below.
    b[kK3SubVersion] = 5;  // per-entry list
    // The block itself also stands in for the brand bytes, so b has to be filled before this call.
    const SettingsForm f = MakeSettingsForm(s, kSettingsKind3, b, FlashLayout{}, config);
    ASSERT_TRUE(f.perEntryList);
    const char* labels[9] = {"X频段(10.500~10.600)", "Ku1频段", "Ku2频段", "K1频段", "K2频段",
                             "K3频段", "Ka频段", "雷射1频段", "雷射2频段"};
    ASSERT_EQ(f.bands.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(f.bands[i].label, labels[i]) << i;
        // The seven radar entries (1 + 2 + 3 + 1) fill column 1, and the two laser entries, 7 and
        // 8, go to column 2.
        EXPECT_EQ(f.bands[i].column, i < 7 ? 1 : 2) << i;
    }
}

TEST(SettingsForm, Kind3CountsBeyondTheSwitchesNeverReachTheBytesAfterThem) {
    const BuildConfig config = BrandedBuildConfig();
    DeviceSettings before = Defaults("kind3", config);
    uint8_t* b = before.block.data();
    for (int i = 0; i < 5; ++i) b[kK3BandCounts + i] = 10;  // 50 entries claimed, 24 switches exist
    b[kK3SubVersion] = 5;
    SettingsForm f = MakeSettingsForm(before, kSettingsKind3, b, FlashLayout{}, config);
    ASSERT_EQ(f.bands.size(), 24u);
    // With every box checked, applying the form has something to store for each entry, so a write
    // past the switches would show up in the compare below.
    for (SettingsBand& band : f.bands) band.checked = true;
    DeviceSettings after = before;
    ApplySettingsForm(f, after);
    // The bytes before the sub-version are left out of the compare, since checking the boxes may
    // rightly change switches there.
    for (std::size_t i = kK3SubVersion; i < 256; ++i) EXPECT_EQ(after.block[i], before.block[i]) << "byte " << i;
}

TEST(SettingsForm, BandListChoiceByKind) {
    const BuildConfig config = BrandedBuildConfig();
    FlashLayout p68;
    // The model id is four characters with the padding space included. It goes into the flash
    // layout's record, not into the settings block.
    std::memcpy(p68.record.data() + layout::kModelId, "P68 ", 4);
    const auto foreign = BrandOf("OTHER");
    const auto prefixed = BrandOf(config.settingsBrandPrefix5);

    DeviceSettings k1 = Defaults("old", config);
    DeviceSettings k2 = Defaults("kind2", config);
    DeviceSettings k3 = Defaults("kind3", config);  // sub-version 2, radar status 0: five boxes
    // Kind 1 is decided by the brand here: the same block gives the per-entry list for a foreign
    // brand and the five boxes for the prefix. For kind 2 the brand stays foreign and the model id
    // makes the difference.
    EXPECT_TRUE(MakeSettingsForm(k1, kSettingsKind1, foreign.data(), FlashLayout{}, config).perEntryList);
    EXPECT_FALSE(MakeSettingsForm(k1, kSettingsKind1, prefixed.data(), FlashLayout{}, config).perEntryList);
    EXPECT_TRUE(MakeSettingsForm(k2, kSettingsKind2, foreign.data(), p68, config).perEntryList);
    EXPECT_FALSE(MakeSettingsForm(k2, kSettingsKind2, foreign.data(), FlashLayout{}, config).perEntryList);
    EXPECT_FALSE(MakeSettingsForm(k3, kSettingsKind3, foreign.data(), FlashLayout{}, config).perEntryList);
    // Only the radar status changes, the sub-version stays 2, so this byte alone switches kind 3
    // to the per-entry list.
    k3.block[kK3RadarStatus] = 1;
    EXPECT_TRUE(MakeSettingsForm(k3, kSettingsKind3, foreign.data(), FlashLayout{}, config).perEntryList);
}

TEST(SettingsForm, TogglingOneOldEntryChangesOnlyItsByte) {
    const BuildConfig config = BrandedBuildConfig();
    const DeviceSettings before = Defaults("old", config);
    const auto foreign = BrandOf("OTHER");
    SettingsForm f = MakeSettingsForm(before, kSettingsKind1, foreign.data(), FlashLayout{}, config);
    ASSERT_EQ(f.bands.size(), 12u);
    EXPECT_EQ(f.bands[2].label, "K1频段(22.700~23.660)");
    EXPECT_EQ(f.bands[11].label, "雷射频段");
    EXPECT_EQ(f.bands[8].label, "KA3频段(34.600~35.450)");
    // Flipped rather than set, so the test holds whatever the profile's default for this entry is.
    f.bands[8].checked = !f.bands[8].checked;
    ASSERT_EQ(ValidateSettingsForm(f), "");
    DeviceSettings after = before;
    ApplySettingsForm(f, after);
    // Entry 8 is stored in byte 19, which puts the first switch at byte 11. The new value must be
    // exactly 0 or 1, and the other 255 bytes must come back as they were.
    for (std::size_t i = 0; i < 256; ++i)
        EXPECT_EQ(after.block[i], i == 19 ? (before.block[i] ? 0 : 1) : before.block[i]) << "byte " << i;
}

TEST(SettingsForm, FiveBoxListStoresGroups) {
    const BuildConfig config = BrandedBuildConfig();
    DeviceSettings s = Defaults("old", config);
    // All twelve switches are cleared first, so that the one set below is the only reason for a
    // box to be checked.
    std::fill(s.block.begin() + kOldBands, s.block.begin() + kOldBands + 12, uint8_t{0});
    s.block[kOldBands + 7] = 1;  // KA2 alone makes the KA box checked
    const auto prefixed = BrandOf(config.settingsBrandPrefix5);
    SettingsForm f = MakeSettingsForm(s, kSettingsKind1, prefixed.data(), FlashLayout{}, config);
    ASSERT_EQ(f.bands.size(), 5u);
    EXPECT_FALSE(f.showFrequencyVisible);
    EXPECT_TRUE(f.bands[3].checked);
    EXPECT_FALSE(f.bands[2].checked);
    f.bands[2].checked = true;  // K
    ApplySettingsForm(f, s);
    // A box stores one value in every switch of its group. K and KA together cover switches 2 to
    // 10, so KA2, which was set alone, comes back with its whole group on. Switches 0, 1 and 11
    // belong to unchecked boxes and stay 0.
    const uint8_t expected[12] = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(s.block[kOldBands + i], expected[i]) << i;
}

TEST(SettingsForm, ValuesOutOfRangeAreRefusedAndHiddenOnesKept) {
    const BuildConfig config = BrandedBuildConfig();
    const auto brand = BrandOf("OTHER");
    struct Case {
        const char* what;
        int timeZone, start, end;
        const char* message;
    };
    // Each refused row breaks one limit, except the fourth, where start 2 and end 30 are both
    // wrong and only the start may be reported. An empty message means that the form is accepted.
    const Case cases[] = {
        {"all in range", -12, 3, 23, ""},
        {"time zone 14", 14, 7, 18, "时区 出错！"},
        {"start 11", 8, 11, 18, "白天亮度开始时间 出错！"},
        {"start 2 with end 30: start first", 8, 2, 30, "白天亮度开始时间 出错！"},
        {"end 14", 8, 7, 14, "白天亮度结束时间 出错！"},
    };
    for (const Case& c : cases) {
        SettingsForm f = MakeSettingsForm(Defaults("kind2", config), kSettingsKind2, brand.data(), FlashLayout{}, config);
        // Hidden fields are not checked, so a refusal below means something only while all three
        // are shown.
        ASSERT_TRUE(f.timeZoneVisible && f.brightStartVisible && f.brightEndVisible);
        f.timeZone = c.timeZone;
        f.brightStart = c.start;
        f.brightEnd = c.end;
        EXPECT_EQ(ValidateSettingsForm(f), c.message) << c.what;
    }

    // A time zone the device holds out of range, and brightness hours it does not
    // have, are hidden, never checked and written back unchanged.
    DeviceSettings s = Defaults("kind3", config);
    s.block[kK3TimeZone] = 14;
    s.block[kK3BrightStart] = 0xFF;  // -1
    s.block[kK3DisplayFlags] |= kFlag12Hour;
    // Taken after the odd values are in place, so the final compare expects exactly these bytes
    // and not the profile's defaults.
    const DeviceSettings before = s;
    SettingsForm f = MakeSettingsForm(s, kSettingsKind3, brand.data(), FlashLayout{}, config);
    EXPECT_FALSE(f.timeZoneVisible);
    EXPECT_FALSE(f.brightStartVisible);
    EXPECT_TRUE(f.twelveHour);
    // 99 would be refused in a visible field, so the empty message below shows that hidden ones
    // are skipped.
    f.timeZone = 99;
    f.brightStart = 99;
    // The flag is set in the block, so storing this would change the display flags; the compare of
    // the whole block shows that it is not stored either.
    f.twelveHour = false;
    EXPECT_EQ(ValidateSettingsForm(f), "");
    ApplySettingsForm(f, s);
    EXPECT_EQ(s.block, before.block);
}

TEST(SettingsForm, SecondMakerHidesTheTimeZone) {
    BuildConfig config = BrandedBuildConfig();
    // The same profile and brand show the time zone in the range test above, so the maker text
    // alone hides it here.
    config.makerText = config.settingsSecondMaker;
    const auto brand = BrandOf("OTHER");
    const SettingsForm f = MakeSettingsForm(Defaults("kind2", config), kSettingsKind2, brand.data(), FlashLayout{}, config);
    EXPECT_FALSE(f.timeZoneVisible);
}

TEST(SettingsForm, ShowFrequencyBoxRules) {
    const BuildConfig config = BrandedBuildConfig();
    const auto brand = BrandOf("OTHER");
    // Kind 3, sub-version above 2: shown only with the option bit and a detected radar.
    DeviceSettings s = Defaults("kind3", config);
    s.block[kK3SubVersion] = 5;
    s.block[kK3RadarStatus] = 0;
    EXPECT_FALSE(MakeSettingsForm(s, kSettingsKind3, brand.data(), FlashLayout{}, config).showFrequencyVisible);
    s.block[kK3RadarStatus] = 1;
    SettingsForm f = MakeSettingsForm(s, kSettingsKind3, brand.data(), FlashLayout{}, config);
    EXPECT_TRUE(f.showFrequencyVisible);
    EXPECT_TRUE(f.showFrequency);
    f.showFrequency = false;
    ApplySettingsForm(f, s);
    EXPECT_EQ(s.block[kK3DisplayFlags] & kFlagShowFrequency, 0);
    // Unchecking the box may clear only the value bit. The option bit decides whether the box is
    // shown, so losing it would hide the box the next time the form is made.
    EXPECT_NE(s.block[kK3DisplayFlags] & kFlagShowFrequencyOption, 0);
    // Older kinds with the per-entry list: hidden for the "AMI " model.
    DeviceSettings k2 = Defaults("kind2", config);
    FlashLayout p68;
    std::memcpy(p68.record.data() + layout::kModelId, "P68 ", 4);
    EXPECT_TRUE(MakeSettingsForm(k2, kSettingsKind2, brand.data(), p68, config).showFrequencyVisible);
    // The block's own model id changes while the P68 record stays, so the per-entry list is still
    // chosen and only the box goes away.
    std::memcpy(k2.block.data() + kKind2ModelId, "AMI ", 4);
    EXPECT_FALSE(MakeSettingsForm(k2, kSettingsKind2, brand.data(), p68, config).showFrequencyVisible);
}

}  // namespace
}  // namespace pelmora
