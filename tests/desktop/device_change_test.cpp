/*
 * Checks the folder watch against emulated devices: a server plugged into the sim folder should
 * show up as an arrival, an unplugged one as a removal. The fixture only forms the sim folder's
 * path, so each test chooses whether the folder exists before the watch starts. Events come back
 * through a ChangeRecorder, declared before the source so that the source is destroyed first and
 * can't call a dead recorder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "config/build_config.h"
#include "desktop/device_change_source.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "tests/desktop/change_recorder.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

class SimFolderWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        simDir_ = (std::filesystem::path(folder_.Path()) / "sim").string();
    }

    // An emulated device served in the sim folder.
    std::unique_ptr<SimLinkServer> Plug(const std::string& name) {
        std::filesystem::create_directories(simDir_);
        const BuildConfig config = DefaultBuildConfig();
        auto server = std::make_unique<SimLinkServer>(simDir_, name, StrictDevice(*MakeProfile("kind2", config), config));
        std::string error;
        EXPECT_TRUE(server->Start(&error)) << error;
        return server;
    }

    static auto Is(int event, const std::string& path) {
        return [event, path](const DeviceChange& c) { return c.event == event && c.devicePath == path; };
    }

    test::TempFolder folder_{"pelmora-watch-"};
    std::string simDir_;
};

TEST_F(SimFolderWatchTest, DevicesThatComeAndGoAreArrivalsAndRemovals) {
    // Plugged before the watch starts, so the exact count of three events below also shows that it
    // was not announced.
    auto present = Plug("present");
    test::ChangeRecorder recorder;
    auto source = WatchSimFolder(simDir_, recorder.Handler(), 50);
    ASSERT_NE(source, nullptr);

    auto device = Plug("dev1");
    const std::string path = SimSocketName("dev1");
    // Each step waits for its event before the next one, as a plug and unplug in quick succession
    // could fall between two looks at the folder.
    ASSERT_TRUE(recorder.WaitFor(Is(kDeviceArrival, path), 5000));
    device->Unplug();
    ASSERT_TRUE(recorder.WaitFor(Is(kDeviceRemoveComplete, path), 5000));
    ASSERT_TRUE(device->Plug());
    // Waits by count, because the first arrival of the same path is still recorded and would
    // satisfy Is(kDeviceArrival, path) at once.
    ASSERT_TRUE(recorder.WaitForCount(3, 5000));

    // A device there at the start is no arrival; each event is one HID broadcast
    // whose path names our device, on the source's own thread.
    const std::vector<DeviceChange> changes = recorder.Changes();
    ASSERT_EQ(changes.size(), 3u);
    const int events[] = {kDeviceArrival, kDeviceRemoveComplete, kDeviceArrival};
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].event, events[i]);
        EXPECT_EQ(changes[i].devicePath, path);
        EXPECT_EQ(MatchInterfaceClass(changes[i].classGuid.data()), kClassHid);
        EXPECT_TRUE(PathMatchesDevice(changes[i].devicePath));
    }
    for (std::thread::id thread : recorder.Threads()) EXPECT_NE(thread, std::this_thread::get_id());

    // Nothing after the source is gone.
    source.reset();
    device->Unplug();
    present->Unplug();
    auto later = Plug("dev2");
    // Three events are already kept, so a fourth could only have come after the reset. The full
    // 300 ms pass when none does.
    EXPECT_FALSE(recorder.WaitForCount(4, 300));
}

// The folder's own change notice wakes the watch: no look is due for a minute.
TEST_F(SimFolderWatchTest, APlugIsSeenWithoutWaitingForTheNextLook) {
    std::filesystem::create_directories(simDir_);
    test::ChangeRecorder recorder;
    auto source = WatchSimFolder(simDir_, recorder.Handler(), 60000);
    ASSERT_NE(source, nullptr);
    auto device = Plug("quick");
    // With 60000 ms between looks and a limit of 5000 ms here, a watch that only polled would time
    // out.
    EXPECT_TRUE(recorder.WaitFor(Is(kDeviceArrival, SimSocketName("quick")), 5000));
    device->Unplug();
    EXPECT_TRUE(recorder.WaitFor(Is(kDeviceRemoveComplete, SimSocketName("quick")), 5000));
}

TEST_F(SimFolderWatchTest, AFolderMadeLaterIsWatchedOnceItIsThere) {
    ASSERT_FALSE(std::filesystem::exists(simDir_));
    test::ChangeRecorder recorder;
    auto source = WatchSimFolder(simDir_, recorder.Handler(), 50);
    ASSERT_NE(source, nullptr);
    // Plug makes the folder and the device together, so this arrival comes from a folder that was
    // absent when the watch began.
    auto device = Plug("late");
    EXPECT_TRUE(recorder.WaitFor(Is(kDeviceArrival, SimSocketName("late")), 5000));
}

}  // namespace
}  // namespace pelmora
