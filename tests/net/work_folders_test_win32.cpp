// The work folders on Windows: GetTempPath and the TMP variable, the own folder's
// checks, wide (Chinese) paths through names, walk, measure and deletion, files
// that do not open, read-only entries, and junctions.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "net/work_folders.h"
#include "tests/net/reparse_points_win32.h"
#include "tests/net/work_folders_fixture.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::WorkFoldersTest;

// Runs the work-folder functions on real files, folders, handles and junctions, with paths kept
// wide on the test's side and passed as UTF-8 to the functions. U and P convert between the two at
// the calls. Tests that depend on the own folder first create a TmpVariable, so that WorkRootPath
// lands below the fixture's root_; it has to live as long as those paths are asked for. The others
// pass paths below root_ directly and need no variable.
std::string U(const fs::path& p) { return Utf8FromWide(p.wstring()); }
// Widens first, so the result does not depend on how the library decodes narrow strings.
fs::path P(const std::string& utf8) { return fs::path(WideFromUtf8(utf8)); }
// Works on the text alone and never looks at the disk. The result stays wide, so Chinese names are
// compared without a conversion.
std::wstring Native(const fs::path& p) { return fs::path(p).make_preferred().lexically_normal().wstring(); }

// Makes the parents first, because ofstream creates no folders. The stream is a temporary that
// closes at the end of its statement, so no handle is left to block a later open or deletion.
void WriteWide(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// TMP names the temporary folder while it lives (GetTempPath reads TMP first).
class TmpVariable {
public:
    // On success the call returns the length without the terminator, and with too small a buffer
    // the size it needs. Only a result between 0 and the buffer size is therefore a value to keep;
    // otherwise old_ stays unset.
    explicit TmpVariable(const fs::path& folder) {
        wchar_t old[32768] = {};
        const DWORD n = GetEnvironmentVariableW(L"TMP", old, static_cast<DWORD>(std::size(old)));
        if (n > 0 && n < std::size(old)) old_ = old;
        SetEnvironmentVariableW(L"TMP", folder.wstring().c_str());
    }
    // A null value deletes the variable, which is the way back when nothing was saved.
    ~TmpVariable() { SetEnvironmentVariableW(L"TMP", old_ ? old_->c_str() : nullptr); }

private:
    std::optional<std::wstring> old_;
};

TEST_F(WorkFoldersTest, TempFolderFollowsTmpAndTakesWideNames) {
    const fs::path temp = root_ / L"临时 文件夹";
    fs::create_directories(temp);
    TmpVariable tmp(temp);
    const std::string t = U(temp) + "\\";
    EXPECT_EQ(TempFolder(), t);
    // The expected strings mix separators: the system's part ends in a backslash, the own folder
    // in "/". They are compared as exact text, so this mix is part of what is checked.
    const std::string base = t + "pelmora/";
    EXPECT_EQ(WorkRootPath(), base);
    EXPECT_EQ(TempPathWith("Tmp"), base + "Tmp");
    EXPECT_EQ(TempPathWith(""), base);
    EXPECT_EQ(TempPathWith(".."), base);
    // Separators become "_", so "../etc" turns into the single name ".._etc" and cannot climb out.
    // A bare ".." has no separator to replace and gives the folder itself.
    EXPECT_EQ(TempPathWith("../etc"), base + ".._etc");
    EXPECT_EQ(TempPathWith("a\\..\\b"), base + "a_.._b");
    EXPECT_EQ(TempPathWith("数据"), base + "数据");
    EXPECT_EQ(MakePackageWorkNames("http://h/d/pkg.rar").workFolder, base + "pkg");
}

TEST_F(WorkFoldersTest, OwnFolderIsMadeAndRefusedWhenNotAFolder) {
    TmpVariable tmp(root_);
    const fs::path own = root_ / L"pelmora";
    // Stops here unless PrepareWorkRoot will look at the very path the cases below set up.
    ASSERT_EQ(WorkRootPath(), U(own) + "/");
    struct Case {
        const char* name;
        std::function<void()> make;
        bool ok;
        // An empty part is found at position 0 of whatever text there is, so successful cases put
        // no demand on the reason.
        const char* reasonPart;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, true, ""},
        {"there already", [&] { fs::create_directories(own / L"kept"); }, true, ""},
        {"a file", [&] { std::ofstream(own) << "x"; }, false, "not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The cases share one path, so what the previous one left must go before the next is set
        // up.
        fs::remove_all(own, ec);
        c.make();
        Reason reason;
        EXPECT_EQ(PrepareWorkRoot(&reason), c.ok) << reason;
        EXPECT_NE(reason.English().find(c.reasonPart), std::string::npos) << reason;
        if (c.ok) {
            EXPECT_TRUE(fs::is_directory(own));
        }
    }
    // The last case left a regular file under this name, and no folder could be made over it.
    fs::remove(own);
    fs::create_directories(own / L"kept");
    EXPECT_TRUE(PrepareWorkRoot(nullptr));
    EXPECT_TRUE(fs::exists(own / L"kept")) << "an existing own folder keeps what it holds";
}

// A network update's folders with Chinese names, from the address to the end.
TEST_F(WorkFoldersTest, WidePathsFromTheAddressToTheDeletion) {
    // Setting the variable needs no existing folder, but PrepareWorkRoot does, so the folder is
    // made before that call.
    TmpVariable tmp(root_ / L"用户 临时");
    fs::create_directories(root_ / L"用户 临时");
    Reason reason;
    ASSERT_TRUE(PrepareWorkRoot(&reason)) << reason;

    const PackageWorkNames n = MakePackageWorkNames("http://h/数据/导航数据包.rar");
    ASSERT_TRUE(n.usable);
    EXPECT_EQ(n.fileName, "导航数据包.rar");
    EXPECT_EQ(n.baseName, "导航数据包");
    EXPECT_EQ(n.workFolder, WorkRootPath() + "导航数据包");
    fs::create_directories(P(n.workFolder));
    EXPECT_FALSE(FileExists(n.downloadedFile));
    WriteWide(P(n.downloadedFile), "archive");
    EXPECT_TRUE(FileExists(n.downloadedFile));
    EXPECT_TRUE(FreeBytesAt(n.downloadedFile).has_value());

    const fs::path extraction = P(n.extractionFolder);
    WriteWide(extraction / L"说明.txt", "readme");
    // The upper-case ending checks that a package is matched whatever the case of its extension.
    WriteWide(extraction / L"省份" / L"广东" / L"更新.DPQ", std::string(100, 'p'));
    std::string found;
    const int count = EnumerateFiles(
        n.extractionFolder, [&](const std::string& p, bool d) { return MatchPackageFile(p, d, found); }, true);
    // Counts the two files; the two folders on the way to the package are not included.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Native(P(found)), Native(extraction / L"省份" / L"广东" / L"更新.DPQ"));
    EXPECT_TRUE(FileExists(found));

    const TreeMeasure m = MeasureTree(n.extractionFolder);
    // "readme" has 6 bytes and the package 100, so folders add nothing to the sum.
    EXPECT_EQ(m.bytes, 106u);
    // Two files and two folders; the extraction folder itself is not counted.
    EXPECT_EQ(m.entries, 4u);
    // The inner folder goes first, to show that its removal leaves the download in place.
    DeleteTree(n.extractionFolder);
    EXPECT_FALSE(fs::exists(extraction));
    EXPECT_TRUE(fs::exists(P(n.downloadedFile)));
    DeleteTree(n.workFolder);
    EXPECT_FALSE(fs::exists(P(n.workFolder)));
}

TEST_F(WorkFoldersTest, FileExistsIsFalseForWhatDoesNotOpenAsAFile) {
    const fs::path held = File("held.txt");
    // Share mode 0 makes every other open fail until this handle is closed.
    HANDLE exclusive = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FileExists(U(held))) << "opened by another without sharing";
    CloseHandle(exclusive);
    EXPECT_TRUE(FileExists(U(held)));

    const fs::path readOnly = File("read-only.txt");
    SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(FileExists(U(readOnly)));
    // DeleteFile refuses a read-only file, so the mark is taken off before the fixture cleans up.
    SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);

    // The process id keeps test runs at the same time from using one pipe name.
    const std::wstring pipeName = L"\\\\.\\pipe\\pelmora-wf-" + std::to_wstring(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512, 0,
                                   nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FileExists(Utf8FromWide(pipeName)));  // and did not wait on it
    CloseHandle(pipe);
}

TEST_F(WorkFoldersTest, DeleteTreeClearsReadOnlyMarksAndLeavesWhatIsHeld) {
    const fs::path tree = root_ / L"树";
    for (const wchar_t* rel : {L"a.txt", L"sub\\b.txt", L"sub\\deeper\\c.txt", L"held\\h.txt", L"held\\other.txt"})
        WriteWide(tree / rel, "x");
    SetFileAttributesW((tree / L"a.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW((tree / L"sub" / L"deeper" / L"c.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    // A folder can carry the mark too, and RemoveDirectory refuses it then. Together the three
    // marks cover a file at the top, a file deeper down and a folder that has contents.
    SetFileAttributesW((tree / L"sub").c_str(), FILE_ATTRIBUTE_READONLY);
    DeleteTree(U(tree));
    EXPECT_FALSE(fs::exists(tree));

    for (const wchar_t* rel : {L"a.txt", L"held\\h.txt", L"held\\other.txt"}) WriteWide(tree / rel, "x");
    // Sharing allows reading but not deletion, so h.txt cannot be removed while the handle is
    // open.
    HANDLE h = CreateFileW((tree / L"held" / L"h.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DeleteTree(U(tree) + "\\");
    // The file that cannot go keeps its folders; everything else went.
    EXPECT_TRUE(fs::exists(tree / L"held" / L"h.txt"));
    EXPECT_FALSE(fs::exists(tree / L"held" / L"other.txt"));
    EXPECT_FALSE(fs::exists(tree / L"a.txt"));
    CloseHandle(h);
    // The same call finishes a tree that an earlier one could only partly remove.
    DeleteTree(U(tree));
    EXPECT_FALSE(fs::exists(tree));
}

// Junctions are reparse points: DeleteTree and the own-folder check take one
// for what it is and never for the folder it points at.
TEST_F(WorkFoldersTest, JunctionsAreRemovedThemselvesAndRefusedAsTheOwnFolder) {
    const fs::path outside = root_ / L"外面";
    WriteWide(outside / L"keep.dpq", "precious");
    fs::create_directories(root_ / L"probe");
    // Tries the system's ability first and skips if it is missing. This junction is kept, as the
    // checks below still use it.
    if (!test::MakeJunction((root_ / L"probe" / L"j").wstring(), outside.wstring()))
        GTEST_SKIP() << "this system makes no junctions (FSCTL_SET_REPARSE_POINT)";

    const fs::path tree = root_ / L"tree";
    WriteWide(tree / L"a.txt", "x");
    ASSERT_TRUE(test::MakeJunction((tree / L"junction").wstring(), outside.wstring()));
    DeleteTree(U(tree));
    EXPECT_FALSE(fs::exists(tree));
    // Reads through the probe junction, so it shows both that the target's file survived and that
    // this other junction still works.
    EXPECT_EQ(GetFileAttributesW((root_ / L"probe" / L"j" / L"keep.dpq").c_str()) != INVALID_FILE_ATTRIBUTES, true);
    // A junction given as the folder: only the junction goes.
    DeleteTree(U(root_ / L"probe" / L"j"));
    // Asks about the junction's own entry, since the folder it pointed at is still there.
    EXPECT_FALSE(test::IsReparsePoint((root_ / L"probe" / L"j").wstring()));
    EXPECT_TRUE(fs::exists(outside / L"keep.dpq"));

    TmpVariable tmp(root_);
    const fs::path own = root_ / L"pelmora";
    ASSERT_TRUE(test::MakeJunction(own.wstring(), outside.wstring()));
    Reason reason;
    EXPECT_FALSE(PrepareWorkRoot(&reason));
    EXPECT_NE(reason.English().find("link"), std::string::npos) << reason;
    EXPECT_NE(reason.Chinese().find("是一个链接"), std::string::npos) << reason.Chinese();
    // RemoveDirectoryW takes away the junction and leaves its target alone.
    RemoveDirectoryW(own.c_str());
    EXPECT_TRUE(fs::exists(outside / L"keep.dpq"));
}

}  // namespace
}  // namespace pelmora
