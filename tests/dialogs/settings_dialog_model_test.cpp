// The settings dialog without a window: title, band boxes and their placement,
// which controls show, reading the edits, the checks on OK in their order, and
// what OK writes back into the working block (hidden controls never).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "device/command_frame.h"
#include "dialogs/settings_dialog_model.h"
#include "emulator/device_profile.h"

namespace pelmora {
namespace {

using namespace settings;
using namespace config_dialog;

// The tests here drive SettingsDialogModel through plain values, with no window. Profile turns a
// named emulator profile into a Device, Open hands its parts to the model, and the test then reads
// control texts and visibility or calls PressOk with edits and ticks. PressOk gets a separate
// working copy of the block, so the Device's own block stays unchanged as the reference for what
// OK may and may not write. Open has to come first, because it fills the form, the texts and the
// ticks that everything else reads.
struct Device {
    DeviceSettings block;
    int32_t kind = 0;
    int32_t boot = 0;
    std::array<uint8_t, 256> brand{};
    std::optional<FlashLayout> layout;
};

// The name must be one that MakeProfile knows, since the optional it returns is dereferenced at
// once. An old or kind2 profile leaves the layout empty.
Device Profile(const char* name, const BuildConfig& config) {
    const DeviceProfile p = *MakeProfile(name, config);
    Device d;
    d.block.block = p.defaultSettings;
    d.kind = p.settingsKind;
    d.boot = p.bootVersion;
    d.brand = p.brandBlock;
    d.layout = p.layout;
    return d;
}

// A device without a layout record is passed as a null pointer. Boot version and settings kind are
// both int32_t, so swapping them would still compile.
void Open(SettingsDialogModel& m, const Device& d, const BuildConfig& config) {
    m.Open(config, "配置", d.boot, d.kind, d.brand.data(), d.layout ? &*d.layout : nullptr, d.block);
}

// The edits as initialisation filled them, and the ticks as the boxes show them.
SettingsDialogEdits EditsAsShown(const SettingsDialogModel& m) {
    // The order is time zone, brightness start, brightness end, matching the members that the
    // braces fill. Passing the result straight to PressOk means the user typed nothing.
    return {m.ControlText(kTimeZoneEditId), m.ControlText(kBrightStartEditId), m.ControlText(kBrightEndEditId)};
}

// Tick i belongs to band i of the form, which is the box with control id kFirstBandBoxId + i.
std::vector<bool> TicksAsShown(const SettingsDialogModel& m) {
    std::vector<bool> ticks;
    for (const SettingsBand& b : m.Form().bands) ticks.push_back(b.checked);
    return ticks;
}

TEST(SettingsDialogModel, TitleCarriesModelBootAndFirmwareVersion) {
    FlashLayout layout;
    // Exactly four characters are copied, without the literal's NUL. The blank in "P68 " is part
    // of the id, so the title has five spaces before "Boot" here and four after the shorter "AB"
    // below.
    std::memcpy(layout.record.data() + layout::kModelId, "P68 ", 4);
    layout.SetWord(layout::kFirmwareVersion, 305);
    EXPECT_EQ(SettingsDialogModel::MakeTitle("配置", 1012, &layout),
              "配置              P68     Boot:1012     程序版本：305");
    // A model id shorter than four characters ends at its NUL.
    std::memcpy(layout.record.data() + layout::kModelId, "AB\0Z", 4);
    // The version word set above is still in the record, so 305 appears again.
    EXPECT_EQ(SettingsDialogModel::MakeTitle("T", 7, &layout), "T              AB    Boot:7     程序版本：305");
    // Without a layout record: no model, version 0.
    EXPECT_EQ(SettingsDialogModel::MakeTitle("T", -2, nullptr), "T                  Boot:-2     程序版本：0");
}

TEST(SettingsDialogModel, Kind3EntriesFillColumnOneWithSevenRows) {
    const BuildConfig config = BrandedBuildConfig();
    Device d = Profile("kind3", config);
    uint8_t* b = d.block.block.data();
    const int8_t counts[5] = {1, 2, 3, 1, 2};
    // The counts add up to the nine boxes: one X, two Ku, three K, one Ka and two laser. A name
    // gets a number only where its count is above 1, hence "X频段" but "Ku1频段".
    for (int i = 0; i < 5; ++i) b[kK3BandCounts + i] = static_cast<uint8_t>(counts[i]);
    for (int i = 0; i < 9; ++i) {
        // Entry 1 has a range; entry 2's low limit is not above 1000, so it shows none.
        WriteLe16(b + kK3Ranges + 4 * i, static_cast<uint16_t>(i == 1 ? 13400 : 1000));
        // Each entry has two little-endian words, low limit then high, in thousandths of the
        // printed unit: 13400 and 13500 show as 13.400~13.500. The high limit is the same for all
        // nine, so the low limit alone decides which label shows a range.
        WriteLe16(b + kK3Ranges + 4 * i + 2, static_cast<uint16_t>(13500));
    }
    b[kK3RadarStatus] = 1;  // one detection: the per-entry list

    SettingsDialogModel m;
    Open(m, d, config);
    ASSERT_TRUE(m.PerEntryList());
    const char* labels[9] = {"X频段", "Ku1频段(13.400~13.500)", "Ku2频段", "K1频段", "K2频段",
                             "K3频段", "Ka频段", "雷射1频段", "雷射2频段"};
    // This has to be an ASSERT, as the loops below index nine entries.
    ASSERT_EQ(m.Form().bands.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(m.ControlText(kFirstBandBoxId + i), labels[i]) << i;

    const PixelRect column1{10, 11, 193, 27};   // 16 px high
    const PixelRect column2{204, 11, 387, 27};
    const std::vector<PixelRect> rects = SettingsDialogModel::PlaceBandBoxes(m.Form().bands, column1, column2);
    ASSERT_EQ(rects.size(), 9u);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(rects[i], (PixelRect{10, 11 + 31 * i, 193, 27 + 31 * i})) << i;  // 16 + 15 per row
    // The eighth box starts the second column exactly at that column's own rectangle, and the
    // ninth is one step of 31 lower: 11 + 31 = 42.
    EXPECT_EQ(rects[7], column2);
    EXPECT_EQ(rects[8], (PixelRect{204, 42, 387, 58}));
}

// The first rectangle is 20 high, so the step is 35 and the second box spans 35 to 55. The second
// column's rectangle is only 7 high, yet its box becomes 5 to 25: it gives the position and width,
// not the height.
TEST(SettingsDialogModel, ColumnTwoUsesTheRowHeightOfColumnOne) {
    std::vector<SettingsBand> bands(3);
    bands[2].column = 2;
    const std::vector<PixelRect> rects =
        SettingsDialogModel::PlaceBandBoxes(bands, PixelRect{0, 0, 50, 20}, PixelRect{60, 5, 110, 12});
    EXPECT_EQ(rects[1], (PixelRect{0, 35, 50, 55}));
    EXPECT_EQ(rects[2], (PixelRect{60, 5, 110, 25}));
}

TEST(SettingsDialogModel, EditTextsParseAsDecimalIntegers) {
    struct Case {
        const char* text;
        std::optional<int> value;
    };
    // Blanks around a number are accepted and blanks inside it are not. Both int limits parse, one
    // past the upper limit gives no value, and so does a number too long for 64 bits. The lowest
    // int is written as a subtraction because 2147483648 does not fit an int literal.
    const Case cases[] = {
        {"8", 8},           {" -12 ", -12},   {"+3", 3},          {"0", 0},
        {"", std::nullopt}, {"-", std::nullopt}, {"7a", std::nullopt}, {"1 2", std::nullopt},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseDialogInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(SettingsDialogModel, OkChecksShownValuesInOrderAndStoresNothingOnRefusal) {
    const BuildConfig config = BrandedBuildConfig();
    const Device d = Profile("kind2", config);
    struct Case {
        const char* what;
        SettingsDialogEdits edits;
        const char* message;
    };
    // Each row names the one message expected. In "time zone first" all three values are out of
    // range, and in the row with start 2 and end 24 both hours are, so these rows pin down which
    // check speaks first.
    const Case cases[] = {
        {"not a number", {"8", "x", "18"}, kNotAnInteger},
        {"time zone first", {"14", "11", "30"}, "时区 出错！"},
        {"time zone -13", {"-13", "7", "18"}, "时区 出错！"},
        {"brightness start 11", {"8", "11", "18"}, "白天亮度开始时间 出错！"},
        {"brightness start 2 before end 24", {"8", "2", "24"}, "白天亮度开始时间 出错！"},
        {"brightness end 14", {"8", "7", "14"}, "白天亮度结束时间 出错！"},
        {"brightness end 24", {"8", "7", "24"}, "白天亮度结束时间 出错！"},
    };
    for (const Case& c : cases) {
        // A new model and a new working copy for each case keep one refusal from influencing the
        // next.
        SettingsDialogModel m;
        Open(m, d, config);
        DeviceSettings working = d.block;
        const SettingsOkResult r = m.PressOk(c.edits, TicksAsShown(m), true, working);
        EXPECT_FALSE(r.close) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
        // The whole block is compared, so a value that passed its check before a later one failed
        // must not have been stored either.
        EXPECT_EQ(working.block, d.block.block) << c.what;
    }

    // The limits themselves pass and are stored.
    SettingsDialogModel m;
    Open(m, d, config);
    DeviceSettings working = d.block;
    const SettingsOkResult r = m.PressOk({"-12", "10", "15"}, TicksAsShown(m), true, working);
    EXPECT_TRUE(r.close);
    // The zone is kept as a signed byte, -12 being 0xF4, so it needs the cast before the
    // comparison.
    EXPECT_EQ(static_cast<int8_t>(working.block[kOldTimeZone]), -12);
    EXPECT_EQ(working.block[kOldBrightStart], 10);
    EXPECT_EQ(working.block[kOldBrightEnd], 15);
}

TEST(SettingsDialogModel, Kind1KA3ToggleChangesOnlyByte19) {
    const BuildConfig config = BrandedBuildConfig();
    Device d = Profile("old", config);
    d.brand = MakeBrandBlock("OTHER BRAND");  // not the five-box prefix: one box per entry
    SettingsDialogModel m;
    Open(m, d, config);
    ASSERT_TRUE(m.PerEntryList());
    // This ties index 8 to the KA3 box before its tick is flipped.
    ASSERT_EQ(m.ControlText(kFirstBandBoxId + 8), "KA3频段(34.600~35.450)");
    std::vector<bool> ticks = TicksAsShown(m);
    ticks[8] = !ticks[8];
    DeviceSettings working = d.block;
    // Edits and the frequency choice go back as shown, so the flipped tick is the only change that
    // OK can store.
    ASSERT_TRUE(m.PressOk(EditsAsShown(m), ticks, m.Form().showFrequency, working).close);
    for (std::size_t i = 0; i < 256; ++i)
        EXPECT_EQ(working.block[i], i == 19 ? uint8_t{0} : d.block.block[i]) << "byte " << i;
}

TEST(SettingsDialogModel, HiddenValuesAreKeptWhateverTheEditsSay) {
    const BuildConfig config = BrandedBuildConfig();
    Device d = Profile("kind3", config);
    // 14 is one above the highest zone that OK accepts, and it hides the time zone controls.
    d.block.block[kK3TimeZone] = 14;
    d.block.block[kK3BrightStart] = 0xFF;  // -1: no brightness hours
    d.block.block[kK3BrightEnd] = 0xFE;
    SettingsDialogModel m;
    Open(m, d, config);
    for (int id : {kTimeZoneLabelId, kTimeZoneEditId, kTwelveHourId, kBrightStartLabelId, kBrightStartEditId,
                   kBrightEndLabelId, kBrightEndEditId})
        EXPECT_FALSE(m.ControlVisible(id)) << id;
    EXPECT_EQ(m.ControlText(kTimeZoneEditId), "14");
    EXPECT_EQ(m.ControlText(kBrightStartEditId), "-1");

    DeviceSettings working = d.block;
    // 99 would be refused in any of the three edits if they were shown. OK has to succeed here, so
    // hidden edits are neither checked nor stored.
    ASSERT_TRUE(m.PressOk({"99", "99", "99"}, TicksAsShown(m), m.Form().showFrequency, working).close);
    EXPECT_EQ(working.block, d.block.block);
}

TEST(SettingsDialogModel, TwelveHourBitNeverChanges) {
    const BuildConfig config = BrandedBuildConfig();
    for (const char* profile : {"old", "kind2", "kind3"}) {
        for (bool twelve : {false, true}) {
            Device d = Profile(profile, config);
            // The offset of the flags byte depends on the settings kind, so it is looked up for
            // each profile.
            const std::size_t flags = SettingsFieldsFor(d.kind).displayFlags;
            if (twelve)
                d.block.block[flags] |= kFlag12Hour;
            else
                d.block.block[flags] &= static_cast<uint8_t>(~kFlag12Hour);
            SettingsDialogModel m;
            Open(m, d, config);
            EXPECT_EQ(m.Form().twelveHour, twelve);
            EXPECT_FALSE(m.ControlVisible(kTwelveHourId));
            DeviceSettings working = d.block;
            // Flip everything the user can flip.
            std::vector<bool> ticks = TicksAsShown(m);
            ticks.flip();
            ASSERT_TRUE(m.PressOk(EditsAsShown(m), ticks, !m.Form().showFrequency, working).close);
            // The show-frequency flag shares this byte, so storing that flag must leave the
            // twelve-hour bit as it was.
            EXPECT_EQ((working.block[flags] & kFlag12Hour) != 0, twelve) << profile;
        }
    }
}

TEST(SettingsDialogModel, ShowFrequencyStoredOnlyWhenShown) {
    const BuildConfig config = BrandedBuildConfig();
    // Per-entry list of a kind-2 device (its layout record names "P68 ") without
    // the "AMI " model in its settings: shown, stored.
    Device p68 = Profile("p68", config);
    // The p68 profile comes without a layout record, so one is added that holds nothing but the
    // model id.
    p68.layout = FlashLayout{};
    std::memcpy(p68.layout->record.data() + layout::kModelId, "P68 ", 4);
    SettingsDialogModel m;
    Open(m, p68, config);
    ASSERT_TRUE(m.PerEntryList());
    ASSERT_TRUE(m.ControlVisible(kShowFrequencyId));
    EXPECT_EQ(m.ControlText(kShowFrequencyId), "是否显示频点");
    // The flag has to start out set, or storing false below would prove nothing.
    EXPECT_TRUE(m.Form().showFrequency);
    DeviceSettings working = p68.block;
    ASSERT_TRUE(m.PressOk(EditsAsShown(m), TicksAsShown(m), false, working).close);
    EXPECT_EQ(working.block[kOldDisplayFlags] & kFlagShowFrequency, 0);

    // Five-box list: hidden, its bit stays.
    Device k2 = Profile("kind2", config);
    // The same model is opened again, so the per-entry form of the previous device must be
    // replaced completely.
    Open(m, k2, config);
    ASSERT_FALSE(m.PerEntryList());
    EXPECT_FALSE(m.ControlVisible(kShowFrequencyId));
    working = k2.block;
    // The false passed here belongs to a hidden box and must be ignored.
    ASSERT_TRUE(m.PressOk(EditsAsShown(m), TicksAsShown(m), false, working).close);
    EXPECT_EQ(working.block, k2.block.block);
}

TEST(SettingsDialogModel, SecondMakerBuildHidesTimeZoneAndKeepsTheEarlierValue) {
    const BuildConfig branded = BrandedBuildConfig();
    BuildConfig second = branded;
    second.makerText = second.settingsSecondMaker;

    SettingsDialogModel m;
    Device d = Profile("kind2", branded);
    Open(m, d, branded);
    EXPECT_EQ(m.TimeZone(), 8);
    EXPECT_EQ(m.ControlText(kTimeZoneLabelId), "时区(-12~13)");

    // -5 differs from the 8 of the first opening, so the model's remembered value and the block's
    // value can be told apart.
    d.block.block[kOldTimeZone] = static_cast<uint8_t>(-5);
    Open(m, d, second);
    EXPECT_FALSE(m.ControlVisible(kTimeZoneEditId));
    EXPECT_FALSE(m.ControlVisible(kTimeZoneLabelId));
    EXPECT_EQ(m.TimeZone(), 8);  // untouched by this opening
    EXPECT_EQ(m.ControlText(kTimeZoneLabelId), "时区 -12~13");
    DeviceSettings working = d.block;
    // 40 would fail the check if the edit were shown. Afterwards the block still has its own -5,
    // neither the typed 40 nor the remembered 8.
    ASSERT_TRUE(m.PressOk({"40", "7", "18"}, TicksAsShown(m), m.Form().showFrequency, working).close);
    EXPECT_EQ(static_cast<int8_t>(working.block[kOldTimeZone]), -5);
}

}  // namespace
}  // namespace pelmora
