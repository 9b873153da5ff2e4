/*
 * Checks the instance lock's rules without regard to platform: one holder at a time, within a
 * process and between processes, and free again after an unlock, the end of the object or the
 * death of the holder. The locks of a test share one folder and name and so compete with each
 * other. desktop_peer plays the other process and tells by its exit code what it got.
 */
#include <gtest/gtest.h>

#include "desktop/instance_lock.h"
#include "tests/desktop/peer_process.h"
#include "tests/desktop/unique_name.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }
    std::unique_ptr<InstanceLock> Lock() const { return MakeInstanceLock(folder_.Path(), name_); }

    test::TempFolder folder_{"pelmora-instance-"};
    // Made once per fixture, so that each Lock() of a test and the peers it starts mean the same
    // lock.
    const std::string name_ = test::UniqueName("WM_APP_ONE_HANDLE");
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndFreeAgainAfterIt) {
    auto first = Lock();
    auto second = Lock();
    std::string why;
    ASSERT_EQ(first->TryLock(&why), InstanceLockState::kTaken) << why;
    EXPECT_TRUE(first->Held());
    EXPECT_EQ(first->TryLock(nullptr), InstanceLockState::kTaken);  // already ours

    EXPECT_EQ(second->TryLock(&why), InstanceLockState::kBusy);
    EXPECT_FALSE(second->Held());
    EXPECT_FALSE(why.empty());

    first->Unlock();
    EXPECT_FALSE(first->Held());
    first->Unlock();  // harmless
    ASSERT_EQ(second->TryLock(nullptr), InstanceLockState::kTaken);
    // The roles are swapped now: having held the lock before gives first no claim to it.
    EXPECT_EQ(first->TryLock(nullptr), InstanceLockState::kBusy);

    // Letting the object go lets the lock go.
    second.reset();
    EXPECT_EQ(first->TryLock(nullptr), InstanceLockState::kTaken);
}

TEST_F(InstanceLockTest, AnotherProcessIsRefusedWhileItIsHeld) {
    auto lock = Lock();
    ASSERT_EQ(lock->TryLock(nullptr), InstanceLockState::kTaken);
    {
        test::PeerProcess peer({"lock", folder_.Path(), name_});
        ASSERT_TRUE(peer.Started()) << peer.Why();
        // The peer tries once and ends without waiting for the lock, so the 30000 ms only allow
        // for a slow process start.
        EXPECT_EQ(peer.Wait(30000), test::kPeerBusy);
    }
    lock->Unlock();
    test::PeerProcess peer({"lock", folder_.Path(), name_});
    ASSERT_TRUE(peer.Started()) << peer.Why();
    EXPECT_EQ(peer.Wait(30000), test::kPeerTaken);
    // And it let go when it ended.
    EXPECT_EQ(lock->TryLock(nullptr), InstanceLockState::kTaken);
}

TEST_F(InstanceLockTest, LockOfACopyThatDiedIsTakenOver) {
    const std::string ready = folder_.Path() + "/held";
    test::PeerProcess holder({"hold", folder_.Path(), name_, ready});
    ASSERT_TRUE(holder.Started()) << holder.Why();
    // The peer writes this file after it has taken the lock, so the kBusy below doesn't depend on
    // timing.
    ASSERT_TRUE(test::WaitForFile(ready, 30000));

    auto lock = Lock();
    EXPECT_EQ(lock->TryLock(nullptr), InstanceLockState::kBusy);
    // Kill returns only once the process has ended, so the next attempt doesn't race with its
    // death.
    holder.Kill();
    EXPECT_EQ(lock->TryLock(nullptr), InstanceLockState::kTaken);
}

}  // namespace
}  // namespace pelmora
