// The sleep lock around a device write: python3-dbusmock's logind on a private
// system bus, the update worker writing the emulated device. The lock must be
// in logind's list before the first erase or write and leave it after the last
// reply, however the write ends; without logind the write goes on.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "config/build_config.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "package/package_writer.h"
#include "package/sample_package.h"
#include "private_bus.h"
#include "recording_host.h"
#include "session/sleep_inhibitor.h"
#include "tests/shown_texts.h"
#include "session_test_util.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// Runs an update against an emulated device while watching logind's inhibitor list over D-Bus. The
// fixture starts two private buses per suite, one with a mock logind and one without, and a test
// picks one through DBUS_SYSTEM_BUS_ADDRESS. StartDevice has to come before ObserveLock, which
// sets a factory on the host that StartDevice creates. The inhibitor from that factory forwards to
// the real one and stores in life_ what the device and logind showed at both ends of the lock; the
// test reads it once Run has returned.
struct Inhibitor {
    std::string what, who, why, mode;
};

// logind's list of inhibitors, from the bus DBUS_SYSTEM_BUS_ADDRESS names;
// nullopt when it cannot be asked.
std::optional<std::vector<Inhibitor>> ListInhibitors() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return std::nullopt;
    sd_bus_error error{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL as C++
    sd_bus_message* reply = nullptr;
    // Stays nullopt unless the call succeeds and the reply opens as an array, so an empty list
    // means that logind answered and holds no lock.
    std::optional<std::vector<Inhibitor>> out;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", &error, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        out.emplace();
        // The strings read point into reply, so push_back copies them into std::string members
        // before reply is released. uid and pid are read only because the signature has them.
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        uint32_t uid = 0, pid = 0;
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
            out->push_back({what, who, why, mode});
    }
    // Reached on success and on failure alike; these calls accept an unset error and a null
    // message.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return out;
}

// All four fields must match within one entry, so a lock with our name but another mode does not
// count.
bool ListsOurLock(const std::vector<Inhibitor>& list) {
    for (const Inhibitor& i : list)
        if (i.what == kSleepLockWhat && i.who == kSleepLockWho && i.why == kSleepLockWhy && i.mode == kSleepLockMode)
            return true;
    return false;
}

// logind drops a lock when it sees the descriptor closed, a moment later.
bool ListEmptiesWithin(int boundMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (std::chrono::steady_clock::now() < end) {
        const auto list = ListInhibitors();
        // A query that fails counts as not empty and is tried again. The list must be wholly
        // empty: a lock of any other holder on this bus also keeps the answer false.
        if (list && list->empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// What the device had seen, and what logind listed, when the lock was taken and
// when it was let go.
struct LockMoment {
    DeviceCounters device;
    bool listed = false;
};
struct LockLife {
    // Both moments stay empty when their event did not happen, which the tests tell apart from an
    // event with zero counters.
    std::optional<LockMoment> taken;
    std::optional<LockMoment> released;
    int takes = 0;
};

// The system's inhibitor with a look at the device and at logind at both ends.
class ObservedInhibitor final : public SleepInhibitor {
public:
    ObservedInhibitor(LockLife& life, std::function<LockMoment()> look)
        : real_(MakeSleepInhibitor()), life_(life), look_(std::move(look)) {}
    bool Take(std::string* why) override {
        const bool held = real_->Take(why);
        // Counts attempts, so a Take that failed is included.
        ++life_.takes;
        // The look follows the real Take, when a granted lock should already be listed.
        if (held) life_.taken = look_();
        return held;
    }
    void Release() override {
        // The look comes before the real Release, while the lock should still be listed. The Held
        // check keeps a Release without a lock from overwriting the first record. Destroying the
        // object without Release leaves released empty.
        if (real_->Held()) life_.released = look_();
        real_->Release();
    }
    bool Held() const override { return real_->Held(); }

private:
    std::unique_ptr<SleepInhibitor> real_;
    // The record belongs to the fixture, so it can be read after the inhibitor is gone.
    LockLife& life_;
    std::function<LockMoment()> look_;
};

class SleepLockTest : public ::testing::Test {
protected:
    // The parameterised suite inherits this, so it runs once for each of the two suites; the
    // teardown nulls the pointers in between. A failure is kept in setUpError_ and reported by
    // SetUp in each test.
    static void SetUpTestSuite() {
        logindBus_ = new test::PrivateBus;
        std::string error;
        if (!logindBus_->Start(&error) ||
            !logindBus_->StartMock("logind", "org.freedesktop.login1", true, &error))
            setUpError_ = error;
        plainBus_ = new test::PrivateBus;
        if (setUpError_.empty() && !plainBus_->Start(&error)) setUpError_ = error;
    }
    static void TearDownTestSuite() {
        delete logindBus_;
        delete plainBus_;
        logindBus_ = plainBus_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(setUpError_.empty()) << setUpError_;
        ASSERT_FALSE(folder_.Path().empty());
        root_ = folder_.Path();
        fs::create_directories(root_ + "/sim");
        UseBus(logindBus_->Address());

        // The flag and the entries are cleared together, so the package neither announces a
        // province table nor carries one.
        PackageContents contents = BuildSampleContents({}, config_);
        contents.hasProvinceTable = false;
        contents.provinces.clear();
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(WritePackage(contents, config_, bytes));
        test::WriteAll(root_ + "/update.dpq", std::string(bytes.begin(), bytes.end()));
    }

    // The host goes before the server its link is connected to, and the environment variable is
    // put back last.
    void TearDown() override {
        host_.reset();
        server_.reset();
        bus_.reset();
    }

    void UseBus(const std::string& address) {
        // The old value is put back before the new ScopedEnv saves it. After a second call bus_
        // therefore still restores the value from before the test, not the first bus's address.
        bus_.reset();
        bus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address);
    }

    void StartDevice(const std::function<void(EmulatedDevice&)>& editDevice) {
        std::optional<DeviceProfile> profile = MakeProfile("kind3", config_);
        ASSERT_TRUE(profile);
        EmulatedDevice device(*profile, config_);
        device.SetStrict(true);
        // Faults are set before the device moves into the server; from then on it is reached
        // through WithDevice. An empty function leaves the device without faults.
        if (editDevice) editDevice(device);
        server_ = std::make_unique<SimLinkServer>(root_ + "/sim", "lock", std::move(device));
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        host_ = std::make_unique<test::RecordingHost>(config_);
        host_->link.hid.SetSimDir(root_ + "/sim");
        ASSERT_TRUE(ConnectDevice(host_->link, &error)) << error;
        // Clears what connecting may have counted, so the later checks see only the update's own
        // commands.
        server_->WithDevice([](EmulatedDevice& d) {
            d.ClearCounters();
            return 0;
        });
        host_->fields.localPackagePath = root_ + "/update.dpq";
    }

    void ObserveLock() {
        host_->makeInhibitor = [this] {
            return std::make_unique<ObservedInhibitor>(life_, [this] {
                LockMoment m;
                m.device = server_->WithDevice([](EmulatedDevice& d) { return d.Counters(); });
                const auto list = ListInhibitors();
                // A query that fails counts as not listed.
                m.listed = list && ListsOurLock(*list);
                return m;
            });
        };
    }

    static inline test::PrivateBus* logindBus_ = nullptr;
    static inline test::PrivateBus* plainBus_ = nullptr;
    static inline std::string setUpError_;

    const BuildConfig& config_ = DefaultBuildConfig();
    const test::TempFolder folder_{"pelmora-lock-"};
    std::string root_;
    std::optional<test::ScopedEnv> bus_;
    std::unique_ptr<SimLinkServer> server_;
    std::unique_ptr<test::RecordingHost> host_;
    LockLife life_;
};

struct WriteEnd {
    const char* name;
    std::function<void(EmulatedDevice&)> device;
    const char* message;
    bool finished;  // the finish command was answered before the lock went
};

// GoogleTest finds this by argument type and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const WriteEnd& c, std::ostream* os) { *os << c.name; }

class SleepLockLifeTest : public SleepLockTest, public ::testing::WithParamInterface<WriteEnd> {};

TEST_P(SleepLockLifeTest, HeldFromBeforeTheFirstWriteToAfterTheLastReply) {
    const WriteEnd& c = GetParam();
    StartDevice(c.device);
    ObserveLock();

    ASSERT_TRUE(host_->Run(60000)) << "the worker hung";

    ASSERT_EQ(host_->messages.size(), 1u);
    EXPECT_EQ(host_->messages[0].text, c.message);
    EXPECT_EQ(life_.takes, 1);
    ASSERT_TRUE(life_.taken) << "no lock was taken";
    EXPECT_TRUE(life_.taken->listed) << "logind does not list the lock";
    // Refused writes count too: a single refused write before the lock gives 0 + 0 + 1 = 1 and
    // fails.
    EXPECT_EQ(life_.taken->device.erases + life_.taken->device.writesDone + life_.taken->device.writesRefused, 0u)
        << "the device was written before the lock was taken";
    ASSERT_TRUE(life_.released) << "the lock was never let go";
    EXPECT_TRUE(life_.released->listed);
    EXPECT_EQ(life_.released->device.finishes, c.finished ? 1u : 0u);
    // Shows that the device was really changed under the lock, in the failing cases too; otherwise
    // the zero check above could pass with nothing written.
    EXPECT_GT(life_.released->device.erases, 0u);
    EXPECT_TRUE(ListEmptiesWithin(30000)) << "logind still lists the lock after the write";
}

// The last argument turns each name into the test's suffix, as in "Written". GoogleTest wants
// these unique and without spaces or punctuation.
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

// Without logind, or without any system bus, the update goes on and says so.
TEST_F(SleepLockTest, WithoutLogindTheWriteGoesOnUnlocked) {
    // The second address names a socket that the test does not create, so there the bus itself
    // cannot be opened.
    const std::vector<std::pair<const char*, std::string>> buses = {
        {"bus without logind", plainBus_->Address()},
        {"no bus at all", "unix:path=" + root_ + "/no-bus"},
    };
    for (const auto& [name, address] : buses) {
        SCOPED_TRACE(name);
        UseBus(address);
        StartDevice({});

        ASSERT_TRUE(host_->Run(60000)) << "the worker hung";

        ASSERT_EQ(host_->messages.size(), 1u);
        EXPECT_EQ(host_->messages[0].text, shown::kUpdateSucceeded);
        // rfind with position 0 matches only at the start of the text. The count must be exactly
        // 1, so a missing note and a repeated one both fail.
        EXPECT_EQ(std::count_if(host_->diagnostics.begin(), host_->diagnostics.end(),
                                [](const std::string& d) { return d.rfind("no sleep lock taken: ", 0) == 0; }),
                  1)
            << ::testing::PrintToString(host_->diagnostics);
        // The next pass uses the same folder and server name, so this pair is taken down first,
        // host before server.
        host_.reset();
        server_.reset();
    }
}

TEST_F(SleepLockTest, TheLockIsOneAndGoesWithItsHolder) {
    // The bus is shared by the suite's tests, and a lock that lingers from an earlier one would
    // spoil the count of 1 below.
    ASSERT_TRUE(ListEmptiesWithin(30000));
    std::unique_ptr<SleepInhibitor> inhibitor = MakeSleepInhibitor();
    std::string why;
    ASSERT_TRUE(inhibitor->Take(&why)) << why;
    ASSERT_TRUE(inhibitor->Take(&why)) << why;  // taken again: still the one lock
    const auto list = ListInhibitors();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
    // No Release comes first, so the destructor alone has to give the lock back.
    inhibitor.reset();  // destroyed while held
    EXPECT_TRUE(ListEmptiesWithin(30000));
}

}  // namespace
}  // namespace pelmora
