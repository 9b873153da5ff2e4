// The command-line tools on real files: pelmora-pack makes packages,
// pelmora-cli inspect reads them back with fixed JSON keys.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/build_config.h"

namespace pelmora {
namespace {

// Runs the two tools as child processes and judges them by exit code and by what they print. Tool
// sends a command line through the shell with both output streams going to files, and Slurp reads
// these back into a ToolRun, whose out the tests mostly parse as JSON. Packages are real files in
// the test's temporary folder, written by one run and read by the next, so the packing run is
// asserted before its result is inspected.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a built tool with arguments that the test itself controls.
ToolRun Tool(const std::string& program, const std::string& args) {
    // The process id separates test processes, but calls within one process reuse the same two
    // files. Each call overwrites them, so calls must not overlap.
    const std::string base = testing::TempDir() + "pkg_cli_" + std::to_string(::getpid());
    // Only the program and the output names are quoted here. args goes in as it stands so that it
    // can hold several arguments, and callers put quotes around their own paths.
    const std::string cmd = "'" + program + "' " + args + " >'" + base + ".out' 2>'" + base + ".err'";
    ToolRun r;
    const int status = std::system(cmd.c_str());
    // system returns a wait status, not an exit code. If the shell could not be started or did not
    // exit normally, the result is -1, which no expected code equals.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(base + ".out");
    r.err = Slurp(base + ".err");
    return r;
}

// TempDir already ends in a separator, so the name is simply appended.
std::string Temp(const std::string& name) { return testing::TempDir() + name; }

TEST(PackCli, InspectJsonOfASampleHasTheFixedKeys) {
    const std::string pkg = Temp("cli_sample.dpq");
    ASSERT_EQ(Tool(PELMORA_PACK_PATH, "sample '" + pkg + "' --seed 5").exitCode, 0);
    const ToolRun r = Tool(PELMORA_CLI_PATH, "inspect --json '" + pkg + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    for (const char* key : {"trailerKind", "formatVersion", "makerText", "makerAccepted", "infoBlock", "sections",
                            "firmwareTableExtended", "firmwareImages", "provinceBuildTime", "provinces", "dataVersion"})
        EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j["trailerKind"], 520);
    EXPECT_EQ(j["makerAccepted"], true);  // the default sample carries this build's maker
    EXPECT_EQ(j["dataVersion"], 20250314);
    EXPECT_EQ(j["infoBlock"].get<std::string>().size(), 512u);
    for (const char* s : {"baseImage", "auxData", "pointData", "sound", "soundUncompressed", "extraData",
                          "provinceSound", "provinceSoundUncompressed"}) {
        // Asserted, not expected: j is const, and operator[] on a const object must not be given a
        // missing key.
        ASSERT_TRUE(j["sections"].contains(s)) << s;
        for (const char* k : {"offset", "length", "paddedLength", "scrambledLength", "checksum"})
            EXPECT_TRUE(j["sections"][s][k].is_number()) << s << "." << k;
    }
    EXPECT_EQ(j["sections"]["sound"]["scrambledLength"], 0);
    ASSERT_EQ(j["firmwareImages"].size(), 3u);
    for (const char* k : {"targetId", "soundVariant", "regionBase", "regionParam", "length", "checksum"})
        EXPECT_TRUE(j["firmwareImages"][0][k].is_number()) << k;
    // The four characters are stored lowest byte first: 0x50 is "P", 0x36 "6", 0x38 "8" and 0x20
    // the space.
    EXPECT_EQ(j["firmwareImages"][0]["targetId"], 0x20383650u);  // "P68 "
    ASSERT_EQ(j["provinces"].size(), 34u);
    // Index 33 is the last of the 34 entries, so the size has to be asserted first.
    EXPECT_EQ(j["provinces"][33]["name"], "台湾");
    EXPECT_TRUE(j["provinces"][0]["recordCount"].is_number());

    // Another maker's sample, short kind: the short kind leaves the later sections out.
    ASSERT_EQ(Tool(PELMORA_PACK_PATH, "sample '" + pkg + "' --kind 304 --maker 欧布兰").exitCode, 0);
    // The exit code is not looked at here, but empty output would make parse throw and fail the
    // test.
    const nlohmann::json k = nlohmann::json::parse(Tool(PELMORA_CLI_PATH, "inspect --json '" + pkg + "'").out);
    EXPECT_EQ(k["trailerKind"], 304);
    EXPECT_EQ(k["makerText"], "欧布兰");
    // Whether this maker is accepted depends on the build's own maker text, so the expected value
    // is worked out from the configuration instead of being fixed.
    EXPECT_EQ(k["makerAccepted"], IsNeutralMaker(DefaultBuildConfig().makerText));
    EXPECT_FALSE(k["sections"].contains("extraData"));
    EXPECT_TRUE(k["provinces"].empty());
}

TEST(PackCli, InspectRefusesMissingFilesAndNonPackagesWithOneLine) {
    for (const std::string& path : {Temp("no_such_package.dpq"), Temp("not_a_package.dpq")}) {
        // Only the second path gets a file, 1000 bytes of "x"; the first must not exist.
        if (path.find("not_a") != std::string::npos) std::ofstream(path) << std::string(1000, 'x');
        const ToolRun r = Tool(PELMORA_CLI_PATH, "inspect '" + path + "'");
        EXPECT_EQ(r.exitCode, 2) << path;
        // Exactly one line break on the error stream, so neither silence nor a longer message
        // passes.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_NE(Tool(PELMORA_CLI_PATH, "inspect '" + Temp("not_a_package.dpq") + "'").err.find("不是升级文件"),
              std::string::npos);
}

TEST(PackCli, BuildsTheExampleManifest) {
    const std::string pkg = Temp("cli_manifest.dpq");
    // The source folder is a string literal macro, joined to its neighbours by the compiler, so
    // the manifest is found whatever the working folder.
    const ToolRun b = Tool(PELMORA_PACK_PATH,
                       "build '" PELMORA_SOURCE_DIR "/tests/package/fixtures/example_manifest.json' '" + pkg + "'");
    ASSERT_EQ(b.exitCode, 0) << b.err;
    const ToolRun r = Tool(PELMORA_CLI_PATH, "inspect --json '" + pkg + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    // The values from here on belong to the example manifest and must be kept in step with it.
    EXPECT_EQ(j["makerText"], "佩尔莫拉电子科技有限公司");
    EXPECT_EQ(j["dataVersion"], 20250314);
    EXPECT_EQ(j["sections"]["extraData"]["length"], 8);
    EXPECT_EQ(j["sections"]["provinceSound"]["length"], 24);
    ASSERT_EQ(j["firmwareImages"].size(), 3u);
    EXPECT_EQ(j["firmwareImages"][2]["soundVariant"], 1);
    EXPECT_EQ(j["firmwareImages"][2]["length"], 1900);
    ASSERT_EQ(j["provinces"].size(), 3u);
    EXPECT_EQ(j["provinces"][2]["name"], "台湾");
    EXPECT_EQ(j["provinces"][2]["recordCount"], 12);
}

TEST(PackCli, ConfigJsonNamesTheBuildSettings) {
    const ToolRun r = Tool(PELMORA_CLI_PATH, "config --json");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    // Expected values come from the configuration linked into this test, so test and tool have to
    // be built with the same settings.
    const BuildConfig& c = DefaultBuildConfig();
    // For this text and the trailer key only the length is checked, not the content.
    EXPECT_EQ(j["makerTextHex"].get<std::string>().size(), 56u);
    EXPECT_EQ(j["scramblerInitialKey"], c.scramblerInitialKey);
    EXPECT_EQ(j["guardPair"][1], c.guardPair[1]);
    EXPECT_EQ(j["trailerKey"].get<std::string>().size(), 16u);
    // These need only be present; their values may differ between builds.
    for (const char* k : {"makerText", "acceptTable", "brandEndpoints", "testEndpoint", "packageBrandText8",
                          "packageBrandText4", "driveVendorText", "markerText"})
        EXPECT_TRUE(j.contains(k)) << k;
}

}  // namespace
}  // namespace pelmora
