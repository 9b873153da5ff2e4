// The hostile cases' POSIX side: processes found by their command lines in
// /proc, and Ctrl-C (SIGINT) on the command line while the archive unpacks.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/build_config.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "net/net_bounds.h"
#include "net/work_folders.h"
#include "package/sample_package.h"
#include "tests/net/archive_makers_posix.h"
#include "tests/net/archive_writers.h"
#include "tests/net/test_http_server.h"
#include "tests/session/hostile_platform.h"
#include "tests/session/session_test_util.h"
#include "tests/signal_process.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace test {
namespace {

namespace fs = std::filesystem;

// A process's command line, its arguments joined by spaces; empty when the
// process is gone. Read with plain read(): a process that ends between the
// open and the read makes read() fail (ESRCH), which a file stream would throw.
std::string CommandLineOf(const std::string& procEntry) {
    std::string out;
    const int fd = ::open((procEntry + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return {};
    for (char& c : out)
        if (c == '\0') c = ' ';
    return out;
}

}  // namespace

// Processes come and go while /proc is listed: one that is gone by the time its
// entry is read has no command line, and a listing that fails part-way is taken
// again rather than thrown or cut short.
std::vector<std::string> ProcessesUsing(const std::string& folder) {
    std::vector<std::string> found;
    for (int attempt = 0; attempt < 5; ++attempt) {
        found.clear();
        std::error_code ec;
        fs::directory_iterator it("/proc", ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string cmdline = CommandLineOf(it->path().string());
            if (cmdline.find(folder) != std::string::npos) found.push_back(name + ": " + cmdline);
        }
        if (!ec) break;
    }
    return found;
}

}  // namespace test

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::ProcessesUsing;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Ctrl-C on the command line while the archive unpacks: the run ends as
// interrupted, and the extraction's tree goes.
TEST(HostileInterruptTest, SigintDuringExtractionLeavesNoTree) {
    const test::TempFolder folder("pelmora-hostile-int-");
    ASSERT_FALSE(folder.Path().empty());
    const std::string root = folder.Path();
    fs::create_directories(root + "/tmp");
    fs::create_directories(root + "/sim");
    const BuildConfig& config = DefaultBuildConfig();
    const std::optional<DeviceProfile> profile = MakeProfile("kind3", config);
    ASSERT_TRUE(profile);
    SimLinkServer device(root + "/sim", "int", StrictDevice(*profile, config));
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;
    test::TestHttpServer http;
    ASSERT_TRUE(http.Start());
    // Within the real bounds, and slow enough to be caught mid-way; a real
    // package after it, so that a Ctrl-C that comes later (the package is
    // read, the device written) ends the run as interrupted too.
    const std::vector<uint8_t> package = BuildSamplePackage({}, config);
    const std::string zip = test::MakeWithPython(
        root, {{"a/big.bin", std::string(200 * kMiB, '\0')}, {"update.dpq", std::string(package.begin(), package.end())}},
        "utf8");
    ASSERT_FALSE(zip.empty());
    http.Serve("/big.zip", {.body = zip});

    const test::Program program = test::StartProgram(
        {PELMORA_CLI_PATH, "--sim-dir", root + "/sim", "update", "--network", "--endpoint", http.Url("/big.zip"),
         "--national", "--yes"},
        root + "/out.txt", std::vector<std::string>{"TMPDIR=" + root + "/tmp", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(program.Started());
    const pid_t pid = static_cast<pid_t>(program.id);

    // As soon as a MiB is unpacked, Ctrl-C.
    std::string own;
    {
        const test::ScopedTempFolder sameTemp(root + "/tmp");
        own = WorkRootPath();
    }
    while (!own.empty() && own.back() == '/') own.pop_back();
    const std::string tree = own + "/big/TmpTmp";
    const Clock::time_point start = Clock::now();
    bool caught = false;
    while (MsSince(start) < 60000) {
        if (fs::exists(tree) && MeasureTree(tree).bytes > kMiB) {
            caught = true;
            break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(caught) << test::ReadAll(root + "/out.txt");
    const Clock::time_point interruptAt = Clock::now();
    ASSERT_TRUE(test::SignalProcess(pid, SIGINT));
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && MsSince(interruptAt) < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended != pid) {
        test::SignalProcess(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the command line did not end after Ctrl-C";
    }
    std::printf("[ figure ] Ctrl-C to exit: %lld ms\n", static_cast<long long>(MsSince(interruptAt)));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130) << test::ReadAll(root + "/out.txt");
    EXPECT_NE(test::ReadAll(root + "/out.txt").find("interrupted"), std::string::npos);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_LT(MeasureTree(own).bytes, kMiB);  // the small archive stays, as after any run
    http.Stop();
}

}  // namespace
}  // namespace pelmora
