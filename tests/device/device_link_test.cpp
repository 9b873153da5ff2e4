// The device link against the emulated device: discovery, the command layer's
// reply validation, the information read on every profile, the settings
// commands and the acceptance of a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "device/device_link.h"
#include "device/hid_cmd.h"
#include "device/report_trace.h"
#include "device/transfer_plan.h"
#include "package/sample_package.h"
#include "tests/device/sim_fixture.h"
#include "tests/device/sim_test_files.h"
#include "text/data_date.h"
#include "text/gbk.h"

namespace pelmora {
namespace {

using test::ServeDevice;
using test::TempFolder;

// Only the number leaves the callback; the command log itself is read inside WithDevice, on the
// device the server owns. The count runs over the whole log, so a test that expects exactly one
// goodbye also proves that no earlier step sent one.
std::size_t CountCommands(SimLinkServer& server, uint8_t cmd) {
    return server.WithDevice([cmd](EmulatedDevice& d) {
        return static_cast<std::size_t>(std::count_if(d.CommandLog().begin(), d.CommandLog().end(),
                                                      [cmd](const CommandRecord& r) { return r.frame.cmd == cmd; }));
    });
}

// The servers and the links of a test meet through the folder: Serve puts a device into it and
// Link searches the same path. As fixture members, the folder and the configuration outlive the
// servers and links a test body declares.
class DeviceLinkTest : public ::testing::Test {
protected:
    BuildConfig config = BrandedBuildConfig();
    TempFolder folder;

    // The name becomes the end of the interface path, as in "hid#vid_0416&pid_b500#c-first", and
    // so decides the order in which devices are found. Two servers in one test need different
    // names.
    std::unique_ptr<SimLinkServer> Serve(const DeviceProfile& profile, const std::string& name = "unit") {
        return ServeDevice(folder.Path(), name, profile, config);
    }
    // The link comes back unopened but already pointed at the test folder, which has to happen
    // before Open or ConnectDevice looks for a device.
    std::unique_ptr<DeviceLink> Link() {
        auto link = std::make_unique<DeviceLink>(config);
        link->hid.SetSimDir(folder.Path());
        return link;
    }
};

// The Windows sim link's pipe names are shared with tools outside the project:
// every --sim-dir text maps to one prefix, the same on both systems.
TEST(SimPipePrefix, AnyFolderTextMapsToOnePrefix) {
    struct Case {
        const char* simDir;
        const char* prefix;
    };
    // Every slash, backslash and colon turns into one underscore, and other characters, blanks
    // included, stay. In "Z:\\tmp\\sim" the colon and the first backslash each give one, hence the
    // double underscore in "Z__tmp_sim".
    const Case cases[] = {
        {"/tmp/sim", "\\\\.\\pipe\\pelmora-sim\\_tmp_sim\\"},
        {"Z:\\tmp\\sim", "\\\\.\\pipe\\pelmora-sim\\Z__tmp_sim\\"},
        {"C:/a b/sim", "\\\\.\\pipe\\pelmora-sim\\C__a b_sim\\"},
        {"sim", "\\\\.\\pipe\\pelmora-sim\\sim\\"},
    };
    for (const Case& c : cases) EXPECT_EQ(SimPipePrefix(c.simDir), c.prefix) << c.simDir;
}

TEST_F(DeviceLinkTest, OpenTakesTheFirstMatchingInterfaceThatOpens) {
    // The names are picked for their sort order: an entry that cannot be opened (b-stale) comes
    // ahead of two working devices (c-first, d-second), and the wrong product comes last. Open
    // therefore has to pass over a matching entry that fails and go on to the next.
    const test::FakeSimEntry wrongProduct(folder.Path(), "hid#vid_0416&pid_b501#a", true);
    const test::FakeSimEntry stale(folder.Path(), "hid#vid_0416&pid_b500#b-stale", false);
    auto first = Serve(test::Profile("kind2", config), "c-first");
    auto second = Serve(test::Profile("kind3", config), "d-second");

    const std::vector<HidInterfaceInfo> found = EnumerateHidInterfaces(folder.Path());
    // Four entries include the one with product b501: enumeration lists every interface in the
    // folder, and choosing by identity is left to Open.
    ASSERT_EQ(found.size(), 4u);  // in name order
    EXPECT_EQ(found[0].devicePath, "hid#vid_0416&pid_b500#b-stale");
    EXPECT_EQ(found[1].devicePath, "hid#vid_0416&pid_b500#c-first");
    EXPECT_EQ(found[3].devicePath, "hid#vid_0416&pid_b501#a");

    auto link = Link();
    ASSERT_TRUE(link->Open()) << link->hid.LastOpenError();
    EXPECT_TRUE(link->IsConnected());
    // A false result here does not mean that the link is down; the second call leaves the existing
    // connection to the first server as it was.
    EXPECT_FALSE(link->Open()) << "an open link opens nothing else";
    // The server notices a host on its own side and in its own time, so the test waits for up to
    // ten seconds instead of looking once.
    EXPECT_TRUE(first->WaitForHost(true, 10000));
    EXPECT_FALSE(second->HasHost());

    // The handles are closed beneath the link first, so Close has to cope with an io layer that is
    // already shut and still leave the link disconnected.
    link->hid.io.CloseHandles();
    link->hid.io.CloseHandles();  // harmless when repeated
    link->Close();
    EXPECT_FALSE(link->IsConnected());
    // Waiting until the server has seen the host go keeps the reopening below from overlapping
    // with the old connection.
    EXPECT_TRUE(first->WaitForHost(false, 10000));
    ASSERT_TRUE(link->Open());  // and it opens again
}

TEST_F(DeviceLinkTest, NoDeviceGivesAReasonAndNothingOpen) {
    auto link = Link();
    EXPECT_FALSE(link->Open());
    EXPECT_FALSE(link->IsConnected());
    // Only a fragment of the English text is compared, so the rest of the message may be reworded
    // without breaking the test.
    EXPECT_NE(link->hid.LastOpenError().English().find("no device"), std::string::npos);
}

TEST_F(DeviceLinkTest, InaccessibleDeviceSaysHowToFixIt) {
    auto server = Serve(test::Profile("kind2", config));
    // Where access cannot be taken away, Open could succeed and the expectations below would say
    // nothing about the message, so the test is skipped.
    if (!test::MakeInaccessible(server->SocketPath())) GTEST_SKIP() << "the device cannot be made inaccessible here";
    auto link = Link();
    EXPECT_FALSE(link->Open());
    EXPECT_NE(link->hid.LastOpenError().English().find("permission denied"), std::string::npos) << link->hid.LastOpenError();
    EXPECT_EQ(link->hid.LastOpenError().Chinese(),
              "设备无法打开：当前用户不能写入模拟设备的连接 " + server->SocketPath() + "（请检查模拟文件夹的所有者）");
}

TEST_F(DeviceLinkTest, EveryReplyFaultIsAFailedCommand) {
    const auto& guard = config.guardPair;
    struct Case {
        const char* what;
        std::optional<CorruptKind> corrupt;  // none: the device refuses the command
    };
    const Case cases[] = {
        {"wrong length byte", CorruptKind::kLength}, {"reversed tag", CorruptKind::kTag},
        {"wrong sum", CorruptKind::kSum},            {"short report", CorruptKind::kShort},
        {"failing status", std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case gets a folder and a device of its own. All the servers are named "unit", and a
        // shared folder would also let the link find the device of another case.
        TempFolder own;
        auto server = ServeDevice(own.Path(), "unit", test::Profile("kind2", config), config);
        DeviceLink link0(config);
        DeviceLink* link = &link0;
        link->hid.SetSimDir(own.Path());
        ASSERT_TRUE(link->Open());
        // The trailing 1 limits the fault to a single boot version reply. That is why the second,
        // identical command at the end of the loop can succeed and show that the fault left
        // nothing behind.
        server->WithDevice([&](EmulatedDevice& d) {
            if (c.corrupt)
                d.Faults().corrupt = {CorruptReply{*c.corrupt, kCmdBootVersion, 1}};
            else
                d.Faults().refuse = {RefuseCommand{kCmdBootVersion, 1}};
        });
        FrameBytes out{};
        // A non-zero fill makes the clearing visible: if ReceiveReply left the buffer alone on a
        // bad reply, the 0xAA bytes would still be there.
        out.fill(0xAA);
        ASSERT_TRUE(link->hid.SendCommand(kCmdBootVersion, guard[0], guard[1])) << c.what;
        EXPECT_FALSE(link->hid.ReceiveReply(&out)) << c.what;
        // Two kinds of failure leave different buffers. A reply that breaks the frame rules is
        // wiped to zero, so nobody can use its fields; a refusal keeps its frame, with a non-zero
        // status in the first argument.
        if (c.corrupt) {
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) << c.what;
        } else {
            // A refused reply is still a valid frame: callers may look at it.
            EXPECT_EQ(out[frame::kCmd], kCmdBootVersion);
            EXPECT_NE(ReadLe32(out.data() + frame::kArgA), 0u);
        }
        // The link stays in step: the next command succeeds.
        ASSERT_TRUE(link->hid.SendCommand(kCmdBootVersion, guard[0], guard[1]));
        EXPECT_TRUE(link->hid.ReceiveReply(&out)) << c.what;
        // The second argument of a good reply carries the boot version, 1011 for the kind2
        // profile.
        EXPECT_EQ(ReadLe32(out.data() + frame::kArgB), 1011u);
    }
}

TEST_F(DeviceLinkTest, BlockReadAndWriteReturnValues) {
    auto server = Serve(test::Profile("kind2", config));
    auto link = Link();
    ASSERT_TRUE(link->Open());
    std::array<uint8_t, 256> block{};

    // The result is a byte count or a negative code: 256 means a full block and a good reply, -2
    // that the data moved but the closing reply failed, and -1, seen after the unplugging below,
    // that the transfer itself failed.
    EXPECT_EQ(link->hid.ReadBlock(0, kSettingsBlockNumber, block.data()), 256);
    EXPECT_EQ(SettingsKindOf(block.data()), kSettingsKind2);

    server->WithDevice([](EmulatedDevice& d) { d.Faults().refuse = {RefuseCommand{kCmdReadBlock, 1}}; });
    EXPECT_EQ(link->hid.ReadBlock(0, kSettingsBlockNumber, block.data()), -2) << "data arrived, reply failed";

    // One block written: four data reports of 64 bytes reach the step counter.
    std::atomic<uint32_t> steps{0};
    // The counter goes up by bytes, not by reports: four reports of 64 bytes make 256.
    link->hid.SetStepCounter(&steps);
    const std::vector<uint8_t> data = test::Pattern(256, 5);
    // The first argument is a block number: 0x200 times 256 bytes is 0x20000, the address read
    // back from area 1 below. The byte sum travels with the command, ahead of the data, so the
    // command has to be sent before WriteBlocks.
    ASSERT_TRUE(link->hid.SendCommand(kCmdWriteBlocks, 0x200, 1, 0, 1, ByteSum(data.data(), 256)));
    EXPECT_EQ(link->hid.WriteBlocks(1, data.data()), 256);
    EXPECT_EQ(steps.load(), 256u);
    EXPECT_EQ(server->WithDevice([](EmulatedDevice& d) { return d.Peek(1, 0x20000, 256); }), data);

    // A wrong sum: all data written, the device stores nothing and refuses.
    ASSERT_TRUE(link->hid.SendCommand(kCmdWriteBlocks, 0x300, 1, 0, 1, 12345));
    // The device can judge the sum only once the whole block has arrived, so the sending succeeds
    // and the failure shows up in the reply, giving -2 and not -1.
    EXPECT_EQ(link->hid.WriteBlocks(1, data.data()), -2);

    server->Unplug();
    EXPECT_EQ(link->hid.ReadBlock(0, kSettingsBlockNumber, block.data()), -1);
}

TEST_F(DeviceLinkTest, ASilentDeviceDoesNotHoldTheCaller) {
    auto server = Serve(test::Profile("kind2", config));
    auto link = Link();
    ASSERT_TRUE(link->Open());
    // The delay is held to one command and is far longer than both the 300 ms the caller allows
    // and the 20 s bound below. The bound is generous so that a slow machine passes, yet a caller
    // that sat out the 60 s would fail.
    server->WithDevice([](EmulatedDevice& d) {
        d.Faults().replyDelayMs = 60000;
        d.Faults().delayCmd = kCmdFinish;
    });
    ASSERT_TRUE(link->hid.SendCommand(kCmdFinish));
    const auto start = std::chrono::steady_clock::now();
    // A null frame pointer is accepted when the caller only wants to know whether a good reply
    // came.
    EXPECT_FALSE(link->hid.ReceiveReply(nullptr, 300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    server->Unplug();  // ends the device's long sleep
}

// One profile with the information a connected link should hold about it. The last field counts
// how often the host had to ask for the memory size, which separates a size that was queried from
// one that was assumed.
struct InfoCase {
    const char* profile;
    int32_t boot;
    uint32_t memory;
    int32_t kind;
    const char* model;  // 4 bytes, "" = zero
    int32_t paramVersion;
    uint32_t firmwareVersion;
    bool layout;
    std::size_t memoryQueries;
};

TEST_F(DeviceLinkTest, ReadDeviceInfoOnEveryProfile) {
    // Boot version 1010 is not asked for its memory size, yet 0x800000 is still expected, so the
    // value comes from the host. From 1011 on there is exactly one query. Only kind3 has a layout
    // record, and its brand block is looked for at 0x18000 instead of 0x7000.
    const InfoCase cases[] = {
        {"old", 1010, 0x800000, 1, "", 5, 0, false, 0},
        {"kind2", 1011, 0x800000, 2, "K2S ", 6, 20240301, false, 1},
        {"p68", 1011, 0x800000, 2, "P68 ", 6, 20240301, false, 1},
        {"kind3", 1012, 0x1000000, 3, "AMI ", 0, 20240301, true, 1},  // values from the layout record
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.profile);
        TempFolder own;
        const DeviceProfile profile = test::Profile(c.profile, config);
        auto server = ServeDevice(own.Path(), "unit", profile, config);
        DeviceLink link(config);
        link.hid.SetSimDir(own.Path());
        std::string error;
        // ConnectDevice opens the link, reads the information and applies the acceptance rule in
        // one call, so the fields checked below are those left after acceptance.
        ASSERT_TRUE(ConnectDevice(link, &error)) << error;
        const DeviceInfo& info = link.info;
        EXPECT_EQ(info.bootVersion, c.boot);
        EXPECT_EQ(info.memorySize, c.memory);
        EXPECT_EQ(info.settingsKind, c.kind);
        // The array starts as zeros and only strlen bytes are copied, so the empty text of the old
        // profile stands for four zero bytes. The blank in "K2S " is a real fourth byte of the
        // model.
        std::array<uint8_t, 4> model{};
        std::memcpy(model.data(), c.model, std::strlen(c.model));
        EXPECT_EQ(info.modelId, model);
        EXPECT_EQ(info.paramVersion, c.paramVersion);
        EXPECT_EQ(info.firmwareVersion, c.firmwareVersion);
        EXPECT_EQ(info.HasLayout(), c.layout);
        EXPECT_EQ(info.brandBlockAddress, c.layout ? 0x18000u : 0x7000u);
        EXPECT_EQ(0, std::memcmp(info.brandBlock.data(), config.makerText.data(), 28));
        EXPECT_FALSE(info.brandRewritten);
        EXPECT_EQ(info.settings.block, profile.defaultSettings);
        EXPECT_EQ(link.DataVersionText(), "20240115");
        EXPECT_EQ(link.DataVersionNumber(), 20240115u);
        EXPECT_EQ(CountCommands(*server, kCmdMemorySize), c.memoryQueries);
        link.EndSession();
        EXPECT_EQ(CountCommands(*server, kCmdLeave), 1u) << "boot loaders from 1010 on are told goodbye";
    }
}

TEST_F(DeviceLinkTest, OldBootLoaderIsNotToldGoodbye) {
    DeviceProfile profile = test::Profile("old", config);
    // This is one below the 1010 from which the goodbye is sent; the unchanged old profile, at
    // exactly 1010, gets one in the test above.
    profile.bootVersion = 1009;
    auto server = Serve(profile);
    auto link = Link();
    ASSERT_TRUE(ConnectDevice(*link, nullptr));
    link->EndSession();
    EXPECT_EQ(CountCommands(*server, kCmdLeave), 0u);
}

TEST_F(DeviceLinkTest, LayoutRecordWithoutMarkerCountsAsAbsent) {
    auto server = Serve(test::Profile("kind2", config));
    // LayoutBlock computes the sum over whatever the record holds, so the missing marker is the
    // only thing wrong with this block.
    FlashLayout rec;
    rec.SetWord(layout::kPointAddress, 0x400000);
    rec.SetWord(layout::kPointSize, 0x1000);
    auto block = LayoutBlock(rec);  // sum right, no marker
    server->WithDevice([&](EmulatedDevice& d) {
        d.Poke(0, memory_map::kLayoutAddress, std::vector<uint8_t>(block.begin(), block.end()));
        // The decoy brand lies where a device with a layout record keeps its brand block. If the
        // unmarked record were believed, the link would read the Z bytes instead of the maker text
        // and take the point address from the record as well.
        d.Poke(0, memory_map::kBrandBlockLayout, std::vector<uint8_t>(28, 'Z'));
    });
    auto link = Link();
    ASSERT_TRUE(ConnectDevice(*link, nullptr));
    EXPECT_FALSE(link->info.HasLayout());
    EXPECT_EQ(link->info.pointAddress, memory_map::kDefaultPointAddress);
    EXPECT_EQ(0, std::memcmp(link->info.brandBlock.data(), config.makerText.data(), 28));
    EXPECT_EQ(link->DataVersionText(), "20240115");
}

TEST_F(DeviceLinkTest, DataDateEdgeCases) {
    struct Case {
        uint32_t seconds;
        const char* text;
    };
    // The second case is 31 + 28 = 59 days after the start of 1970, which is March 1. The year
    // 2100 date is larger than a signed 32-bit number can hold, so it also shows that the seconds
    // are kept unsigned.
    const Case cases[] = {
        {0, "19700101"},
        {59 * 86400, "19700301"},
        {SecondsFromDate(2024, 2, 29, 23, 59, 59), "20240229"},
        {SecondsFromDate(2100, 3, 1), "21000301"},  // 2100 is no leap year
        {SecondsFromDate(2000, 12, 31, 12), "20001231"},
        // An erased field (never written, or half written) is no date.
        {0xFFFFFFFFu, kUnknownVersionText},
    };
    auto server = Serve(test::Profile("kind2", config));
    auto link = Link();
    ASSERT_TRUE(link->Open());
    // One open link serves all the cases. The four date bytes are replaced at the start of the
    // point data in area 1, the held information is reset, and then it is read again, so each text
    // comes from its own case.
    for (const Case& c : cases) {
        std::vector<uint8_t> head(4);
        WriteLe32(head.data(), c.seconds);
        server->WithDevice([&](EmulatedDevice& d) { d.Poke(1, memory_map::kDefaultPointAddress, head); });
        link->ResetDeviceInfo();
        ASSERT_TRUE(link->ReadDeviceInfo());
        EXPECT_EQ(link->DataVersionText(), c.text) << c.seconds;
        // The number and the text have to agree: the number is 0 exactly when the text is the one
        // for an unknown version.
        EXPECT_EQ(link->DataVersionNumber() == 0, std::string(c.text) == kUnknownVersionText) << c.seconds;
    }
    EXPECT_EQ(DateFromSeconds(0).hour, 0);
    const DataDate d = DateFromSeconds(SecondsFromDate(2024, 2, 29, 23, 59, 58));
    EXPECT_EQ(d.hour, 23);
    EXPECT_EQ(d.minute, 59);
    EXPECT_EQ(d.second, 58);
}

TEST_F(DeviceLinkTest, RefusedDeviceIsToldGoodbyeAndClosed) {
    DeviceProfile profile = test::Profile("kind2", config);
    // The rest of the profile is left as it was, so the brand alone causes the refusal.
    profile.brandBlock = MakeBrandBlock("SOMEONE ELSE");
    auto server = Serve(profile);
    auto link = Link();
    bool refused = false;
    // The refused flag tells a device that was reached but turned down from a failure to connect;
    // both make ConnectDevice return false.
    EXPECT_FALSE(ConnectDevice(*link, nullptr, &refused));
    EXPECT_TRUE(refused);
    EXPECT_FALSE(link->IsConnected());
    EXPECT_TRUE(server->WaitForHost(false, 10000));
    EXPECT_EQ(CountCommands(*server, kCmdLeave), 1u);
    // The data date is not read from a refused device.
    const std::size_t areaOneReads = server->WithDevice([](EmulatedDevice& d) {
        // The fourth argument of a read command is the area. The date lies in area 1 and the
        // settings in area 0, so a count of zero shows that reading stopped at the refusal.
        return static_cast<std::size_t>(std::count_if(d.CommandLog().begin(), d.CommandLog().end(), [](const CommandRecord& r) {
            return r.frame.cmd == kCmdReadBlock && r.frame.argD == 1;
        }));
    });
    EXPECT_EQ(areaOneReads, 0u);
}

TEST_F(DeviceLinkTest, BlankBrandIsAcceptedAndStamped) {
    DeviceProfile profile = test::Profile("kind2", config);
    profile.brandBlock = MakeBrandBlock("");
    auto server = Serve(profile);
    auto link = Link();
    ASSERT_TRUE(ConnectDevice(*link, nullptr));
    // The blank device is not refused: the host's copy of the brand block becomes the maker text,
    // and the flag records that it no longer matches what was read.
    EXPECT_TRUE(link->info.brandRewritten);
    EXPECT_EQ(0, std::memcmp(link->info.brandBlock.data(), config.makerText.data(), 28));
}

TEST_F(DeviceLinkTest, SettingsWriteApplyAndErase) {
    auto server = Serve(test::Profile("old", config));
    auto link = Link();
    ASSERT_TRUE(ConnectDevice(*link, nullptr));
    ASSERT_EQ(link->info.settingsKind, kSettingsKind1);

    // Editing a copy leaves the settings held in the link as they were read.
    DeviceSettings working = link->info.settings;
    // The time zone is a signed value in one byte: -5 is stored as 0xFB and has to be read back
    // through int8_t, as done below.
    working.block[settings::kOldTimeZone] = static_cast<uint8_t>(-5);
    working.block[0] = working.block[1] = 0;  // the sum is the link's business
    working.block[40] = 0x5A;                 // outside the kind-1 sum
    link->WriteSettings(working.block.data());
    EXPECT_TRUE(link->ApplySettings());

    const std::vector<uint8_t> stored =
        server->WithDevice([](EmulatedDevice& d) { return d.Peek(0, memory_map::kSettingsAddress, 256); });
    EXPECT_EQ(SettingsKindOf(stored.data()), kSettingsKind1);
    // For kind 1 the sum covers the 24 bytes behind the four-byte sum field. The two bytes zeroed
    // above are part of that field, so a match proves that it was computed anew during the write.
    EXPECT_EQ(ReadLe32(stored.data()), ByteSum(stored.data() + 4, 24));
    EXPECT_EQ(static_cast<int8_t>(stored[settings::kOldTimeZone]), -5);
    EXPECT_EQ(stored[40], 0x5A);

    // Erasing changes the device, so the held information is reset and read again before the kind
    // is checked.
    EXPECT_TRUE(link->EraseSettings());
    link->ResetDeviceInfo();
    ASSERT_TRUE(link->ReadDeviceInfo());
    EXPECT_EQ(link->info.settingsKind, kSettingsNone);

    // Started again, the device recreates its default settings.
    link->Close();
    server->Unplug();
    ASSERT_TRUE(server->Plug());
    ASSERT_TRUE(ConnectDevice(*link, nullptr));
    EXPECT_EQ(link->info.settingsKind, kSettingsKind1);
}

TEST_F(DeviceLinkTest, ApplySettingsSendsNothingWhenNotConnected) {
    // No server is started and Open is not called, so the link has to report the failure without a
    // device to answer it.
    auto link = Link();
    EXPECT_FALSE(link->ApplySettings());
}

// A trace written during an update replays against a fresh device of the same
// profile: fed the recorded output reports, it answers with the recorded input
// reports and ends up holding the same memory.
TEST_F(DeviceLinkTest, TraceOfAnUpdateReplaysAgainstAFreshDevice) {
    const DeviceProfile profile = test::Profile("kind2", config);
    auto server = Serve(profile);
    const std::string tracePath = folder.Path() + "/update.trace";
    {
        // The trace is declared before the link and so outlives it, and it is detached before both
        // go. Leaving the block also destroys the trace before its file is read below.
        ReportTrace trace;
        ASSERT_TRUE(trace.Open(tracePath));
        auto link = Link();
        link->hid.io.SetTrace(&trace);
        ASSERT_TRUE(ConnectDevice(*link, nullptr));
        const std::vector<uint8_t> bytes = BuildSamplePackage(SampleOptions{}, config);
        UpdatePackage package;
        ASSERT_TRUE(LoadPackageFromBuffer(package, bytes.data(), bytes.size(), config));
        ASSERT_EQ(SendPackage(*link, package), kTransferWritten);
        link->hid.io.SetTrace(nullptr);
    }
    std::ifstream in(tracePath);
    std::stringstream text;
    text << in.rdbuf();
    const auto records = ParseTrace(text.str());
    ASSERT_TRUE(records.has_value());
    // A lower bound guards against an empty or very short trace, which the replay loop would pass
    // without comparing much.
    ASSERT_GT(records->size(), 100u);

    EmulatedDevice replay(profile, config);
    std::size_t next = 0;
    std::size_t outs = 0;
    while (next < records->size()) {
        const TraceRecord& out = (*records)[next++];
        ASSERT_EQ(out.direction, TraceDirection::kOut) << "line " << next;
        ++outs;
        const DeviceOutput answer = replay.HandleReport(out.report);
        for (const OutgoingReport& r : answer.reports) {
            ASSERT_LT(next, records->size());
            const TraceRecord& recorded = (*records)[next++];
            ASSERT_EQ(recorded.direction, TraceDirection::kIn) << "line " << next;
            // Reports in the trace have a fixed size, so an answer with fewer bytes is compared as
            // if filled up with zeros.
            Report got{};
            std::copy(r.bytes.begin(), r.bytes.end(), got.begin());
            ASSERT_EQ(got, recorded.report) << "line " << next;
        }
    }
    EXPECT_GT(outs, 100u);
    // Equal answers do not prove equal memory, so both areas of the device that was really updated
    // are compared with those of the replayed one.
    const auto same = server->WithDevice([&](EmulatedDevice& d) {
        return !FirstDifference(d.Area(0), replay.Area(0)) && !FirstDifference(d.Area(1), replay.Area(1));
    });
    EXPECT_TRUE(same);
}

}  // namespace
}  // namespace pelmora
