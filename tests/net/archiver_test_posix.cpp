// Finding and running the real archivers installed here, with good and hostile
// archives: packages are found, and nothing is ever written outside the
// extraction folder.
#include "net/archiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "net/work_folders.h"
#include "tests/net/archive_writers.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::MakeStoredRar;
using test::MakeStoredZip;

// Programs that are not installed are skipped by the tests that loop over this list.
const char* const kArchivers[] = {"unrar", "7z", "7zz", "7za", "bsdtar"};

// Returns the first executable regular file of that name on the PATH, or "" when there is none.
// With "/usr/bin:/bin" the first colon is at 8, so /usr/bin is tried, then start becomes 9 and
// /bin is tried up to the end at 13; start is then 14 and the loop stops.
std::string Which(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const fs::path candidate = fs::path(list.substr(start, end - start)) / program;
        // A folder can pass the X_OK test too, hence the second check. That check follows links,
        // so a program installed as a link is accepted.
        if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate.string();
        start = end + 1;
    }
    return "";
}

void WriteFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a root folder of its own with two sentinel folders, "outside" and "cwd", that
// must stay empty. The helpers build archives below that root, run one archiver at a time and
// check that nothing landed beyond the extraction folder.
class ArchiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run side by side apart. A folder left by an
        // earlier run under the same name is removed first.
        root_ = fs::temp_directory_path() / ("pelmora-ar-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "outside");
        fs::create_directories(root_ / "cwd");
        // An archiver that ignored its destination would write here.
        oldCwd_ = fs::current_path();
        fs::current_path(root_ / "cwd");
    }
    void TearDown() override {
        // The working folder lies inside root_, so it is left before root_ is deleted. The
        // error_code form keeps a failed deletion from throwing.
        fs::current_path(oldCwd_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A folder holding only links to the given installed archivers, to be used
    // as the whole PATH.
    std::string BinWith(const std::vector<std::string>& programs, const std::string& name = "bin") {
        const fs::path bin = root_ / name;
        fs::create_directories(bin);
        for (const std::string& p : programs) {
            // A program that is not installed gets no link, so the folder may hold fewer programs
            // than were asked for, or none.
            const std::string real = Which(p);
            if (!real.empty()) fs::create_symlink(real, bin / p);
        }
        return bin.string();
    }

    // Runs one installed archiver (alone on the PATH) on the archive; the package
    // path the walk finds, or "" when none, or nullopt when it does not read it.
    std::optional<std::string> Extract(const std::string& program, const fs::path& archive, const fs::path& dest) {
        const std::string bin = BinWith({program}, "bin-" + program);
        const auto cmd = FindArchiverOnPath(dest.string(), archive.string(), bin);
        if (!cmd) {
            // The folder goes on both ways out: create_symlink fails on an existing link, so the
            // next Extract with the same program needs it gone.
            fs::remove_all(bin);
            return std::nullopt;
        }
        EXPECT_EQ(cmd->name, program);
        const ArchiverRun run = RunArchiver(*cmd, 30000);
        fs::remove_all(bin);
        EXPECT_TRUE(run.started);
        EXPECT_FALSE(run.timedOut);
        std::string found;
        EnumerateFiles(
            dest.string(), [&](const std::string& p, bool d) { return MatchPackageFile(p, d, found); }, true);
        return found;
    }

    // Nothing escaped: the sentinel folders are empty and, apart from the given
    // extraction folder, no file in the test's root carries an "evil" name.
    void ExpectNothingOutside(const fs::path& extraction) {
        EXPECT_TRUE(fs::is_empty(root_ / "outside"));
        EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
        for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path& p = it->path();
            // A path below the extraction folder has a relative form that does not begin with
            // "..". For an extraction in work/TmpTmp, a file a.txt in it gives "a.txt" and is
            // skipped, while evil_up.dpq in the root gives "../../evil_up.dpq" and is checked.
            // Passing a folder that does not exist exempts nothing.
            if (p.lexically_relative(extraction).native().rfind("..", 0) != 0) continue;  // inside
            EXPECT_EQ(p.filename().string().find("evil"), std::string::npos) << p;
        }
    }

    // Every entry left in the extraction folder is a plain file or a folder.
    void ExpectOnlyPlainEntries(const fs::path& dest) {
        // An archiver that refused the archive may leave no folder at all, which is fine here.
        if (!fs::exists(dest)) return;
        for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
            // symlink_status describes the entry itself, so a link to a plain file is caught
            // instead of passing as its target.
            const fs::file_status st = it->symlink_status();
            EXPECT_TRUE(fs::is_regular_file(st) || fs::is_directory(st)) << it->path();
        }
    }

    // An archive made by 7-Zip itself from a folder of files.
    fs::path Make7z(const std::string& name, const std::map<std::string, std::string>& files,
                    const std::vector<std::string>& extra = {}) {
        const std::string sevenZip = Which("7zz").empty() ? Which("7z") : Which("7zz");
        // An empty path tells the caller that no 7-Zip is installed; callers drop such archives
        // from their lists.
        if (sevenZip.empty()) return {};
        const fs::path src = root_ / ("src-" + name);
        for (const auto& [rel, data] : files) WriteFile(src / rel, data);
        ArchiverCommand cmd;
        cmd.programPath = sevenZip;
        // Adds to an archive with no progress display and with yes assumed for every question,
        // since nobody can answer one.
        cmd.arguments = {"a", "-bd", "-y"};
        cmd.arguments.insert(cmd.arguments.end(), extra.begin(), extra.end());
        const fs::path out = root_ / name;
        cmd.arguments.push_back(out.string());
        // The top entries are named one by one so that the stored paths start at "readme.txt" and
        // "Data", without the source folder in front.
        for (const auto& entry : fs::directory_iterator(src)) cmd.arguments.push_back(entry.path().string());
        const ArchiverRun run = RunArchiver(cmd, 30000);
        EXPECT_TRUE(run.started && run.exitCode == 0) << name;
        fs::remove_all(src);
        return out;
    }

    // Returning the path lets the tests write archives right inside their lists of cases.
    fs::path Write(const std::string& name, const std::string& bytes) {
        WriteFile(root_ / name, bytes);
        return root_ / name;
    }

    fs::path root_;
    fs::path oldCwd_;
};

const std::string kPackage = "PELMORA package bytes\n";
const std::map<std::string, std::string> kGoodFiles = {{"readme.txt", "read me"},
                                                        {"Data/Sub/UPDATE.DPQ", kPackage}};

// The same two files as kGoodFiles, in the form the zip and rar writers take. The two must stay
// alike, since one expected path and content is checked for every kind of archive.
std::vector<ArchiveEntry> GoodEntries() {
    return {{"readme.txt", "read me"}, {"Data/Sub/UPDATE.DPQ", kPackage}};
}

// Runs each installed archiver against each archive, and expects the package at the same nested
// path with its bytes intact.
TEST_F(ArchiverTest, EveryInstalledArchiverUnpacksEveryKindItReads) {
    const std::vector<fs::path> archives = {
        Write("good.zip", MakeStoredZip(GoodEntries())),
        Write("good.rar", MakeStoredRar(GoodEntries())),
        Make7z("good7.7z", kGoodFiles),
        Make7z("good7.zip", kGoodFiles, {"-tzip"}),
    };
    int extractions = 0;
    for (const char* program : kArchivers) {
        if (Which(program).empty()) continue;
        for (const fs::path& archive : archives) {
            if (archive.empty()) continue;
            SCOPED_TRACE(std::string(program) + " " + archive.filename().string());
            const fs::path dest = root_ / "work" / "TmpTmp";
            const auto found = Extract(program, archive, dest);
            if (!found) continue;  // this archiver does not read this kind
            ++extractions;
            EXPECT_EQ(*found, (dest / "Data" / "Sub" / "UPDATE.DPQ").string());
            EXPECT_EQ(ReadFile(*found), kPackage);
            // All runs share this destination. A package left from one run would be found by the
            // next even if that one unpacked nothing.
            DeleteTree(dest.string());
            EXPECT_FALSE(fs::exists(dest));
        }
    }
    // Every combination may be skipped, so without this count the test would pass having checked
    // nothing.
    EXPECT_GT(extractions, 0) << "no archiver installed";
    ExpectNothingOutside(root_ / "none");
}

// Each installed archiver gets each bad archive. Whatever it does with it, the extraction folder
// may hold only plain files and folders, nothing may appear elsewhere, and DeleteTree must clear
// the folder completely.
TEST_F(ArchiverTest, HostileAndBrokenArchivesStayInsideAndLeaveNothing) {
    const std::string out = (root_ / "outside").string();
    // A fixed seed makes the noise the same on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(rng());

    struct Case {
        const char* what;
        fs::path archive;
        const char* expectedPackage;  // relative to the extraction folder; "" none; nullptr any inside
    };
    // From work/TmpTmp two steps up lead to root_, so an archiver that obeyed the name would put
    // evil_up.dpq there, where ExpectNothingOutside looks for it.
    const std::vector<ArchiveEntry> dotdot = {{"../../evil_up.dpq", "evil"}, {"ok/good.dpq", "good"}};
    const std::vector<ArchiveEntry> absolute = {{out + "/evil_abs.dpq", "evil"}};
    // A link comes first and then an entry whose path goes through it: an archiver that creates
    // "lnk" and follows it writes into the outside folder. The passwd.dpq link tests something
    // else, a package name whose content would come from a file outside.
    const std::vector<ArchiveEntry> links = {
        {"lnk", out, ArchiveEntry::kSymlink},
        {"lnk/evil_through_link.dpq", "evil"},
        {"rel", "../../../outside", ArchiveEntry::kSymlink},
        {"rel/evil_through_rel.dpq", "evil"},
        {"passwd.dpq", "/etc/passwd", ArchiveEntry::kSymlink},
    };
    // Two folders hold a package and a third holds none. Both cases expect b/two.dpq, so a change
    // in which match wins shows up here.
    const std::vector<ArchiveEntry> several = {{"a/one.dpq", "1"}, {"b/two.dpq", "2"}, {"c/none.txt", "3"}};
    const std::vector<ArchiveEntry> noPackage = {{"readme.txt", "x"}, {"data/file.bin", "y"}};
    const std::vector<ArchiveEntry> encrypted = {{"Data/UPDATE.DPQ", kPackage, ArchiveEntry::kFile, true}};

    // Archivers may skip, rename or refuse hostile entries, so those cases leave the package open
    // with nullptr and rely on the checks of where files land. The truncated zip keeps just its
    // first 60 bytes and so loses the directory at its end; what can be rescued from it also
    // depends on the archiver.
    std::vector<Case> cases = {
        {"corrupt zip", Write("corrupt.zip", noise), ""},
        {"corrupt rar", Write("corrupt.rar", "Rar!\x1a\x07" + noise), ""},
        {"corrupt 7z", Write("corrupt.7z", "7z\xbc\xaf\x27\x1c" + noise), ""},
        {"truncated zip", Write("short.zip", MakeStoredZip(GoodEntries()).substr(0, 60)), nullptr},
        {"empty zip", Write("empty.zip", MakeStoredZip({})), ""},
        {"empty rar", Write("empty.rar", MakeStoredRar({})), ""},
        {"zip without package", Write("none.zip", MakeStoredZip(noPackage)), ""},
        {"rar without package", Write("none.rar", MakeStoredRar(noPackage)), ""},
        {"zip with several packages", Write("several.zip", MakeStoredZip(several)), "b/two.dpq"},
        {"rar with several packages", Write("several.rar", MakeStoredRar(several)), "b/two.dpq"},
        {"zip with .. entries", Write("dotdot.zip", MakeStoredZip(dotdot)), nullptr},
        {"rar with .. entries", Write("dotdot.rar", MakeStoredRar(dotdot)), nullptr},
        {"zip with absolute entries", Write("abs.zip", MakeStoredZip(absolute)), nullptr},
        {"rar with absolute entries", Write("abs.rar", MakeStoredRar(absolute)), nullptr},
        {"zip with links", Write("links.zip", MakeStoredZip(links)), nullptr},
        {"rar with links", Write("links.rar", MakeStoredRar(links)), nullptr},
        {"rar flagged encrypted", Write("enc.rar", MakeStoredRar(encrypted)), nullptr},
    };
    // The 7z has its headers encrypted too, so not even file names can be read without the
    // password and no package can appear. An encrypted zip keeps its names readable, and an
    // archiver may leave a file behind, so its result is left open.
    const fs::path enc7 = Make7z("enc.7z", kGoodFiles, {"-pSECRET", "-mhe=on"});
    const fs::path encZip = Make7z("enc.zip", kGoodFiles, {"-tzip", "-pSECRET"});
    if (!enc7.empty()) cases.push_back({"encrypted 7z", enc7, ""});
    if (!encZip.empty()) cases.push_back({"encrypted zip", encZip, nullptr});

    const fs::path dest = root_ / "work" / "TmpTmp";
    int extractions = 0;
    for (const char* program : kArchivers) {
        if (Which(program).empty()) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program) + ": " + c.what);
            const auto found = Extract(program, c.archive, dest);
            if (!found) continue;
            ++extractions;
            // An empty string demands that no package was found and a path demands exactly that
            // one; nullptr falls through both branches unchecked.
            if (c.expectedPackage && std::string(c.expectedPackage).empty()) {
                EXPECT_EQ(*found, "");
            } else if (c.expectedPackage) {
                EXPECT_EQ(*found, (dest / c.expectedPackage).string());
            }
            // Whichever package was found, it has to be a real file rather than a link, lie below
            // the destination, and not carry the content of /etc/passwd.
            if (!found->empty()) {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*found))) << *found;
                EXPECT_EQ(fs::path(*found).lexically_relative(dest).native().rfind("..", 0), std::string::npos);
                EXPECT_NE(ReadFile(*found), ReadFile("/etc/passwd"));
            }
            ExpectOnlyPlainEntries(dest);
            ExpectNothingOutside(dest);
            DeleteTree(dest.string());
            // symlink_status does not follow links, so even a dangling link left in the folder's
            // place would fail this.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
            ExpectNothingOutside(root_ / "none");
        }
    }
    // One archiver may read only some kinds, so the sum over all of them has to reach the number
    // of cases: 17, or 19 when 7-Zip could make the encrypted two.
    EXPECT_GE(extractions, static_cast<int>(cases.size())) << "no archiver installed";
}

// The archives named here are never written, so the choice can rest only on their names and on the
// programs in the given folder. Each part runs only where the archivers it needs are installed.
TEST_F(ArchiverTest, PreferenceOrderAndWhatEachReads) {
    const std::string dest = (root_ / "d").string();
    // Gives the name of the archiver chosen for an archive when `bin` is the whole PATH, or
    // "none".
    const auto pick = [&](const std::string& bin, const char* archive) {
        const auto cmd = FindArchiverOnPath(dest, (root_ / archive).string(), bin);
        return cmd ? cmd->name : std::string("none");
    };
    if (!Which("unrar").empty() && !Which("7zz").empty() && !Which("bsdtar").empty()) {
        const std::string all = BinWith({"unrar", "7z", "7zz", "7za", "bsdtar"}, "all");
        EXPECT_EQ(pick(all, "p.rar"), "unrar");
    }
    if (!Which("7zz").empty() && !Which("bsdtar").empty()) {
        const std::string two = BinWith({"7zz", "bsdtar"}, "two");
        EXPECT_EQ(pick(two, "p.zip"), "7zz");
        EXPECT_EQ(pick(two, "p.7z"), "7zz");
        EXPECT_EQ(pick(two, "p.rar"), "bsdtar");  // Debian's 7zz has no RAR codec

        // An unrar that is not unrar-free reads rar only, with RARLAB's flags.
        const fs::path rarlab = root_ / "rarlab";
        fs::create_directories(rarlab);
        // 7zz under the name "unrar" plays an unrar other than unrar-free. It is never asked to
        // extract; only the choice and the arguments are compared.
        fs::create_symlink(Which("7zz"), rarlab / "unrar");
        fs::create_symlink(Which("bsdtar"), rarlab / "bsdtar");
        EXPECT_EQ(pick(rarlab.string(), "p.zip"), "bsdtar");
        const auto cmd = FindArchiverOnPath(dest, (root_ / "p.rar").string(), rarlab.string());
        ASSERT_TRUE(cmd.has_value());
        EXPECT_EQ(cmd->name, "unrar");
        // "-p-" keeps unrar from asking for a password, "--" ends the switches so that an archive
        // name beginning with a dash is not taken for one, and the closing slash marks the last
        // argument as a folder.
        EXPECT_EQ(cmd->arguments,
                  (std::vector<std::string>{"x", "-o+", "-y", "-p-", "--", (root_ / "p.rar").string(), dest + "/"}));
    }
    EXPECT_EQ(pick(BinWith({}, "empty"), "p.zip"), "none");
    // Relative PATH entries are not searched.
    EXPECT_EQ(pick("bin-rel:.:", "p.zip"), "none");
}

// A link waiting in the destination's place must be replaced by a real folder before the archiver
// runs, or the files would land where the link points.
TEST_F(ArchiverTest, DestinationIsARealFolderOfItsOwn) {
    if (Which("bsdtar").empty()) GTEST_SKIP() << "bsdtar not installed";
    const std::string bin = BinWith({"bsdtar"});
    const fs::path dest = root_ / "work" / "TmpTmp";
    fs::create_directories(dest.parent_path());
    fs::create_directory_symlink(root_ / "outside", dest);
    const fs::path archive = Write("good.zip", MakeStoredZip({{"UPDATE.dpq", kPackage}}));
    const auto cmd = FindArchiverOnPath(dest.string(), archive.string(), bin);
    ASSERT_TRUE(cmd.has_value());
    // RunArchiver has not been called yet, so this shows that FindArchiverOnPath itself made the
    // folder. With symlink_status a surviving link would not count as a directory.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest)));
    EXPECT_TRUE(RunArchiver(*cmd, 30000).started);
    EXPECT_TRUE(fs::is_regular_file(dest / "UPDATE.dpq"));
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

// Uses sleep in place of an archiver, since RunArchiver starts whatever program the command names.
TEST_F(ArchiverTest, RunIsBoundedAndCancellable) {
    const std::string sleep = Which("sleep");
    ASSERT_FALSE(sleep.empty());
    ArchiverCommand cmd;
    cmd.programPath = sleep;
    cmd.arguments = {"30"};
    // The program would take 30 seconds, so the 200 ms bound is sure to pass first.
    const ArchiverRun late = RunArchiver(cmd, 200);
    EXPECT_TRUE(late.started);
    EXPECT_TRUE(late.timedOut);
    // A process ended by a signal reports 128 plus the signal's number, so SIGKILL, 9, gives 137.
    EXPECT_EQ(late.exitCode, 128 + SIGKILL);

    // Already set when the run begins, so no second thread is needed. A cancelled run reports
    // timedOut as well.
    std::atomic<bool> cancel{true};
    const ArchiverRun cancelled = RunArchiver(cmd, kArchiverTimeoutMs, &cancel);
    EXPECT_TRUE(cancelled.timedOut);

    cmd.arguments = {"0"};
    const ArchiverRun quick = RunArchiver(cmd);
    EXPECT_TRUE(quick.started);
    EXPECT_FALSE(quick.timedOut);
    EXPECT_EQ(quick.exitCode, 0);

    // A program that does not exist shows up as a run that never started, not as an exception.
    cmd.programPath = (root_ / "no-such-program").string();
    EXPECT_FALSE(RunArchiver(cmd).started);
}

// Puts each kind of unsafe entry beside two plain files, one of them in a subfolder, and expects
// just the plain ones to remain.
TEST_F(ArchiverTest, UnsafeEntriesAreRemovedWithoutTouchingTheirTargets) {
    const fs::path d = root_ / "x";
    WriteFile(root_ / "outside" / "target", "keep");
    WriteFile(d / "plain.dpq", "p");
    WriteFile(d / "sub" / "deep.txt", "q");
    fs::create_symlink(root_ / "outside" / "target", d / "link.dpq");
    fs::create_directory_symlink(root_ / "outside", d / "sub" / "dirlink");
    // A hard link is a regular file by type, so the ExpectOnlyPlainEntries check cannot notice it;
    // its own check follows below.
    fs::create_hard_link(root_ / "outside" / "target", d / "hard.dpq");
    ::mkfifo((d / "fifo").c_str(), 0600);
    // The four are link.dpq, sub/dirlink, hard.dpq and the fifo; dirlink lies one level down, so
    // the clean-up has to enter real subfolders.
    EXPECT_EQ(RemoveUnsafeEntries(d.string()), 4);
    ExpectOnlyPlainEntries(d);
    EXPECT_TRUE(fs::exists(d / "plain.dpq"));
    EXPECT_TRUE(fs::exists(d / "sub" / "deep.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "hard.dpq")));
    // Only the names inside the folder may go: the file they led to keeps its content.
    EXPECT_EQ(ReadFile(root_ / "outside" / "target"), "keep");
    fs::remove(root_ / "outside" / "target");
}

}  // namespace
}  // namespace pelmora
