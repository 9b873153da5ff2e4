/*
 * Checks the lock file behind the POSIX instance lock and the folder chosen for it. The file holds
 * its owner's process id and a line end, is closed to group and others and disappears on unlock,
 * yet one left by a killed process doesn't stop the next start. RuntimeFolder is tried with usable
 * and unusable values of XDG_RUNTIME_DIR, which ScopedEnv puts back afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "desktop/instance_lock.h"
#include "tests/desktop/peer_process.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

// Reads the file byte for byte, line end included. One that can't be opened gives an empty string.
std::string Contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(InstanceLockFileTest, TheFileNamesItsHolderAndGoesWithIt) {
    test::TempFolder folder("pelmora-instance-");
    const std::string path = folder.Path() + "/" + kInstanceLockName;
    auto lock = MakeInstanceLock(folder.Path());
    ASSERT_EQ(lock->TryLock(nullptr), InstanceLockState::kTaken);
    EXPECT_EQ(Contents(path), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 0077 covers all rights of group and others: a mode of 0600 passes, while 0644 leaves 0044
    // and fails.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    lock->Unlock();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(InstanceLockFileTest, AFileLeftByACopyThatDiedDoesNotBlock) {
    test::TempFolder folder("pelmora-instance-");
    const std::string path = folder.Path() + "/" + kInstanceLockName;
    const std::string ready = folder.Path() + "/held";
    {
        // The name is passed outright so that the peer uses the same file as MakeInstanceLock does
        // when called with the folder alone.
        test::PeerProcess holder({"hold", folder.Path(), kInstanceLockName, ready});
        ASSERT_TRUE(test::WaitForFile(ready, 30000));
        // A killed process gets no chance to remove its file, which is the state this test needs.
        holder.Kill();
    }
    // The dead copy's file is still there, naming it.
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_NE(Contents(path), std::to_string(::getpid()) + "\n");
    auto lock = MakeInstanceLock(folder.Path());
    ASSERT_EQ(lock->TryLock(nullptr), InstanceLockState::kTaken);
    EXPECT_EQ(Contents(path), std::to_string(::getpid()) + "\n");
}

TEST(InstanceLockFileTest, NoUsableFolderIsAFailureNotAnotherCopy) {
    test::TempFolder folder("pelmora-instance-");
    for (const std::string& place : {folder.Path() + "/missing", std::string()}) {
        SCOPED_TRACE(place);
        std::string why;
        // kFailed has to stay apart from kBusy, which would make a start believe that another copy
        // is running.
        EXPECT_EQ(MakeInstanceLock(place)->TryLock(&why), InstanceLockState::kFailed);
        EXPECT_FALSE(why.empty());
    }
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied before the change, as setenv and unsetenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that was not set before is unset again, not left empty.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(InstanceLockFileTest, RuntimeFolderIsTheSessionsOrOneOfTheUsersOwn) {
    test::TempFolder folder("pelmora-runtime-");
    {
        ScopedEnv env("XDG_RUNTIME_DIR", folder.Path().c_str());
        EXPECT_EQ(RuntimeFolder(), folder.Path());
    }
    // The cast makes the null a const char*, because the loop needs one type for all listed
    // values.
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/folder", "/no/such/folder"}) {
        SCOPED_TRACE(unusable ? unusable : "(unset)");
        ScopedEnv env("XDG_RUNTIME_DIR", unusable);
        const std::string fallback = RuntimeFolder();
        ASSERT_FALSE(fallback.empty());
        struct stat st {};
        // lstat doesn't follow links, so a symbolic link in the folder's place would fail the
        // directory check.
        ASSERT_EQ(::lstat(fallback.c_str(), &st), 0) << fallback;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::getuid());
        // 0022 is the write right of group and others: 0700 and 0755 pass, 0775 fails.
        EXPECT_EQ(st.st_mode & 0022, 0u);
    }
}

}  // namespace
}  // namespace pelmora
