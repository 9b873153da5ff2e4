// Closing the device from another thread (the window's, on removal) while the
// update worker transfers: the worker's next I/O fails cleanly with result 1,
// nothing waits for ever, and the link can be opened again afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <chrono>
#include <thread>

#include "device/transfer_plan.h"
#include "tests/device/sim_fixture.h"

namespace pelmora {
namespace {

using Clock = std::chrono::steady_clock;
using test::Pattern;

UpdatePackage OldLayoutPackage(const BuildConfig& config, std::size_t pointBytes, bool withAux) {
    PackageContents c;
    std::memcpy(c.infoBlock.data(), config.makerText.data(), 28);
    c.baseImage = Pattern(4096, 1);
    if (withAux) c.auxData = Pattern(64 * 1024, 2);
    c.pointData = Pattern(pointBytes, 3);
    c.sound = Pattern(32 * 1024, 4);
    return test::LoadContents(c, config);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class CloseDuringTransfer : public ::testing::Test {
protected:
    BuildConfig config = BrandedBuildConfig();
    test::TempFolder folder;
    std::unique_ptr<SimLinkServer> server;
    DeviceLink link{config};

    void SetUp() override {
        server = test::ServeDevice(folder.Path(), "unit", test::Profile("old", config), config);
        ASSERT_TRUE(server);
        link.hid.SetSimDir(folder.Path());
        ASSERT_TRUE(ConnectDevice(link, nullptr));
    }
};

TEST_F(CloseDuringTransfer, CloseWhileReportsAreMoving) {
    // A slow link keeps the transfer going long enough to close it halfway.
    server->WithDevice([](EmulatedDevice& d) { d.Timing().reportUs = 100; });
    const UpdatePackage package = OldLayoutPackage(config, 256 * 1024, true);
    std::atomic<int> result{-1};
    std::thread worker([&] { result = SendPackage(link, package); });
    EXPECT_TRUE(WaitUntil([&] { return link.transferDone.load() >= 16 * 1024 || result.load() >= 0; },
                          std::chrono::seconds(30)));
    link.Close();
    EXPECT_TRUE(WaitUntil([&] { return result.load() >= 0; }, std::chrono::seconds(30))) << "the worker hangs";
    worker.join();
    EXPECT_EQ(result.load(), kTransferFailed);
    EXPECT_FALSE(link.transferActive.load());
    link.Close();  // a second close is harmless

    server->WithDevice([](EmulatedDevice& d) { d.Timing().reportUs = 0; });
    EXPECT_TRUE(server->WaitForHost(false, 10000));
    ASSERT_TRUE(ConnectDevice(link, nullptr));
    EXPECT_EQ(SendPackage(link, package), kTransferWritten);
}

TEST_F(CloseDuringTransfer, CloseWakesAWorkerWaitingForASilentDevice) {
    // The reply to a 4 MiB region may take long (its wait is bounded far above the
    // test's limit); the device stays silent, so only the close can end the wait.
    server->WithDevice([](EmulatedDevice& d) {
        d.Faults().replyDelayMs = 600000;
        d.Faults().delayCmd = kCmdWriteBlocks;
    });
    const UpdatePackage package = OldLayoutPackage(config, 4 * 1024 * 1024, false);
    ASSERT_GT(ReplyTimeoutForWrite(package.pointData.paddedLength), 60000);
    std::atomic<int> result{-1};
    std::thread worker([&] { result = SendPackage(link, package); });
    // The reply's wait starts once the last report is out, so this bound only
    // guards against a hang: a loaded machine under wine takes over a minute.
    const bool sent = WaitUntil([&] { return link.transferDone.load() >= package.pointData.paddedLength; },
                                std::chrono::seconds(200));
    EXPECT_TRUE(sent) << "the region's reports never all went out";
    if (sent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(result.load(), -1) << "still waiting for the reply";
    }
    link.Close();
    EXPECT_TRUE(WaitUntil([&] { return result.load() >= 0; }, std::chrono::seconds(30))) << "the worker hangs";
    worker.join();
    EXPECT_EQ(result.load(), kTransferFailed);
    server->Unplug();  // ends the device's long sleep
}

TEST_F(CloseDuringTransfer, RepeatedCloseAtArbitraryMoments) {
    const UpdatePackage package = OldLayoutPackage(config, 64 * 1024, true);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        if (!link.IsConnected()) {
            ASSERT_TRUE(server->WaitForHost(false, 10000));
            ASSERT_TRUE(ConnectDevice(link, nullptr));
        }
        std::atomic<int> result{-1};
        std::thread worker([&] { result = SendPackage(link, package); });
        std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
        std::thread closer([&] { link.Close(); });
        closer.join();
        EXPECT_TRUE(WaitUntil([&] { return result.load() >= 0; }, std::chrono::seconds(30)));
        worker.join();
        EXPECT_TRUE(result.load() == kTransferFailed || result.load() == kTransferWritten) << result.load();
    }
}

}  // namespace
}  // namespace pelmora
