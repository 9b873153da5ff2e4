// pelmora-cli check and fetch against a local server, unpacking in process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/net/archive_writers.h"
#include "tests/net/test_http_server.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::HttpFault;

// Drives the command-line program as a separate process and judges it by its exit code and
// standard output. A test publishes answers on the fixture's local server, passes their addresses
// to RunCli, then reads the captured output as JSON or as the path of a file. The fixture gives
// each test an emptied folder and a started server. Tree turns a folder into a map, so that its
// state before and after a run can be compared as a whole.
struct CliResult {
    int exitCode = -1;
    std::string out;
};

// Runs pelmora-cli with the arguments (our own test paths, quoted for the shell).
CliResult RunCli(const std::vector<std::string>& args) {
    std::string command = std::string("'") + PELMORA_CLI_PATH + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    // Messages on standard error are dropped, so out holds standard output alone and can be parsed
    // as JSON or as a path.
    command += " 2>/dev/null";
    CliResult r;
    FILE* p = ::popen(command.c_str(), "r");
    // The exit code stays -1 here, which no finished program can give, so a check for 0, 1 or 2
    // fails.
    if (!p) return r;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    const int status = ::pclose(p);
    // pclose gives a wait status, not the exit code: on Linux an exit with 1 arrives as 256 and
    // has to be unpacked.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class CliNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The program inherits this environment, so what is cleared here is cleared for it too.
        unsetenv("http_proxy");
        unsetenv("all_proxy");
        // The process id keeps test processes that run at the same time out of each other's
        // folder; the removal below clears what an earlier process with that id left.
        dir_ = fs::temp_directory_path() / ("pelmora-cli-net-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ASSERT_TRUE(server_.Start());
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    test::TestHttpServer server_;
};

TEST_F(CliNetTest, CheckPrintsTheVersionFile) {
    server_.Serve("/version.txt", {.body = "20240315\r\nhttp://h/pkg.rar\r\n"});
    const CliResult r = RunCli({"check", "--endpoint", server_.Url("/version.txt"), "--json"});
    ASSERT_EQ(r.exitCode, 0);
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("versionFileUrl"), server_.Url("/version.txt"));
    EXPECT_EQ(j.at("networkVersion"), 20240315);
    EXPECT_EQ(j.at("packageUrl"), "http://h/pkg.rar");
}

// Line 1 is read as the window reads it: its digits, or version 0 when it has none.
TEST_F(CliNetTest, CheckReadsLineOneAsTheWindowDoes) {
    const struct {
        const char* line1;
        int version;
    } cases[] = {{"20240315", 20240315}, {"0", 0}, {"latest", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line1);
        server_.Serve("/v.txt", {.body = std::string(c.line1) + "\r\nhttp://h/pkg.rar\r\n"});
        const CliResult r = RunCli({"check", "--endpoint", server_.Url("/v.txt"), "--json"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(nlohmann::json::parse(r.out).at("networkVersion"), c.version);
    }
}

TEST_F(CliNetTest, CheckFailuresExitNonZero) {
    server_.Serve("/one-line.txt", {.body = "20240315\r\n"});
    server_.Serve("/gone.txt", {.fault = HttpFault::kStatus, .status = 404});
    EXPECT_EQ(RunCli({"check", "--endpoint", server_.Url("/one-line.txt")}).exitCode, 1);
    EXPECT_EQ(RunCli({"check", "--endpoint", server_.Url("/gone.txt")}).exitCode, 1);
    EXPECT_EQ(RunCli({"check", "--endpoint", "ftp://127.0.0.1/x"}).exitCode, 1);
    // The same one-line answer gave 1 above. This command line gives 2, so refused arguments can
    // be told from a failed check.
    EXPECT_EQ(RunCli({"check", "--brand", "x", "--endpoint", server_.Url("/one-line.txt")}).exitCode, 2);
}

TEST_F(CliNetTest, FetchUnpacksAndPrintsThePackage) {
    const std::string zip = test::MakeStoredZip({{"readme.txt", "r"}, {"Data/UPDATE.DPQ", "package"}});
    server_.Serve("/files/pkg.zip", {.body = zip});
    // The bytes are the same valid archive, so only the ending of the name can make this fetch
    // fail.
    server_.Serve("/files/pkg.RAR", {.body = zip});
    server_.Serve("/files/empty.zip", {.body = test::MakeStoredZip({{"readme.txt", "r"}})});

    const CliResult ok = RunCli({"fetch", server_.Url("/files/pkg.zip"), dir_.string()});
    ASSERT_EQ(ok.exitCode, 0);
    // DIR/pkg-xxxxxx/TmpTmp/Data/UPDATE.DPQ, next to the download.
    const fs::path printed = fs::path(ok.out.substr(0, ok.out.size() - 1));
    EXPECT_EQ(ok.out.back(), '\n');
    // Three steps up from pkg-xxxxxx/TmpTmp/Data/UPDATE.DPQ: Data, TmpTmp, then the folder made
    // for this run.
    const fs::path own = printed.parent_path().parent_path().parent_path();
    EXPECT_EQ(own.parent_path(), dir_);
    EXPECT_EQ(own.filename().string().rfind("pkg-", 0), 0u) << own;
    EXPECT_EQ(fs::relative(printed, own), fs::path("TmpTmp") / "Data" / "UPDATE.DPQ");
    EXPECT_TRUE(fs::is_regular_file(printed));
    EXPECT_TRUE(fs::is_regular_file(own / "pkg.zip"));

    // Not taken as an archive (letter case counts), and an archive without a package.
    EXPECT_EQ(RunCli({"fetch", server_.Url("/files/pkg.RAR"), dir_.string()}).exitCode, 1);
    EXPECT_EQ(RunCli({"fetch", server_.Url("/files/empty.zip"), dir_.string()}).exitCode, 1);
    EXPECT_EQ(RunCli({"fetch", server_.Url("/files/missing.zip"), dir_.string()}).exitCode, 1);
}

// Every file below `root` with its content, and every folder (content "/").
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    // The iterator would throw on a missing folder; an empty map stands for it instead.
    if (!fs::exists(root)) return tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string();
        if (e.is_directory()) {
            tree[name] = "/";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            tree[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return tree;
}

// The server's address names Documents.zip; the owner's DIR holds a Documents
// folder with a file of that name and a TmpTmp folder of their own. Whatever
// the server does, fetch touches none of it, and a failure leaves nothing.
TEST_F(CliNetTest, FetchTouchesOnlyWhatItMade) {
    server_.Serve("/Documents.zip", {.body = test::MakeStoredZip({{"pk.dpq", "package"}})});
    server_.Serve("/gone/Documents.zip", {.fault = HttpFault::kStatus, .status = 404});
    server_.Serve("/nopkg/Documents.zip", {.body = test::MakeStoredZip({{"readme.txt", "r"}})});
    server_.Serve("/plain/Documents.txt", {.body = "not an archive"});
    struct Case {
        const char* what;
        const char* path;
        const char* subdir;  // DIR below the test folder ("" = the folder itself)
        int exitCode;
    };
    // The failures run first, while the folder holds the owner's files alone. The two successes
    // then use one address, to show that the second run does not reuse the first one's folder.
    const Case cases[] = {
        {"404", "/gone/Documents.zip", "", 1},
        {"archive without a package", "/nopkg/Documents.zip", "", 1},
        {"not an archive", "/plain/Documents.txt", "", 1},
        {"404 into a DIR that does not exist yet", "/gone/Documents.zip", "new/deeper", 1},
        {"success", "/Documents.zip", "", 0},
        {"success again", "/Documents.zip", "", 0},
    };
    fs::create_directories(dir_ / "Documents" / "TmpTmp" / "photos");
    std::ofstream(dir_ / "Documents" / "Documents.zip") << "precious";
    std::ofstream(dir_ / "Documents" / "TmpTmp" / "photos" / "1.jpg") << "photo";
    std::ofstream(dir_ / "Documents" / "Documents.txt") << "notes";
    std::set<std::string> printed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir_ / c.subdir;
        // Taken anew for each case, so the folder left by the first success counts as already
        // there in the second.
        const auto before = Tree(dir_);
        const CliResult r = RunCli({"fetch", server_.Url(c.path), target.string()});
        EXPECT_EQ(r.exitCode, c.exitCode);
        auto after = Tree(dir_);
        if (c.exitCode != 0) {
            // This covers the DIR of the fourth case too: neither new nor new/deeper may remain.
            EXPECT_EQ(after, before) << "a failed fetch leaves nothing behind";
            continue;
        }
        // Only a new folder of fetch's own was added; the owner's files are as they were.
        ASSERT_FALSE(r.out.empty());
        const fs::path package = r.out.substr(0, r.out.size() - 1);
        EXPECT_EQ(package.filename(), "pk.dpq");
        // The first part of the relative path: Documents-xxxxxx out of
        // Documents-xxxxxx/TmpTmp/pk.dpq.
        const std::string own = fs::relative(package, dir_).begin()->string();
        EXPECT_EQ(own.rfind("Documents-", 0), 0u) << own;
        EXPECT_TRUE(printed.insert(own).second) << "every run makes a folder of its own";
        // Takes out the new folder and all below it. Its name begins with "Documents-", so entries
        // of the owner's "Documents" do not match. erase returns the next entry, because an erased
        // iterator may not be advanced.
        for (auto it = after.begin(); it != after.end();)
            it = it->first.rfind(own, 0) == 0 ? after.erase(it) : std::next(it);
        EXPECT_EQ(after, before);
    }
    EXPECT_EQ(Tree(dir_ / "Documents").at("Documents.zip"), "precious");
    EXPECT_EQ(Tree(dir_ / "Documents").at("TmpTmp/photos/1.jpg"), "photo");
}

// The own work folder may stay (empty), as after any check.
std::map<std::string, std::string> WithoutOwnFolder(std::map<std::string, std::string> tree) {
    for (auto it = tree.begin(); it != tree.end();)
        it = it->first.rfind("tmp/pelmora-", 0) == 0 && it->second == "/" ? tree.erase(it) : std::next(it);
    return tree;
}

// Ctrl-C or SIGTERM while check or fetch downloads: exit 130 with
// "interrupted", and nothing they made is left (fetch's folder, check's
// version file in the own work folder).
TEST_F(CliNetTest, InterruptedDownloadsEndAt130AndLeaveNothing) {
    server_.Serve("/slow/update.zip", {.body = std::string(1 << 20, 'z'), .fault = HttpFault::kTrickle,
                                       .trickleBytes = 16, .trickleIntervalMs = 50});
    server_.Serve("/slow/version.txt", {.fault = HttpFault::kSilent});
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* path;
        int signal;
    };
    const Case cases[] = {
        {"fetch, Ctrl-C", {"fetch", server_.Url("/slow/update.zip"), (dir_ / "out").string()}, "/slow/update.zip",
         SIGINT},
        {"fetch, SIGTERM", {"fetch", server_.Url("/slow/update.zip"), (dir_ / "out").string()}, "/slow/update.zip",
         SIGTERM},
        {"check, Ctrl-C", {"check", "--endpoint", server_.Url("/slow/version.txt")}, "/slow/version.txt", SIGINT},
        {"check, SIGTERM", {"check", "--endpoint", server_.Url("/slow/version.txt")}, "/slow/version.txt", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(dir_ / "out");
        const auto before = Tree(dir_);
        const int requestsBefore = server_.Requests(c.path).count;
        const fs::path err = dir_ / "err.txt";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("TMPDIR", tmp.c_str(), 1);
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            std::vector<char*> argv{const_cast<char*>(PELMORA_CLI_PATH)};
            for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(PELMORA_CLI_PATH, argv.data());
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // Once the server has the request, the download runs.
        for (int i = 0; i < 1000 && server_.Requests(c.path).count == requestsBefore; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(server_.Requests(c.path).count, requestsBefore);
        ::kill(pid, c.signal);
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 1000 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended != pid) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "it did not end";
        }
        std::ifstream in(err);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        fs::remove(err);
        ASSERT_TRUE(WIFEXITED(status)) << text;
        EXPECT_EQ(WEXITSTATUS(status), 130) << text;
        EXPECT_NE(text.find("pelmora-cli: interrupted"), std::string::npos) << text;
        EXPECT_EQ(WithoutOwnFolder(Tree(dir_)), WithoutOwnFolder(before));
    }
}

}  // namespace
}  // namespace pelmora
