// The owner's state between runs: the state folder, the atomic and synced file
// helpers, the device identity and the update journal.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/device_identity.h"
#include "session/state_folder.h"
#include "session/update_journal.h"
#include "tests/session/session_test_util.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteAll;

TEST(StateFolder, FromEnvironment) {
    struct Case {
        // A null pointer stands for a variable that is not set.
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // An absolute xdg wins, with or without its closing slash: "/x/state" and "/x/state/" both
    // give "/x/state/pelmora/". A null or relative one falls back to home plus
    // "/.local/state/pelmora/".
    const Case cases[] = {
        {"/x/state", "/home/o", "/x/state/pelmora/"},
        {"/x/state/", "/home/o", "/x/state/pelmora/"},
        {nullptr, "/home/o", "/home/o/.local/state/pelmora/"},
        {"", "/home/o/", "/home/o/.local/state/pelmora/"},
        {"relative/state", "/home/o", "/home/o/.local/state/pelmora/"},  // relative: ignored
        {nullptr, nullptr, ""},
        {nullptr, "relative", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StateFolderFrom(c.xdg, c.home), c.expected)
            << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
}

TEST(StateFolder, EnsureFolderCreatesParents) {
    const test::TempFolder dir("pelmora-state-");
    const std::string folder = dir.Path() + "/a/b/pelmora/";
    Reason error;
    ASSERT_TRUE(EnsureFolder(folder, &error)) << error;
    EXPECT_TRUE(EnsureFolder(folder, &error)) << "an existing folder is fine";
    EXPECT_TRUE(fs::is_directory(folder));

    WriteAll(dir.Path() + "/file", "x");
    EXPECT_FALSE(EnsureFolder(dir.Path() + "/file", &error));
    EXPECT_NE(error.English().find("not a folder"), std::string::npos) << error;
    EXPECT_EQ(error.Chinese(), dir.Path() + "/file 不是文件夹");
    EXPECT_FALSE(EnsureFolder("", &error));
    EXPECT_NE(error.English().find("no state folder"), std::string::npos) << error;
    EXPECT_NE(error.Chinese().find("没有保存状态的文件夹"), std::string::npos) << error.Chinese();
}

TEST(StateFolder, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    const test::TempFolder dir("pelmora-state-");
    const std::string path = dir.Path() + "/settings.bin";
    ASSERT_TRUE(WriteFileAtomic(path, "old contents"));
    ASSERT_TRUE(WriteFileAtomic(path, std::string("new\0bytes", 9)));
    EXPECT_EQ(ReadAll(path), std::string("new\0bytes", 9));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.Path())) ++files;
    EXPECT_EQ(files, 1u);

    Reason error;
    EXPECT_FALSE(WriteFileAtomic(dir.Path() + "/missing/settings.bin", "x", &error));
    // The owner reads what could not be made, and the system's own words after it.
    EXPECT_EQ(error.Chinese().rfind("无法创建 " + dir.Path() + "/missing/settings.bin.tmp", 0), 0u) << error.Chinese();
    EXPECT_NE(error.Chinese().find("：系统提示："), std::string::npos) << error.Chinese();
}

TEST(StateFolder, AppendAndBoundedRead) {
    const test::TempFolder dir("pelmora-state-");
    const std::string path = dir.Path() + "/lines";
    // The lines are passed without a newline; AppendLineSynced adds it, as the content read back
    // shows.
    ASSERT_TRUE(AppendLineSynced(path, "one"));
    ASSERT_TRUE(AppendLineSynced(path, "two"));
    std::string content;
    ASSERT_TRUE(ReadSmallFile(path, content, 100));
    EXPECT_EQ(content, "one\ntwo\n");
    // The content is 8 bytes, "one\n" and "two\n", so a bound of 7 is one too few. The read must
    // then fail rather than hand back a shortened text.
    EXPECT_FALSE(ReadSmallFile(path, content, 7)) << "larger than the bound";
    EXPECT_FALSE(ReadSmallFile(dir.Path(), content, 100)) << "a folder";
}

// A journal that outgrew its bound is read from its newest lines, from the
// start of a line; a missing one is empty.
TEST(StateFolder, TailReadKeepsWholeNewestLines) {
    const test::TempFolder dir("pelmora-state-");
    const std::string path = dir.Path() + "/journal";
    for (const char* line : {"first line", "second", "third"}) ASSERT_TRUE(AppendLineSynced(path, line));
    struct Case {
        std::size_t bound;
        const char* expected;
    };
    for (const Case& c : {Case{100, "first line\nsecond\nthird\n"}, Case{12, "third\n"}, Case{13, "second\nthird\n"},
                          Case{3, ""}}) {
        std::string content;
        Reason error;
        EXPECT_TRUE(ReadFileTail(path, content, c.bound, &error)) << error;
        EXPECT_EQ(content, c.expected) << c.bound;
    }
    std::string content = "x";
    EXPECT_TRUE(ReadFileTail(dir.Path() + "/missing", content, 100));
    EXPECT_TRUE(content.empty());
    EXPECT_FALSE(ReadFileTail(dir.Path(), content, 100)) << "a folder";
}

DeviceInfo SampleInfo(const char* brandGbk) {
    DeviceInfo info;
    info.modelId = {'P', '6', '8', ' '};
    info.bootVersion = 1015;
    info.memorySize = 0x400000;
    const std::string brand(brandGbk);
    // Copies the brand's bytes without a terminator and leaves the rest of the block as DeviceInfo
    // sets it up. std::copy checks no bounds, so the brand must fit into brandBlock.
    std::copy(brand.begin(), brand.end(), info.brandBlock.begin());
    return info;
}

TEST(DeviceIdentity, BrandTextWithoutFillAndKeyIsFileNameSafe) {
    // "欧布兰" in GBK, padded with blanks, then the block's 0xFF fill.
    DeviceInfo info = SampleInfo("\xC5\xB7\xB2\xBC\xC0\xBC   ");
    const DeviceIdentity id = IdentityOf(info);
    EXPECT_EQ(id.brandGbk, "\xC5\xB7\xB2\xBC\xC0\xBC");
    EXPECT_NE(id.Describe().find("欧布兰"), std::string::npos) << id.Describe();

    const std::string key = id.Key();
    // The key's parts in order: the model "P68 " with its blank written as "_20" (0x20), the boot
    // version in decimal, and the memory size 0x400000 as eight hex digits, 00400000. The part for
    // the brand follows the last dash.
    EXPECT_EQ(key.rfind("P68_20-1015-00400000-", 0), 0u) << key;
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // above 0x7F can be.
    for (const char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << key;

    // Each part of the identity tells devices apart; bytes past the brand text do not.
    DeviceInfo other = info;
    // Byte 100 lies far behind the nine bytes of brand and blanks, in the fill, so neither the
    // identity nor the key may change.
    other.brandBlock[100] = 0x12;
    EXPECT_EQ(IdentityOf(other), id);
    EXPECT_EQ(IdentityOf(other).Key(), key);
    // Each round starts again from the unchanged info and alters one part, so every part has to
    // change both the identity and the key by itself.
    for (int part = 0; part < 4; ++part) {
        DeviceInfo changed = info;
        if (part == 0) changed.modelId[0] = 'Q';
        if (part == 1) changed.bootVersion = 1011;
        if (part == 2) changed.memorySize = 0x800000;
        if (part == 3) changed.brandBlock[0] = 'X';
        EXPECT_NE(IdentityOf(changed), id) << part;
        EXPECT_NE(IdentityOf(changed).Key(), key) << part;
    }
}

// Builds a journal entry for the tests below. The result is used for an end entry only; a start
// entry ignores it and keeps the default end fields.
JournalEntry Entry(JournalEntry::Event event, const std::string& run, const DeviceIdentity& device,
                   const std::string& result = "") {
    JournalEntry e;
    e.event = event;
    e.run = run;
    // Every entry has the same time, so wherever a test expects an order, it comes from the
    // position in the list.
    e.time = 1800000000;
    e.device = device;
    e.versionBefore = 20240101;
    e.route = "local";
    e.source = "/home/o/data.dpq";
    e.provinces = "national";
    if (event == JournalEntry::Event::kEnd) {
        e.result = result;
        e.versionAfter = 20261201;
        // An end entry gets a reason for every result other than kSucceeded.
        e.reason = result == journal_result::kSucceeded ? "" : "更新失败！";
        e.seconds = 12.5;
    }
    return e;
}

// Lines written before the reason's codes were kept still read, and a line
// without codes is written without the key.
TEST(UpdateJournal, ALineWithoutReasonCodesReadsAndIsWrittenAsItWas) {
    const JournalEntry end = Entry(JournalEntry::Event::kEnd, "r1", IdentityOf(SampleInfo("ABC")), journal_result::kFailed);
    const std::string line = ToJsonLine(end);
    EXPECT_EQ(line.find("reasonCodes"), std::string::npos) << line;
    JournalEntry back;
    ASSERT_TRUE(FromJsonLine(line, back)) << line;
    EXPECT_TRUE(back.reasonCodes.empty());
}

TEST(UpdateJournal, LineRoundTripsIncludingNonUtf8Brand) {
    DeviceIdentity device = IdentityOf(SampleInfo("\xFE\x01\x80"));  // not valid GBK text
    device.bootVersion = -2;
    JournalEntry end = Entry(JournalEntry::Event::kEnd, "r1", device, journal_result::kInterrupted);
    end.reasonCodes = "kWritingRegion/kCmdDeviceGone";
    const std::string line = ToJsonLine(end);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    JournalEntry back;
    ASSERT_TRUE(FromJsonLine(line, back)) << line;
    EXPECT_EQ(back.device, device);
    EXPECT_EQ(back.run, "r1");
    EXPECT_EQ(back.result, journal_result::kInterrupted);
    EXPECT_EQ(back.reason, "更新失败！");
    EXPECT_EQ(back.reasonCodes, "kWritingRegion/kCmdDeviceGone");
    EXPECT_EQ(back.versionAfter, 20261201);
    EXPECT_DOUBLE_EQ(back.seconds, 12.5);
    EXPECT_EQ(ToJsonLine(back), line);
}

TEST(UpdateJournal, DamagedAndForeignLinesAreSkipped) {
    const DeviceIdentity device = IdentityOf(SampleInfo("AB"));
    const std::string good = ToJsonLine(Entry(JournalEntry::Event::kStart, "r1", device));
    // The rows go from foreign to nearly right: no JSON, no object, no pelmora marker, an unknown
    // format, an unknown event, a model of 4 digits instead of 8, a time that is no number, a
    // brand that is not hex, and a good line cut in half.
    const std::vector<std::string> bad = {
        "not json at all",
        "[1,2,3]",
        R"({"other":"program","event":"start"})",
        R"({"pelmora":"update","format":2,"event":"start"})",
        R"({"pelmora":"update","format":1,"event":"begin","model":"00000000"})",
        R"({"pelmora":"update","format":1,"event":"start","model":"0000"})",
        R"({"pelmora":"update","format":1,"event":"start","model":"00000000","time":"yesterday"})",
        R"({"pelmora":"update","format":1,"event":"start","model":"00000000","brandGbk":"zz"})",
        good.substr(0, good.size() / 2),
    };
    for (const std::string& line : bad) {
        JournalEntry e;
        EXPECT_FALSE(FromJsonLine(line, e)) << line;
    }

    const test::TempFolder dir("pelmora-state-");
    const std::string path = dir.Path() + "/updates.jsonl";
    std::string file = good + "\n";
    for (const std::string& line : bad) file += line + "\n";
    // Ten bytes over the line limit: the reader must drop this line and still find the good one
    // after it.
    file += std::string(UpdateJournal::kMaxLineBytes + 10, '{') + "\n";
    file += "\n" + good + "\n" + good.substr(0, 40);  // a last line cut short
    WriteAll(path, file);
    std::size_t skipped = 0;
    const std::vector<JournalEntry> entries = UpdateJournal(path).Read(&skipped);
    EXPECT_EQ(entries.size(), 2u);
    // Nine bad lines, the overlong one and the cut last one make 11. The blank line is not counted
    // as skipped.
    EXPECT_EQ(skipped, bad.size() + 2);
    // A journal that does not exist yet reads as empty, and the skipped count may be left out.
    EXPECT_TRUE(UpdateJournal(dir.Path() + "/missing").Read().empty());
}

TEST(UpdateJournal, AppendCreatesTheFolderAndKeepsOrder) {
    const test::TempFolder dir("pelmora-state-");
    const UpdateJournal journal(dir.Path() + "/state/pelmora/updates.jsonl");
    const DeviceIdentity device = IdentityOf(SampleInfo("AB"));
    ASSERT_TRUE(journal.Append(Entry(JournalEntry::Event::kStart, "r1", device)));
    ASSERT_TRUE(journal.Append(Entry(JournalEntry::Event::kEnd, "r1", device, journal_result::kSucceeded)));
    const std::vector<JournalEntry> entries = journal.Read();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].event, JournalEntry::Event::kStart);
    EXPECT_EQ(entries[1].event, JournalEntry::Event::kEnd);

    Reason error;
    EXPECT_FALSE(UpdateJournal("").Append(entries[0], &error));
    EXPECT_FALSE(error.empty());
}

TEST(UpdateJournal, LastUpdateIncompleteAndRuns) {
    using E = JournalEntry::Event;
    const DeviceIdentity a = IdentityOf(SampleInfo("A"));
    const DeviceIdentity b = IdentityOf(SampleInfo("B"));
    struct Case {
        const char* name;
        std::vector<JournalEntry> entries;
        bool aIncomplete;
    };
    // The device's latest start decides: it is incomplete unless an end with the same run id says
    // kSucceeded. So run 2's success clears run 1's failure, entries of device b do not count for
    // a, and a success of run "0" leaves run "1" open.
    const Case cases[] = {
        {"empty journal", {}, false},
        {"succeeded", {Entry(E::kStart, "1", a), Entry(E::kEnd, "1", a, journal_result::kSucceeded)}, false},
        {"failed", {Entry(E::kStart, "1", a), Entry(E::kEnd, "1", a, journal_result::kFailed)}, true},
        {"unplugged", {Entry(E::kStart, "1", a), Entry(E::kEnd, "1", a, journal_result::kUnplugged)}, true},
        {"started, never ended", {Entry(E::kStart, "1", a)}, true},
        {"failed, then succeeded",
         {Entry(E::kStart, "1", a), Entry(E::kEnd, "1", a, journal_result::kFailed), Entry(E::kStart, "2", a),
          Entry(E::kEnd, "2", a, journal_result::kSucceeded)},
         false},
        {"another device's failure",
         {Entry(E::kStart, "1", a), Entry(E::kEnd, "1", a, journal_result::kSucceeded), Entry(E::kStart, "2", b),
          Entry(E::kEnd, "2", b, journal_result::kInterrupted)},
         false},
        {"an end of another run does not close this one",
         {Entry(E::kStart, "1", a), Entry(E::kEnd, "0", a, journal_result::kSucceeded)},
         true},
    };
    for (const Case& c : cases) EXPECT_EQ(LastUpdateIncomplete(c.entries, a), c.aIncomplete) << c.name;

    // Runs are ordered by their start lines, not their ends: run 1's end is the last entry, yet
    // run 2 started later and comes first. Run 0 has only an end, at the front of the list, and
    // comes out last. The four entries thus give the runs 2, 1, 0.
    const std::vector<JournalRun> runs = RunsNewestFirst(
        {Entry(E::kEnd, "0", a, journal_result::kSucceeded), Entry(E::kStart, "1", a), Entry(E::kStart, "2", b),
         Entry(E::kEnd, "1", a, journal_result::kFailed)});
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_TRUE(runs[0].started && !runs[0].ended);  // run 2, newest start
    EXPECT_EQ(runs[0].start.run, "2");
    // The end of run 1 is joined to its start by the run id, although run 2's start lies between
    // them.
    EXPECT_TRUE(runs[1].started && runs[1].ended);
    EXPECT_EQ(runs[1].end.result, journal_result::kFailed);
    EXPECT_TRUE(!runs[2].started && runs[2].ended);  // its start line was lost
}

}  // namespace
}  // namespace pelmora
