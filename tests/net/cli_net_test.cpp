// pelmora-cli check and fetch against a local server and the real archivers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/net/archive_writers.h"
#include "tests/net/test_http_server.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::HttpFault;

struct CliResult {
    int exitCode = -1;
    std::string out;
};

// Runs pelmora-cli with the arguments (our own test paths, quoted for the shell).
CliResult RunCli(const std::vector<std::string>& args) {
    std::string command = std::string("'") + PELMORA_CLI_PATH + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " 2>/dev/null";
    CliResult r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    const int status = ::pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class CliNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("all_proxy");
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

TEST_F(CliNetTest, CheckFailuresExitNonZero) {
    server_.Serve("/one-line.txt", {.body = "20240315\r\n"});
    server_.Serve("/gone.txt", {.fault = HttpFault::kStatus, .status = 404});
    EXPECT_EQ(RunCli({"check", "--endpoint", server_.Url("/one-line.txt")}).exitCode, 1);
    EXPECT_EQ(RunCli({"check", "--endpoint", server_.Url("/gone.txt")}).exitCode, 1);
    EXPECT_EQ(RunCli({"check", "--endpoint", "ftp://127.0.0.1/x"}).exitCode, 1);
    EXPECT_EQ(RunCli({"check", "--brand", "x", "--endpoint", server_.Url("/one-line.txt")}).exitCode, 2);
}

TEST_F(CliNetTest, FetchUnpacksAndPrintsThePackage) {
    const std::string zip = test::MakeStoredZip({{"readme.txt", "r"}, {"Data/UPDATE.DPQ", "package"}});
    server_.Serve("/files/pkg.zip", {.body = zip});
    server_.Serve("/files/pkg.RAR", {.body = zip});
    server_.Serve("/files/empty.zip", {.body = test::MakeStoredZip({{"readme.txt", "r"}})});

    const CliResult ok = RunCli({"fetch", server_.Url("/files/pkg.zip"), dir_.string()});
    ASSERT_EQ(ok.exitCode, 0);
    const fs::path expected = dir_ / "pkg" / "TmpTmp" / "Data" / "UPDATE.DPQ";
    EXPECT_EQ(ok.out, expected.string() + "\n");
    EXPECT_TRUE(fs::is_regular_file(expected));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "pkg" / "pkg.zip"));

    // Not taken as an archive (letter case counts), and an archive without a package.
    EXPECT_EQ(RunCli({"fetch", server_.Url("/files/pkg.RAR"), dir_.string()}).exitCode, 1);
    EXPECT_EQ(RunCli({"fetch", server_.Url("/files/empty.zip"), dir_.string()}).exitCode, 1);
    EXPECT_FALSE(fs::exists(dir_ / "empty" / "TmpTmp"));
    EXPECT_EQ(RunCli({"fetch", server_.Url("/files/missing.zip"), dir_.string()}).exitCode, 1);
}

}  // namespace
}  // namespace pelmora
