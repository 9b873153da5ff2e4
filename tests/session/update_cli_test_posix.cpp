// pelmora-cli on POSIX systems: Ctrl-C (SIGINT and SIGTERM) during an update,
// the province question on a terminal (a pseudo-terminal), and the cases whose
// inputs and words are the POSIX system's: a FIFO, the lock holder's PID, the
// sleep lock without a system bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "session/update_journal.h"
#include "tests/shown_texts.h"
#include "tests/net/test_http_server.h"
#include "tests/session/update_cli_fixture.h"
#include "tests/signal_process.h"

extern char** environ;

namespace pelmora {
namespace test {

std::vector<CliCase> PlatformCliCases() {
    return {
        CliCase{"NotARegularFile", {"update", "{fifo}", "--yes"}, 2, {"不是普通文件"}, true, {}, {}, false,
                "kind3", DeviceAfter::kAsBefore},
        CliCase{"DeviceInUse", {"info"}, 1, {std::string(shown::kDeviceInUse) + "（进程号 {pid}）"}, true, {}, {}, true,
                "kind3", DeviceAfter::kAsBefore},
        CliCase{"VerboseGivesTheDeviceInUseInEnglishToo", {"--verbose", "info"}, 1,
                {std::string(shown::kDeviceInUse) + "（进程号 {pid}）",
                 "reason: the device is in use by another program (PID {pid})"},
                true, {}, {}, true, "kind3", DeviceAfter::kAsBefore},
        CliCase{"VerboseSaysNoSleepLockWasTaken", {"--verbose", "update", "{plain}", "--yes"}, 0,
                {"no sleep lock taken: no system bus", shown::kUpdateSucceeded}, true, {}, {}, false, "kind3",
                DeviceAfter::kHoldsThePackage},
    };
}

void MakePlatformInputs(const std::string& root) { ASSERT_EQ(::mkfifo((root + "/pipe.dpq").c_str(), 0600), 0); }

}  // namespace test

namespace {

using test::UpdateCliTest;

// --- A damaged or missing state folder ---------------------------------------------

// No state folder, or a journal that is a FIFO or a link: `info` and `history`
// end (bounded here, they used to hang) and say why, and `update` writes
// nothing to the device (it used to write without a settings copy, or append
// through the link).
TEST_F(UpdateCliTest, HostileStateFilesNeverHangAndStopTheUpdateBeforeTheDevice) {
    struct Case {
        const char* name;
        bool noStateFolder;
        const char* linkTo;  // the journal is a link to this (nullptr: a FIFO, unless noStateFolder)
        const char* reason;  // what info, history and the refused update say, in the owner's words
    };
    const std::string target = root_ + "/elsewhere.txt";
    const Case cases[] = {
        {"NoStateFolder", true, nullptr, "没有保存状态的文件夹（XDG_STATE_HOME, HOME 都没有设置）"},
        {"JournalIsAFifo", false, nullptr, "updates.jsonl 不是普通文件"},
        {"JournalLinksToDevZero", false, "/dev/zero", "updates.jsonl 是一个链接，不是文件"},
        {"JournalLinksToAFile", false, "{target}", "updates.jsonl 是一个链接，不是文件"},
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("HOME=", 0) != 0 && v.rfind("XDG_STATE_HOME=", 0) != 0) env.push_back(v);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(root_ + "/state", ec);
        std::filesystem::create_directories(stateFolder_);
        const std::string journal = stateFolder_ + "updates.jsonl";
        test::WriteAll(target, "not the journal\n");
        if (!c.noStateFolder && !c.linkTo) {
            ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
        }
        if (c.linkTo) {
            const std::string to = std::string(c.linkTo) == "{target}" ? target : c.linkTo;
            ASSERT_EQ(::symlink(to.c_str(), journal.c_str()), 0);
        }
        StartDevice();
        auto cli = [&](const std::vector<std::string>& args, std::string* output) {
            std::vector<std::string> all{PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim"};
            all.insert(all.end(), args.begin(), args.end());
            test::Program program =
                test::StartProgram(all, root_ + "/output.txt", c.noStateFolder ? std::optional(env) : std::nullopt);
            const std::optional<int> rc = test::WaitProgramFor(program, 20000);
            if (!rc) {
                test::SignalProcess(static_cast<pid_t>(program.id), SIGKILL);
                test::WaitProgram(program);
            }
            *output = test::ReadAll(root_ + "/output.txt");
            return rc.value_or(-1);
        };
        std::string output;
        EXPECT_EQ(cli({"info"}, &output), 0) << "info hung or failed:\n" << output;
        if (!c.noStateFolder) {
            EXPECT_NE(output.find(c.reason), std::string::npos) << output;
        }
        EXPECT_EQ(cli({"history"}, &output), 1) << output;
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;

        EXPECT_EQ(cli({"update", root_ + "/plain.dpq", "--yes"}, &output), 1) << output;
        EXPECT_NE(output.find(shown::kTransferFailed), std::string::npos) << output;
        EXPECT_NE(output.find(c.noStateFolder ? "XDG_STATE_HOME, HOME" : c.reason), std::string::npos) << output;
        EXPECT_NE(output.find("没有向设备写入任何数据"), std::string::npos) << output;
        const DeviceCounters counters = server_->WithDevice([](EmulatedDevice& d) { return d.Counters(); });
        EXPECT_EQ(counters.writesDone, 0u);
        EXPECT_EQ(counters.erases, 0u);
        EXPECT_EQ(test::ReadAll(target), "not the journal\n") << "nothing is appended through a link";
        server_.reset();
    }
}

// --- Ctrl-C during an update ------------------------------------------------------

class CliInterruptTest : public UpdateCliTest {
protected:
    void SetUp() override {
        UpdateCliTest::SetUp();
        ASSERT_TRUE(http_.Start());
    }
    void TearDown() override {
        UpdateCliTest::TearDown();
        http_.Stop();
    }

    std::string JournalPath() const { return stateFolder_ + "updates.jsonl"; }

    // Starts an update of the plain package on a slow link and waits until the
    // journal says the device write has begun.
    test::Program StartWriting() {
        StartDevice({}, 3000);  // a few seconds of writing
        test::Program program = test::StartProgram(
            {PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim", "update", root_ + "/plain.dpq", "--yes"}, Output());
        for (int i = 0; i < 600 && UpdateJournal(JournalPath()).Read().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(UpdateJournal(JournalPath()).Read().size(), 1u) << "the write did not begin";
        return program;
    }
    std::string Output() const { return root_ + "/output.txt"; }
    std::vector<JournalEntry> Journal() const { return UpdateJournal(JournalPath()).Read(); }

    test::TestHttpServer http_;
};

void Signal(const test::Program& program, int signal) {
    ASSERT_TRUE(test::SignalProcess(static_cast<pid_t>(program.id), signal)) << "pelmora-cli is not running";
}

TEST_F(CliInterruptTest, OneCtrlCDuringTheWriteOnlyWarns) {
    test::Program program = StartWriting();
    Signal(program, SIGINT);
    const int rc = test::WaitProgram(program);
    const std::string output = test::ReadAll(Output());
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("press Ctrl-C again within 5 s to stop anyway"), std::string::npos) << output;
    EXPECT_NE(output.find(shown::kUpdateSucceeded), std::string::npos) << output;
    const std::vector<JournalEntry> entries = Journal();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].result, journal_result::kSucceeded);
}

TEST_F(CliInterruptTest, TwoWithinFiveSecondsStopTheWrite) {
    test::Program program = StartWriting();
    for (const int signal : {SIGINT, SIGTERM}) {
        Signal(program, signal);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const int rc = test::WaitProgram(program);
    const std::string output = test::ReadAll(Output());
    EXPECT_EQ(rc, 130) << output;
    EXPECT_NE(output.find("pelmora-cli: interrupted: the device holds incomplete data; run the update again"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find(shown::kUpdateSucceeded), std::string::npos) << output;
    const std::vector<JournalEntry> entries = Journal();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].result, journal_result::kInterrupted);
    const DeviceCounters counters = server_->WithDevice([](EmulatedDevice& d) { return d.Counters(); });
    EXPECT_EQ(counters.finishes, 0u);

    // The history shows it, newest first.
    const std::string historyPath = root_ + "/history.txt";
    EXPECT_EQ(test::RunProgram({PELMORA_CLI_PATH, "history", "--json"}, historyPath), 0);
    const std::string history = test::ReadAll(historyPath);
    EXPECT_NE(history.find("\"result\": \"interrupted\""), std::string::npos) << history;
    EXPECT_NE(history.find(root_ + "/plain.dpq"), std::string::npos) << history;

    // The next look at the device says so.
    const std::string infoPath = root_ + "/info.txt";
    EXPECT_EQ(test::RunProgram({PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim", "info"}, infoPath), 0);
    EXPECT_NE(test::ReadAll(infoPath).find(shown::kLastUpdateIncomplete), std::string::npos)
        << test::ReadAll(infoPath);
}

// pelmora-cli update of the province package with its standard input on a
// terminal (a pseudo-terminal this test writes the answers into).
class CliTerminalTest : public CliInterruptTest {
protected:
    void TearDown() override {
        if (master_ >= 0) ::close(master_);
        CliInterruptTest::TearDown();
    }
    test::Program StartOnTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        EXPECT_EQ(::unlockpt(master_), 0);
        const std::string slave = ::ptsname(master_);
        std::vector<std::string> args{PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim", "update", root_ + "/update.dpq"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, slave.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_addopen(&actions, 1, Output().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return test::Program{pid};
    }
    // Waits until the output holds `text` `times` times.
    bool WaitFor(const std::string& text, std::size_t times = 1) const {
        const auto count = [&] {
            const std::string output = test::ReadAll(Output());
            std::size_t n = 0;
            for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
            return n;
        };
        for (int i = 0; i < 400 && count() < times; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return count() >= times;
    }
    void Type(const std::string& keys) const {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    int master_ = -1;
};

// On a terminal, end of input at the province prompt is no answer: the
// national package is not written by default.
TEST_F(CliTerminalTest, EndOfInputAtTheProvincePromptIsRefused) {
    StartDevice();
    test::Program program = StartOnTerminal();

    // Yes to writing, then, at the province question, end of input (Ctrl-D).
    EXPECT_TRUE(WaitFor("into the device?")) << test::ReadAll(Output());
    Type("y\n");
    EXPECT_TRUE(WaitFor("是 (y) / 否 (n)?")) << test::ReadAll(Output());
    Type("\x04");
    const int rc = test::WaitProgram(program);
    const std::string output = test::ReadAll(Output());
    EXPECT_EQ(rc, 2) << output;
    EXPECT_NE(output.find("pelmora-cli: the package carries province data: choose --national or --provinces"),
              std::string::npos)
        << output;
    EXPECT_TRUE(Journal().empty()) << "nothing was written";
}

// The province question has no default: Enter or an unknown word asks again,
// and only the answer given decides.
TEST_F(CliTerminalTest, TheProvinceQuestionAsksAgainUntilAnswered) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // one per time the question is asked
        int exitCode;
        bool written;
    };
    const Case cases[] = {
        {"Enter, then end of input", {"\n", "\x04"}, 2, false},
        {"Enter and a typo, then n", {"\n", "x\n", "n\n"}, 0, true},
        {"a blank, then 否", {" \n", "否\n"}, 0, true},
    };
    StartDevice();
    std::size_t journalLines = 0;
    for (const Case& c : cases) {
        test::Program program = StartOnTerminal();
        EXPECT_TRUE(WaitFor("into the device?")) << c.name << test::ReadAll(Output());
        Type("y\n");
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            EXPECT_TRUE(WaitFor("是 (y) / 否 (n)?", i + 1)) << c.name << ": asked " << i << " times\n"
                                                            << test::ReadAll(Output());
            Type(c.answers[i]);
        }
        const int rc = test::WaitProgram(program);
        ::close(master_);
        master_ = -1;
        const std::string output = test::ReadAll(Output());
        EXPECT_EQ(rc, c.exitCode) << c.name << "\n" << output;
        if (c.written) {
            journalLines += 2;
            EXPECT_NE(output.find(shown::kUpdateSucceeded), std::string::npos) << c.name << "\n" << output;
        }
        ASSERT_EQ(Journal().size(), journalLines) << c.name;
        if (c.written) {
            EXPECT_EQ(Journal().back().provinces, "national") << c.name;
        }
    }
}

// Ctrl-C at a question, before anything was written: the run ends as
// interrupted and nothing reaches the device.
TEST_F(CliTerminalTest, CtrlCAtAQuestionEndsBeforeTheDeviceIsWritten) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // typed before the question the Ctrl-C comes at
        const char* question;
    };
    const Case cases[] = {
        {"the first question, before the worker", {}, "into the device?"},
        {"the province question, the worker waiting", {"y\n"}, "是 (y) / 否 (n)?"},
    };
    StartDevice();
    const std::vector<uint8_t> before = DeviceMemory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Program program = StartOnTerminal();
        ASSERT_TRUE(WaitFor("into the device?")) << test::ReadAll(Output());
        for (const std::string& answer : c.answers) Type(answer);
        ASSERT_TRUE(WaitFor(c.question)) << test::ReadAll(Output());
        Signal(program, SIGINT);
        const int rc = test::WaitProgram(program);
        ::close(master_);
        master_ = -1;
        EXPECT_EQ(rc, 130) << test::ReadAll(Output());
        EXPECT_NE(test::ReadAll(Output()).find("pelmora-cli: interrupted"), std::string::npos) << test::ReadAll(Output());
        EXPECT_TRUE(Journal().empty()) << "nothing was written";
        const std::optional<std::size_t> changed = FirstDifference(before, DeviceMemory());
        EXPECT_FALSE(changed) << "the device's memory changed at 0x" << std::hex << changed.value_or(0);
    }
}

// The province list lines up on a terminal: every row's numbers start at the
// same columns, Chinese characters counted two columns wide.
TEST_F(CliTerminalTest, TheProvinceListKeepsItsColumns) {
    StartDevice();
    test::Program program = StartOnTerminal();
    EXPECT_TRUE(WaitFor("into the device?")) << test::ReadAll(Output());
    Type("y\n");
    EXPECT_TRUE(WaitFor("是 (y) / 否 (n)?")) << test::ReadAll(Output());
    Type("y\n");
    EXPECT_TRUE(WaitFor("provinces (numbers")) << test::ReadAll(Output());
    Type("\n");  // leaves the list
    test::WaitProgram(program);
    const std::string output = test::ReadAll(Output());

    // The column where each name of a row starts (a tab counts as one: the
    // columns must not depend on the terminal's tab stops).
    std::vector<std::vector<std::size_t>> rows;
    std::size_t lineStart = output.find(" 1 ");
    ASSERT_NE(lineStart, std::string::npos) << output;
    while (lineStart < output.size() && rows.size() < 6) {
        const std::size_t lineEnd = output.find('\n', lineStart);
        const std::string line = output.substr(lineStart, lineEnd - lineStart);
        std::vector<std::size_t> nameStarts;
        std::size_t column = 0;
        for (std::size_t i = 0; i < line.size();) {
            const auto lead = static_cast<unsigned char>(line[i]);
            if (lead >= 0x80 && i > 0 && line[i - 1] == ' ') nameStarts.push_back(column);
            const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            column += length == 1 ? 1 : 2;  // the names are Chinese: two columns a character
            i += length;
        }
        rows.push_back(nameStarts);
        lineStart = lineEnd + 1;
    }
    ASSERT_EQ(rows.size(), 6u) << output;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        ASSERT_LE(rows[r].size(), rows[0].size()) << output;
        for (std::size_t c = 0; c < rows[r].size(); ++c)
            EXPECT_EQ(rows[r][c], rows[0][c]) << "row " << r + 1 << ", name " << c + 1 << "\n" << output;
    }
}

TEST_F(CliInterruptTest, CtrlCOutsideTheWriteEndsAtOnceAndCleansUp) {
    // Ctrl-C while the version file or the package does not come ends the run
    // without waiting for it, and leaves none of the run's files behind.
    StartDevice();
    http_.Serve("/silent.txt", {.fault = test::HttpFault::kSilent});
    http_.Serve("/slow.txt", {.body = "20250314\r\n" + http_.BaseUrl() + "/slow.zip\r\n"});
    http_.Serve("/slow.zip", {.body = std::string(100000, 'z'), .fault = test::HttpFault::kStall, .sendBytes = 100});
    for (const char* endpoint : {"/silent.txt", "/slow.txt"}) {
        SCOPED_TRACE(endpoint);
        const char* waitedFor = std::string(endpoint) == "/silent.txt" ? "/silent.txt" : "/slow.zip";
        test::Program program = test::StartProgram({PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim", "update", "--network",
                                                    "--endpoint", http_.BaseUrl() + endpoint, "--national", "--yes"},
                                                   Output());
        for (int i = 0; i < 400 && http_.Requests(waitedFor).count == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Signal(program, SIGINT);
        const int rc = test::WaitProgram(program);
        EXPECT_EQ(rc, 130) << test::ReadAll(Output());
        EXPECT_TRUE(Journal().empty()) << "nothing was written";
        EXPECT_EQ(server_->WithDevice([](EmulatedDevice& d) { return d.Counters().writesDone; }), 0u);
        std::vector<std::string> left;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(WorkRootPath(), ec))
            if (entry.path().filename().string().rfind("pelmora-version-", 0) == 0) left.push_back(entry.path().string());
        EXPECT_TRUE(left.empty()) << (left.empty() ? std::string() : left.front());
    }
}

}  // namespace
}  // namespace pelmora
