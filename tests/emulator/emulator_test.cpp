// The emulated device over a bare sim-link client: the firmware's checks, the
// memory map, the link rules and every injected fault.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <cstdint>
#include <random>
#include <thread>

#include "config/build_config.h"
#include "device/device_settings.h"
#include "device/flash_layout.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "package/package_format.h"
#include "tests/emulator/sim_client.h"
#include "tests/temp_folder.h"
#include "text/byte_sum.h"
#include "text/data_date.h"

namespace pelmora {
namespace {

using test::SimClient;

// A test folder of its own, named so a stray one says which suite left it.
class TempDir : public test::TempFolder {
public:
    TempDir() : TempFolder("pelmora-emu-") {}
};

// Test data in which neighbouring bytes and neighbouring blocks differ. As 7 x 256 is 0 modulo
// 256, every block would be the same without the i >> 8 term. With seed 3, byte 0 is 3, byte 1 is
// 10 and byte 256 is 4.
std::vector<uint8_t> Pattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// Runs one emulated device behind a real socket server with one connected client. Tests drive it
// with commands through client_ and look inside it through server_->WithDevice.
class EmulatorTest : public ::testing::Test {
protected:
    // Setup sees the device before it is moved into the server, so faults, timing and memory
    // contents are in place before the first command. On return the server has registered the
    // client as its host.
    void StartDevice(const std::string& profileName, const std::function<void(EmulatedDevice&)>& setup = {}) {
        const auto profile = MakeProfile(profileName, config_);
        ASSERT_TRUE(profile);
        EmulatedDevice device(*profile, config_);
        if (setup) setup(device);
        server_ = std::make_unique<SimLinkServer>(dir_.Path(), "emu", std::move(device));
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        ASSERT_TRUE(client_.Connect(server_->SocketPath()));
        ASSERT_TRUE(server_->WaitForHost(true, 10000));
    }
    // Reads the memory behind the protocol's back, so a check adds no report to the counters and
    // works while no host is connected.
    std::vector<uint8_t> Memory(int area, uint32_t address, uint32_t size) {
        return server_->WithDevice([&](EmulatedDevice& d) { return d.Peek(area, address, size); });
    }
    // Connects as soon as the socket is there again.
    bool ConnectWithin(int timeoutMs) {
        // A restarting device removes its socket for a while, so a failed connect is expected and
        // tried again every 10 ms until the time is up.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            if (client_.Connect(server_->SocketPath())) return server_->WaitForHost(true, timeoutMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // For commands answered by a single reply and no data. Argument A is the status, 0 for
    // success; a missing or invalid reply gives 0xFFFFFFFF, so it cannot pass for success.
    uint32_t Status(uint8_t cmd, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint8_t d = 0, uint32_t e = 0) {
        EXPECT_TRUE(client_.Command(cmd, a, b, c, d, e));
        auto reply = client_.ReceiveReply();
        EXPECT_TRUE(reply && reply->valid);
        return reply && reply->valid ? reply->frame.argA : 0xFFFFFFFFu;
    }

    BuildConfig config_ = BrandedBuildConfig();
    // Declared before the server, so the server is destroyed first, while the folder that holds
    // its socket still exists.
    TempDir dir_;
    std::unique_ptr<SimLinkServer> server_;
    SimClient client_;
};

// ---- profiles --------------------------------------------------------------

TEST(DeviceProfileTest, ProfilesHoldWhatTheHostReads) {
    const BuildConfig config = BrandedBuildConfig();
    struct Case {
        const char* name;
        int32_t kind;
        uint32_t memory;
        bool layout;
        const char* modelId;  // where the settings or the record carry one
    };
    const Case cases[] = {
        {"old", kSettingsKind1, 0x800000, false, nullptr},
        {"kind2", kSettingsKind2, 0x800000, false, model_id::kKind2},
        {"p68", kSettingsKind2, 0x800000, false, model_id::kP68},
        {"kind3", kSettingsKind3, 0x1000000, true, model_id::kKind3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto profile = MakeProfile(c.name, config);
        ASSERT_TRUE(profile);
        const EmulatedDevice device(*profile, config);
        EXPECT_EQ(device.Area(0).size(), c.memory);
        EXPECT_EQ(device.Area(1).size(), c.memory);

        const auto settings = device.Peek(0, kSettingsBlockNumber * 256, 256);
        // The settings kind must be recognisable from the block's own bytes, since nothing else is
        // passed in.
        EXPECT_EQ(SettingsKindOf(settings.data()), c.kind);

        const auto layoutBlock = device.Peek(0, memory_map::kLayoutAddress, 256);
        FlashLayout layoutRecord;
        // The read must fail for profiles without a layout record, so blank or other contents at
        // that address are not taken for one.
        EXPECT_EQ(ReadLayoutBlock(layoutBlock.data(), layoutRecord), c.layout);
        if (c.layout) {
            // The model id is in the layout record where there is one and otherwise in the kind 2
            // settings block; "old" carries none, so neither branch runs for it.
            EXPECT_EQ(layoutRecord.Word(layout::kModelId), ModelIdWord(c.modelId));
            EXPECT_LE(layoutRecord.Word(layout::kEndAddress), c.memory);
        } else if (c.modelId) {
            EXPECT_EQ(ReadLe32(&settings[settings::kKind2ModelId]), ModelIdWord(c.modelId));
        }

        const uint32_t brandAddress = c.layout ? memory_map::kBrandBlockLayout : memory_map::kBrandBlockPlain;
        // Reads 28 bytes and compares them with the whole maker text, so that text must be exactly
        // 28 bytes long, padding included.
        const auto brand = device.Peek(0, brandAddress, 28);
        EXPECT_EQ(std::string(brand.begin(), brand.end()), config.makerText);

        const auto point = device.Peek(1, PointRegionAddress(*profile), 4);
        EXPECT_EQ(VersionNumber(DateFromSeconds(ReadLe32(point.data()))), 20240115u);
    }
    EXPECT_FALSE(MakeProfile("nosuch", config));
}

// ---- commands ----------------------------------------------------------------

TEST_F(EmulatorTest, GuardedCommandsNeedTheGuardPairOthersAlwaysSucceed) {
    StartDevice("kind3");
    const uint32_t g1 = config_.guardPair[0];
    const uint32_t g2 = config_.guardPair[1];
    struct Case {
        uint8_t cmd;
        uint32_t a, b;
        bool ok;
        uint32_t value;
    };
    // The guard pair must match in value and order: swapped, zero or half right, the command
    // fails. The finish and leave commands take no guard pair, and leave succeeds whatever its
    // arguments. The value is compared for successful rows alone.
    const Case cases[] = {
        {kCmdBootVersion, g1, g2, true, 1012},
        {kCmdBootVersion, g2, g1, false, 0},
        {kCmdBootVersion, 0, 0, false, 0},
        {kCmdMemorySize, g1, g2, true, 0x1000000},
        {kCmdMemorySize, g1, 0, false, 0},
        {kCmdApplySettings, g1, g2, true, 0},
        {kCmdApplySettings, 0, g2, false, 0},
        {kCmdFinish, 0, 0, true, 0},
        {kCmdLeave, 7, 9, true, 0},
        {0xF5, g1, g2, false, 0},  // unknown command
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.cmd) << " " << c.a << " " << c.b);
        ASSERT_TRUE(client_.Command(c.cmd, c.a, c.b));
        auto reply = client_.ReceiveReply();
        ASSERT_TRUE(reply && reply->valid);
        EXPECT_EQ(reply->frame.cmd, c.cmd);
        EXPECT_EQ(reply->frame.argA == 0, c.ok);
        if (c.ok) {
            EXPECT_EQ(reply->frame.argB, c.value);
        }
    }

    // A frame with a bad sum, a wrong report id or a short message is refused.
    Report bad = MakeCommandReport(CommandFrame{kCmdBootVersion, kFrameLength, g1, g2, 0, 0, 0});
    // Flips one bit of the sum. The 1 added to the offset steps over the report id that precedes
    // the frame.
    bad[1 + frame::kSum] ^= 1;
    Report badId = MakeCommandReport(CommandFrame{kCmdBootVersion, kFrameLength, g1, g2, 0, 0, 0});
    badId[0] = 1;
    const Report good = MakeCommandReport(CommandFrame{kCmdBootVersion, kFrameLength, g1, g2, 0, 0, 0});
    // The third entry is a sound report cut to 40 bytes, so its length is the one thing wrong with
    // it.
    const std::pair<const uint8_t*, std::size_t> malformed[] = {
        {bad.data(), kReportSize}, {badId.data(), kReportSize}, {good.data(), 40}};
    for (const auto& [bytes, size] : malformed) {
        ASSERT_TRUE(client_.SendBytes(bytes, size));
        auto reply = client_.ReceiveReply();
        ASSERT_TRUE(reply && reply->valid);
        EXPECT_NE(reply->frame.argA, 0u);
    }
    // Counts these three messages and not the rows of the table above: a wrong guard pair or an
    // unknown command in a sound frame is refused without being malformed.
    EXPECT_EQ(server_->WithDevice([](EmulatedDevice& d) { return d.Counters().malformed; }), 3u);
}

TEST_F(EmulatorTest, OldBootLoaderDoesNotKnowTheMemorySizeQuery) {
    StartDevice("old");
    EXPECT_EQ(Status(kCmdBootVersion, config_.guardPair[0], config_.guardPair[1]), 0u);
    // The guard pair is right, as the line before shows, so the failure is due to the boot loader
    // and not to the arguments.
    EXPECT_NE(Status(kCmdMemorySize, config_.guardPair[0], config_.guardPair[1]), 0u);
}

TEST_F(EmulatorTest, ReadBlockSendsFourDataReportsThenTheReply) {
    const std::vector<uint8_t> content = Pattern(256, 3);
    // Block 0x1234 is address 0x123400. The content is put in area 1 alone, so the second read
    // below can tell the two areas apart.
    StartDevice("kind2", [&](EmulatedDevice& d) { ASSERT_TRUE(d.Poke(1, 0x123400, content)); });

    ASSERT_TRUE(client_.Command(kCmdReadBlock, 0x1234, 1, 0, 1));
    std::vector<uint8_t> got;
    for (int i = 0; i < 4; ++i) {
        auto piece = client_.Receive();
        ASSERT_TRUE(piece);
        ASSERT_EQ(piece->size(), kReportSize);
        got.insert(got.end(), piece->begin() + 1, piece->end());
    }
    EXPECT_EQ(got, content);
    auto reply = client_.ReceiveReply();
    ASSERT_TRUE(reply && reply->valid);
    EXPECT_EQ(reply->frame.argA, 0u);
    // A fifth data report or a second reply would be taken for the answer to the next command, so
    // the link must stay silent for 200 ms.
    EXPECT_FALSE(client_.Receive(200)) << "nothing is sent unasked";

    // Area 0 at the same block is another place.
    ASSERT_TRUE(client_.Command(kCmdReadBlock, 0x1234, 1, 0, 0));
    for (int i = 0; i < 4; ++i) {
        auto piece = client_.Receive();
        ASSERT_TRUE(piece);
        // Index 1 is the first data byte, after the report id; this place in area 0 was left
        // blank.
        EXPECT_EQ((*piece)[1], 0xFF);
    }
    EXPECT_EQ(client_.ReceiveReply()->frame.argA, 0u);

    // Out of range, a count other than 1 or a bad area: still four data reports,
    // so the host stays in step, then a failure.
    const uint32_t lastBlock = 0x800000 / 256;
    // 0x800000 / 256 is 0x8000 blocks, numbered 0 to 0x7FFF, so 0x8000 is the first one outside.
    // Block 0x110 exists, which leaves the count of 2 and the area 2 as the reasons for the other
    // refusals.
    const std::tuple<uint32_t, uint32_t, uint8_t> refused[] = {{lastBlock, 1, 0}, {0x110, 2, 0}, {0x110, 1, 2}};
    for (const auto& [block, count, area] : refused) {
        ASSERT_TRUE(client_.Command(kCmdReadBlock, block, count, 0, area));
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(client_.Receive());
        auto r = client_.ReceiveReply();
        ASSERT_TRUE(r && r->valid);
        EXPECT_NE(r->frame.argA, 0u) << block << " " << count << " " << int(area);
    }
}

TEST_F(EmulatorTest, WriteDescramblesAndStoresOnlyWhatSumsToTheChecksum) {
    StartDevice("kind2");
    // A scrambled stream of 1000 bytes (not a multiple of 4) in a 1024-byte,
    // 0xFF-filled transfer; the device must store the plain content.
    std::vector<uint8_t> plain = Pattern(1000, 11);
    std::vector<uint8_t> wire = plain;
    // Scrambles the 1000 stream bytes before both vectors grow to 1024, so the 24 fill bytes
    // travel as plain 0xFF.
    SectionScrambler(config_.scramblerInitialKey).Encode(wire.data(), wire.size());
    plain.resize(1024, 0xFF);
    wire.resize(1024, 0xFF);
    // The checksum covers the plain content of the whole transfer, fill included, which is what
    // the device has after descrambling.
    const uint32_t plainSum = ByteSum(plain.data(), plain.size());
    const uint32_t block = 0x2DE000 / 256;

    // Wrong checksum: nothing stored.
    auto reply = client_.Write(1, block, wire, 1000, plainSum + 1);
    ASSERT_TRUE(reply && reply->valid);
    EXPECT_NE(reply->frame.argA, 0u);
    // Looks 8 bytes into the region because its head holds the date the profile put there and is
    // not blank even when nothing was written.
    EXPECT_EQ(Memory(1, 0x2DE008, 8), std::vector<uint8_t>(8, 0xFF)) << "first bytes past the date head";

    // The sum of the scrambled bytes is not what the device checks.
    reply = client_.Write(1, block, wire, 1000, ByteSum(wire.data(), wire.size()));
    EXPECT_NE(reply->frame.argA, 0u);

    // Argument C is the length of the scrambled stream: the device descrambles 1000 bytes and
    // stores the other 24 as they came.
    reply = client_.Write(1, block, wire, 1000, plainSum);
    ASSERT_TRUE(reply && reply->valid);
    EXPECT_EQ(reply->frame.argA, 0u);
    EXPECT_EQ(Memory(1, 0x2DE000, 1024), plain);

    // argC 0: stored as sent.
    const std::vector<uint8_t> opaque = Pattern(512, 99);
    reply = client_.Write(0, 0x70, opaque, 0, ByteSum(opaque.data(), opaque.size()));
    EXPECT_EQ(reply->frame.argA, 0u);
    EXPECT_EQ(Memory(0, 0x7000, 512), opaque);

    // Refused before storing: past the end, a stream longer than the transfer,
    // a bad area. The data phase is still taken in and answered once.
    const uint32_t endBlock = 0x800000 / 256;
    // The transfer is two blocks long, so starting at the last block runs one past the end; 513 is
    // one byte more than its 512. The checksums are right, so these refusals come from the other
    // checks.
    const std::tuple<uint8_t, uint32_t, uint32_t> refused[] = {{1, endBlock - 1, 0}, {0, 0x200, 513}, {2, 0x200, 0}};
    for (const auto& [area, at, argC] : refused) {
        reply = client_.Write(area, at, opaque, argC, ByteSum(opaque.data(), opaque.size()));
        ASSERT_TRUE(reply && reply->valid);
        EXPECT_NE(reply->frame.argA, 0u) << int(area) << " " << at << " " << argC;
    }
    EXPECT_EQ(Memory(0, 0x20000, 512), std::vector<uint8_t>(512, 0xFF));
    const auto counters = server_->WithDevice([](EmulatedDevice& d) { return d.Counters(); });
    EXPECT_EQ(counters.writesDone, 2u);
    // Five refusals: two for the checksum and three from the table above.
    EXPECT_EQ(counters.writesRefused, 5u);
    // Had a refusal left the device waiting for data, this command would be swallowed as a data
    // report and get no answer.
    EXPECT_EQ(Status(kCmdLeave), 0u) << "still in step after the refusals";
}

TEST_F(EmulatorTest, EraseMapsSectorsToTheirArea) {
    StartDevice("kind3");
    const std::vector<uint8_t> marks(16, 0x5A);
    server_->WithDevice([&](EmulatedDevice& d) {
        // With 4096-byte sectors, 0x11000 is the start of sector 17, 0x22000 the start of 34,
        // 0x23FF0 the last 16 bytes of 35, and 0x24000 the start of 36. Marking both areas shows
        // an erase that hits the wrong one.
        for (uint32_t address : {0x11000u, 0x22000u, 0x23FF0u, 0x24000u}) {
            d.Poke(0, address, marks);
            d.Poke(1, address, marks);
        }
    });
    const std::vector<uint8_t> blank(16, 0xFF);

    EXPECT_EQ(Status(kCmdEraseSectors, kSettingsSector, 1), 0u);
    EXPECT_EQ(Memory(0, 0x11000, 16), blank);
    EXPECT_EQ(Memory(1, 0x11000, 16), marks);

    // Sector 34 on lies in area 1, at the same address (the reserved zone).
    EXPECT_EQ(Status(kCmdEraseSectors, 34, 2), 0u);
    // Two sectors from 34 cover 0x22000 to 0x23FFF: both ends must be blank, while the marks at
    // 0x24000 and those at the same address in area 0 stay.
    EXPECT_EQ(Memory(1, 0x22000, 16), blank);
    EXPECT_EQ(Memory(1, 0x23FF0, 16), blank);
    EXPECT_EQ(Memory(1, 0x24000, 16), marks);
    EXPECT_EQ(Memory(0, 0x22000, 16), marks);

    // 4096 sectors, the last being 4095: erasing two from there runs past the end and is refused,
    // as is a count of zero, while erasing that one alone works.
    const uint32_t sectors = 0x1000000 / 4096;
    EXPECT_NE(Status(kCmdEraseSectors, sectors - 1, 2), 0u);
    EXPECT_NE(Status(kCmdEraseSectors, 40, 0), 0u);
    EXPECT_EQ(Status(kCmdEraseSectors, sectors - 1, 1), 0u);
    // 1 settings sector, 2 from sector 34 and the last one make 4; the refused erases add nothing.
    EXPECT_EQ(server_->WithDevice([](EmulatedDevice& d) { return d.Counters().sectorsErased; }), 4u);
}

TEST_F(EmulatorTest, ApplyNeedsSettingsOfTheDevicesOwnKind) {
    StartDevice("kind2");
    const uint32_t g1 = config_.guardPair[0];
    const uint32_t g2 = config_.guardPair[1];
    EXPECT_EQ(Status(kCmdApplySettings, g1, g2), 0u);

    std::vector<uint8_t> block = Memory(0, 0x11000, 256);
    block[settings::kOldTimeZone] = 3;
    // The block is changed and then stamped, because the stamp depends on the contents. The write
    // still succeeds: its checksum covers the bytes sent and not whether they make sense as
    // settings, so the apply command has to find the mismatch.
    StampSettings(block.data(), kSettingsKind1);  // the wrong layout's sum
    auto reply = client_.Write(0, kSettingsBlockNumber, block, 0, ByteSum(block.data(), 256));
    EXPECT_EQ(reply->frame.argA, 0u);
    EXPECT_NE(Status(kCmdApplySettings, g1, g2), 0u);

    StampSettings(block.data(), kSettingsKind2);
    reply = client_.Write(0, kSettingsBlockNumber, block, 0, ByteSum(block.data(), 256));
    EXPECT_EQ(Status(kCmdApplySettings, g1, g2), 0u);
    // The first apply and the last one count; the refused one between them does not.
    EXPECT_EQ(server_->WithDevice([](EmulatedDevice& d) { return d.Counters().settingsApplied; }), 2u);
}

TEST_F(EmulatorTest, RestartRecreatesBlankSettingsOnly) {
    StartDevice("kind3");
    const auto defaults = Memory(0, 0x11000, 256);
    EXPECT_EQ(Status(kCmdEraseSectors, kSettingsSector, 1), 0u);
    EXPECT_EQ(Memory(0, 0x11000, 256), std::vector<uint8_t>(256, 0xFF));

    // Power cycle by unplugging: the firmware finds no settings and writes its defaults.
    server_->Unplug();
    // Plugging in again restarts the firmware, which is where blank settings are filled in. The
    // memory can be read at once, without a host.
    ASSERT_TRUE(server_->Plug());
    EXPECT_EQ(Memory(0, 0x11000, 256), defaults);

    // Settings the user changed survive a restart.
    std::vector<uint8_t> changed = defaults;
    changed[settings::kK3TimeZone] = 2;
    // A changed block needs a new stamp to be valid settings of its kind.
    StampSettings(changed.data(), kSettingsKind3);
    server_->WithDevice([&](EmulatedDevice& d) {
        d.Poke(0, 0x11000, changed);
        d.Restart();
        // The one recreation is from the power cycle above; this restart found valid settings and
        // left them alone.
        EXPECT_EQ(d.Counters().settingsRecreated, 1u);
    });
    EXPECT_EQ(Memory(0, 0x11000, 256), changed);
}

// After the finish command of an update the firmware restarts: its answer comes,
// then it leaves the link and is back a moment later with the settings it
// recreated. A refused finish, or none asked for, leaves it on the link.
TEST_F(EmulatorTest, TheFinishCommandRestartsTheDevice) {
    // The restart after a finish command is requested here; the other tests send the same command
    // without setting a delay and stay connected.
    StartDevice("kind3", [](EmulatedDevice& d) { d.Timing().restartAfterFinishMs = 50; });
    const auto defaults = Memory(0, 0x11000, 256);
    EXPECT_EQ(Status(kCmdEraseSectors, kSettingsSector, 1), 0u);  // the update's erase of the settings
    ASSERT_TRUE(client_.Command(kCmdFinish));
    EXPECT_TRUE(client_.ReceiveReply()) << "the finish command is answered first";
    EXPECT_TRUE(client_.PeerClosed());
    // Waits for the device to be plugged in again before connecting. Both waits have a limit, so a
    // device that stays away fails the test instead of hanging it.
    ASSERT_TRUE(server_->WaitForPlugged(true, 10000));
    ASSERT_TRUE(ConnectWithin(10000));
    EXPECT_EQ(Memory(0, 0x11000, 256), defaults);
    EXPECT_EQ(server_->WithDevice([](EmulatedDevice& d) { return d.Counters().settingsRecreated; }), 1u);

    // A finish that fails is no restart.
    server_->WithDevice([](EmulatedDevice& d) { d.Faults().refuse = {RefuseCommand{kCmdFinish, 1, 0}}; });
    EXPECT_NE(Status(kCmdFinish), 0u);
    EXPECT_EQ(Status(kCmdLeave), 0u) << "still on the link";
}

// ---- the link ------------------------------------------------------------------

TEST_F(EmulatorTest, OneHostAtATime) {
    StartDevice("kind2");
    SimClient second(server_->SocketPath());
    // The socket accepts the connection before the server drops it, so the test looks for the
    // close and not for a failed connect.
    EXPECT_TRUE(second.PeerClosed()) << "a second host is closed at once";
    EXPECT_EQ(Status(kCmdLeave), 0u) << "the first host is unaffected";

    client_.Close();
    // The server notices the close a little later; a client connecting before that would be turned
    // away as a second host.
    ASSERT_TRUE(server_->WaitForHost(false, 10000));
    SimClient third(server_->SocketPath());
    ASSERT_TRUE(server_->WaitForHost(true, 10000));
    ASSERT_TRUE(third.Command(kCmdLeave));
    auto reply = third.ReceiveReply();
    ASSERT_TRUE(reply && reply->valid);
}

TEST_F(EmulatorTest, UnplugRemovesTheSocketAndPlugBringsItBack) {
    StartDevice("kind2");
    const std::string path = server_->SocketPath();
    EXPECT_NE(path.find("hid#vid_0416&pid_b500#emu"), std::string::npos);
    server_->Unplug();
    EXPECT_TRUE(client_.PeerClosed());
    EXPECT_FALSE(test::SimEntryExists(dir_.Path(), "emu"));
    EXPECT_FALSE(SimClient().Connect(path));

    ASSERT_TRUE(server_->Plug());
    EXPECT_TRUE(test::SimEntryExists(dir_.Path(), "emu"));
    ASSERT_TRUE(client_.Connect(path));
    EXPECT_EQ(Status(kCmdLeave), 0u);
    // Being plugged in again counts as one restart; the first start of the server does not count.
    EXPECT_EQ(server_->WithDevice([](EmulatedDevice& d) { return d.Counters().restarts; }), 1u);

    server_->Stop();
    EXPECT_FALSE(test::SimEntryExists(dir_.Path(), "emu"));
}

TEST_F(EmulatorTest, HalfSentWriteIsDroppedWhenTheHostLeaves) {
    StartDevice("kind2");
    ASSERT_TRUE(client_.Command(kCmdWriteBlocks, 0x200, 4, 0, 0, 0));
    const std::vector<uint8_t> piece(64, 1);
    // Four blocks need 16 data reports of 64 bytes; one is sent before the host leaves.
    ASSERT_TRUE(client_.Send(MakeDataReport(piece.data())));
    client_.Close();
    ASSERT_TRUE(server_->WaitForHost(false, 10000));
    ASSERT_TRUE(client_.Connect(server_->SocketPath()));
    // If the open write outlived its host, this command would be taken as the next piece of data
    // and stay unanswered.
    EXPECT_EQ(Status(kCmdLeave), 0u) << "a new host starts with a command";
}

// ---- faults --------------------------------------------------------------------------

TEST_F(EmulatorTest, UnplugAfterReports) {
    StartDevice("kind2", [](EmulatedDevice& d) {
        // The third report is still processed and answered, then the link drops. A replug time of
        // 0 brings the device back without a call to Plug.
        d.Faults().unplugAfterReports = 3;
        d.Faults().replugAfterMs = 0;
    });
    EXPECT_EQ(Status(kCmdLeave), 0u);
    EXPECT_EQ(Status(kCmdLeave), 0u);
    ASSERT_TRUE(client_.Command(kCmdLeave));
    EXPECT_TRUE(client_.ReceiveReply()) << "report 3 is still answered";
    EXPECT_TRUE(client_.PeerClosed());

    // The device comes back by itself, once.
    ASSERT_TRUE(ConnectWithin(10000));
    // Five commands go beyond the three that set off the fault, so a counter that started again
    // after the replug would show here.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Status(kCmdLeave), 0u);
}

TEST_F(EmulatorTest, UnplugAtEachPhaseOfAWrite) {
    const std::vector<uint8_t> data = Pattern(512, 5);
    const uint32_t sum = ByteSum(data.data(), data.size());
    struct Case {
        FaultPhase phase;
        uint32_t dataReport;
        std::size_t reportsSent;  // reports the host gets written before the link drops
        bool stored;
    };
    // The write is 1 command and 8 data reports of 64 bytes. Dropping at the command takes in 1
    // report, at data report 3 it takes 1 + 3 = 4, and at the reply all 9, by which time the data
    // is stored though the host gets no answer.
    const Case cases[] = {
        {FaultPhase::kCommand, 1, 1, false},
        {FaultPhase::kData, 3, 4, false},
        {FaultPhase::kReply, 1, 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        // The server of the previous round must be gone before another one opens the same "emu"
        // socket.
        server_.reset();
        StartDevice("kind2", [&](EmulatedDevice& d) {
            d.Faults().unplugAt = UnplugAtCommand{kCmdWriteBlocks, c.phase, c.dataReport};
        });
        EXPECT_EQ(Status(kCmdLeave), 0u) << "other commands are not affected";
        ASSERT_TRUE(client_.Command(kCmdWriteBlocks, 0x200, 2, 0, 0, sum));
        // The result of Send is ignored on purpose: the link may drop while the host is still
        // sending.
        for (std::size_t i = 0; i < data.size(); i += 64) client_.Send(MakeDataReport(data.data() + i));
        EXPECT_TRUE(client_.PeerClosed()) << "no reply, the link drops";
        ASSERT_TRUE(server_->WaitForPlugged(false, 10000));
        EXPECT_EQ(Memory(0, 0x20000, 512) == data, c.stored);
        const auto reportsIn = server_->WithDevice([](EmulatedDevice& d) { return d.Counters().reportsIn; });
        // The extra 1 is the leave command sent at the start of the round.
        EXPECT_EQ(reportsIn, 1 + c.reportsSent);
    }
}

TEST_F(EmulatorTest, UnplugDuringTheDataOfARead) {
    StartDevice("kind2", [](EmulatedDevice& d) {
        // The link drops in place of data report 3, so the host receives two pieces and no reply.
        d.Faults().unplugAt = UnplugAtCommand{kCmdReadBlock, FaultPhase::kData, 3};
    });
    ASSERT_TRUE(client_.Command(kCmdReadBlock, 0x110, 1, 0, 0));
    EXPECT_TRUE(client_.Receive());
    EXPECT_TRUE(client_.Receive());
    EXPECT_TRUE(client_.PeerClosed());
}

TEST_F(EmulatorTest, CorruptRepliesFailEachCheckOfTheHost) {
    const CorruptKind kinds[] = {CorruptKind::kLength, CorruptKind::kTag, CorruptKind::kSum, CorruptKind::kShort};
    for (CorruptKind kind : kinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        server_.reset();
        StartDevice("kind2", [&](EmulatedDevice& d) {
            // The fault is tied to the boot version command and to one reply, so the command
            // before it and the repeat after it must both come back sound.
            d.Faults().corrupt.push_back(CorruptReply{kind, kCmdBootVersion, 1});
        });
        EXPECT_EQ(Status(kCmdLeave), 0u) << "replies to other commands are sound";
        ASSERT_TRUE(client_.Command(kCmdBootVersion, config_.guardPair[0], config_.guardPair[1]));
        auto bad = client_.ReceiveReply();
        ASSERT_TRUE(bad);
        EXPECT_FALSE(bad->valid);
        // The short kind cuts the reply to 20 bytes; the other kinds keep the full size and spoil
        // the contents.
        EXPECT_EQ(bad->size, kind == CorruptKind::kShort ? 20u : kReportSize);
        EXPECT_EQ(Status(kCmdBootVersion, config_.guardPair[0], config_.guardPair[1]), 0u) << "only once";
    }
}

TEST_F(EmulatorTest, RefusedCommandsFailWithoutEffect) {
    StartDevice("kind2", [](EmulatedDevice& d) {
        // A count of 0 does not run out, so both erases below fail; the write has a count of 1 and
        // succeeds on its second try.
        d.Faults().refuse.push_back(RefuseCommand{kCmdEraseSectors, 0});
        d.Faults().refuse.push_back(RefuseCommand{kCmdWriteBlocks, 1});
    });
    const auto settings = Memory(0, 0x11000, 256);
    EXPECT_NE(Status(kCmdEraseSectors, kSettingsSector, 1), 0u);
    EXPECT_NE(Status(kCmdEraseSectors, kSettingsSector, 1), 0u);
    EXPECT_EQ(Memory(0, 0x11000, 256), settings);

    const std::vector<uint8_t> data = Pattern(256, 1);
    auto reply = client_.Write(0, 0x200, data, 0, ByteSum(data.data(), 256));
    EXPECT_NE(reply->frame.argA, 0u);
    // A refused write must leave the memory blank, not merely report a failure.
    EXPECT_EQ(Memory(0, 0x20000, 1), std::vector<uint8_t>{0xFF});
    reply = client_.Write(0, 0x200, data, 0, ByteSum(data.data(), 256));
    EXPECT_EQ(reply->frame.argA, 0u) << "refused once only";
}

// A byte that does not hold: the second stored write is answered as stored,
// then its first byte reads back inverted; the writes before and after hold.
TEST_F(EmulatorTest, AFlippedByteAfterTheWriteIsWhatReadsBack) {
    StartDevice("kind2", [](EmulatedDevice& d) { d.Faults().flipAfterWrite = 2; });
    const std::vector<uint8_t> data = Pattern(256, 7);
    std::vector<uint8_t> flipped = data;
    // With seed 7 the first byte is 0x07, so it reads back as 0xF8.
    flipped[0] = static_cast<uint8_t>(~flipped[0]);
    for (const uint32_t block : {0x200u, 0x201u, 0x202u}) {
        const auto reply = client_.Write(0, block, data, 0, ByteSum(data.data(), data.size()));
        ASSERT_TRUE(reply && reply->valid);
        EXPECT_EQ(reply->frame.argA, 0u) << "answered as stored";
        EXPECT_EQ(Memory(0, block * 256, 256), block == 0x201u ? flipped : data) << std::hex << block;
    }
}

TEST_F(EmulatorTest, DelayedRepliesAndLinkTimeAreNeverShorter) {
    StartDevice("kind2", [](EmulatedDevice& d) {
        d.Faults().replyDelayMs = 300;
        // Limits the delay to the finish command, so the 300 ms do not count in the timing of the
        // write below.
        d.Faults().delayCmd = kCmdFinish;
        d.Timing().reportUs = kFullSpeedReportUs;
    });
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    EXPECT_EQ(Status(kCmdFinish), 0u);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));

    // 64 data reports + command + reply at 1 ms each on a full-speed link
    // (the bound leaves room for the link's start-of-burst slack).
    const std::vector<uint8_t> data = Pattern(4096, 2);
    t0 = Clock::now();
    auto reply = client_.Write(0, 0x200, data, 0, ByteSum(data.data(), data.size()));
    // 4096 / 64 = 64 data reports, plus command and reply, take about 66 ms at 1 ms each. Both
    // limits in this test are lower bounds, so a slow machine cannot fail it.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(60));
    EXPECT_EQ(reply->frame.argA, 0u);
}

// ---- memory images -----------------------------------------------------------------

TEST(EmulatedDeviceTest, StrictPeerRefusesWhatTheProtocolDoesNotAllow) {
    const BuildConfig config = BrandedBuildConfig();
    const uint32_t g1 = config.guardPair[0];
    const uint32_t g2 = config.guardPair[1];
    struct Case {
        const char* name;
        const char* profile;
        CommandFrame frame;
        int fillByte;         // a report byte after the frame set to 0 (-1: none)
        const char* complaint;  // nullptr: allowed
    };
    // Each complaint is a part of the expected message, and a null one marks a frame that is
    // allowed. The unused argument must be 0, and the bytes after the frame must keep their fill
    // value.
    const Case cases[] = {
        {"finish as the host sends it", "kind3", {kCmdFinish, kFrameLength, 0, 0, 0, 0, 0}, -1, nullptr},
        {"erase with argument C", "kind3", {kCmdEraseSectors, kFrameLength, 40, 1, 7, 0, 0}, -1, "unused argument C"},
        {"read with argument E", "kind3", {kCmdReadBlock, kFrameLength, 0x70, 1, 0, 0, 9}, -1, "unused argument E"},
        {"leave with argument A", "kind3", {kCmdLeave, kFrameLength, 1, 0, 0, 0, 0}, -1, "unused argument A"},
        {"boot version with area", "kind3", {kCmdBootVersion, kFrameLength, g1, g2, 0, 1, 0}, -1, "unused argument D"},
        {"fill not 0xCC", "kind3", {kCmdFinish, kFrameLength, 0, 0, 0, 0, 0}, 40, "report fill"},
        {"memory size on boot loader 1010", "old", {kCmdMemorySize, kFrameLength, g1, g2, 0, 0, 0}, -1, "boot loader"},
        {"memory size on a newer boot loader", "kind3", {kCmdMemorySize, kFrameLength, g1, g2, 0, 0, 0}, -1,
         nullptr},
        {"unknown command", "kind3", {0xE0, kFrameLength, 0, 0, 0, 0, 0}, -1, "not a command"},
    };
    for (const Case& c : cases) {
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (strict ? " (strict)" : ""));
            // A new device for each run, so the violation count starts at 0 and exactly one is
            // expected. No server is involved; the reports are handed over directly.
            EmulatedDevice device(*MakeProfile(c.profile, config), config);
            device.SetStrict(strict);
            std::vector<std::string> logged;
            device.SetViolationLog([&logged](const std::string& line) { logged.push_back(line); });
            Report report = MakeCommandReport(c.frame);
            // The index counts from the start of the report, id included; 40 lies behind the
            // frame, so its sum still holds.
            if (c.fillByte >= 0) report[static_cast<std::size_t>(c.fillByte)] = 0;
            const DeviceOutput out = device.HandleReport(report.data(), report.size());
            ASSERT_FALSE(out.reports.empty());
            // A read sends its data reports first, so the reply is the last report and not the
            // first.
            const CommandFrame reply = CommandFrame::Decode(out.reports.back().bytes.data() + 1);
            if (!c.complaint) {
                EXPECT_TRUE(device.Violations().empty());
                EXPECT_NE(reply.argA, static_cast<uint32_t>(kStatusNotAllowed));
                continue;
            }
            ASSERT_EQ(device.Violations().size(), 1u);
            EXPECT_NE(device.Violations()[0].find(c.complaint), std::string::npos) << device.Violations()[0];
            EXPECT_EQ(logged, device.Violations());
            // Logged either way; refused only by the strict peer.
            EXPECT_EQ(reply.argA == kStatusNotAllowed, strict) << reply.argA;
        }
    }

    // A data report with no write open is no command: logged, and failed.
    EmulatedDevice device(*MakeProfile("kind3", config), config);
    const Report data = MakeDataReport(std::vector<uint8_t>(kReportPayload, 0x11).data());
    const DeviceOutput out = device.HandleReport(data.data(), data.size());
    ASSERT_EQ(out.reports.size(), 1u);
    // This device was not made strict, and yet it answers with a failure: there is no open write
    // the data could belong to.
    EXPECT_NE(CommandFrame::Decode(out.reports[0].bytes.data() + 1).argA, 0u);
    ASSERT_EQ(device.Violations().size(), 1u);
    EXPECT_NE(device.Violations()[0].find("outside any write"), std::string::npos);
}

TEST(EmulatedDeviceTest, DumpAndLoadRoundTrip) {
    const BuildConfig config = BrandedBuildConfig();
    TempDir dir;
    EmulatedDevice a(*MakeProfile("old", config), config);
    a.Poke(1, 0x400000, Pattern(300, 8));
    std::string error;
    ASSERT_TRUE(a.DumpMemory(dir.Path(), "dev", &error)) << error;

    EmulatedDevice b(*MakeProfile("old", config), config);
    // Shows that the two devices differ before loading, first at the poked address; otherwise the
    // equal areas afterwards would prove nothing.
    EXPECT_EQ(FirstDifference(a.Area(1), b.Area(1)), std::optional<std::size_t>(0x400000));
    ASSERT_TRUE(b.LoadMemory(dir.Path(), "dev", &error)) << error;
    EXPECT_EQ(FirstDifference(a.Area(0), b.Area(0)), std::nullopt);
    EXPECT_EQ(FirstDifference(a.Area(1), b.Area(1)), std::nullopt);

    // The images of "old" are 8 MiB for each area, while a "kind3" device has 16 MiB, so loading
    // must fail.
    EmulatedDevice c(*MakeProfile("kind3", config), config);
    EXPECT_FALSE(c.LoadMemory(dir.Path(), "dev", &error)) << "another memory size";
}

}  // namespace
}  // namespace pelmora
