// The work folders on POSIX systems: TMPDIR, the own folder's owner and mode,
// links, pipes and trees deeper than a path.
#include "net/work_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "tests/net/work_folders_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::WorkFoldersTest;

// WorkRootPath ends in "/", and a path with that ending makes lstat look through a link to its
// target. The tests need the entry itself. A lone "/" is kept.
fs::path WithoutSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

TEST_F(WorkFoldersTest, TempPathFollowsTmpdirAndStaysInTheOwnFolder) {
    const char* old = std::getenv("TMPDIR");
    // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
    // the pointer only tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    setenv("TMPDIR", root_.c_str(), 1);
    // The effective user id is part of the name, so users who share a temporary folder get
    // separate own folders.
    const std::string base = root_.string() + "/pelmora-" + std::to_string(::geteuid()) + "/";
    EXPECT_EQ(WorkRootPath(), base);
    EXPECT_EQ(TempPathWith("Tmp"), base + "Tmp");
    EXPECT_EQ(TempPathWith(""), base);
    EXPECT_EQ(TempPathWith(".."), base);
    EXPECT_EQ(TempPathWith("."), base);
    // Separators become "_", which turns "../etc" into the single name ".._etc". A bare "." or
    // ".." has no separator to replace and is dropped instead.
    EXPECT_EQ(TempPathWith("../etc"), base + ".._etc");
    EXPECT_EQ(TempPathWith("a\\..\\b"), base + "a_.._b");
    const PackageWorkNames n = MakePackageWorkNames("http://h/d/pkg.rar");
    EXPECT_EQ(n.workFolder, base + "pkg");
    // An unset variable is unset again rather than left empty, since the two can be read
    // differently.
    if (old) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
}

TEST_F(WorkFoldersTest, FileExistsIsFalseForAPipe) {
    const fs::path fifo = root_ / "pipe";
    // Nobody opens the writing end, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(FileExists(fifo.string()));  // and did not wait for a writer
}

TEST_F(WorkFoldersTest, WalkNeverFollowsLinks) {
    File("outside/secret.dpq");
    File("walk/inner/real.txt");
    fs::create_directory_symlink(root_ / "outside", root_ / "walk" / "link-dir");
    fs::create_symlink(root_ / "outside" / "secret.dpq", root_ / "walk" / "link.dpq");
    // The target is resolved from the link's own folder, walk/inner, and so leads to the same
    // outside folder as the absolute link.
    fs::create_directory_symlink("../../outside", root_ / "walk" / "inner" / "up");
    ::mkfifo((root_ / "walk" / "fifo.dpq").c_str(), 0600);
    // link.dpq and fifo.dpq both carry the package ending, so an empty result shows that the kind
    // of entry is checked and not just its name.
    EXPECT_EQ(FindPackage(root_ / "walk"), "");
    std::vector<std::string> seen;
    // The second walk records everything handed over. An empty package result alone would not show
    // a link passed to the callback and turned down there.
    EnumerateFiles((root_ / "walk").string(), [&](const std::string& p, bool) { seen.push_back(p); return 0; }, true);
    EXPECT_EQ(seen, std::vector<std::string>{(root_ / "walk" / "inner" / "real.txt").string()});
    // A link given as the folder itself is not walked either.
    EXPECT_EQ(EnumerateFiles((root_ / "walk" / "link-dir").string(), [](auto&, bool) { return 0; }, true), -1);
}

TEST_F(WorkFoldersTest, DeleteTreeRemovesEverythingButNeverFollowsALink) {
    const fs::path keep = File("outside/keep.dpq", "precious");
    File("tree/a.txt");
    File("tree/b/c/d.bin");
    File("tree/b/e.bin");
    fs::create_directory_symlink(root_ / "outside", root_ / "tree" / "b" / "out");
    fs::create_symlink(keep, root_ / "tree" / "keep-link");
    fs::create_symlink(root_ / "nowhere", root_ / "tree" / "dangling");
    File("tree/locked/f.txt");
    // Without any rights the folder can be neither listed nor emptied by an ordinary owner, so
    // DeleteTree has to restore them first. Root is not held back by the mode.
    fs::permissions(root_ / "tree" / "locked", fs::perms::none);
    DeleteTree((root_ / "tree").string() + "/");
    // symlink_status looks at the entry itself. A plain exists() follows links and would report a
    // left-over dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tree")));
    // Reading the text shows that the target was not emptied either, which a check for existence
    // would miss.
    std::ifstream in(keep);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");

    // A link given as the folder: only the link goes.
    fs::create_directory_symlink(root_ / "outside", root_ / "link");
    DeleteTree((root_ / "link").string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
    EXPECT_TRUE(fs::exists(keep));

    DeleteTree((root_ / "missing").string());  // nothing to do, no failure
}

// Builds a chain of `depth` folders below `top` with a file and a link at the
// bottom, working relative to descriptors (the paths pass PATH_MAX).
void MakeDeepChain(const fs::path& top, int depth, const fs::path& linkTarget) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        // Each step uses one short name relative to the open parent, so no call sees the long
        // path. The parent is closed once its child is open, which keeps the number of descriptors
        // small at any depth.
        ASSERT_EQ(::mkdirat(fd, "deepfolder", 0700), 0);
        const int next = ::openat(fd, "deepfolder", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int file = ::openat(fd, "bottom.dpq", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "12345", 5), 5);
    ::close(file);
    ASSERT_EQ(::symlinkat(linkTarget.c_str(), fd, "up"), 0);
    ::close(fd);
}

TEST_F(WorkFoldersTest, TreesDeeperThanAPathAreMeasuredAndRemoved) {
    const fs::path keep = File("outside/keep.txt", "precious");
    // With a PATH_MAX of 4096 this is 409 + 50 = 459 levels, and 459 times 11 is 5049 bytes, well
    // past the limit.
    const int depth = PATH_MAX / 10 + 50;  // "deepfolder/" is 11 bytes a level
    fs::create_directories(root_ / "deep");
    MakeDeepChain(root_ / "deep", depth, root_ / "outside");

    const TreeMeasure all = MeasureTree((root_ / "deep").string());
    EXPECT_TRUE(all.complete);
    // The top folder is not counted, so 459 levels give 461 entries.
    EXPECT_EQ(all.entries, static_cast<uint64_t>(depth) + 2);  // folders, the file, the link
    // A link counts with the length of its target text, not the size of what it points at, and
    // folders add no bytes.
    EXPECT_EQ(all.bytes, 5u + (root_ / "outside").string().size());
    // The walk stops at the first limit it passes.
    EXPECT_FALSE(MeasureTree((root_ / "deep").string(), 0, 10).complete);
    EXPECT_FALSE(MeasureTree((root_ / "deep").string(), 4, 0).complete);

    DeleteTree((root_ / "deep").string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "deep")));
    EXPECT_TRUE(fs::exists(keep));
}

TEST_F(WorkFoldersTest, OwnFolderIsMadePrivateAndRefusedWhenNotOurs) {
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    setenv("TMPDIR", root_.c_str(), 1);
    const fs::path own = WithoutSlash(WorkRootPath());
    fs::create_directories(root_ / "elsewhere");
    struct Case {
        const char* name;
        std::function<void()> make;
        bool ok;
        const char* reasonPart;  // in support's wording
        const char* chinesePart;  // in the owner's
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, true, "", ""},
        {"ours but open to all", [&] { fs::create_directory(own); fs::permissions(own, fs::perms::all); }, true, "", ""},
        {"a link to a folder", [&] { fs::create_directory_symlink(root_ / "elsewhere", own); }, false, "link",
         " 是一个链接"},
        {"a file", [&] { std::ofstream(own) << "x"; }, false, "not a folder", " 不是文件夹"},
        {"another user's", [&] { fs::create_directory(own); ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0); },
         false, "another user", " 属于另一个用户"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(own, ec);
        if (c.name == std::string("another user's") && ::geteuid() != 0) continue;  // needs chown
        c.make();
        Reason reason;
        EXPECT_EQ(PrepareWorkRoot(&reason), c.ok) << reason;
        EXPECT_NE(reason.English().find(c.reasonPart), std::string::npos) << reason;
        EXPECT_NE(reason.Chinese().find(c.chinesePart), std::string::npos) << reason.Chinese();
        if (c.ok) {
            struct stat st {};
            ASSERT_EQ(::lstat(own.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
    if (old) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
}

// The free space before downloading is asked of a file not yet made, in folders
// that may not exist yet: it is the space of the nearest folder that does. A
// path that cannot be made (under a regular file) has none.
TEST_F(WorkFoldersTest, FreeSpaceOfAPathNotYetMadeIsItsFoldersSpace) {
    const std::string root = root_.string();
    std::ofstream(root + "/file").put('x');
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(root.c_str(), &vfs), 0);
    const double folderBytes = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    struct Case {
        const char* name;
        std::string path;
        bool known;
    };
    const Case cases[] = {
        {"the folder itself", root, true},
        {"a file not yet made", root + "/update.7z", true},
        {"two folders not yet made", root + "/a/b/update.7z", true},
        {"under a regular file", root + "/file/update.7z", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<uint64_t> free = FreeBytesAt(c.path);
        ASSERT_EQ(free.has_value(), c.known);
        // Others write to the same disk meanwhile: within 1 % of the folder's.
        if (c.known) {
            EXPECT_NEAR(static_cast<double>(*free), folderBytes, folderBytes / 100 + 1);
        }
    }
    EXPECT_FALSE(fs::exists(root_ / "a")) << "asking made the folder";
}

}  // namespace
}  // namespace pelmora
