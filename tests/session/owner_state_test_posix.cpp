// The state folder's POSIX side: new folders are the owner's alone, and a FIFO
// in the reader's way does not hang it.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "session/state_folder.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

TEST(StateFolder, EnsureFolderGivesNewFoldersToTheOwnerOnly) {
    const test::TempFolder dir("pelmora-state-");
    const std::string folder = dir.Path() + "/a/b/pelmora/";
    std::string error;
    ASSERT_TRUE(EnsureFolder(folder, &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StateFolder, BoundedReadOfAFifoDoesNotHang) {
    const test::TempFolder dir("pelmora-state-");
    const std::string fifo = dir.Path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string content;
    EXPECT_FALSE(ReadSmallFile(fifo, content, 100)) << "a FIFO must not hang the reader";
}

}  // namespace
}  // namespace pelmora
