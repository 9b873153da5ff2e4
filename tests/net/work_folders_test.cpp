// Working names from package addresses, the package-file walk, the measure and
// DeleteTree: what every system does alike.
#include "net/work_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/net/work_folders_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::Native;
using test::WorkFoldersTest;

// True when `path` lies inside `folder` (or is it) once "." and ".." are resolved.
bool Inside(const std::string& path, const fs::path& folder) {
    // The comparison works on the text alone and never touches the disk, so the names may point at
    // folders nobody has made. With folder /r, /r/pkg gives "pkg" and passes, /r itself gives "."
    // and passes, and /r/../x gives "../x" and fails. An empty result means no relative path
    // exists, which counts as outside.
    const fs::path rel = fs::path(path).lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

// The names join with "/" on every system (Windows takes it as a separator).
std::string Joined(const std::string& folder, const std::string& name) {
    // The folder must not be empty, since back() needs a last character. A work folder without a
    // base name is the root and already ends in "/", so adding another would make the expected
    // text differ.
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

TEST_F(WorkFoldersTest, NamesFromPackageAddresses) {
    const std::string r = root_.string() + "/";
    struct Case {
        std::string url;
        std::string file;
        std::string base;
        std::string workFolder;
    };
    // An empty file name (usable false) is refused before anything is touched.
    const std::vector<Case> cases = {
        {"http://h/d/pkg.rar", "pkg.rar", "pkg", r + "pkg"},
        {"pkg.tar.7z", "pkg.tar.7z", "pkg.tar", r + "pkg.tar"},
        {"http://h/d/package", "package", "", r},
        {"http://h/d/", "", "", r},
        {"http://h/p.zip?v=1.2&f=a", "p.zip?v=1.2&f=a", "p.zip?v=1", r + "p.zip?v=1"},
        {"http://h/d/..", "", "", r},
        {"http://h/d/.", "", "", r},
        {"http://h/d/...", "...", "..", r},
        {"http://h/d/..zip", "..zip", ".", r},
        {"http://h/d/a\\..\\..\\b.zip", "b.zip", "b", r + "b"},
        {std::string("http://h/d/p\0.zip", 17), "p_.zip", "p_", r + "p_"},
    };
    // The base name is what stands before the last dot, so "p.zip?v=1.2&f=a" is cut to "p.zip?v=1"
    // and "package", with no dot, gives nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const PackageWorkNames n = MakePackageWorkNames(c.url, r);
        EXPECT_EQ(n.fileName, c.file);
        EXPECT_EQ(n.usable, !c.file.empty());
        // The table holds the plain cut: "..." leaves ".." and "..zip" leaves ".". Either one used
        // as a folder name would lead to the parent or the root itself, so an empty base name is
        // expected and the work folder stays the root.
        EXPECT_EQ(n.baseName, c.base == "." || c.base == ".." ? "" : c.base);
        EXPECT_EQ(n.workFolder, c.workFolder);
        EXPECT_EQ(n.extractionFolder, Joined(c.workFolder, "TmpTmp"));
        for (const std::string& p : {n.workFolder, n.downloadedFile, n.extractionFolder}) {
            EXPECT_TRUE(Inside(p, root_)) << p;
            // The address with a zero byte is built with its length of 17, as a literal without
            // one would end after the "p". The byte must come out as "_", because system calls
            // that take C strings would cut the path there.
            EXPECT_EQ(p.find('\0'), std::string::npos);
        }
    }
    // Spelled out once in full: the download keeps its whole file name inside the folder named
    // after the base, next to the extraction folder.
    const PackageWorkNames n = MakePackageWorkNames("http://h/d/pkg.rar", r);
    EXPECT_EQ(n.downloadedFile, r + "pkg/pkg.rar");
    EXPECT_EQ(n.extractionFolder, r + "pkg/TmpTmp");
}

TEST_F(WorkFoldersTest, ArchivePathTestIsCaseSensitive) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/t/pkg/pkg.rar", true}, {"/t/pkg/pkg.zip", true}, {"/t/pkg/pkg.7z", true},
        {"/t/pkg/pkg.RAR", false}, {"/t/pkg/pkg.ZIP", false}, {"/t/pkg/pkg.7Z", false},
        {"/t/pkg/pkg.txt", false}, {"/t/pkg/", false}, {"/t/x/myzip", true},
    };
    // Only the last letters decide, so "myzip" passes without a dot while upper-case endings fail.
    // The package-file match differs on both points.
    for (const auto& [path, expected] : cases) EXPECT_EQ(IsArchivePath(path), expected) << path;
}

TEST_F(WorkFoldersTest, FileExistsOnlyForFilesThatOpen) {
    EXPECT_TRUE(FileExists(File("a.txt").string()));
    // A file of zero bytes still opens, so its size plays no part.
    EXPECT_TRUE(FileExists(File("empty", "").string()));
    EXPECT_FALSE(FileExists(""));
    EXPECT_FALSE(FileExists((root_ / "missing").string()));
    EXPECT_FALSE(FileExists((root_ / "missing" / "a.txt").string()));
    // A folder is there on disk and still gives false.
    EXPECT_FALSE(FileExists(root_.string()));
}

TEST_F(WorkFoldersTest, WalkFindsThePackageInSubFoldersKeepingItsCase) {
    File("x/readme.txt");
    const fs::path pkg = File("x/Data/Sub/UPDATE.DPQ");
    // The match ignores case, yet the path handed back must keep the spelling on disk, or a
    // case-sensitive system would not find the file again.
    EXPECT_EQ(Native(FindPackage(root_ / "x")), Native(pkg));
    EXPECT_EQ(Native(FindPackage(root_ / "x" / "")), Native(pkg));  // a trailing separator changes nothing
}

TEST_F(WorkFoldersTest, WalkCountsAndStopsPerFolder) {
    fs::create_directories(root_ / "empty");
    // A result of -1 means the folder could not be walked, and 0 means it was walked and held
    // nothing. A caller needs both to tell a wrong path from an empty folder.
    EXPECT_EQ(EnumerateFiles((root_ / "missing").string(), [](auto&, bool) { return 0; }, true), -1);
    EXPECT_EQ(EnumerateFiles((root_ / "empty").string(), [](auto&, bool) { return 0; }, true), 0);
    EXPECT_EQ(EnumerateFiles(File("plain").string(), [](auto&, bool) { return 0; }, true), -1);

    // The digit puts 0sub before the files in name order, so its match comes first and can be seen
    // being replaced. f.dpq and c.dpq each follow a match in their own folder and must never reach
    // the callback.
    File("w/0sub/e.dpq");
    File("w/0sub/f.dpq");
    File("w/a.txt");
    File("w/b.dpq");
    File("w/c.dpq");
    std::vector<std::string> seen;
    std::string found;
    const int n = EnumerateFiles(
        (root_ / "w").string(),
        [&](const std::string& p, bool isFolder) {
            seen.push_back(fs::path(p).lexically_relative(root_ / "w").generic_string());
            return MatchPackageFile(p, isFolder, found);
        },
        true);
    // Name order. A match stops its own folder only: the sub-folder stops at
    // e.dpq, the top folder goes on until b.dpq, whose path replaces e.dpq's.
    EXPECT_EQ(seen, (std::vector<std::string>{"0sub/e.dpq", "a.txt", "b.dpq"}));
    // Three files were handed over: one in 0sub and two at the top. The entered sub-folder itself
    // is not counted.
    EXPECT_EQ(n, 3);
    EXPECT_EQ(Native(found), Native(root_ / "w" / "b.dpq"));

    // Several packages in several folders: the folder walked last wins.
    File("v/a/one.dpq");
    File("v/b/two.dpq");
    File("v/b/zz.dpq");
    File("v/c/none.txt");
    // The walk takes a, b, c. one.dpq is replaced by two.dpq, zz.dpq is not reached after that
    // match, and c holds no match and so leaves the result alone.
    EXPECT_EQ(Native(FindPackage(root_ / "v")), Native(root_ / "v" / "b" / "two.dpq"));

    // Without recurse sub-folders are handed over as folders and not entered.
    std::vector<std::pair<std::string, bool>> flat;
    EXPECT_EQ(EnumerateFiles(
                  (root_ / "v").string(),
                  [&](const std::string& p, bool isFolder) {
                      flat.emplace_back(fs::path(p).filename().string(), isFolder);
                      return 0;
                  },
                  false),
              3);
    EXPECT_EQ(flat, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}, {"c", true}}));
}

TEST_F(WorkFoldersTest, PackageFileTest) {
    // The starting text is a marker: a call that returns 0 must leave it as it was, so an earlier
    // match survives later misses.
    std::string out = "before";
    EXPECT_EQ(MatchPackageFile("/t/A.DPQ", true, out), 0);
    EXPECT_EQ(out, "before");
    EXPECT_EQ(MatchPackageFile("/t/a.dpq.txt", false, out), 0);
    // The dot belongs to the ending, and in the next case it stands in a folder's name, which does
    // not count.
    EXPECT_EQ(MatchPackageFile("/t/dpq", false, out), 0);
    EXPECT_EQ(MatchPackageFile("/t.dpq/a", false, out), 0);
    EXPECT_EQ(out, "before");
    EXPECT_EQ(MatchPackageFile("/t/Data.DpQ", false, out), 1);
    EXPECT_EQ(out, "/t/Data.DpQ");
}

TEST_F(WorkFoldersTest, MeasureCountsFilesAndFoldersAndStopsPastALimit) {
    File("m/a.bin", std::string(1000, 'a'));
    File("m/s/t/b.bin", std::string(24, 'b'));
    File("m/s/empty.bin", "");
    const std::string m = (root_ / "m").string();
    const TreeMeasure all = MeasureTree(m);
    EXPECT_TRUE(all.complete);
    EXPECT_EQ(all.bytes, 1024u);
    EXPECT_EQ(all.entries, 5u);  // s, t and the three files
    // Limits equal to the totals, 1024 bytes and 5 entries, still give a complete measure. One
    // less on either side does not.
    EXPECT_TRUE(MeasureTree(m, 1024, 5).complete);
    EXPECT_FALSE(MeasureTree(m, 1023, 0).complete);
    EXPECT_FALSE(MeasureTree(m, 0, 4).complete);
    EXPECT_EQ(MeasureTree((root_ / "missing").string()).entries, 0u);
}

TEST_F(WorkFoldersTest, DeleteTreeRemovesNestedFolders) {
    File("tree/a.txt");
    File("tree/b/c/d.bin");
    File("tree/b/e.bin");
    fs::create_directories(root_ / "tree" / "f" / "g");
    // A neighbour of the tree shows that the deletion stays below the folder it was given.
    const fs::path keep = File("kept.txt", "kept");
    DeleteTree((root_ / "tree").string());
    EXPECT_FALSE(fs::exists(root_ / "tree"));
    EXPECT_TRUE(fs::exists(keep));
    DeleteTree((root_ / "missing").string());  // nothing to do, no failure
    DeleteTree(keep.string());                 // a file given as the folder goes too
    EXPECT_FALSE(fs::exists(keep));
}

}  // namespace
}  // namespace pelmora
