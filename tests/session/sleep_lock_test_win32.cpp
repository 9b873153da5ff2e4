// The sleep lock around a device write on Windows: the update worker writing
// the emulated device, with the worker thread's execution state looked at when
// the lock is taken and let go. The state must ask the system to stay awake
// before the first erase or write and no longer after the last reply, however
// the write ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "package/package_writer.h"
#include "package/sample_package.h"
#include "recording_host.h"
#include "session/sleep_inhibitor.h"
#include "tests/shown_texts.h"
#include "session_test_util.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// The calling thread's execution state. Setting it returns the one before, so
// the look sets that one back: it changes nothing.
EXECUTION_STATE CurrentState() {
    const EXECUTION_STATE before = SetThreadExecutionState(ES_CONTINUOUS);
    if (before & ES_CONTINUOUS) SetThreadExecutionState(before);
    return before;
}

// The state asks the system to stay awake until it is reset.
bool KeptAwake() {
    const EXECUTION_STATE state = CurrentState();
    return (state & ES_CONTINUOUS) != 0 && (state & ES_SYSTEM_REQUIRED) != 0;
}

// What the device had seen, and whether the thread kept the system awake, when
// the lock was taken, just before it was let go and just after.
struct LockMoment {
    DeviceCounters device;
    bool awake = false;
};
struct LockLife {
    std::optional<LockMoment> taken;
    std::optional<LockMoment> releasing;
    std::optional<bool> awakeAfterRelease;
    int takes = 0;
};

// The system's inhibitor with a look at the device and at the thread's state at
// both ends; the looks run on the thread that takes and lets go (the worker's).
class ObservedInhibitor final : public SleepInhibitor {
public:
    ObservedInhibitor(LockLife& life, std::function<DeviceCounters()> device)
        : real_(MakeSleepInhibitor()), life_(life), device_(std::move(device)) {}
    bool Take(std::string* why) override {
        const bool held = real_->Take(why);
        ++life_.takes;
        if (held) life_.taken = LockMoment{device_(), KeptAwake()};
        return held;
    }
    void Release() override {
        if (!real_->Held()) return;
        life_.releasing = LockMoment{device_(), KeptAwake()};
        real_->Release();
        life_.awakeAfterRelease = KeptAwake();
    }
    bool Held() const override { return real_->Held(); }

private:
    std::unique_ptr<SleepInhibitor> real_;
    LockLife& life_;
    std::function<DeviceCounters()> device_;
};

struct WriteEnd {
    const char* name;
    std::function<void(EmulatedDevice&)> device;
    const char* message;
    bool finished;  // the finish command was answered before the lock went
};

void PrintTo(const WriteEnd& c, std::ostream* os) { *os << c.name; }

class SleepLockLifeTest : public ::testing::TestWithParam<WriteEnd> {
protected:
    void TearDown() override {
        host_.reset();
        server_.reset();
    }

    const BuildConfig& config_ = DefaultBuildConfig();
    const test::TempFolder folder_{"pelmora-lock-"};
    std::unique_ptr<SimLinkServer> server_;
    std::unique_ptr<test::RecordingHost> host_;
    LockLife life_;
};

TEST_P(SleepLockLifeTest, HeldFromBeforeTheFirstWriteToAfterTheLastReply) {
    const WriteEnd& c = GetParam();
    const std::string root = folder_.Path();
    ASSERT_FALSE(root.empty());
    PackageContents contents = BuildSampleContents({}, config_);
    contents.hasProvinceTable = false;
    contents.provinces.clear();
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(WritePackage(contents, config_, bytes));
    test::WriteAll(root + "/update.dpq", std::string(bytes.begin(), bytes.end()));

    std::optional<DeviceProfile> profile = MakeProfile("kind3", config_);
    ASSERT_TRUE(profile);
    EmulatedDevice device(*profile, config_);
    device.SetStrict(true);
    if (c.device) c.device(device);
    fs::create_directories(root + "/sim");
    server_ = std::make_unique<SimLinkServer>(root + "/sim", "lock", std::move(device));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    host_ = std::make_unique<test::RecordingHost>(config_);
    host_->link.hid.SetSimDir(root + "/sim");
    ASSERT_TRUE(ConnectDevice(host_->link, &error)) << error;
    server_->WithDevice([](EmulatedDevice& d) {
        d.ClearCounters();
        return 0;
    });
    host_->fields.localPackagePath = root + "/update.dpq";
    host_->makeInhibitor = [this] {
        return std::make_unique<ObservedInhibitor>(
            life_, [this] { return server_->WithDevice([](EmulatedDevice& d) { return d.Counters(); }); });
    };

    ASSERT_TRUE(host_->Run(60000)) << "the worker hung";

    ASSERT_EQ(host_->messages.size(), 1u);
    EXPECT_EQ(host_->messages[0].text, c.message);
    EXPECT_EQ(life_.takes, 1);
    ASSERT_TRUE(life_.taken) << "no lock was taken";
    EXPECT_TRUE(life_.taken->awake) << "the thread does not keep the system awake";
    EXPECT_EQ(life_.taken->device.erases + life_.taken->device.writesDone + life_.taken->device.writesRefused, 0u)
        << "the device was written before the lock was taken";
    ASSERT_TRUE(life_.releasing) << "the lock was never let go";
    EXPECT_TRUE(life_.releasing->awake);
    EXPECT_EQ(life_.releasing->device.finishes, c.finished ? 1u : 0u);
    EXPECT_GT(life_.releasing->device.erases, 0u);
    ASSERT_TRUE(life_.awakeAfterRelease);
    EXPECT_FALSE(*life_.awakeAfterRelease) << "the thread still keeps the system awake after the write";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SleepLockLifeTest,
    ::testing::Values(
        WriteEnd{"Written", {}, shown::kUpdateSucceeded, true},
        WriteEnd{"UnpluggedMidWrite",
                 [](EmulatedDevice& d) { d.Faults().unplugAt = UnplugAtCommand{kCmdWriteBlocks, FaultPhase::kData, 20}; },
                 shown::kTransferFailed, false},
        WriteEnd{"WriteRefused", [](EmulatedDevice& d) { d.Faults().refuse.push_back({kCmdWriteBlocks, 0}); },
                 shown::kTransferFailed, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SleepLockTest, TheLockIsOneAndGoesWithItsHolder) {
    ASSERT_FALSE(KeptAwake());
    std::unique_ptr<SleepInhibitor> inhibitor = MakeSleepInhibitor();
    std::string why;
    ASSERT_TRUE(inhibitor->Take(&why)) << why;
    ASSERT_TRUE(inhibitor->Take(&why)) << why;  // taken again: still the one lock
    EXPECT_TRUE(inhibitor->Held());
    EXPECT_TRUE(KeptAwake());
    inhibitor->Release();
    EXPECT_FALSE(KeptAwake()) << "one release ends the lock taken twice";
    ASSERT_TRUE(inhibitor->Take(&why)) << why;
    inhibitor.reset();  // destroyed while held
    EXPECT_FALSE(KeptAwake());
}

}  // namespace
}  // namespace pelmora
