// pelmora-devsim as scripts use it (a real process on real sockets), and the text
// forms of its fault options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/build_config.h"
#include "device/device_settings.h"
#include "device/report_trace.h"
#include "emulator/fault_options.h"
#include "emulator/sim_link_server.h"
#include "tests/emulator/sim_client.h"
#include "tests/signal_process.h"
#include "text/data_date.h"
#include "text/gbk.h"

// POSIX leaves it to the program to declare this variable. It is passed to posix_spawn so that the
// emulator inherits the environment of the test.
extern char** environ;

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// Checks the option parsers directly, with no process started. Each accepted form is paired with
// near misses, and a refused text yields an empty optional.
TEST(FaultSpecTest, TextForms) {
    // A command code is exactly two hex digits in either case, with or without 0x: one digit,
    // three digits and a sign are all refused.
    EXPECT_EQ(ParseCommandCode("F3"), std::optional<uint8_t>(0xF3));
    EXPECT_EQ(ParseCommandCode("0xfb"), std::optional<uint8_t>(0xFB));
    for (const char* bad : {"", "F", "0x", "F3F", "G1", "-1"}) EXPECT_FALSE(ParseCommandCode(bad).has_value()) << bad;

    // Data reports are counted from 1, so "F3:data:0" is refused, and a number is accepted after
    // the data phase but not after "reply". With no phase given, the command phase is meant.
    const auto u = ParseUnplugAt("F3:data:10");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->cmd, 0xF3);
    EXPECT_EQ(u->phase, FaultPhase::kData);
    EXPECT_EQ(u->dataReport, 10u);
    EXPECT_EQ(ParseUnplugAt("F1")->phase, FaultPhase::kCommand);
    EXPECT_EQ(ParseUnplugAt("F9:reply")->phase, FaultPhase::kReply);
    for (const char* bad : {"F3:later", "F3:reply:2", "F3:data:0", "zz", "F3:data:1:1"})
        EXPECT_FALSE(ParseUnplugAt(bad).has_value()) << bad;

    const auto c = ParseCorrupt("short:F7:2");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, CorruptKind::kShort);
    EXPECT_EQ(c->cmd, std::optional<uint8_t>(0xF7));
    EXPECT_EQ(c->times, 2u);
    EXPECT_FALSE(ParseCorrupt("sum")->cmd.has_value());
    EXPECT_FALSE(ParseCorrupt("garbled").has_value());

    // Without a count, times is 0, the value the emulator tests use for a refusal that keeps
    // repeating.
    EXPECT_EQ(ParseRefuse("F1:3")->times, 3u);
    EXPECT_EQ(ParseRefuse("F4")->times, 0u);
    EXPECT_FALSE(ParseRefuse("F4:x").has_value());
    // CMD:TIMES:SKIP: each part keeps its meaning.
    struct RefuseCase {
        const char* text;
        uint32_t times;
        uint32_t skip;
    };
    for (const RefuseCase& c : {RefuseCase{"F2:1:2", 1, 2},  // the third 0xF2 only
                                RefuseCase{"F7:1:1", 1, 1}, RefuseCase{"F7:3:0", 3, 0}, RefuseCase{"F7:0:2", 0, 2},
                                RefuseCase{"F2:1", 1, 0}}) {
        const auto r = ParseRefuse(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->times, c.times) << c.text;
        EXPECT_EQ(r->skip, c.skip) << c.text;
    }
    EXPECT_FALSE(ParseRefuse("F2:1:2:3").has_value());

    // 2024 is a leap year and 2023 is not, so 29 February passes for the first alone. The other
    // bad texts have seven digits, month 13, a day before 1970, and a letter O in place of a zero.
    EXPECT_EQ(ParseDataDate("20240229"), std::optional<uint32_t>(SecondsFromDate(2024, 2, 29)));
    for (const char* bad : {"20230229", "2024011", "20241301", "19691231", "2024O101"})
        EXPECT_FALSE(ParseDataDate(bad).has_value()) << bad;
}

// Owns one emulator process. pid_ is positive while there is a child to signal and collect, and -1
// when the start failed or Wait has collected it. The destructor kills a child still running, so a
// test that fails early leaves no process behind.
class DevsimProcess {
public:
    explicit DevsimProcess(const std::vector<std::string>& args) {
        std::vector<std::string> all = {PELMORA_DEVSIM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings of all, so that vector must be complete before this loop
        // and unchanged until the spawn. The list ends with a null pointer, as the exec family
        // requires.
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns an error number instead of setting errno, and the pid is unspecified
        // after a failure, hence the explicit -1.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~DevsimProcess() {
        if (pid_ > 0) {
            // After the kill the child is waited for, otherwise it would stay a zombie until the
            // test program ends.
            test::SignalProcess(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Says that the process was spawned, not that it serves its sockets; the tests wait for the
    // ready file to learn that.
    bool Started() const { return pid_ > 0; }
    // False when the program is not running (never started, or already waited for).
    bool Signal(int signal) { return test::SignalProcess(pid_, signal); }
    // Exit status, or -1 when it did not end within the time.
    int Wait(int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            // WNOHANG makes waitpid return 0 while the child still runs, so the loop can keep to
            // its time limit.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once collected, the pid may be given to an unrelated process, so it is forgotten
                // here and the destructor sends nothing to it.
                pid_ = -1;
                // A child ended by a signal has no exit status and is reported as 128, which keeps
                // it apart from the 0 and 2 the tests expect.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

bool WaitForFile(const std::string& path, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Reads one 256-byte block as four data reports followed by the reply. Any failure gives an empty
// vector, so callers check the size before they index.
std::vector<uint8_t> ReadBlock(test::SimClient& client, uint8_t area, uint32_t block) {
    std::vector<uint8_t> out;
    if (!client.Command(kCmdReadBlock, block, 1, 0, area)) return out;
    for (int i = 0; i < 4; ++i) {
        auto piece = client.Receive();
        if (!piece || piece->size() != kReportSize) return {};
        // The first byte of a report is its id; the remaining 64 are data, and 4 x 64 = 256.
        out.insert(out.end(), piece->begin() + 1, piece->end());
    }
    auto reply = client.ReceiveReply();
    // The data reports arrive even when the read is refused, so the bytes count as good once the
    // reply says so with argument A 0.
    if (!reply || !reply->valid || reply->frame.argA != 0) return {};
    return out;
}

TEST(DevsimTest, ServesDevicesDumpsAndTraces) {
    char pattern[] = "/tmp/pelmora-devsim-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string simDir = dir + "/sim";
    fs::create_directory(simDir);
    const std::string ready = dir + "/ready";
    const std::string trace = dir + "/trace.txt";

    DevsimProcess devsim({"--sim-dir", simDir, "--device", "a:kind3", "--device", "b:old", "--brand", "维斯V雷达",
                          "--data-date", "20250102", "--ready-file", ready, "--dump", dir, "--trace", trace,
                          "--refuse", "F9", "--strict"});
    ASSERT_TRUE(devsim.Started());
    ASSERT_TRUE(WaitForFile(ready, 20000));
    std::ifstream readyFile(ready);
    std::string first, second;
    readyFile >> first >> second;
    // The ready file lists the socket paths in the order of the --device options, so second
    // belongs to the "old" device b.
    EXPECT_EQ(first, simDir + "/" + SimSocketName("a"));
    EXPECT_EQ(second, simDir + "/" + SimSocketName("b"));

    test::SimClient client(second);
    ASSERT_TRUE(client.IsOpen());
    const auto brand = ReadBlock(client, 0, 0x70);
    ASSERT_EQ(brand.size(), 256u);
    // The brand is given in UTF-8 and stored in GBK, here 9 bytes (four two-byte characters and
    // the V). The rest of the 28-byte text is padded with spaces, so byte 27, its last, is one.
    const std::string gbk = *Utf8ToGbk("维斯V雷达");
    EXPECT_EQ(std::string(brand.begin(), brand.begin() + static_cast<std::ptrdiff_t>(gbk.size())), gbk);
    EXPECT_EQ(brand[27], ' ');
    // Address 0x2DE000 is block 0x2DE0. The region begins with its date as a little-endian count
    // of seconds, which must convert back to the --data-date value.
    const auto point = ReadBlock(client, 1, 0x2DE000 / 256);
    ASSERT_EQ(point.size(), 256u);
    EXPECT_EQ(VersionNumber(DateFromSeconds(ReadLe32(point.data()))), 20250102u);
    ASSERT_TRUE(client.Command(kCmdFinish));
    EXPECT_NE(client.ReceiveReply()->frame.argA, 0u);
    client.Close();

    // SIGTERM lets the emulator write its dumps and trace and remove its sockets, all checked
    // below; SIGKILL would leave no chance for that.
    ASSERT_TRUE(devsim.Signal(SIGTERM)) << "pelmora-devsim is not running";
    EXPECT_EQ(devsim.Wait(20000), 0);
    EXPECT_EQ(fs::file_size(dir + "/a.area1.bin"), 0x1000000u);
    EXPECT_EQ(fs::file_size(dir + "/b.area0.bin"), 0x800000u);
    EXPECT_FALSE(fs::exists(first)) << "sockets are removed on exit";

    std::ifstream traceFile(trace);
    std::stringstream text;
    text << traceFile.rdbuf();
    const auto records = ParseTrace(text.str());
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 12u + 2u);  // two reads (command, 4 data, reply each), F9 and its reply
    EXPECT_EQ((*records)[0].direction, TraceDirection::kOut);
    EXPECT_EQ((*records)[1].direction, TraceDirection::kIn);
    EXPECT_EQ((*records)[0].report[1], kCmdReadBlock);
    fs::remove_all(dir);
}

// --refuse CMD:TIMES:SKIP refuses TIMES commands after the first SKIP, then
// answers again: a device that recovers.
TEST(DevsimTest, RefuseHonoursTimesAfterSkip) {
    char pattern[] = "/tmp/pelmora-devsim-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string simDir = dir + "/sim";
    fs::create_directory(simDir);
    const std::string ready = dir + "/ready";
    DevsimProcess devsim({"--sim-dir", simDir, "--device", "a:kind3", "--ready-file", ready, "--refuse", "F7:1:1"});
    ASSERT_TRUE(devsim.Started());
    ASSERT_TRUE(WaitForFile(ready, 20000));
    test::SimClient client(simDir + "/" + SimSocketName("a"));
    ASSERT_TRUE(client.IsOpen());
    const BuildConfig& config = DefaultBuildConfig();
    std::vector<bool> refused;
    for (int i = 0; i < 4; ++i) {
        // The right guard pair is sent each time, because a wrong one also fails the command and
        // would look like the injected refusal.
        ASSERT_TRUE(client.Command(kCmdBootVersion, config.guardPair[0], config.guardPair[1]));
        const auto reply = client.ReceiveReply();
        ASSERT_TRUE(reply && reply->valid);
        refused.push_back(reply->frame.argA != 0);
    }
    // With F7:1:1 the first query is let through, the second is refused, and the third and fourth
    // are answered again.
    EXPECT_EQ(refused, (std::vector<bool>{false, true, false, false}));
    client.Close();
    devsim.Signal(SIGTERM);
    EXPECT_EQ(devsim.Wait(20000), 0);
    fs::remove_all(dir);
}

// Loading memory is the device powering on with it: a settings block an update
// left blank holds the factory settings again; a whole one stays as it was.
TEST(DevsimTest, LoadedMemoryStartsLikeAPowerOn) {
    char pattern[] = "/tmp/pelmora-devsim-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string simDir = dir + "/sim";
    fs::create_directory(simDir);
    // Kept outside the inner scope: it is read from the first emulator and compared with what the
    // second one serves.
    std::vector<uint8_t> factory;
    for (const bool erase : {false, true}) {
        SCOPED_TRACE(erase ? "settings erased" : "settings kept");
        {
            // The dump is written when this process exits on SIGTERM, so it must have ended before
            // the second emulator loads the folder and takes the same device name.
            DevsimProcess devsim({"--sim-dir", simDir, "--device", "a:kind3", "--dump", dir, "--ready-file", dir + "/r1"});
            ASSERT_TRUE(WaitForFile(dir + "/r1", 20000));
            test::SimClient client(simDir + "/" + SimSocketName("a"));
            ASSERT_TRUE(client.IsOpen());
            factory = ReadBlock(client, 0, kSettingsBlockNumber);
            ASSERT_EQ(factory.size(), 256u);
            if (erase) {
                ASSERT_TRUE(client.Command(kCmdEraseSectors, kSettingsSector, 1));
                ASSERT_EQ(client.ReceiveReply()->frame.argA, 0u);
                ASSERT_EQ(ReadBlock(client, 0, kSettingsBlockNumber), std::vector<uint8_t>(256, 0xFF));
            }
            client.Close();
            ASSERT_TRUE(devsim.Signal(SIGTERM)) << "pelmora-devsim is not running";
            ASSERT_EQ(devsim.Wait(20000), 0);
        }
        // The next round uses the same ready file names; one left over would make WaitForFile
        // return before the new emulator is up.
        fs::remove(dir + "/r1");
        DevsimProcess devsim({"--sim-dir", simDir, "--device", "a:kind3", "--load", dir, "--ready-file", dir + "/r2"});
        ASSERT_TRUE(WaitForFile(dir + "/r2", 20000));
        test::SimClient client(simDir + "/" + SimSocketName("a"));
        ASSERT_TRUE(client.IsOpen());
        EXPECT_EQ(ReadBlock(client, 0, kSettingsBlockNumber), factory);
        client.Close();
        ASSERT_TRUE(devsim.Signal(SIGTERM)) << "pelmora-devsim is not running";
        ASSERT_EQ(devsim.Wait(20000), 0);
        fs::remove(dir + "/r2");
    }
    fs::remove_all(dir);
}

TEST(DevsimTest, RefusesUnusableOptions) {
    // Each line has one thing wrong: an unknown profile, a name with a path in it, a name used
    // twice, an unknown phase, an impossible date, and no socket folder.
    const std::vector<std::vector<std::string>> cases = {
        {"--sim-dir", "/tmp", "--device", "x:nosuch"},
        {"--sim-dir", "/tmp", "--device", "../x:kind2"},
        {"--sim-dir", "/tmp", "--device", "x:kind2", "--device", "x:old"},
        {"--sim-dir", "/tmp", "--unplug-at", "F3:sometime"},
        {"--sim-dir", "/tmp", "--data-date", "20241332"},
        {"--device", "x:kind2"},
    };
    for (const auto& args : cases) {
        DevsimProcess devsim(args);
        ASSERT_TRUE(devsim.Started());
        // An emulator that accepted the options would keep serving, and Wait would then give -1
        // instead of the exit status 2.
        EXPECT_EQ(devsim.Wait(20000), 2) << args.back();
    }
}

TEST(DevsimTest, ASecondEmulatorOnALiveNameIsRefusedAStaleOneReplaced) {
    char pattern[] = "/tmp/pelmora-devsim-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string ready = dir + "/ready";
    DevsimProcess first({"--sim-dir", dir, "--device", "x:kind2", "--ready-file", ready});
    ASSERT_TRUE(WaitForFile(ready, 20000));
    const std::string socket = dir + "/" + SimSocketName("x");

    DevsimProcess second({"--sim-dir", dir, "--device", "x:kind2"});
    EXPECT_EQ(second.Wait(20000), 2);
    test::SimClient client(socket);
    EXPECT_TRUE(client.IsOpen()) << "the first emulator is still reachable";
    client.Close();

    // A socket file left by an emulator that died is taken over.
    ASSERT_TRUE(first.Signal(SIGKILL)) << "pelmora-devsim is not running";
    // Collects the killed child; the result, 128 for a signal, is not of interest here.
    first.Wait(20000);
    // Makes sure the dead emulator did leave its socket file, as otherwise the third start would
    // have nothing to take over.
    ASSERT_TRUE(fs::exists(socket));
    // A new name, because the ready file of the killed emulator may still be there.
    const std::string ready2 = dir + "/ready2";
    DevsimProcess third({"--sim-dir", dir, "--device", "x:kind2", "--ready-file", ready2});
    EXPECT_TRUE(WaitForFile(ready2, 20000));
    ASSERT_TRUE(third.Signal(SIGTERM)) << "pelmora-devsim is not running";
    EXPECT_EQ(third.Wait(20000), 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pelmora
