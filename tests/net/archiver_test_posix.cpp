// Unpacking in process on Linux, with archives made by other tools (7-Zip,
// bsdtar, Python's zipfile) and by the tests' own RAR writers: every format
// with ASCII, Chinese and sub-folder names comes out byte-exact, and every
// damaged, hostile or oversized archive fails with its reason and leaves
// nothing behind.
#include "net/archiver.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "net/work_folders.h"
#include "tests/net/archive_makers_posix.h"
#include "tests/net/archive_writers.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::MakeStoredRar;
using test::MakeStoredRar5;
using test::MakeStoredZip;

// Incompressible, so every compressor keeps the bytes where a flipped bit
// lands in the entry's data.
std::string PackageBytes(std::size_t n = 64 * 1024) {
    // The seed is fixed, so the bytes are the same on every run and in every call, and a shorter
    // result is the start of a longer one. A failing case can therefore be repeated exactly.
    std::mt19937 rng(20250314);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Each test gets its own tree: "outside" stands for the places an archive must not reach, "make"
// is scratch space for the archive makers, and dest_ is the extraction folder.
class UnpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's folders.
        root_ = fs::temp_directory_path() / ("pelmora-unpack-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "outside");
        fs::create_directories(root_ / "make");
        // Only the path is set here. Neither "work" nor "TmpTmp" exists yet, so Unpack can check
        // that FindArchiver makes the folder.
        dest_ = root_ / "work" / "TmpTmp";
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed removal without throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Goes the whole way for one archive: write it to a file, let FindArchiver prepare the command
    // and the folder, run it, then turn the result into words in the languages the caller asked
    // for. A successful run leaves dest_ filled, so a caller that loops has to delete it before
    // the next round.
    ArchiverRun Unpack(const std::string& bytes, const std::string& ending, const ExtractionBounds& bounds = {},
                       std::string* reason = nullptr, std::string* chinese = nullptr) {
        const fs::path archive = root_ / ("archive" + ending);
        // The stream is a temporary that closes at the end of this statement, so the whole archive
        // is in the file before FindArchiver looks at it.
        std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
        const std::optional<ArchiverCommand> cmd = FindArchiver(dest_.string(), archive.string());
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one, hence EXPECT and a separate early return.
        EXPECT_TRUE(cmd.has_value());
        if (!cmd) return {};
        // symlink_status does not follow links, so a link to a folder fails here. The check sits
        // before the run, because by then the folder must already be a real one.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest_)));
        const ArchiverRun run = RunArchiver(*cmd, bounds);
        if (reason) *reason = ExtractionReason(*cmd, run).English();
        if (chinese) *chinese = ExtractionReason(*cmd, run).Chinese();
        return run;
    }

    // Returns the full path that MatchPackageFile settled on while the files were walked, or an
    // empty string if nothing matched.
    std::string Found() const {
        std::string found;
        EnumerateFiles(
            dest_.string(), [&](const std::string& p, bool d) { return MatchPackageFile(p, d, found); }, true);
        return found;
    }

    fs::path root_;
    fs::path dest_;
};

// One way of making an archive. The ending becomes that of the archive file, and make returns an
// empty string when the archive could not be made.
struct Format {
    const char* name;
    const char* ending;
    std::function<std::string(const fs::path& work, const std::map<std::string, std::string>& files)> make;
};

// The map hands out its names in sorted order, so the entries are written in that order, all as
// plain files without flags.
std::vector<ArchiveEntry> EntriesOf(const std::map<std::string, std::string>& files) {
    std::vector<ArchiveEntry> out;
    for (const auto& [name, bytes] : files) out.push_back({name, bytes});
    return out;
}

const std::vector<Format>& Formats() {
    // Built once, on the first call. Several makers share an ending, and RAR 4 and RAR 5 both use
    // ".rar", so the ending alone does not tell the reader which variant it has.
    static const std::vector<Format> formats = {
        {"7z by 7-Zip", ".7z", [](auto& w, auto& f) { return test::MakeWith7z(w, f); }},
        {"zip by 7-Zip", ".zip", [](auto& w, auto& f) { return test::MakeWith7z(w, f, {"-tzip"}); }},
        {"zip by bsdtar", ".zip", [](auto& w, auto& f) { return test::MakeWithBsdtar(w, f, "zip"); }},
        {"7z by bsdtar", ".7z", [](auto& w, auto& f) { return test::MakeWithBsdtar(w, f, "7zip"); }},
        {"zip by Python, UTF-8 names", ".zip", [](auto& w, auto& f) { return test::MakeWithPython(w, f, "utf8"); }},
        {"zip by Python, GBK names", ".zip", [](auto& w, auto& f) { return test::MakeWithPython(w, f, "gbk"); }},
        {"RAR 4", ".rar", [](auto&, auto& f) { return MakeStoredRar(EntriesOf(f)); }},
        {"RAR 5", ".rar", [](auto&, auto& f) { return MakeStoredRar5(EntriesOf(f)); }},
    };
    return formats;
}

TEST_F(UnpackTest, EveryFormatWithEveryKindOfNameComesOutByteExact) {
    const std::string package = PackageBytes();
    // The first name has an upper-case ending and the others a lower-case one, so the package
    // search must accept both.
    const char* const names[] = {"UPDATE.DPQ", "全国数据包_20250314.dpq", "数据/2025/全国数据包_20250314.dpq"};
    for (const Format& format : Formats()) {
        for (const char* name : names) {
            SCOPED_TRACE(std::string(format.name) + ": " + name);
            // The readme is there so that the search has a file to pass over. Its Chinese name
            // also puts a non-ASCII name into the archives whose package name is plain ASCII.
            const std::string archive = format.make(root_ / "make", {{name, package}, {"说明.txt", "readme"}});
            ASSERT_FALSE(archive.empty()) << "the archive could not be made";
            std::string reason;
            const ArchiverRun run = Unpack(archive, format.ending, {}, &reason);
            EXPECT_TRUE(run.started);
            EXPECT_EQ(run.failure, ExtractionFailure::kNone) << reason;
            EXPECT_EQ(run.bound, ExtractionBound::kNone) << reason;
            EXPECT_EQ(reason, "");
            EXPECT_EQ(Found(), (dest_ / name).string());
            // Comparing inside EXPECT_TRUE keeps 64 KiB of random bytes out of the failure
            // message.
            EXPECT_TRUE(test::ReadBytes(dest_ / name) == package) << "the package differs";
            EXPECT_EQ(test::ReadBytes(dest_ / "说明.txt"), "readme");
            // Without this, the package of the previous round would still lie in the folder and
            // Found could return it.
            DeleteTree(dest_.string());
        }
    }
}

// One bit of the package's data flipped, where the data lies in the archive.
std::string FlipInData(std::string archive, const std::string& data) {
    // Looks for 64 bytes of the data as they are. For the 65536-byte package the slice starts at
    // 65536 / 3 + 777 = 22622, so the flipped byte is number 22632. The data must be long enough
    // for that start to lie inside it, or substr throws.
    const std::size_t at = archive.find(data.substr(data.size() / 3 + 777, 64));
    // The data is not in the archive byte for byte. The empty result makes the caller's ASSERT
    // report that the archive could not be made.
    if (at == std::string::npos) return "";
    // The length stays the same and the headers are untouched, so what no longer fits is the
    // checksum of the entry.
    archive[at + 10] = static_cast<char>(archive[at + 10] ^ 0x10);
    return archive;
}

// The method of every entry of a stored zip set to one no reader has (implode).
std::string WithUnsupportedMethod(std::string zip) {
    // A zip states the method twice, in the local header before the data and in the central
    // directory, and both are changed so that they still agree.
    for (const std::string& sig : {std::string("PK\x03\x04", 4), std::string("PK\x01\x02", 4)}) {
        // In the local header the method follows the signature (4 bytes), the version needed (2)
        // and the flags (2), so it is at 8. The central record has the version of the maker as
        // well, which moves it to 10.
        const std::size_t methodAt = sig[2] == '\x03' ? 8 : 10;
        for (std::size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 4))
            zip[at + methodAt] = 6;
    }
    return zip;
}

TEST_F(UnpackTest, DamagedHostileAndOversizedArchivesFailAndLeaveNothing) {
    const std::string package = PackageBytes();
    // The entry lies in a sub-folder, so a failed run has to remove that folder too, not just the
    // file.
    const std::string entry = "Data/UPDATE.DPQ";
    const std::map<std::string, std::string> files{{entry, package}};
    const fs::path work = root_ / "make";
    const std::string out = (root_ / "outside").string();
    // Each round adds 251 characters, so the loop ends after 17 folders with 4267. That is more
    // than the 4096 bytes Linux allows for a path, while each folder name of 250 stays within the
    // usual limit of 255, so only the whole path is too long.
    std::string deep;
    while (deep.size() <= 4200) deep += std::string(250, 'd') + "/";

    // An empty entry skips the check for the name in the reason. A row that writes {} for the
    // bound gets the enumerator of value zero, not the default given below, so those rows count on
    // kNone being zero.
    struct Case {
        const char* what;
        std::string archive;
        const char* ending;
        std::vector<ExtractionFailure> failures;  // one of these
        ExtractionBound bound = ExtractionBound::kNone;
        std::string entry = "";                   // named in the reason
        // The default needs no special case, since an empty string is found in every reason.
        const char* ownersWords = "";             // our words on the entry, in the owner's reason
    };
    using F = ExtractionFailure;
    const std::string storedZip = MakeStoredZip(EntriesOf(files));
    const std::string rar4 = MakeStoredRar(EntriesOf(files));
    const std::string rar5 = MakeStoredRar5(EntriesOf(files));
    const std::string sevenZip = test::MakeWith7z(work, files);
    const std::string pythonZip = test::MakeWithPython(work, files, "utf8");
    std::vector<ArchiveEntry> many;
    // The files are empty, so only their number can pass a bound, not their size.
    for (int i = 0; i < 300; ++i) many.push_back({"many/" + std::to_string(i) + ".txt", ""});
    // Half a zip or 7z has lost the directory at its end, while half a RAR still has its file
    // header, so a truncated archive may count as unreadable or as a damaged entry. The name
    // "ok/../../evil.dpq" begins harmlessly but ends one level above the extraction folder, so
    // looking at the start of a name is not enough. The two bombs expect kNone as failure, because
    // a passed bound is reported in its own field.
    const std::vector<Case> cases = {
        {"flipped bit, stored zip", FlipInData(storedZip, package), ".zip", {F::kDamagedEntry}, {}, entry},
        {"flipped bit, deflated zip", FlipInData(pythonZip, package), ".zip", {F::kDamagedEntry}, {}, entry},
        {"flipped bit, 7z", FlipInData(sevenZip, package), ".7z", {F::kDamagedEntry}, {}, entry},
        {"flipped bit, RAR 4", FlipInData(rar4, package), ".rar", {F::kDamagedEntry}, {}, entry},
        {"flipped bit, RAR 5", FlipInData(rar5, package), ".rar", {F::kDamagedEntry}, {}, entry},
        {"truncated zip", storedZip.substr(0, storedZip.size() / 2), ".zip", {F::kUnreadable, F::kDamagedEntry}},
        {"truncated 7z", sevenZip.substr(0, sevenZip.size() / 2), ".7z", {F::kUnreadable, F::kDamagedEntry}},
        {"truncated RAR 4", rar4.substr(0, rar4.size() / 2), ".rar", {F::kUnreadable, F::kDamagedEntry}},
        {"truncated RAR 5", rar5.substr(0, rar5.size() / 2), ".rar", {F::kUnreadable, F::kDamagedEntry}},
        {"not an archive", PackageBytes(4096), ".zip", {F::kUnreadable}},
        {"first part of a RAR 4 volume set", MakeStoredRar({{entry, package, ArchiveEntry::kFile, false, true}}),
         ".rar", {F::kPartOfVolumes}, {}, entry},
        {"first part of a RAR 5 volume set", MakeStoredRar5({{entry, package, ArchiveEntry::kFile, false, true}}),
         ".rar", {F::kPartOfVolumes}, {}, entry},
        {"encrypted zip", test::MakeWith7z(work, files, {"-tzip", "-pSECRET"}), ".zip", {F::kEncrypted}, {}, entry},
        {"encrypted 7z", test::MakeWith7z(work, files, {"-pSECRET"}), ".7z", {F::kEncrypted}},
        {"7z with encrypted names", test::MakeWith7z(work, files, {"-pSECRET", "-mhe=on"}), ".7z", {F::kEncrypted}},
        {"RAR 4 flagged encrypted", MakeStoredRar({{entry, package, ArchiveEntry::kFile, true}}), ".rar",
         {F::kEncrypted}, {}, entry},
        {"unsupported method", WithUnsupportedMethod(storedZip), ".zip", {F::kDamagedEntry}, {}, entry},
        {"name with ..", MakeStoredZip({{"ok/../../evil.dpq", "evil"}}), ".zip", {F::kUnsafeEntry}, {},
         "ok/../../evil.dpq", "被拒绝：条目的名字指向解压文件夹之外"},
        {"RAR name with ..", MakeStoredRar5({{"../evil.dpq", "evil"}}), ".rar", {F::kUnsafeEntry}, {}, "../evil.dpq"},
        {"absolute name", MakeStoredZip({{out + "/evil.dpq", "evil"}}), ".zip", {F::kUnsafeEntry}},
        {"symbolic link", MakeStoredZip({{"link.dpq", "/etc/passwd", ArchiveEntry::kSymlink}}), ".zip",
         {F::kUnsafeEntry}, {}, "link.dpq", "被拒绝：条目是一个符号链接"},
        {"link to a folder, then through it",
         MakeStoredRar({{"lnk", out, ArchiveEntry::kSymlink}, {"lnk/evil.dpq", "evil"}}), ".rar", {F::kUnsafeEntry},
         {}, "lnk"},
        {"name longer than a path", MakeStoredZip({{deep + "deep.dpq", "deep"}}), ".zip", {F::kUnsafeEntry}, {}, "",
         "被拒绝：条目的名字太长"},
        {"size bomb", test::MakeZeroBombZip("bomb.dpq", 64 * kMiB), ".zip", {F::kNone}, ExtractionBound::kTooLarge},
        {"entry bomb", MakeStoredZip(many), ".zip", {F::kNone}, ExtractionBound::kTooManyEntries},
    };
    // One set of bounds serves all rows. The 64 KiB package and the archives of one or two entries
    // stay far below it, while the 64 MiB bomb and the 300 entries pass it.
    ExtractionBounds bounds;
    bounds.maxBytes = 8 * kMiB;
    bounds.maxEntries = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.archive.empty()) << "the archive could not be made";
        std::string reason;
        std::string chinese;
        const ArchiverRun run = Unpack(c.archive, c.ending, bounds, &reason, &chinese);
        EXPECT_NE(chinese.find(c.ownersWords), std::string::npos) << chinese;
        EXPECT_NE(std::find(c.failures.begin(), c.failures.end(), run.failure), c.failures.end())
            << static_cast<int>(run.failure) << ": " << reason;
        EXPECT_EQ(run.bound, c.bound) << reason;
        EXPECT_FALSE(reason.empty());
        if (!c.entry.empty()) {
            // The quotes make sure that the reason gives the whole name as stored, ".." included,
            // and not a part or a tidied form of it.
            EXPECT_NE(reason.find("\"" + c.entry + "\""), std::string::npos) << reason;
        }
        // Because the link itself is looked at, a dangling link left in place of the folder would
        // be noticed as well.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest_))) << reason;
        EXPECT_TRUE(fs::is_empty(root_ / "outside"));
    }
}

// Sound archives without one package: the search of the unpacked folder decides.
TEST_F(UnpackTest, PackageSearchAfterASoundArchive) {
    // Two files here could be the package. The cases below expect "b/two.dpq", so the first match
    // does not win.
    const std::vector<ArchiveEntry> several = {{"a/one.dpq", "1"}, {"b/two.dpq", "2"}, {"c/none.txt", "3"}};
    const std::vector<ArchiveEntry> noPackage = {{"readme.txt", "x"}, {"data/file.bin", "y"}};
    struct Case {
        const char* what;
        std::string archive;
        const char* ending;
        const char* found;  // relative to the extraction folder; "" none
    };
    // An archive without entries is a valid one: it must unpack without failure and give an empty
    // folder, not count as unreadable.
    const Case cases[] = {
        {"empty zip", MakeStoredZip({}), ".zip", ""},
        {"empty RAR 4", MakeStoredRar({}), ".rar", ""},
        {"empty RAR 5", MakeStoredRar5({}), ".rar", ""},
        {"zip without package", MakeStoredZip(noPackage), ".zip", ""},
        {"RAR 5 without package", MakeStoredRar5(noPackage), ".rar", ""},
        {"zip with several packages", MakeStoredZip(several), ".zip", "b/two.dpq"},
        {"RAR 4 with several packages", MakeStoredRar(several), ".rar", "b/two.dpq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string reason;
        const ArchiverRun run = Unpack(c.archive, c.ending, {}, &reason);
        EXPECT_EQ(run.failure, ExtractionFailure::kNone) << reason;
        // The empty case is handled apart, because joining dest_ with "" would give the folder's
        // path with a slash at its end instead of an empty string.
        EXPECT_EQ(Found(), *c.found ? (dest_ / c.found).string() : std::string());
        DeleteTree(dest_.string());
    }
}

// The extraction folder must be a real folder: a link in its place is
// replaced, and the link's target gets nothing.
TEST_F(UnpackTest, ExtractionFolderLinkIsReplaced) {
    // Creating a link does not create its parent folders, and SetUp leaves "work" unmade.
    fs::create_directories(dest_.parent_path());
    fs::create_directory_symlink(root_ / "outside", dest_);
    const ArchiverRun run = Unpack(MakeStoredZip({{"UPDATE.dpq", "p"}}), ".zip");
    EXPECT_EQ(run.failure, ExtractionFailure::kNone);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest_)));
    EXPECT_TRUE(fs::is_regular_file(dest_ / "UPDATE.dpq"));
    // Had the link been followed, UPDATE.dpq would be in here.
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

TEST_F(UnpackTest, StopAndTimeBoundEndTheRunAndLeaveNothing) {
    const std::string zip = MakeStoredZip({{"a.dpq", PackageBytes()}});
    const fs::path archive = root_ / "a.zip";
    std::ofstream(archive, std::ios::binary) << zip;
    // Called directly, since Unpack has no way to pass a stop flag. FindArchiver has made dest_ by
    // now, so its absence after the run shows that RunArchiver removed it.
    const std::optional<ArchiverCommand> cmd = FindArchiver(dest_.string(), archive.string());
    ASSERT_TRUE(cmd);
    // Set before the run starts, so the result does not depend on timing.
    std::atomic<bool> stop{true};
    const ArchiverRun stopped = RunArchiver(*cmd, ExtractionBounds{}, &stop);
    EXPECT_EQ(stopped.bound, ExtractionBound::kCancelled);
    // timedOut is also set for a cancelled run. Only bound tells a stop from a passed time limit.
    EXPECT_TRUE(stopped.timedOut);
    EXPECT_FALSE(fs::exists(dest_));

    // 64 MiB cannot be unpacked within a millisecond.
    const fs::path bomb = root_ / "bomb.zip";
    std::ofstream(bomb, std::ios::binary) << test::MakeZeroBombZip("bomb.bin", 64 * kMiB);
    // The cancelled run took the folder away, so it has to be prepared again before the next one.
    const std::optional<ArchiverCommand> slow = FindArchiver(dest_.string(), bomb.string());
    ASSERT_TRUE(slow);
    ExtractionBounds late;
    late.timeoutMs = 1;
    const ArchiverRun timed = RunArchiver(*slow, late);
    EXPECT_EQ(timed.bound, ExtractionBound::kTimedOut);
    EXPECT_TRUE(timed.timedOut);
    EXPECT_FALSE(fs::exists(dest_));
}

void WriteText(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// What an archiver program made (the web's 7-Zip) is cleaned after it ran.
TEST_F(UnpackTest, UnsafeEntriesAreRemovedWithoutTouchingTheirTargets) {
    const fs::path d = root_ / "x";
    WriteText(root_ / "outside" / "target", "keep");
    WriteText(d / "plain.dpq", "p");
    WriteText(d / "sub" / "deep.txt", "q");
    // The same outside file is reached through a symbolic link and a hard link, and its folder
    // through a link one level down, so the cleaning has to go into sub-folders.
    fs::create_symlink(root_ / "outside" / "target", d / "link.dpq");
    fs::create_directory_symlink(root_ / "outside", d / "sub" / "dirlink");
    // By its type this is an ordinary file. What sets it apart from plain.dpq is its link count of
    // 2.
    fs::create_hard_link(root_ / "outside" / "target", d / "hard.dpq");
    ::mkfifo((d / "fifo").c_str(), 0600);
    // The four are the file link, the folder link, the hard link and the fifo.
    EXPECT_EQ(RemoveUnsafeEntries(d.string()), 4);
    // By default this iterator does not enter linked folders, so it visits only what really lies
    // under d.
    for (auto it = fs::recursive_directory_iterator(d); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status st = it->symlink_status();
        EXPECT_TRUE(fs::is_regular_file(st) || fs::is_directory(st)) << it->path();
    }
    EXPECT_TRUE(fs::exists(d / "plain.dpq"));
    EXPECT_TRUE(fs::exists(d / "sub" / "deep.txt"));
    // The loop above would let a remaining hard link pass as a regular file, so it needs a check
    // of its own.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "hard.dpq")));
    EXPECT_EQ(test::ReadBytes(root_ / "outside" / "target"), "keep");
    fs::remove(root_ / "outside" / "target");
}

// A disk that fills while unpacking: a small file system of the test's own
// (a tmpfs in a mount namespace of this process only). The failure says disk
// full, and the disk is left as free as before.
TEST_F(UnpackTest, DiskFullFailsAndFreesTheDisk) {
    // A new mount namespace may still share mount events with its parent. Making every mount
    // private first keeps the tmpfs below from showing up outside. Without the rights for either
    // step the test is skipped.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace here";
    const fs::path small = root_ / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "no tmpfs here";
    struct statvfs before {};
    ::statvfs(small.c_str(), &before);
    // Only the extraction folder moves to the small disk. Unpack still writes the archive under
    // root_, so it takes none of the 256 KiB.
    dest_ = small / "work" / "TmpTmp";
    // The first archive needs 512 KiB for one file. In the second, two files take 200 KiB and fit,
    // and the third would bring it to 300 KiB, so the files already written must be removed as
    // well.
    const std::vector<std::pair<const char*, std::string>> archives = {
        {"one entry larger than the disk", MakeStoredZip({{"big.dpq", PackageBytes(512 * 1024)}})},
        {"entries that fill it together",
         MakeStoredRar5({{"a.bin", PackageBytes(100 * 1024)}, {"b.bin", PackageBytes(100 * 1024)},
                         {"c.dpq", PackageBytes(100 * 1024)}})},
    };
    for (const auto& [what, bytes] : archives) {
        SCOPED_TRACE(what);
        std::string reason;
        // Both archives get the ending ".zip", though the second is a RAR 5, so the content has to
        // decide the format.
        const ArchiverRun run = Unpack(bytes, ".zip", {}, &reason);
        EXPECT_EQ(run.failure, ExtractionFailure::kDiskFull) << reason;
        // rfind with position 0 tries only the start of the string, so this tests for a prefix.
        EXPECT_EQ(reason.rfind("the disk is full", 0), 0u) << reason;
        EXPECT_FALSE(fs::exists(dest_));
        struct statvfs after {};
        ::statvfs(small.c_str(), &after);
        // Allows two blocks of difference, as only dest_ itself is required to be gone. Both
        // rounds compare with the same first reading, so space lost in the first would still count
        // in the second.
        EXPECT_GE(after.f_bfree + 2, before.f_bfree);
    }
    ::umount(small.c_str());
}

}  // namespace
}  // namespace pelmora
