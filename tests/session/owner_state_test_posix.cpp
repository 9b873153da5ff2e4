// The state folder's POSIX side: new folders are the owner's alone, and a FIFO
// in the reader's way does not hang it.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "session/state_folder.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

TEST(StateFolder, EnsureFolderGivesNewFoldersToTheOwnerOnly) {
    const test::TempFolder dir("pelmora-state-");
    const std::string folder = dir.Path() + "/a/b/pelmora/";
    Reason error;
    ASSERT_TRUE(EnsureFolder(folder, &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Every state file helper refuses what is not a plain file in its place, at
// once: a FIFO (it would block the open), a link (to a device it would read
// without end; to a file it would lead the write elsewhere).
TEST(StateFolder, LinksFifosAndDevicesAreRefusedWithoutBlocking) {
    const test::TempFolder dir("pelmora-state-");
    const std::string target = dir.Path() + "/target";
    ASSERT_TRUE(AppendLineSynced(target, "kept"));
    struct Case {
        const char* name;
        std::string path;
        const char* reason;   // support's wording
        const char* chinese;  // the owner's
    };
    const Case cases[] = {
        {"fifo", dir.Path() + "/fifo", "not a regular file", "不是普通文件"},
        {"link to /dev/zero", dir.Path() + "/zero", "a link", "是一个链接"},
        {"link to a file", dir.Path() + "/link", "a link", "是一个链接"},
        {"a device", "/dev/null", "not a regular file", "不是普通文件"},
    };
    ASSERT_EQ(::mkfifo(cases[0].path.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", cases[1].path.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), cases[2].path.c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content;
        Reason error;
        EXPECT_FALSE(ReadSmallFile(c.path, content, 100, &error));
        EXPECT_NE(error.English().find(c.reason), std::string::npos) << error;
        error = Reason();
        EXPECT_FALSE(ReadFileTail(c.path, content, 100, &error));
        EXPECT_NE(error.English().find(c.reason), std::string::npos) << error;
        error = Reason();
        EXPECT_FALSE(AppendLineSynced(c.path, "line", &error));
        EXPECT_NE(error.English().find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.Chinese().rfind(c.path + " " + c.chinese, 0), 0u) << error.Chinese();
    }
    std::string content;
    ASSERT_TRUE(ReadSmallFile(target, content, 100));
    EXPECT_EQ(content, "kept\n") << "nothing was appended through the link";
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
