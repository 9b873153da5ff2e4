// The package transfer end to end against the emulated device: every profile,
// both firmware tables, with and without a layout record, national and province
// routes, the limits, the missing sound set, and faults at every step. Each case
// checks what the device holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "device/transfer_plan.h"
#include "emulator/device_profile.h"
#include "package/package_format.h"
#include "package/province_names.h"
#include "package/sample_package.h"
#include "tests/device/sim_fixture.h"
#include "tests/device/sim_test_files.h"

namespace pelmora {
namespace {

using test::Filled;
using test::Pattern;
using test::ServeDevice;
using test::TempFolder;

// A computed layout starts region A 0x22000 above this, here at 0x32000. The same number is the
// length of the reserved zone that the update erases in area 1, from 0x22000 up to 0x32000.
constexpr uint32_t kRegionBase = 0x10000;
// Travels with the image and must turn up as the firmware version word of the layout record the
// update writes.
constexpr uint32_t kRegionParam = 20250314;

// Section lengths in bytes before padding. None of the defaults is a multiple of 256, so each
// section also exercises the 0xFF filling: 5000 bytes are held as 5120. The default base image
// ends well below 0x7000 and so leaves the older layout's brand block alone. Cases name the fields
// they change, which must follow the order of declaration.
struct Sizes {
    std::size_t base = 5000, aux = 3000, point = 7000, sound = 9000, soundU = 11000, extra = 2000;
    std::size_t image = 6000;
};

// The model is given as four characters, padded with a space where needed, and becomes the target
// id that FindImage compares with the device's model id. soundVariant selects the sound set the
// image needs: 0 the plain one, 1 the uncompressed one.
FirmwareContent Image(const char* model, uint32_t soundVariant, uint32_t seed, std::size_t size) {
    FirmwareContent f;
    f.targetId = ModelIdWord(model);
    f.soundVariant = soundVariant;
    f.regionBase = kRegionBase;
    f.regionParam = kRegionParam;
    f.image = Pattern(size, seed);
    return f;
}

// A full national package. Each section is filled from its own seed, so a section written to
// another's address shows up as a difference. The information block is the maker text in its first
// 28 bytes and a pattern in the other 228, 256 together. The single image serves any model, as
// FindImage does not compare the target when there is only one.
PackageContents Contents(const BuildConfig& config, bool extended, const Sizes& s = Sizes{}) {
    PackageContents c;
    std::memcpy(c.infoBlock.data(), config.makerText.data(), 28);
    const auto tail = Pattern(228, 1);
    std::copy(tail.begin(), tail.end(), c.infoBlock.begin() + 28);
    c.baseImage = Pattern(s.base, 2);
    c.auxData = Pattern(s.aux, 3);
    c.pointData = Pattern(s.point, 4);
    c.sound = Pattern(s.sound, 5);
    c.soundUncompressed = Pattern(s.soundU, 6);
    c.extraData = Pattern(s.extra, 7);
    c.hasFirmwareTable = true;
    c.firmwareTableExtended = extended;
    c.firmwareImages = {Image("K2S ", 0, 8, s.image)};
    return c;
}

// Adds three provinces under their real indices 0, 1 and 8, with 40, 41 and 48 records. The counts
// differ so that the number stored on the device tells which provinces were put together. The
// province sound sets have seeds of their own, apart from the national ones.
void AddProvinces(PackageContents& c) {
    c.hasProvinceTable = true;
    c.provinceBuildTime = SecondsFromDate(2025, 3, 1);
    for (std::size_t i : {0u, 1u, 8u}) {
        ProvinceContent p;
        // At most size - 1 bytes are copied and the rest of that span is zeroed, so the name
        // cannot run over the field's last byte.
        std::strncpy(reinterpret_cast<char*>(p.name.data()), ProvinceNames()[i].gbk, p.name.size() - 1);
        p.records = SamplePointRecords(9, i, 40 + i);
        c.provinces.push_back(p);
    }
    c.provinceSound = Pattern(4000, 10);
    c.provinceSoundUncompressed = Pattern(4500, 11);
}

// Indices are those of ProvinceNames(), the same that AddProvinces uses. A test can only choose 0,
// 1 or 8 and find records for them.
ProvinceSelection Choose(std::initializer_list<std::size_t> provinces) {
    ProvinceSelection sel;
    sel.mode = 1;
    for (std::size_t i : provinces) sel.selected[i] = 1;
    return sel;
}

// What erased memory reads as; also the expected content wherever a test claims that nothing was
// written.
std::vector<uint8_t> Blank(std::size_t n) { return std::vector<uint8_t>(n, 0xFF); }

// One emulated device and one link to it. Tests drive the link as a host would and look at the
// result through the server, which does not go over the link. Members are destroyed in reverse
// order: the link first, then the server, then the folder both use.
class TransferTest : public ::testing::Test {
protected:
    BuildConfig config = BrandedBuildConfig();
    TempFolder folder;
    std::unique_ptr<SimLinkServer> server;
    std::unique_ptr<DeviceLink> link;

    // The device has to be served before the link looks for it in the folder. Its name is the same
    // each time, so a test that starts several devices resets the server first.
    void Start(const DeviceProfile& profile) {
        server = ServeDevice(folder.Path(), "unit", profile, config);
        ASSERT_TRUE(server);
        Connect();
    }
    // Makes a new link rather than reopening the old one, so nothing remembered from an earlier
    // connection can help. The assignment destroys any earlier link before ConnectDevice runs.
    void Connect() {
        link = std::make_unique<DeviceLink>(config);
        link->hid.SetSimDir(folder.Path());
        std::string error;
        ASSERT_TRUE(ConnectDevice(*link, &error)) << error;
    }
    // Reads the emulator's memory directly. It sends no command, so it neither uses up a planned
    // fault nor adds to the report counts that the unplug test relies on.
    std::vector<uint8_t> Peek(int area, uint32_t address, std::size_t size) {
        return server->WithDevice([&](EmulatedDevice& d) { return d.Peek(area, address, static_cast<uint32_t>(size)); });
    }
    // Compares as many bytes as are given and reports the device address of the first difference,
    // not the offset: a difference at offset 0x10 of a region at 0x9000 is shown as 0x9010.
    void ExpectHolds(int area, uint32_t address, const std::vector<uint8_t>& bytes, const char* what) {
        const std::vector<uint8_t> held = Peek(area, address, bytes.size());
        const auto diff = FirstDifference(held, bytes);
        EXPECT_FALSE(diff.has_value()) << what << ": area " << area << " differs at 0x" << std::hex
                                       << address + diff.value_or(0);
    }
    // Counts both block writes and erases over the device's whole command log, which includes what
    // connecting may have sent. Tests therefore compare the count before and after a step and do
    // not expect zero.
    std::size_t Writes() {
        return server->WithDevice([](EmulatedDevice& d) {
            return static_cast<std::size_t>(std::count_if(d.CommandLog().begin(), d.CommandLog().end(), [](const CommandRecord& r) {
                return r.frame.cmd == kCmdWriteBlocks || r.frame.cmd == kCmdEraseSectors;
            }));
        });
    }
    // SendPackage, then what the update worker does after a good transfer.
    int Update(const UpdatePackage& package) {
        // The settings are erased only after a complete transfer. After any other result the
        // device is left as the transfer left it, and the caller gets that result unchanged.
        const int result = SendPackage(*link, package);
        if (result == kTransferWritten) {
            EXPECT_TRUE(link->EraseSettings());
            link->FinishUpdate();
        }
        return result;
    }
};

// ---- Planning (no device) -------------------------------------------------

TEST(FindImage, OnlyImageOrMatchingTarget) {
    UpdatePackage none;
    EXPECT_EQ(FindImage(none, 1), nullptr);

    // The image needs a block and a header to count as readable; without them the rule for a
    // single image would not apply, as the last check shows.
    UpdatePackage one;
    one.firmwareCount = 1;
    one.firmwareImages.resize(1);
    one.firmwareImages[0].targetId = 0x11111111;
    one.firmwareImages[0].plainBlock.assign(kPlainBlockSize, 0xFF);
    one.firmwareImages[0].header = MakeFirmwareHeader(16, 0);
    EXPECT_EQ(FindImage(one, 0x22222222), &one.firmwareImages[0]) << "one image serves every device";

    UpdatePackage three = one;
    three.firmwareCount = 3;
    // Starts with three copies of the first image, then gives the second and third the same
    // target, so that the first match in table order must win.
    three.firmwareImages.resize(3, one.firmwareImages[0]);
    three.firmwareImages[1].targetId = 0x22222222;
    three.firmwareImages[2].targetId = 0x22222222;
    EXPECT_EQ(FindImage(three, 0x22222222), &three.firmwareImages[1]);
    // With more than one image there is no fallback: a model without an entry of its own gets
    // none.
    EXPECT_EQ(FindImage(three, 0x33333333), nullptr);

    // An unreadable entry (empty, target 0) is never chosen, even for model id 0.
    UpdatePackage emptyEntry = three;
    // The emptied entry's target id equals the model id asked for, so only the check for a
    // readable block keeps it from matching.
    emptyEntry.firmwareImages[0] = FirmwareImage{};
    EXPECT_EQ(FindImage(emptyEntry, 0), nullptr);
    // The rule that one image serves any device does not extend to an entry that could not be
    // read.
    one.firmwareImages[0] = FirmwareImage{};
    EXPECT_EQ(FindImage(one, 0), nullptr);
}

// For planning only: one byte of data stands behind whatever length is claimed, so a section made
// here must not be sent to a device.
PackageSection Sized(uint32_t paddedLength) {
    PackageSection s;
    s.paddedLength = paddedLength;
    s.data.assign(1, 0);  // present; planning looks at the length only
    return s;
}

// The fixed regions lie end to end in area 1, which is where the limits come from: B from 0x16000
// with 0xC8000 bytes reaches 0xDE000, A from there with 0x200000 reaches 0x2DE000, and C with
// 0x522000 reaches 0x800000, the memory size given here. One block more in any of them would run
// into the next region or past the end.
TEST(PlanTransfer, OlderLayoutLimits) {
    FirmwareImage image;
    image.plainBlock.assign(kPlainBlockSize, 0xFF);
    image.header = MakeFirmwareHeader(16, 0);
    DeviceInfo info;
    info.memorySize = 0x800000;
    struct Case {
        const char* what;
        uint32_t sound, aux, point;
        int result;
    };
    // The first case holds all three limits at once, which shows that they are inclusive. The
    // others exceed one limit each and keep the rest small, so the refusal can only come from that
    // one. Result 3 is the refusal for size.
    const Case cases[] = {
        {"all at their limits", 0x200000, 0xC8000, 0x522000, 0},
        {"sound one block over", 0x200100, 0x1000, 0x1000, 3},
        {"aux one block over", 0x1000, 0xC8100, 0x1000, 3},
        {"point one block over", 0x1000, 0x1000, 0x522100, 3},
    };
    for (const Case& c : cases) {
        UpdatePackage p;
        p.sound = Sized(c.sound);
        p.auxData = Sized(c.aux);
        p.pointData = Sized(c.point);
        const PlanDecision d = DecideTransferPlan(info, p, &image);
        EXPECT_EQ(d.result, c.result) << c.what;
        if (d.result == 0) {
            EXPECT_EQ(d.plan.soundAddress, 0xDE000u);
            EXPECT_EQ(d.plan.auxAddress, 0x16000u);
            EXPECT_EQ(d.plan.pointAddress, 0x2DE000u);
            // Address 0 means that the plan has no such region: the older layout knows neither
            // region D nor a separate firmware block.
            EXPECT_EQ(d.plan.extraAddress, 0u);
            EXPECT_EQ(d.plan.firmwareBlockAddress, 0u);
        }
    }
}

// The regions follow each other from the region base plus 0x22000, each length rounded up to
// 0x1000. Here A is at 0x52000, B at 0x54000, C at 0x55000, D at 0x58000, and the end is 0x5A000.
// A memory size equal to the end still fits; one byte less does not.
TEST(PlanTransfer, ComputedLayoutAddressesAndMemoryCheck) {
    FirmwareImage image;
    image.plainBlock.assign(kPlainBlockSize, 0xFF);
    image.header = MakeFirmwareHeader(16, 0);
    image.targetId = 0x41424344;
    image.regionParam = 77;
    image.regionBase = 0x30000;
    image.soundVariant = 0;
    UpdatePackage p;
    // The extended table is what makes the planner compute a new layout from the image; without it
    // the fixed addresses of the older layout apply.
    p.firmwareTableExtended = true;
    // The lengths are chosen so that some are already multiples of 0x1000 and some are not: 0x3000
    // must stay as it is and 0x1100 must grow to 0x2000.
    p.sound = Sized(0x1100);    // rounds to 0x2000
    p.auxData = Sized(0x100);   // 0x1000
    p.pointData = Sized(0x3000);
    p.extraData = Sized(0x1F00);  // 0x2000
    DeviceInfo info;
    const uint32_t a = 0x30000 + 0x22000;
    const uint32_t end = a + 0x2000 + 0x1000 + 0x3000 + 0x2000;
    info.memorySize = end;
    PlanDecision d = DecideTransferPlan(info, p, &image);
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.action, PlanDecision::LayoutAction::kStoreNew);
    const FlashLayout& r = d.layout;
    EXPECT_TRUE(r.HasMarker());
    EXPECT_EQ(r.Byte(layout::kCreated), 1);
    // The record takes its model id from the image's target, as the device information here has
    // none set.
    EXPECT_EQ(r.Word(layout::kModelId), 0x41424344u);
    EXPECT_EQ(r.Word(layout::kFirmwareVersion), 77u);
    EXPECT_EQ(r.Word(layout::kRegionBase), 0x30000u);
    EXPECT_EQ(r.Word(layout::kSoundAddress), a);
    EXPECT_EQ(r.Word(layout::kAuxAddress), a + 0x2000);
    EXPECT_EQ(r.Word(layout::kPointAddress), a + 0x3000);
    EXPECT_EQ(r.Word(layout::kExtraAddress), a + 0x6000);
    // The record keeps the rounded length of region D, not the 0x1F00 bytes of the section.
    EXPECT_EQ(r.Word(layout::kExtraSize), 0x2000u);
    EXPECT_EQ(r.Word(layout::kEndAddress), end);
    EXPECT_EQ(r.Word(layout::kMemorySize), end);
    EXPECT_EQ(d.plan.infoBlockAddress, 0x18000u);
    EXPECT_EQ(d.plan.firmwareBlockAddress, 0x19000u);
    EXPECT_EQ(d.plan.extraAddress, a + 0x6000);

    info.memorySize = end - 1;
    d = DecideTransferPlan(info, p, &image);
    EXPECT_EQ(d.result, 3);
    EXPECT_EQ(d.layout.Word(layout::kEndAddress), end) << "the record is computed even when it does not fit";

    // A region base so large that the end would wrap round 4 GiB does not fit either.
    image.regionBase = 0xFFFF0000u;
    // In 32 bits the end 0x10001A000 would become 0x1A000 and seem to fit, so the sum has to be
    // made in a wider type. The largest possible memory size leaves the wrap as the only way to
    // pass wrongly.
    info.memorySize = 0xFFFFFFFFu;
    EXPECT_EQ(DecideTransferPlan(info, p, &image).result, 3);
}

// ---- End to end -----------------------------------------------------------

struct RouteCase {
    // One way through the planner: the device it starts from and the package it gets. Whether the
    // table is extended decides between a computed layout and the older one, whatever the device
    // had before.
    const char* what;
    const char* profile;
    bool extended;
    bool blankBrand;  // the device gets the package's information block
    bool provinces;
};

// Each case starts a fresh device, updates it and compares its memory with the contents the
// package was made from, so that the writer, the loader, the planner and the transfer are all
// checked together.
TEST_F(TransferTest, EveryProfileAndRouteLeavesThePackageOnTheDevice) {
    const RouteCase cases[] = {
        {"old device, plain table", "old", false, false, false},
        {"old device, plain table, blank brand", "old", false, true, false},
        {"kind 2, extended table, no record yet", "kind2", true, false, false},
        {"kind 2, extended table, blank brand, provinces", "kind2", true, true, true},
        {"kind 3 with a record, extended table", "kind3", true, false, false},
        {"kind 3 with a record, plain table: back to the older layout", "kind3", false, true, true},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceProfile profile = test::Profile(c.profile, config);
        if (c.blankBrand) profile.brandBlock = MakeBrandBlock("");
        // The old server has to be gone before the new one is made. Start alone would construct
        // the second while the first still serves the same name in the same folder.
        server.reset();
        Start(profile);
        // Taken now because the update changes link->info, and the expected brand block depends on
        // what the device had before.
        const bool hadLayout = link->info.HasLayout();
        // Where the brand block is after the update: with a layout record at 0x18000.
        const std::vector<uint8_t> brandBefore = Peek(0, c.extended ? 0x18000 : 0x7000, 256);
        // Something in the zone the new layout reserves, to see it erased.
        server->WithDevice([](EmulatedDevice& d) { d.Poke(1, 0x22000, std::vector<uint8_t>(4096, 0x42)); });

        PackageContents contents = Contents(config, c.extended);
        if (c.provinces) AddProvinces(contents);
        UpdatePackage package = test::LoadContents(contents, config);
        // The provinces are chosen after loading, as the selection rebuilds the point data inside
        // the loaded package. The expectations below must therefore use the package as it is after
        // this step.
        if (c.provinces) {
            ASSERT_TRUE(ApplyProvinceSelection(package, Choose({8, 0}), config));
        }
        ASSERT_EQ(Update(package), kTransferWritten);

        const FirmwareImage& image = package.firmwareImages[0];
        // The image asks for sound variant 0, so the plain sets are expected; on the province
        // route the province's own set replaces the national one.
        const std::vector<uint8_t> sound = c.provinces ? contents.provinceSound : contents.sound;
        ExpectHolds(0, 0, Filled(contents.baseImage), "base image");
        ExpectHolds(1, 0x8000, std::vector<uint8_t>(image.header.begin(), image.header.end()), "firmware header");
        // Compared with the bytes given to the writer, not with the loaded package, so that an
        // error in the loader cannot hide itself.
        ExpectHolds(1, 0x9000, Filled(contents.firmwareImages[0].image), "firmware image");
        ExpectHolds(0, memory_map::kSettingsAddress, Blank(256), "settings block erased");

        // Starts with the fixed addresses of the older layout; the extended branch replaces them
        // with computed ones.
        uint32_t a = 0xDE000, b = 0x16000, cAddr = 0x2DE000;
        const std::vector<uint8_t> info(package.infoBlock.begin(), package.infoBlock.end());
        if (c.extended) {
            // A new layout record behind the image's region base.
            a = kRegionBase + 0x22000;
            // With the default national sizes, region A at 0x32000 holds 9216 padded bytes and
            // takes 0x3000, which puts B at 0x35000, C at 0x36000, D at 0x38000 and the end at
            // 0x39000. The province route has other sizes for A and C, hence the calls to
            // RoundedSize.
            b = a + RoundedSize(ChosenSoundSet(package, 0));
            cAddr = b + 0x1000;
            const uint32_t d = cAddr + RoundedSize(package.pointData);
            const uint32_t end = d + 0x1000;
            // The record is read from the device's memory and not from link->info, so it shows
            // what was stored and not what the host believes. The same address in area 1 is region
            // B of the older layout; the areas are separate.
            const std::vector<uint8_t> block = Peek(0, 0x16000, 256);
            FlashLayout rec;
            ASSERT_TRUE(ReadLayoutBlock(block.data(), rec));
            EXPECT_EQ(rec.Word(layout::kModelId), ModelIdWord("K2S "));
            EXPECT_EQ(rec.Word(layout::kFirmwareVersion), kRegionParam);
            EXPECT_EQ(rec.Word(layout::kRegionBase), kRegionBase);
            EXPECT_EQ(rec.Word(layout::kDataStart), 0x22000u);
            EXPECT_EQ(rec.Word(layout::kSoundAddress), a);
            EXPECT_EQ(rec.Word(layout::kAuxAddress), b);
            EXPECT_EQ(rec.Word(layout::kPointAddress), cAddr);
            EXPECT_EQ(rec.Word(layout::kExtraAddress), d);
            EXPECT_EQ(rec.Word(layout::kEndAddress), end);
            EXPECT_EQ(rec.Word(layout::kMemorySize), profile.memorySize);
            EXPECT_EQ(rec.Word(layout::kFirmwareBlockAddress), 0x19000u);
            EXPECT_EQ(rec.Word(layout::kFirmwareBlockSize), 0x9000u);
            EXPECT_EQ(rec.Byte(layout::kCreated), 1);
            ExpectHolds(1, 0x19000, image.plainBlock, "firmware block");
            // Region D is the one data region in area 0; A, B and C are in area 1. Looking in the
            // wrong area would find other bytes at the same address.
            ExpectHolds(0, d, Filled(contents.extraData), "region D");
            // Covers the whole zone, not only the 4096 bytes spoiled above, and ends where region
            // A begins.
            ExpectHolds(1, 0x22000, Blank(kRegionBase), "reserved zone erased");
            ExpectHolds(0, 0x18000, c.blankBrand ? info : brandBefore, "brand block");
            EXPECT_TRUE(link->info.HasLayout());
        } else {
            // For the kind 3 case this shows that the record the device came with is gone. If it
            // stayed, the device would go on looking for its regions at the record's addresses.
            ExpectHolds(0, 0x16000, Blank(256), "no layout record");
            ExpectHolds(1, 0x19000, Blank(kPlainBlockSize), "no firmware block on the older layout");
            // Back from a layout record, the information block goes to 0x7000 in any case.
            ExpectHolds(0, 0x7000, c.blankBrand || hadLayout ? info : brandBefore, "brand block");
            EXPECT_FALSE(link->info.HasLayout());
        }
        ExpectHolds(1, a, Filled(sound), "region A");
        ExpectHolds(1, b, Filled(contents.auxData), "region B");
        // Point data is stored descrambled; the province route writes the assembled set.
        RegionWrite pointRegion{"C", 1, cAddr, package.pointData.data.data(), package.pointData.paddedLength,
                                package.pointData.scrambledLength, 0, true};
        // The national set can be compared with the original bytes. The province set exists only
        // in the loaded package, in scrambled form, so PlainContent has to give the plain bytes to
        // compare with.
        ExpectHolds(1, cAddr, c.provinces ? PlainContent(pointRegion, config.scramblerInitialKey) : Filled(contents.pointData),
                    "region C");
        if (c.provinces) {
            // The assembled set begins with two little-endian words, the build time and the number
            // of records. Provinces 0 and 8 give 40 + 48 = 88; 41 more would mean that the
            // unchosen province 1 got in.
            const std::vector<uint8_t> head = Peek(1, cAddr, 8);
            EXPECT_EQ(ReadLe32(head.data()), contents.provinceBuildTime);
            EXPECT_EQ(ReadLe32(head.data() + 4), 40u + 48u) << "the records of the two chosen provinces";
        }
    }
}

TEST_F(TransferTest, TheImageForTheDevicesModelIsWritten) {
    Start(test::Profile("p68", config));
    PackageContents contents = Contents(config, true);
    // The matching image is in the middle, so taking simply the first or the last entry would
    // fail. Seeds and sizes differ to tell the three apart.
    contents.firmwareImages = {Image("K2S ", 0, 20, 3000), Image("P68 ", 0, 21, 3100), Image("AMI ", 0, 22, 3200)};
    const UpdatePackage package = test::LoadContents(contents, config);
    ASSERT_EQ(Update(package), kTransferWritten);
    ExpectHolds(1, 0x9000, Filled(contents.firmwareImages[1].image), "the P68 image");
}

TEST_F(TransferTest, SamplePackagesUpdateEveryProfile) {
    for (const char* name : {"old", "kind2", "p68", "kind3"}) {
        SCOPED_TRACE(name);
        server.reset();
        Start(test::Profile(name, config));
        SampleOptions options;
        // The old profile gets the plain table and the others the extended one, so that both
        // layouts are written with sample data.
        options.extendedFirmwareTable = std::string(name) != "old";
        const std::vector<uint8_t> bytes = BuildSamplePackage(options, config);
        UpdatePackage package;
        ASSERT_TRUE(LoadPackageFromBuffer(package, bytes.data(), bytes.size(), config));
        ASSERT_TRUE(MatchesBuildMaker(package, config));
        TransferSchedule written;
        ASSERT_EQ(SendPackage(*link, package, &written), kTransferWritten);
        // Keeps the loop below from passing on an empty or cut-short schedule.
        EXPECT_GE(written.regions.size(), 4u);
        for (const RegionWrite& r : written.regions) {
            std::string problem;
            EXPECT_TRUE(VerifyRegion(*link, r, &problem)) << problem;
        }
        // The version number is a date written as digits, so dividing by 10000 leaves the year:
        // 20250301 gives 2025.
        EXPECT_EQ(link->DataVersionNumber() / 10000, 2025u) << "the device now reports the package's data date";
    }
}

// The read-back says no when the device does not hold what was written: a
// block that cannot be read, or one byte that changed after the write.
TEST_F(TransferTest, VerifyRegionFindsWhatTheDeviceDoesNotHold) {
    Start(test::Profile("kind3", config));
    const std::vector<uint8_t> bytes = BuildSamplePackage({}, config);
    UpdatePackage package;
    ASSERT_TRUE(LoadPackageFromBuffer(package, bytes.data(), bytes.size(), config));
    TransferSchedule written;
    ASSERT_EQ(SendPackage(*link, package, &written), kTransferWritten);
    // The largest region: a change at its 300th byte lies in its second block.
    const RegionWrite region = *std::max_element(written.regions.begin(), written.regions.end(),
                                                 [](const RegionWrite& a, const RegionWrite& b) { return a.size < b.size; });
    // With more than 512 bytes the second block, bytes 256 to 511, lies wholly inside the region,
    // and so does the byte at offset 300.
    ASSERT_GT(region.size, 512u);
    std::string problem;
    ASSERT_TRUE(VerifyRegion(*link, region, &problem)) << problem;

    // Each case spoils the device in one way and gives the exact text VerifyRegion must report,
    // starting with the region's name.
    struct Case {
        const char* name;
        void (*spoil)(EmulatedDevice& device, const RegionWrite& region);
        std::string reason;
    };
    char differs[96] = {};
    std::snprintf(differs, sizeof differs, ": differs at area %u address 0x%X", unsigned{region.area},
                  region.address + 300);
    // The message counts in blocks, not bytes: the second block of a region at 0x9000 is 0x9000 /
    // 256 + 1 = 0x91.
    char unread[96] = {};
    std::snprintf(unread, sizeof unread, ": block 0x%X of area %u could not be read", region.address / 256 + 1,
                  unsigned{region.area});
    // The refusal lets one block read through and refuses the one after it. The verification thus
    // gets past the first block and has to stop at the second.
    const Case cases[] = {
        {"the second block's read is refused",
         [](EmulatedDevice& d, const RegionWrite&) { d.Faults().refuse = {RefuseCommand{kCmdReadBlock, 1, 1}}; },
         region.name + unread},
        {"one byte changed after the write",
         [](EmulatedDevice& d, const RegionWrite& r) {
             std::vector<uint8_t> byte = d.Peek(r.area, r.address + 300, 1);
             // Inverting gives a different value whatever the byte was; writing a fixed value
             // might happen to match it.
             byte[0] = static_cast<uint8_t>(~byte[0]);
             ASSERT_TRUE(d.Poke(r.area, r.address + 300, byte));
         },
         region.name + differs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved before the spoiling, and put back below together with the cleared fault, so that
        // one case cannot cause the failure of the next.
        const std::vector<uint8_t> held = Peek(region.area, region.address, region.size);
        server->WithDevice([&](EmulatedDevice& d) { c.spoil(d, region); });
        problem.clear();
        EXPECT_FALSE(VerifyRegion(*link, region, &problem));
        EXPECT_EQ(problem, c.reason);
        server->WithDevice([&](EmulatedDevice& d) {
            d.Faults().refuse.clear();
            ASSERT_TRUE(d.Poke(region.area, region.address, held));
        });
    }
}

// The largest sample's base image reaches over the older layout's brand block;
// the device keeps its brand and is served again afterwards.
TEST_F(TransferTest, TheLargestSampleLeavesTheOldDeviceServed) {
    // Both tables are tried because the brand block ends up in different places: at 0x7000 on the
    // older layout, at 0x18000 with a layout record.
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "extended table" : "plain table");
        server.reset();
        Start(test::Profile("old", config));
        const std::vector<uint8_t> brandBefore = Peek(0, 0x7000, 28);
        SampleOptions options;
        options.size = SampleSize::kMax;
        options.extendedFirmwareTable = extended;
        const std::vector<uint8_t> bytes = BuildSamplePackage(options, config);
        UpdatePackage package;
        ASSERT_TRUE(LoadPackageFromBuffer(package, bytes.data(), bytes.size(), config));
        // Without this overlap the test would pass without having touched the brand block.
        ASSERT_GT(package.baseImage.paddedLength, 0x7000u);
        ASSERT_EQ(Update(package), kTransferWritten);
        // The address comes from the link because the layout may have changed since brandBefore
        // was read at 0x7000. Only the 28 bytes of brand text are compared.
        EXPECT_EQ(Peek(0, link->info.brandBlockAddress, 28), brandBefore);
        link.reset();
        // Connecting anew checks the brand again from what the device now holds; a device that
        // lost it would be refused here.
        Connect();
    }
}

// Without an image there is no region base to compute a layout from, so the data goes to the
// addresses in the device's own record, and that record must not be rewritten.
TEST_F(TransferTest, NoImageWithALayoutRecordUsesTheRecord) {
    Start(test::Profile("kind3", config));
    // A copy, as the update may read the device again and replace link->info.
    const FlashLayout rec = link->info.layout;
    PackageContents contents = Contents(config, true);
    contents.hasFirmwareTable = false;
    contents.firmwareImages.clear();
    const UpdatePackage package = test::LoadContents(contents, config);
    ASSERT_EQ(Update(package), kTransferWritten);
    ExpectHolds(1, rec.Word(layout::kSoundAddress), Filled(contents.sound), "region A");
    ExpectHolds(1, rec.Word(layout::kAuxAddress), Filled(contents.auxData), "region B");
    ExpectHolds(1, rec.Word(layout::kPointAddress), Filled(contents.pointData), "region C");
    FlashLayout after;
    const std::vector<uint8_t> block = Peek(0, 0x16000, 256);
    ASSERT_TRUE(ReadLayoutBlock(block.data(), after));
    EXPECT_EQ(after.record, rec.record) << "the record stays as it was";
}

TEST_F(TransferTest, NoImageAndTooLargeForTheRecordWritesNothing) {
    DeviceProfile profile = test::Profile("kind3", config);
    // Shrinks region B in the record to 4096 bytes. The package has 4097, which pad to 4352, so a
    // single byte too many is enough for the refusal.
    profile.layout->SetWord(layout::kAuxSize, 0x1000);
    Start(profile);
    PackageContents contents = Contents(config, true, Sizes{.aux = 0x1001});
    contents.hasFirmwareTable = false;
    contents.firmwareImages.clear();
    const UpdatePackage package = test::LoadContents(contents, config);
    const std::size_t before = Writes();
    EXPECT_EQ(SendPackage(*link, package), kTransferTooLarge);
    EXPECT_EQ(Writes(), before);
}

// Complements the planner tests: the refusal must come before SendPackage sends anything that
// changes the device, and before it reports progress.
TEST_F(TransferTest, SizesJustAboveALimitAreRefusedBeforeAnyWrite) {
    struct Case {
        const char* what;
        const char* profile;
        bool extended;
        Sizes sizes;
    };
    // The aux case is one byte over and becomes a whole block through padding, 0xC8100. In the
    // last case region C runs from 0x36000 exactly to 0x800000, and only the 0x1000 bytes of
    // region D behind it take the end to 0x801000.
    const Case cases[] = {
        {"older layout, sound one block over", "old", false, Sizes{.sound = 0x200100}},
        {"older layout, aux one block over", "kind3", false, Sizes{.aux = 0xC8000 + 1}},
        {"older layout, point one block over", "old", false, Sizes{.point = 0x522000 + 256}},
        {"computed layout beyond memory", "kind2", true, Sizes{.point = 0x800000 - 0x32000 - 0x3000 - 0x1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        Start(test::Profile(c.profile, config));
        const std::vector<uint8_t> recordBefore = Peek(0, 0x16000, 256);
        const UpdatePackage package = test::LoadContents(Contents(config, c.extended, c.sizes), config);
        std::atomic<bool> started{false};
        // A local class cannot use the test's local variables, so it gets a pointer to the flag.
        struct Listener : TransferListener {
            std::atomic<bool>* started;
            void OnTransferStart(uint32_t) override { started->store(true); }
        } listener;
        listener.started = &started;
        link->transferListener = &listener;
        const std::size_t before = Writes();
        EXPECT_EQ(SendPackage(*link, package), kTransferTooLarge);
        EXPECT_EQ(Writes(), before) << "the device saw no write and no erase";
        EXPECT_FALSE(started.load()) << "no progress before a refusal";
        EXPECT_EQ(Peek(0, 0x16000, 256), recordBefore) << "the device's layout record is untouched";
        // The listener belongs to this round of the loop and the link outlives it, so the pointer
        // must be cleared before the round ends.
        link->transferListener = nullptr;
    }
}

// A base image reaches the brand block of the older layout (0x7000) from 0x7100
// bytes on. The device must keep a brand this build serves, else it would be
// refused for good after the write.
TEST_F(TransferTest, ABaseImageOverTheBrandBlockMustKeepAServedBrand) {
    // What the base image has at 0x7000: it ends there, carries its ordinary pattern, carries the
    // package's information block, or is blank.
    enum class At7000 { kNothing, kRandom, kMaker, kBlank };
    struct Case {
        const char* what;
        const char* profile;
        bool extended;
        std::size_t base;
        At7000 at7000;
        bool written;
    };
    // 0x7000 bytes fill addresses 0 to 0x6FFF and are harmless; 0x7100 is the smallest size that
    // reaches the brand block. With an extended table the brand block is at 0x18000, so the same
    // large image is accepted there.
    const Case cases[] = {
        {"old, base image ends where the brand block begins", "old", false, 0x7000, At7000::kNothing, true},
        {"old, base image over the brand block, other bytes there", "old", false, 0x8000, At7000::kRandom, false},
        {"old, one block over the brand block, other bytes there", "old", false, 0x7100, At7000::kRandom, false},
        {"old, base image carries this build's brand there", "old", false, 0x8000, At7000::kMaker, true},
        {"old, base image blank there (stamped again when read)", "old", false, 0x8000, At7000::kBlank, true},
        {"kind 2, brand block at 0x18000", "kind2", true, 0x8000, At7000::kRandom, true},
        {"kind 3 with a record, extended table", "kind3", true, 0x8000, At7000::kRandom, true},
        {"kind 3 with a record, plain table: back to the older layout", "kind3", false, 0x8000, At7000::kRandom,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        Start(test::Profile(c.profile, config));
        // Where the brand block is looked for after the update, which depends on the package's
        // table and not on the profile.
        const uint32_t brandAt = c.extended ? 0x18000 : 0x7000;
        const std::vector<uint8_t> brandBefore = Peek(0, brandAt, 256);
        const std::vector<uint8_t> recordBefore = Peek(0, 0x16000, 256);

        PackageContents contents = Contents(config, c.extended, Sizes{.base = c.base});
        // This and the blank case change 256 bytes from 0x7000 on, so they need a base image of at
        // least 0x7100 bytes; both use 0x8000.
        if (c.at7000 == At7000::kMaker)
            std::copy(contents.infoBlock.begin(), contents.infoBlock.end(), contents.baseImage.begin() + 0x7000);
        if (c.at7000 == At7000::kBlank) std::fill_n(contents.baseImage.begin() + 0x7000, 256, 0xFF);
        const UpdatePackage package = test::LoadContents(contents, config);
        const std::size_t writesBefore = Writes();
        std::string reason;
        const int result = SendPackage(*link, package, nullptr, &reason);
        if (!c.written) {
            EXPECT_EQ(result, kTransferFailed);
            EXPECT_NE(reason.find("covers the brand block at 0x7000"), std::string::npos) << reason;
            EXPECT_NE(reason.find("nothing was written"), std::string::npos) << reason;
            EXPECT_EQ(Writes(), writesBefore) << "refused before any write or erase";
            EXPECT_EQ(Peek(0, brandAt, 256), brandBefore) << "brand block untouched";
            EXPECT_EQ(Peek(0, 0x16000, 256), recordBefore) << "layout record untouched";
            // A refusal made before writing is no lost device, so the link stays usable.
            EXPECT_TRUE(link->IsConnected());
            continue;
        }
        ASSERT_EQ(result, kTransferWritten) << reason;
        ExpectHolds(0, 0, Filled(contents.baseImage), "base image");
        // In the remaining written cases the base image itself supplies the bytes at 0x7000, and
        // the comparison above has covered them.
        if (c.extended || c.at7000 == At7000::kNothing)
            ExpectHolds(0, brandAt, brandBefore, "brand block kept");
        // The device is still served when it is next connected.
        link.reset();
        Connect();
    }
}

// The check after the transfer refuses a device whose brand changed under it:
// the reason says so, rather than blaming a lost device on the next command.
TEST_F(TransferTest, ADeviceRefusedAfterTheWriteIsNamedAsSuch) {
    Start(test::Profile("old", config));
    // The brand is changed after connecting, so the link has already accepted the device and still
    // holds the old brand. The base image ends before 0x7000 and does not overwrite the change, so
    // the check after the transfer is the first to meet it.
    server->WithDevice([](EmulatedDevice& d) {
        const auto other = MakeBrandBlock("OTHER BRAND");
        d.Poke(0, 0x7000, std::vector<uint8_t>(other.begin(), other.end()));
    });
    const UpdatePackage package = test::LoadContents(Contents(config, false), config);
    std::string reason;
    EXPECT_EQ(SendPackage(*link, package, nullptr, &reason), kTransferFailed);
    EXPECT_NE(reason.find("after the write the device's brand block reads as \"OTHER BRAND\""), std::string::npos)
        << reason;
    EXPECT_NE(reason.find("does not serve"), std::string::npos) << reason;
    // The link gives the device up, so that no later command goes to a device this build does not
    // serve.
    EXPECT_FALSE(link->IsConnected());
}

TEST_F(TransferTest, OlderLayoutAtItsLimitsIsWritten) {
    Start(test::Profile("old", config));
    const UpdatePackage package =
        test::LoadContents(Contents(config, false, Sizes{.aux = 0xC8000, .point = 0x522000, .sound = 0x200000}), config);
    EXPECT_EQ(SendPackage(*link, package), kTransferWritten);
    // These 16 bytes end exactly at 0x800000. The point data is a whole number of blocks and has
    // no 0xFF filling at its end, so blank bytes here would mean that the last write did not
    // arrive.
    const std::vector<uint8_t> lastOfC = Peek(1, 0x2DE000 + 0x522000 - 16, 16);
    EXPECT_NE(lastOfC, Blank(16));
}

// An image with sound variant 1 needs the uncompressed set. When that is missing, the regions that
// do not depend on it are still written, and the transfer stops before region A, the base image
// and the firmware.
TEST_F(TransferTest, MissingUncompressedSoundStopsAfterRegionsBDC) {
    struct Case {
        const char* what;
        bool provinces;
    };
    for (const Case& c : {Case{"national", false}, Case{"provinces: the province set is the one needed", true}}) {
        SCOPED_TRACE(c.what);
        DeviceProfile profile = test::Profile("kind3", config);
        profile.layout->SetWord(layout::kExtraSize, 0x10000);  // room for region D
        // The expected addresses are those the device starts with, taken from the profile before
        // it is served.
        const FlashLayout rec = *profile.layout;
        server.reset();
        Start(profile);
        PackageContents contents = Contents(config, true);
        contents.firmwareImages = {Image("AMI ", 1, 30, 4000)};
        if (c.provinces) {
            AddProvinces(contents);
            // The national uncompressed set is left in on purpose: falling back to it would make
            // the transfer succeed and this test fail.
            contents.provinceSoundUncompressed.clear();  // soundUncompressed stays
        } else {
            contents.soundUncompressed.clear();
        }
        UpdatePackage package = test::LoadContents(contents, config);
        if (c.provinces) {
            ASSERT_TRUE(ApplyProvinceSelection(package, Choose({1}), config));
        }
        EXPECT_EQ(SendPackage(*link, package), kTransferNoSoundSet);
        EXPECT_FALSE(link->transferActive.load());
        // The total covers only the regions that are sent, so progress ends full although the
        // result is not a success.
        EXPECT_EQ(link->transferDone.load(), link->transferTotal.load());

        // The new layout was not computed (no region A size): the record's addresses.
        RegionWrite point{"C", 1, rec.Word(layout::kPointAddress), package.pointData.data.data(),
                          package.pointData.paddedLength, package.pointData.scrambledLength, 0, true};
        ExpectHolds(1, rec.Word(layout::kAuxAddress), Filled(contents.auxData), "region B written");
        ExpectHolds(0, rec.Word(layout::kExtraAddress), Filled(contents.extraData), "region D written");
        ExpectHolds(1, point.address, PlainContent(point, config.scramblerInitialKey), "region C written");
        // One blank block at the start of each remaining region is enough to show that its write
        // did not begin.
        ExpectHolds(1, rec.Word(layout::kSoundAddress), Blank(256), "region A not written");
        ExpectHolds(0, 0, Blank(256), "base image not written");
        ExpectHolds(1, 0x8000, Blank(256), "firmware header not written");
    }
}

TEST_F(TransferTest, MissingUncompressedSoundWithoutRegionAIsRefusedUpFront) {
    // Without a layout record and without the sound set, the plan has no region A
    // (no layout can be computed): nothing would be written but the firmware.
    Start(test::Profile("kind2", config));
    PackageContents contents = Contents(config, true);
    // One image serves any device, so it is chosen and its need for the uncompressed set is what
    // stops the plan.
    contents.firmwareImages = {Image("K2S ", 1, 31, 4000)};
    contents.soundUncompressed.clear();
    const UpdatePackage package = test::LoadContents(contents, config);
    const std::size_t before = Writes();
    EXPECT_EQ(SendPackage(*link, package), kTransferNoSoundSet);
    EXPECT_EQ(Writes(), before);
}

TEST_F(TransferTest, CorruptReplyToARegionWriteFailsTheTransfer) {
    Start(test::Profile("kind2", config));
    // The command itself reaches the device; only the answer to it is spoiled. The host cannot
    // tell whether the blocks were stored, so it has to treat this like a failed write.
    server->WithDevice([](EmulatedDevice& d) {
        d.Faults().corrupt = {CorruptReply{CorruptKind::kSum, kCmdWriteBlocks, 0}};
    });
    const UpdatePackage package = test::LoadContents(Contents(config, true), config);
    EXPECT_EQ(SendPackage(*link, package), kTransferFailed);
    EXPECT_FALSE(link->transferActive.load());
}

// Unplugging at each phase of each region: the transfer fails with result 1 in
// bounded time; after the device is back, the next update succeeds.
TEST_F(TransferTest, UnplugAtEveryPhaseOfEveryRegion) {
    DeviceProfile profile = test::Profile("kind2", config);
    profile.brandBlock = MakeBrandBlock("");  // so the information block is written too
    const UpdatePackage package = test::LoadContents(Contents(config, true), config);

    // The report sequence of a transfer on a fresh device of this profile.
    Start(profile);
    // Measured, not assumed, and read before anything else is sent. Later rounds connect to an
    // equal fresh device and so use the same number of reports.
    const uint64_t connectReports = server->WithDevice([](EmulatedDevice& d) { return d.Counters().reportsIn; });
    const FirmwareImage* image = FindImage(package, link->info.ModelIdWord());
    const PlanDecision plan = DecideTransferPlan(link->info, package, image);
    ASSERT_EQ(plan.result, 0);
    // The report count below includes the writing of a new record, so it holds for this action
    // only.
    ASSERT_EQ(plan.action, PlanDecision::LayoutAction::kStoreNew);
    const TransferSchedule schedule = ScheduleTransfer(package, image, plan.plan, true);
    // The layout block is one command and 256 / 64 = 4 data reports; the erase is a single
    // command.
    const uint64_t planningReports = 1 + 4 + 1;  // layout block, reserved-zone erase
    ASSERT_GE(schedule.regions.size(), 9u);
    // Kept for the check after each retry, which needs the region's plain content.
    RegionWrite base;
    for (const RegionWrite& r : schedule.regions)
        if (r.name == "base image") base = r;

    // The relay gets a folder of its own, so that the host finds only the relay and cannot reach
    // the device past it.
    TempFolder hostSide;
    enum class Phase { kCommand, kData, kReply };
    for (std::size_t region = 0; region < schedule.regions.size(); ++region) {
        for (Phase phase : {Phase::kCommand, Phase::kData, Phase::kReply}) {
            SCOPED_TRACE(schedule.regions[region].name + (phase == Phase::kCommand ? ", command"
                                                          : phase == Phase::kData  ? ", data"
                                                                                   : ", reply"));
            server.reset();
            // A fresh device starts its report count at zero and has a blank brand again, which
            // the computed positions depend on.
            server = ServeDevice(folder.Path(), "unit", profile, config);
            uint64_t first = connectReports + planningReports;  // host reports before this region
            // One command and one report for each 64 bytes: the base image with 5120 bytes takes 1
            // + 80 = 81.
            for (std::size_t i = 0; i < region; ++i) first += 1 + schedule.regions[i].size / 64;
            const uint64_t dataReports = schedule.regions[region].size / 64;

            std::unique_ptr<test::ReplyCutter> cutter;
            link = std::make_unique<DeviceLink>(config);
            if (phase == Phase::kReply) {
                // By then the command and all data of the region have gone through, so the device
                // has the whole region and the host lacks only the answer.
                cutter = std::make_unique<test::ReplyCutter>(hostSide.Path(), server->SocketPath(), first + 1 + dataReports);
                link->hid.SetSimDir(hostSide.Path());
            } else {
                // first + 1 is the command report of this region. For the data phase half of the
                // data reports are added: with 80 of them the device goes away at the 40th.
                const uint64_t at = phase == Phase::kCommand ? first + 1 : first + 1 + dataReports / 2;
                // Set before connecting, as the position counts from the first report the device
                // receives, including those of ConnectDevice.
                server->WithDevice([at](EmulatedDevice& d) { d.Faults().unplugAfterReports = at; });
                link->hid.SetSimDir(folder.Path());
            }
            ASSERT_TRUE(ConnectDevice(*link, nullptr));
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(SendPackage(*link, package), kTransferFailed);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
            EXPECT_FALSE(link->transferActive.load());

            // Removal closes the handles; the device comes back; the update succeeds.
            link->Close();
            // The relay is the device's host in the reply phase, so it has to go before the wait
            // for the old connection to end.
            cutter.reset();
            EXPECT_TRUE(server->WaitForHost(false, 10000)) << "the old connection is gone";
            // In the reply phase only the relay dropped the link and the device stayed plugged in,
            // so there is nothing to plug in again.
            if (phase != Phase::kReply) {
                EXPECT_TRUE(server->WaitForPlugged(false, 10000)) << "the device went away";
                ASSERT_TRUE(server->Plug());
            }
            // Goes to the device's own folder in all three phases, so the retry runs without the
            // relay.
            Connect();
            ASSERT_EQ(Update(package), kTransferWritten);
            // The interrupted transfer may have left a partly written device; the retry must
            // replace that with the complete content.
            ExpectHolds(0, 0, PlainContent(base, config.scramblerInitialKey), "base image after the retry");
        }
    }
}

}  // namespace
}  // namespace pelmora
