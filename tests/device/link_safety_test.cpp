// The link's safety rules against the emulated device: a reply that comes after
// its wait never answers a later command; nothing is written on a picture of
// the device that could not be read completely; one program at a time on a
// device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "device/device_lock.h"
#include "device/report_trace.h"
#include "device/transfer_plan.h"
#include "tests/device/sim_fixture.h"

namespace pelmora {
namespace {

using test::Pattern;
using test::ServeDevice;
using test::TempFolder;

// Short waits, so that a slow reply is late within a test's time.
constexpr int kWaitMs = 200;
constexpr uint32_t kLateByMs = 1200;

int CountLines(const std::string& path, const std::string& word) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(word) != std::string::npos) ++n;
    return n;
}

// A package without a firmware table: on a device with a layout record its
// regions go where the record says.
PackageContents DataOnly(const BuildConfig& config) {
    PackageContents c;
    std::memcpy(c.infoBlock.data(), config.makerText.data(), 28);
    c.baseImage = Pattern(3000, 2);
    c.auxData = Pattern(3000, 3);
    c.pointData = Pattern(5000, 4);
    c.sound = Pattern(4000, 5);
    return c;
}

class LinkSafetyTest : public ::testing::Test {
protected:
    BuildConfig config = BrandedBuildConfig();
    TempFolder folder;
    std::unique_ptr<SimLinkServer> server;
    std::unique_ptr<DeviceLink> link;
    std::string deviceTrace;  // what the device sent, as it sent it
    ReportTrace hostTrace;
    std::string hostTracePath;

    void Start(const char* profileName, const std::function<void(EmulatedDevice&)>& faults = {},
               const std::function<void(DeviceProfile&)>& editProfile = {}) {
        DeviceProfile profile = test::Profile(profileName, config);
        if (editProfile) editProfile(profile);
        server = ServeDevice(folder.Path(), "safe", profile, config);
        ASSERT_TRUE(server);
        deviceTrace = folder.Path() + "/device.trace";
        auto trace = std::make_shared<ReportTrace>();
        ASSERT_TRUE(trace->Open(deviceTrace));
        server->SetTrace(trace);
        if (faults) server->WithDevice(faults);
        hostTracePath = folder.Path() + "/host.trace";
        ASSERT_TRUE(hostTrace.Open(hostTracePath));
        link = std::make_unique<DeviceLink>(config);
        link->hid.io.SetTrace(&hostTrace);
        link->hid.SetSimDir(folder.Path());
    }
    void TearDown() override {
        if (link) link->hid.io.SetTrace(nullptr);
    }
    int DeviceReportsSent() { return CountLines(deviceTrace, " IN "); }
    // Until the device has sent `n` reports (it answers late, but it answers).
    void WaitForDeviceReports(int n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (DeviceReportsSent() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GE(DeviceReportsSent(), n);
    }
    std::size_t Commands(uint8_t cmd) {
        return server->WithDevice([cmd](EmulatedDevice& d) {
            return static_cast<std::size_t>(std::count_if(d.CommandLog().begin(), d.CommandLog().end(),
                                                          [cmd](const CommandRecord& r) { return r.frame.cmd == cmd; }));
        });
    }
};

// ---- A late reply -----------------------------------------------------------

struct LateCase {
    const char* name;
    uint8_t cmd;
    // Runs the exchange whose reply comes late; false when it failed.
    std::function<bool(DeviceLink&)> exchange;
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateReplyTest : public LinkSafetyTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateReplyTest, NeverAnswersALaterCommand) {
    const LateCase& c = GetParam();
    Start("kind3");
    std::string error;
    ASSERT_TRUE(ConnectDevice(*link, &error)) << error;
    link->hid.SetReplyWaitMs(kWaitMs);
    const int32_t bootVersion = link->info.bootVersion;
    // The device answers this exchange late, with success, and refuses the
    // next command: taking the late success for it would be the fault.
    server->WithDevice([&c](EmulatedDevice& d) {
        d.Faults().replyDelayMs = kLateByMs;
        d.Faults().delayCmd = c.cmd;
        d.Faults().refuse = {RefuseCommand{kCmdApplySettings, 1, 0}};
    });

    EXPECT_FALSE(c.exchange(*link)) << "a wait that ended with no reply is a failure";
    EXPECT_TRUE(link->hid.OutOfStep());
    const std::string why = link->info.readFailure.English() + " | " + link->hid.LastFailure().English();
    EXPECT_NE(why.find("no reply within"), std::string::npos) << why;
    EXPECT_FALSE(link->ApplySettings()) << "the late reply was taken for the next command's";
    EXPECT_EQ(Commands(kCmdApplySettings), 0u) << "nothing is sent while the link is out of step";

    // The device delivers what it owed; the next operation drains it and works.
    server->WithDevice([](EmulatedDevice& d) {
        d.Faults().replyDelayMs = 0;
        d.Faults().refuse.clear();
    });
    // Everything the host took in, and the one reply still owed.
    WaitForDeviceReports(CountLines(hostTracePath, " IN ") + CountLines(hostTracePath, " LATE ") + 1);
    link->hid.SetReplyWaitMs(kReplyTimeoutMs);  // a loaded machine may be slow to answer at all
    ASSERT_TRUE(link->ReadDeviceInfo());
    EXPECT_FALSE(link->hid.OutOfStep());
    EXPECT_EQ(link->info.failedReads, 0u) << link->info.readFailure;
    EXPECT_EQ(link->info.bootVersion, bootVersion);
    EXPECT_GE(CountLines(hostTracePath, " LATE "), 1) << "the drained report is shown in the trace";
}

INSTANTIATE_TEST_SUITE_P(
    EachCommand, LateReplyTest,
    ::testing::Values(LateCase{"Erase", kCmdEraseSectors, [](DeviceLink& l) { return l.EraseSettings(); }},
                      LateCase{"ReadBlock", kCmdReadBlock,
                               [](DeviceLink& l) {
                                   std::array<uint8_t, 256> block{};
                                   return l.hid.ReadBlock(0, kSettingsBlockNumber, block.data()) == 256;
                               }},
                      LateCase{"WriteBlocks", kCmdWriteBlocks,
                               [](DeviceLink& l) { return l.WriteSettings(l.info.settings.block.data()); }},
                      LateCase{"BootVersion", kCmdBootVersion,
                               [](DeviceLink& l) {
                                   l.ReadDeviceInfo();
                                   return (l.info.failedReads & kReadBootVersion) == 0;
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// A layout record write that is answered late, on a device that refuses the
// erase of the reserved zone: the transfer must stop at the record, not take
// the record's late success for the erase and go on writing.
TEST_F(LinkSafetyTest, LateLayoutRecordReplyStopsTheTransfer) {
    Start("kind2");
    std::string error;
    ASSERT_TRUE(ConnectDevice(*link, &error)) << error;
    link->hid.SetReplyWaitMs(kWaitMs);
    PackageContents c = DataOnly(config);
    c.hasFirmwareTable = true;
    c.firmwareTableExtended = true;
    FirmwareContent image;
    image.targetId = link->info.ModelIdWord();
    image.regionBase = 0x10000;
    image.image = Pattern(4000, 8);
    c.firmwareImages = {image};
    const UpdatePackage package = test::LoadContents(c, config);
    server->WithDevice([](EmulatedDevice& d) {
        d.Faults().replyDelayMs = kLateByMs;
        d.Faults().delayCmd = kCmdWriteBlocks;
        d.Faults().refuse = {RefuseCommand{kCmdEraseSectors, 1, 0}};
    });

    std::string reason;
    EXPECT_EQ(SendPackage(*link, package, nullptr, &reason), kTransferFailed);
    EXPECT_NE(reason.find("layout record"), std::string::npos) << reason;
    EXPECT_NE(reason.find("0xF3: no reply"), std::string::npos) << reason;
    EXPECT_EQ(Commands(kCmdWriteBlocks), 1u) << "only the record went out";
    EXPECT_EQ(Commands(kCmdEraseSectors), 0u);
}

// The information block on a blank-brand device goes out first and its refusal
// is not looked at; a write of it that got no answer ends the transfer there.
TEST_F(LinkSafetyTest, LateInformationBlockReplyStopsTheTransfer) {
    Start("old", {}, [](DeviceProfile& p) { p.brandBlock.fill(0xFF); });
    std::string error;
    ASSERT_TRUE(ConnectDevice(*link, &error)) << error;
    ASSERT_TRUE(link->info.brandRewritten);
    link->hid.SetReplyWaitMs(kWaitMs);
    const UpdatePackage package = test::LoadContents(DataOnly(config), config);
    server->WithDevice([](EmulatedDevice& d) {
        d.Faults().replyDelayMs = kLateByMs;
        d.Faults().delayCmd = kCmdWriteBlocks;
    });

    std::string reason;
    EXPECT_EQ(SendPackage(*link, package, nullptr, &reason), kTransferFailed);
    EXPECT_NE(reason.find("information block at area 0 address 0x7000"), std::string::npos) << reason;
    EXPECT_EQ(Commands(kCmdWriteBlocks), 1u) << "nothing after the information block";
    EXPECT_FALSE(link->transferComplete.load());
    EXPECT_LT(link->transferWritten.load(), link->transferTotal.load());
}

// ---- Failed information reads -------------------------------------------------

struct ReadCase {
    const char* name;
    const char* profile;
    RefuseCommand refuse;
    uint32_t failed;         // the InfoRead bit
    const char* named;       // in the reason
    bool updateRefused;      // nothing is written by an update
    bool settingsRefused;    // a settings write is refused
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class FailedReadTest : public LinkSafetyTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(FailedReadTest, NothingIsWrittenOnAnUncertainPicture) {
    const ReadCase& c = GetParam();
    Start(c.profile, [&c](EmulatedDevice& d) { d.Faults().refuse = {c.refuse}; });
    std::string error;
    ASSERT_TRUE(ConnectDevice(*link, &error)) << error << " (the values stay usable for display)";
    EXPECT_EQ(link->info.failedReads, c.failed) << link->info.readFailure;
    if (c.failed == kReadDataDate) {
        EXPECT_EQ(link->DataVersionText(), kUnknownVersionText);
    }
    const std::vector<uint8_t> before = server->WithDevice([](EmulatedDevice& d) { return d.Area(0); });

    const UpdatePackage package = test::LoadContents(DataOnly(config), config);
    std::string reason;
    const int result = SendPackage(*link, package, nullptr, &reason);
    EXPECT_EQ((c.failed & kUpdateRestsOn) != 0, c.updateRefused);
    if (c.updateRefused) {
        EXPECT_EQ(result, kTransferFailed);
        EXPECT_NE(reason.find(c.named), std::string::npos) << reason;
        EXPECT_NE(reason.find("read the device again"), std::string::npos) << reason;
        EXPECT_EQ(Commands(kCmdWriteBlocks) + Commands(kCmdEraseSectors), 0u);
        EXPECT_EQ(server->WithDevice([](EmulatedDevice& d) { return d.Area(0); }), before);
    } else {
        EXPECT_EQ(result, kTransferWritten) << reason;
    }
    EXPECT_EQ(UncertainInfoReason(link->info, kSettingsRestOn).empty(), !c.settingsRefused);
    if (c.failed == kReadBrand) {
        EXPECT_FALSE(BrandKnown(link->info));
        EXPECT_FALSE(link->info.brandRewritten) << "an unread block is not stamped with this build's brand";
    }

    // Read again, with the device answering: the picture is whole.
    server->WithDevice([](EmulatedDevice& d) { d.Faults().refuse.clear(); });
    ASSERT_TRUE(link->ReadDeviceInfo());
    EXPECT_EQ(link->info.failedReads, 0u) << link->info.readFailure;
}

INSTANTIATE_TEST_SUITE_P(
    EachRead, FailedReadTest,
    ::testing::Values(
        ReadCase{"BootVersion", "kind3", {kCmdBootVersion, 1, 0}, kReadBootVersion, "boot loader version", true, true},
        ReadCase{"MemorySize", "kind3", {kCmdMemorySize, 1, 0}, kReadMemorySize, "memory size", true, true},
        ReadCase{"LayoutRecord", "kind3", {kCmdReadBlock, 1, 0}, kReadLayout, "layout record", true, true},
        ReadCase{"Settings", "kind3", {kCmdReadBlock, 1, 1}, kReadSettings, "settings block", true, true},
        // A refused brand read looks blank and would be stamped with this
        // build's brand for good.
        ReadCase{"Brand", "old", {kCmdReadBlock, 1, 2}, kReadBrand, "brand block", true, true},
        // Shown and journalled as unknown: nothing written depends on it.
        ReadCase{"DataDate", "kind3", {kCmdReadBlock, 1, 3}, kReadDataDate, "data date", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Sizes in 64 bits -----------------------------------------------------------

TEST(TransferSizes, ASectionJustBelow4GiBDoesNotRoundToNothing) {
    PackageSection huge;
    huge.paddedLength = 0xFFFFF001;
    EXPECT_EQ(RoundedSize(huge), 0x100000000ull);

    DeviceInfo info;
    info.memorySize = 0x1000000;
    UpdatePackage package;
    package.sound.paddedLength = 0xFFFFF001;
    const PlanDecision older = DecideTransferPlan(info, package, nullptr);
    EXPECT_EQ(older.result, kTransferTooLarge);
    EXPECT_NE(older.reason.English().find("region A (sound set) needs 0x100000000 bytes"), std::string::npos) << older.reason;

    FirmwareImage image;
    image.regionBase = 0x10000;
    package.firmwareTableExtended = true;
    package.auxData.paddedLength = 0x1000;
    package.pointData.paddedLength = 0x1000;
    const PlanDecision computed = DecideTransferPlan(info, package, &image);
    EXPECT_EQ(computed.result, kTransferTooLarge);
    EXPECT_NE(computed.reason.English().find("beyond the device's memory size of 0x1000000"), std::string::npos)
        << computed.reason;
}

// ---- One program at a time --------------------------------------------------------

TEST_F(LinkSafetyTest, ASecondOpenerIsToldWhoHasTheDevice) {
    const std::string runtime = folder.Path() + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string oldRuntime = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    Start("kind2");
    ASSERT_TRUE(link->Open());

    DeviceLink second(config);
    second.hid.SetSimDir(folder.Path());
    std::string error;
    EXPECT_FALSE(ConnectDevice(second, &error));
    EXPECT_EQ(error, "the device is in use by another program (PID " + std::to_string(::getpid()) + ")");
    EXPECT_TRUE(second.hid.LastOpenFoundBusy());
    EXPECT_EQ(DeviceLockFolder(), runtime + "/pelmora");

    // Free once the first closes it; a device that went away frees it too.
    // A device just plugged in again takes a moment to be there: try for a
    // while, generously, as a loaded machine may not run its thread for long.
    link->Close();
    const auto withinAWhile = [](const std::function<bool()>& open) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (open()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    EXPECT_TRUE(withinAWhile([&] { return ConnectDevice(second, &error); })) << error;
    EXPECT_FALSE(link->Open());
    EXPECT_TRUE(link->hid.LastOpenFoundBusy());
    server->Unplug();
    second.Close();
    ASSERT_TRUE(server->Plug());
    EXPECT_TRUE(withinAWhile([&] { return link->Open(); })) << link->hid.LastOpenError();
    link->Close();
    EXPECT_TRUE(std::filesystem::is_empty(runtime + "/pelmora")) << "no lock file is left behind";

    if (old) ::setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

// A character device node is locked itself (as a hidraw node is); the holder's
// PID then comes from the kernel's list of locks. /dev/null stands in for the
// node: nothing else locks it.
TEST(DeviceLockTest, ANodeIsLockedItselfAndNamesItsHolder) {
    HidInterfaceInfo node;
    node.backend = HidBackend::kHidapi;
    node.openPath = "/dev/null";
    Reason error;
    bool busy = true;
    std::unique_ptr<DeviceLock> first = AcquireDeviceLock(node, &error, &busy);
    ASSERT_TRUE(first) << error;
    EXPECT_FALSE(busy);
    EXPECT_EQ(AcquireDeviceLock(node, &error, &busy), nullptr);
    EXPECT_TRUE(busy);
    EXPECT_EQ(error.English(), "the device is in use by another program (PID " + std::to_string(::getpid()) + ")");
    EXPECT_EQ(error.Chinese(), "设备正被另一个程序使用（进程号 " + std::to_string(::getpid()) + "）");
    first.reset();
    EXPECT_TRUE(AcquireDeviceLock(node, &error, &busy)) << error;
}

}  // namespace
}  // namespace pelmora
