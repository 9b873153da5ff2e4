// Finding and running an archiver on Windows: the App Paths registry rows, the
// command lines each row gets, the job object that ends the whole process tree,
// the bounds and the clean-up after extraction. A stand-in archiver program
// (test_archiver_main_win32.cpp) is installed under each row's program name,
// since no real archiver is at hand under wine; the registry keys are written
// through the registry API into a key of the test's own that stands in for
// HKEY_LOCAL_MACHINE in this process only.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/archiver.h"
#include "net/work_folders.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

std::string U(const fs::path& p) { return Utf8FromWide(p.wstring()); }

fs::path ProgramFolder() {
    wchar_t buffer[32768] = {};
    GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    return fs::path(buffer).parent_path();
}

// The stand-in archiver is built beside this test program.
fs::path StandInArchiver() { return ProgramFolder() / L"pelmora_test_archiver.exe"; }

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

struct Row {
    const char* name;       // ArchiverCommand::name
    const wchar_t* appKey;  // its App Paths key
    const wchar_t* program;
    bool rarTail;
};

constexpr Row kWinRar = {"WinRAR", L"WinRAR.exe", L"WinRar.exe", true};
constexpr Row kHaoZip = {"HaoZip", L"HaoZip.exe", L"HaoZipC.exe", false};
constexpr Row k7Zip = {"7-Zip", L"7zFM.exe", L"7z.exe", false};

std::wstring AppPathsKey(const Row& row) {
    return std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + row.appKey;
}

// HKEY_LOCAL_MACHINE stands for a fresh key under HKEY_CURRENT_USER while it
// lives (RegOverridePredefKey, for this process only), so the tests neither need
// the rights to write the machine's keys nor see the archivers installed on it,
// and tests running side by side do not meet. The key is removed at the end.
class MachineKeyStandIn {
public:
    MachineKeyStandIn() {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        name_ = L"Software\\Pelmora tests\\" + std::to_wstring(GetCurrentProcessId()) + L"-" + WideFromUtf8(test);
        RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
        ok_ = RegCreateKeyExW(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                              nullptr) == ERROR_SUCCESS &&
              RegOverridePredefKey(HKEY_LOCAL_MACHINE, key_) == ERROR_SUCCESS;
    }
    ~MachineKeyStandIn() {
        RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        if (key_) RegCloseKey(key_);
        RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Pelmora tests");  // only when no other test's key is left
    }
    bool Ok() const { return ok_; }
    // Back to no keys at all.
    void Clear() {
        if (key_) RegDeleteTreeW(key_, nullptr);
    }

    // Writes `value` of `key` below HKEY_LOCAL_MACHINE, the way an installer does.
    bool Set(const std::wstring& key, const wchar_t* value, DWORD type, const void* data, DWORD bytes) {
        HKEY h = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) !=
            ERROR_SUCCESS)
            return false;
        const bool ok = !value || RegSetValueExW(h, value, 0, type, static_cast<const BYTE*>(data), bytes) == ERROR_SUCCESS;
        RegCloseKey(h);
        return ok;
    }
    bool SetText(const std::wstring& key, const std::wstring& text) {
        return Set(key, L"Path", REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }

private:
    std::wstring name_;
    HKEY key_ = nullptr;
    bool ok_ = false;
};

// True once process `pid` has ended. A live process of that id that is not the
// stand-in archiver has taken over an ended one's id.
bool Ended(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return true;
    bool ended = WaitForSingleObject(h, 3000) == WAIT_OBJECT_0;
    if (!ended) {
        wchar_t image[32768] = {};
        DWORD size = static_cast<DWORD>(std::size(image));
        const std::wstring name = QueryFullProcessImageNameW(h, 0, image, &size) ? fs::path(image).filename().wstring()
                                                                                : std::wstring();
        ended = name != kWinRar.program && name != kHaoZip.program && name != k7Zip.program;
    }
    CloseHandle(h);
    return ended;
}

// Ends every process whose program lies below `folder` and has not ended within
// a moment; returns how many there were.
int EndProgramsBelow(const fs::path& folder) {
    // The long form: a temporary folder may be named in 8.3 form, an image never is.
    wchar_t longName[32768] = {};
    const DWORD n = GetLongPathNameW(folder.c_str(), longName, static_cast<DWORD>(std::size(longName)));
    const std::wstring prefix = (n > 0 && n < std::size(longName) ? std::wstring(longName, n) : folder.wstring()) + L"\\";
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    int left = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                               entry.th32ProcessID);
        if (!h) continue;
        wchar_t image[32768] = {};
        DWORD size = static_cast<DWORD>(std::size(image));
        if (QueryFullProcessImageNameW(h, 0, image, &size) && std::wstring(image, size).rfind(prefix, 0) == 0 &&
            WaitForSingleObject(h, 2000) != WAIT_OBJECT_0) {
            ++left;
            TerminateProcess(h, 1);
            WaitForSingleObject(h, 2000);
        }
        CloseHandle(h);
    }
    CloseHandle(snapshot);
    return left;
}

// "OWN-PID CHILD-PID" as the stand-in's tree step writes them; {0, 0} when absent.
std::pair<DWORD, DWORD> ReadPids(const fs::path& file) {
    std::istringstream in(ReadFile(file));
    DWORD own = 0;
    DWORD child = 0;
    in >> own >> child;
    return {own, child};
}

class ArchiverWin32Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(StandInArchiver())) << StandInArchiver();
        ASSERT_TRUE(registry_.Ok()) << "no stand-in for HKEY_LOCAL_MACHINE";
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        top_ = fs::temp_directory_path() / (L"pelmora-ar-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                            WideFromUtf8(test));
        fs::remove_all(top_);
        // Blanks and Chinese in every path: the command line quotes them and the
        // archiver gets them as wide text.
        root_ = top_ / L"更新 数据";
        fs::create_directories(root_ / L"outside");
        dest_ = root_ / L"work" / L"TmpTmp";
    }
    void TearDown() override {
        // Every run ends all it started: no stand-in may outlive its test.
        EXPECT_EQ(EndProgramsBelow(top_), 0) << "stand-in archivers were still running";
        std::error_code ec;
        fs::remove_all(top_, ec);
    }

    // The stand-in as `row`'s program in a folder of its own, registered in the
    // row's key; `trailingBackslash` ends the registered folder with "\".
    fs::path Install(const Row& row, bool withProgram = true, bool trailingBackslash = false) {
        const fs::path folder = root_ / L"Program Files" / WideFromUtf8(row.name);
        fs::create_directories(folder);
        if (withProgram) fs::copy_file(StandInArchiver(), folder / row.program, fs::copy_options::overwrite_existing);
        std::wstring value = folder.wstring();
        if (trailingBackslash) value += L"\\";
        EXPECT_TRUE(registry_.SetText(AppPathsKey(row), value));
        return folder;
    }

    fs::path Script(const std::string& name, const std::string& steps) {
        WriteFile(root_ / name, steps);
        return root_ / name;
    }

    std::optional<ArchiverCommand> Find(const fs::path& archive) { return FindArchiver(U(dest_), U(archive)); }

    std::string FindPackage() {
        std::string found;
        EnumerateFiles(U(dest_), [&](const std::string& p, bool d) { return MatchPackageFile(p, d, found); }, true);
        return found;
    }

    static std::string ExpectedTail(const Row& row, const std::string& archive, const std::string& dest) {
        return row.rarTail ? "x -o+ -y -IBCK \"" + archive + "\" *.* \"" + dest + "\""
                           : " x \"" + archive + "\" -aoa -y \"-o" + dest + "\"";
    }

    MachineKeyStandIn registry_;
    fs::path top_;
    fs::path root_;
    fs::path dest_;
};

// One line: the stand-in's script takes a file's text up to the end of its line.
const std::string kPackage = "PELMORA package bytes";

TEST_F(ArchiverWin32Test, EachRowRunsItsProgramWithItsCommandLine) {
    for (const Row& row : {kWinRar, kHaoZip, k7Zip}) {
        SCOPED_TRACE(row.name);
        registry_.Clear();  // only this row registered
        const fs::path folder = Install(row);
        const fs::path archive =
            Script("包.rar", "file\treadme.txt\tread me\nfile\tData/Sub/UPDATE.DPQ\t" + kPackage +
                                  "\nfile\t数据/说明.txt\t说明\n");
        const auto cmd = Find(archive);
        ASSERT_TRUE(cmd.has_value());
        EXPECT_EQ(cmd->name, row.name);
        EXPECT_EQ(cmd->programPath, U(folder / row.program));
        EXPECT_EQ(cmd->destination, U(dest_));
        EXPECT_EQ(cmd->commandTail, ExpectedTail(row, U(archive), U(dest_)));
        EXPECT_TRUE(fs::is_directory(dest_)) << "made before the archiver runs";

        const ArchiverRun run = RunArchiver(*cmd, 30000);
        EXPECT_TRUE(run.started);
        EXPECT_EQ(run.exitCode, 0) << "2: the stand-in did not take its command line";
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.bound, ExtractionBound::kNone);
        // The program in quotes, one blank, the tail: HaoZip's and 7-Zip's lines
        // so have two blanks before "x".
        const std::string line = ReadFile(folder / L"command-line.txt");
        EXPECT_EQ(line, "\"" + cmd->programPath + "\" " + cmd->commandTail);
        EXPECT_NE(line.find(row.rarTail ? "\" x -o+" : "\"  x \""), std::string::npos) << line;

        EXPECT_EQ(FindPackage(), U(dest_ / L"Data" / L"Sub" / L"UPDATE.DPQ"));
        EXPECT_EQ(ReadFile(dest_ / L"Data" / L"Sub" / L"UPDATE.DPQ"), kPackage);
        EXPECT_EQ(ReadFile(dest_ / L"数据" / L"说明.txt"), "说明");
        DeleteTree(U(dest_));
        EXPECT_FALSE(fs::exists(dest_));
    }
}

TEST_F(ArchiverWin32Test, RowsAreTriedInOrderAndTheirPathValuesRead) {
    const std::wstring longFolder = (root_ / std::wstring(300, L'x')).wstring();
    const DWORD number = 7;
    struct Case {
        const char* what;
        std::function<void()> registerRows;
        const char* chosen;  // nullptr: none
    };
    const std::vector<Case> cases = {
        {"WinRAR before 7-Zip", [this] { Install(k7Zip); Install(kWinRar); }, "WinRAR"},
        {"WinRAR before HaoZip", [this] { Install(kHaoZip); Install(kWinRar); }, "WinRAR"},
        {"HaoZip before 7-Zip", [this] { Install(k7Zip); Install(kHaoZip); }, "HaoZip"},
        {"a folder without WinRar.exe falls through to HaoZip",
         [this] { Install(kWinRar, false); Install(kHaoZip); Install(k7Zip); }, "HaoZip"},
        {"and on to 7-Zip",
         [this] { Install(kWinRar, false); Install(kHaoZip, false); Install(k7Zip); }, "7-Zip"},
        {"a value too long for 260 units counts as missing",
         [&] { registry_.SetText(AppPathsKey(kWinRar), longFolder); Install(k7Zip); },
         "7-Zip"},
        {"a value that is not text counts as missing",
         [&] {
             registry_.Set(AppPathsKey(kWinRar), L"Path", REG_DWORD, &number, sizeof number);
             Install(k7Zip);
         },
         "7-Zip"},
        {"a key without a Path value counts as missing",
         [this] { registry_.Set(AppPathsKey(kWinRar), nullptr, 0, nullptr, 0); Install(k7Zip); },
         "7-Zip"},
        {"nothing registered", [] {}, nullptr},
        {"registered folders without their programs",
         [this] { Install(kWinRar, false); Install(kHaoZip, false); Install(k7Zip, false); },
         nullptr},
        {"only a value too long",
         [&] { registry_.SetText(AppPathsKey(k7Zip), longFolder); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        registry_.Clear();
        fs::remove_all(root_ / L"Program Files");
        fs::remove_all(dest_);
        c.registerRows();
        const auto cmd = Find(root_ / L"p.rar");
        EXPECT_EQ(cmd ? cmd->name : std::string("none"), c.chosen ? c.chosen : "none");
        // Only a row that is used makes the extraction folder.
        EXPECT_EQ(fs::exists(dest_), c.chosen != nullptr);
    }
}

TEST_F(ArchiverWin32Test, APathValueEndingInABackslashGetsNoSecond) {
    for (const bool trailing : {false, true}) {
        SCOPED_TRACE(trailing ? "with \\" : "without \\");
        registry_.Clear();
        const fs::path folder = Install(k7Zip, true, trailing);
        const auto cmd = Find(root_ / L"p.7z");
        ASSERT_TRUE(cmd.has_value());
        EXPECT_EQ(cmd->programPath, U(folder) + "\\7z.exe");
    }
}

TEST_F(ArchiverWin32Test, AFileInPlaceOfTheExtractionFolderIsReplaced) {
    Install(k7Zip);
    WriteFile(dest_, "not a folder");
    const auto cmd = Find(Script("a.7z", "file\tUPDATE.dpq\t" + kPackage));
    ASSERT_TRUE(cmd.has_value());
    EXPECT_TRUE(fs::is_directory(dest_));
    EXPECT_EQ(RunArchiver(*cmd, 30000).exitCode, 0);
    EXPECT_EQ(FindPackage(), U(dest_ / L"UPDATE.dpq"));
}

TEST_F(ArchiverWin32Test, AProgramThatCannotStartIsReported) {
    ArchiverCommand cmd;
    cmd.programPath = U(root_ / L"missing" / L"7z.exe");
    cmd.commandTail = " x \"a.7z\" -aoa -y \"-o" + U(dest_) + "\"";
    cmd.destination = U(dest_);
    const ArchiverRun run = RunArchiver(cmd, 30000);
    EXPECT_FALSE(run.started);
    EXPECT_FALSE(run.timedOut);
}

// The stand-in starts a child that sleeps for ever; the run must end both,
// however it ends.
TEST_F(ArchiverWin32Test, CancelAndTheTimeBoundEndTheWholeTree) {
    Install(k7Zip);
    const fs::path pids = root_ / L"pids.txt";

    // Cancelled once both run.
    {
        const auto cmd = Find(Script("c.7z", "file\tpartial.txt\tx\ntree\t" + U(pids) + "\nsleep\tforever"));
        ASSERT_TRUE(cmd.has_value());
        std::atomic<bool> cancel{false};
        ArchiverRun run;
        std::thread runner([&] { run = RunArchiver(*cmd, kArchiverTimeoutMs, &cancel); });
        // The file is renamed into place, and wine's rename keeps it open
        // for a moment with no share for a reader: it is read until it opens.
        std::pair<DWORD, DWORD> both;
        for (int i = 0; i < 2000 && !(both = ReadPids(pids)).second; ++i) Sleep(10);
        const auto [own, child] = both;
        HANDLE ownHandle = OpenProcess(SYNCHRONIZE, FALSE, own);
        HANDLE childHandle = OpenProcess(SYNCHRONIZE, FALSE, child);
        cancel = true;
        runner.join();
        ASSERT_NE(own, 0u) << "the stand-in never started its child (archiver started: " << run.started
                           << ", exit code " << run.exitCode << ")";
        EXPECT_TRUE(run.started);
        EXPECT_TRUE(run.timedOut);
        EXPECT_EQ(run.bound, ExtractionBound::kCancelled);
        ASSERT_TRUE(ownHandle && childHandle);
        EXPECT_EQ(WaitForSingleObject(ownHandle, 3000), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(childHandle, 3000), WAIT_OBJECT_0) << "the child outlived the cancel";
        CloseHandle(ownHandle);
        CloseHandle(childHandle);
        EXPECT_FALSE(fs::exists(dest_)) << "a stopped extraction leaves no folder";
        fs::remove(pids);
    }

    // Past the time bound. A bound that passes before the child has started
    // shows nothing, so it is doubled until the child was up in time. It
    // starts well above a start's time: wine may let a child whose start the
    // kill met run on outside the job (and keep this test's output open).
    {
        const auto cmd = Find(Script("t.7z", "tree\t" + U(pids) + "\nsleep\tforever"));
        ASSERT_TRUE(cmd.has_value());
        ArchiverRun run;
        for (int64_t bound = 2000; bound <= 16000 && !fs::exists(pids); bound *= 2) {
            run = RunArchiver(*cmd, bound);
            EXPECT_EQ(run.bound, ExtractionBound::kTimedOut);
        }
        const auto [own, child] = ReadPids(pids);
        ASSERT_NE(own, 0u) << "the child never started within the bound";
        EXPECT_TRUE(run.timedOut);
        EXPECT_EQ(run.exitCode, 1);  // ended with the job
        EXPECT_TRUE(Ended(own));
        EXPECT_TRUE(Ended(child)) << "the child outlived the time bound";
        fs::remove(pids);
    }

    // An archiver that ends by itself takes what it started along.
    {
        const auto cmd = Find(Script("n.7z", "tree\t" + U(pids) + "\nfile\tUPDATE.dpq\t" + kPackage + "\nexit\t0"));
        ASSERT_TRUE(cmd.has_value());
        const ArchiverRun run = RunArchiver(*cmd, 30000);
        EXPECT_TRUE(run.started);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0);
        const auto [own, child] = ReadPids(pids);
        ASSERT_NE(child, 0u);
        EXPECT_TRUE(Ended(child)) << "a child left running after the archiver's end";
        EXPECT_EQ(FindPackage(), U(dest_ / L"UPDATE.dpq"));
    }
}

TEST_F(ArchiverWin32Test, SizeAndEntryBoundsEndTheRunAndRemoveTheFolder) {
    Install(k7Zip);
    constexpr uint64_t kLimit = 1024 * 1024;
    struct Case {
        const char* what;
        std::string steps;
        uint64_t maxBytes;
        uint64_t maxEntries;
        ExtractionBound bound;
    };
    // Entries count the folders too: "many" and its files.
    const std::vector<Case> cases = {
        {"writing on past the size", "fill\tbig.bin\t268435456\t5\nsleep\tforever", kLimit, 0, ExtractionBound::kTooLarge},
        {"past the size, then ended", "fill\tbig.bin\t2097152\t0\nexit\t0", kLimit, 0, ExtractionBound::kTooLarge},
        {"one byte past the size", "fill\tbig.bin\t1048577\t0\nexit\t0", kLimit, 0, ExtractionBound::kTooLarge},
        {"exactly the size", "fill\tbig.bin\t1048576\t0\nexit\t0", kLimit, 0, ExtractionBound::kNone},
        {"making entries on past the bound", "entries\tmany\t100000\t2\nsleep\tforever", 0, 100,
         ExtractionBound::kTooManyEntries},
        {"past the entries, then ended", "entries\tmany\t150\t0\nexit\t0", 0, 100, ExtractionBound::kTooManyEntries},
        {"one entry past the bound", "entries\tmany\t100\t0\nexit\t0", 0, 100, ExtractionBound::kTooManyEntries},
        {"exactly the entries", "entries\tmany\t99\t0\nexit\t0", 0, 100, ExtractionBound::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto cmd = Find(Script("b.7z", c.steps));
        ASSERT_TRUE(cmd.has_value());
        ExtractionBounds bounds;
        bounds.maxBytes = c.maxBytes;
        bounds.maxEntries = c.maxEntries;
        bounds.timeoutMs = 20000;  // reached only when a bound is missed
        const ArchiverRun run = RunArchiver(*cmd, bounds);
        EXPECT_TRUE(run.started);
        EXPECT_EQ(run.bound, c.bound) << ExtractionBoundReason(run.bound);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(fs::exists(dest_), c.bound == ExtractionBound::kNone);
        if (c.steps.find("forever") != std::string::npos) {
            EXPECT_EQ(run.exitCode, 1);  // ended with the job
        }
        fs::remove_all(dest_);
    }
}

// The archiver's exit code decides: 0 keeps what it unpacked, 1 (a warning)
// keeps it marked, 2 and above (a fatal or CRC error) keeps nothing, and the
// reason names the archiver and its code.
TEST_F(ArchiverWin32Test, ExitCodeDecidesWhatIsKept) {
    struct Case {
        Row row;
        int code;
        ExtractionFailure failure;
        bool warning;
        const char* reason;
    };
    const Case cases[] = {
        {kWinRar, 0, ExtractionFailure::kNone, false, ""},
        {kWinRar, 1, ExtractionFailure::kNone, true, "WinRAR ended with a warning (exit code 1)"},
        {kWinRar, 2, ExtractionFailure::kArchiverError, false, "WinRAR ended with exit code 2 (a fatal error)"},
        {kWinRar, 3, ExtractionFailure::kArchiverError, false,
         "WinRAR ended with exit code 3 (a CRC error: the archive is damaged)"},
        {kHaoZip, 2, ExtractionFailure::kArchiverError, false,
         "HaoZip ended with exit code 2 (a fatal error: the archive is damaged or cannot be read)"},
        {k7Zip, 1, ExtractionFailure::kNone, true, "7-Zip ended with a warning (exit code 1)"},
        {k7Zip, 2, ExtractionFailure::kArchiverError, false,
         "7-Zip ended with exit code 2 (a fatal error: the archive is damaged or cannot be read)"},
        {k7Zip, 9, ExtractionFailure::kArchiverError, false, "7-Zip ended with exit code 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.row.name) + " " + std::to_string(c.code));
        registry_.Clear();
        Install(c.row);
        const auto cmd = Find(Script("e.rar", "file\tUPDATE.dpq\t" + kPackage + "\nexit\t" + std::to_string(c.code)));
        ASSERT_TRUE(cmd.has_value());
        const ArchiverRun run = RunArchiver(*cmd, 30000);
        EXPECT_EQ(run.exitCode, c.code);
        EXPECT_EQ(run.failure, c.failure);
        EXPECT_EQ(run.warning, c.warning);
        EXPECT_EQ(ExtractionReason(*cmd, run).English(), c.reason);
        EXPECT_EQ(fs::exists(dest_ / L"UPDATE.dpq"), c.failure == ExtractionFailure::kNone);
        fs::remove_all(dest_);
    }
}

TEST_F(ArchiverWin32Test, HardLinksAreRemovedAfterExtractionTheirTargetsKept) {
    Install(k7Zip);
    const fs::path target = root_ / L"outside" / L"目标.dpq";
    WriteFile(target, "keep");
    const auto cmd = Find(Script("h.7z", "file\tData/UPDATE.dpq\t" + kPackage + "\nhardlink\thard.dpq\t" + U(target) +
                                             "\nhardlink\tsub/second.txt\t" + U(target) + "\nfile\tsub/plain.txt\tp"));
    ASSERT_TRUE(cmd.has_value());
    const ArchiverRun run = RunArchiver(*cmd, 30000);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(fs::exists(dest_ / L"hard.dpq"));
    EXPECT_FALSE(fs::exists(dest_ / L"sub" / L"second.txt"));
    EXPECT_TRUE(fs::exists(dest_ / L"sub" / L"plain.txt"));
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_EQ(fs::hard_link_count(target), 1u);
    // Left in, hard.dpq would be the top folder's match and win the walk.
    EXPECT_EQ(FindPackage(), U(dest_ / L"Data" / L"UPDATE.dpq"));
}

TEST_F(ArchiverWin32Test, JunctionsAndSymbolicLinksAreRemovedNotEntered) {
    Install(k7Zip);
    const fs::path outside = root_ / L"outside";
    WriteFile(outside / L"secret.dpq", "secret");
    WriteFile(outside / L"sub" / L"deep.txt", "deep");
    // Which kinds this system can make (the stand-in checks that a reparse
    // point came of it).
    std::string steps = "file\tData/UPDATE.dpq\t" + kPackage;
    std::vector<fs::path> links;
    for (const auto& [name, step] : {std::pair<std::wstring, std::string>{L"junction", "junction\tjunction\t" + U(outside)},
                                     {L"link.dpq", "symlink\tlink.dpq\t" + U(outside / L"secret.dpq")}}) {
        const auto probe = Find(Script("probe.7z", step));
        ASSERT_TRUE(probe.has_value());
        if (RunArchiver(*probe, 30000).exitCode == 0) {
            steps += "\n" + step;
            links.push_back(dest_ / name);
        }
        DeleteTree(U(dest_));
    }
    if (links.empty()) GTEST_SKIP() << "this system makes neither junctions nor symbolic links";
    const auto cmd = Find(Script("j.7z", steps));
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(RunArchiver(*cmd, 30000).exitCode, 0);
    for (const fs::path& link : links) EXPECT_EQ(GetFileAttributesW(link.c_str()), INVALID_FILE_ATTRIBUTES) << link;
    EXPECT_EQ(ReadFile(outside / L"secret.dpq"), "secret");
    EXPECT_EQ(ReadFile(outside / L"sub" / L"deep.txt"), "deep");
    EXPECT_EQ(FindPackage(), U(dest_ / L"Data" / L"UPDATE.dpq"));
    DeleteTree(U(dest_));
    EXPECT_EQ(ReadFile(outside / L"secret.dpq"), "secret");
}

}  // namespace
}  // namespace pelmora
