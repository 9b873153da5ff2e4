// Endpoint selection, the version file and the download progress text.
#include "net/version_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/temp_folder.h"
#include "text/gbk.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// A branded configuration whose maker text does not start with the maker entry's
// prefix, so that "nothing matched" is visible as "".
BuildConfig WithoutMakerEntryMatch() {
    // A local copy is edited, so the tests that take this configuration can change entries without
    // touching what other tests get.
    BuildConfig c = BrandedBuildConfig();
    c.makerEntryPrefix = "SOMEONE-ELSE";
    return c;
}

// Each brand is matched against the table by whole prefix: bytes after the prefix are ignored,
// while a brand that differs within it or ends before it gets no endpoint. With the maker entry
// disabled, such a brand yields "" instead of the fallback address.
TEST(SelectVersionEndpoint, BrandPrefixesInTableOrder) {
    const BuildConfig c = WithoutMakerEntryMatch();
    // The near-miss cases below cut this prefix at 10 bytes. They are one byte short only while
    // its length is 11, so a changed length stops the test here.
    ASSERT_EQ(c.brandEndpoints[0].brandPrefix.size(), 11u);
    const std::string first = c.brandEndpoints[0].brandPrefix;
    struct Case {
        const char* what;
        std::string brand;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"first prefix, then other bytes", first + "\xFF\xFF junk", c.brandEndpoints[0].endpoint},
        {"10 of the first prefix's 11 bytes", first.substr(0, 10) + "X", ""},
        {"brand shorter than the prefix", first.substr(0, 10), ""},
        {"second prefix", c.brandEndpoints[1].brandPrefix + std::string(11, '\xFF'), c.brandEndpoints[1].endpoint},
        {"third prefix", c.brandEndpoints[2].brandPrefix, c.brandEndpoints[2].endpoint},
        {"fourth prefix", c.brandEndpoints[3].brandPrefix + "ABC", c.brandEndpoints[3].endpoint},
        {"fifth prefix", c.brandEndpoints[4].brandPrefix + "x", c.brandEndpoints[4].endpoint},
        {"sixth prefix", c.brandEndpoints[5].brandPrefix + "-9", c.brandEndpoints[5].endpoint},
        {"blank brand block", std::string(16, '\xFF'), ""},
        {"empty brand", "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(SelectVersionEndpoint(k.brand, c), k.expected);
    }
}

TEST(SelectVersionEndpoint, EarlierEntryWinsWhenTwoMatch) {
    BuildConfig c = WithoutMakerEntryMatch();
    // The overlap has to survive any change to entry 0's text, since otherwise the next
    // expectation no longer has two matches to choose between.
    c.brandEndpoints[5].brandPrefix = "VEST";  // also a prefix of entry 0's text
    EXPECT_EQ(SelectVersionEndpoint(c.brandEndpoints[0].brandPrefix, c), c.brandEndpoints[0].endpoint);
    // "VEST-other" shares only its first four characters with entry 0, so the search passes that
    // entry and stops at entry 5.
    EXPECT_EQ(SelectVersionEndpoint("VEST-other", c), c.brandEndpoints[5].endpoint);
}

TEST(SelectVersionEndpoint, NeutralBuildAlwaysUsesTheTestEndpoint) {
    const BuildConfig c = NeutralBuildConfig();
    // The brands are one that matches the table, one unknown and one empty, so neither a match nor
    // a miss may lead away from the test endpoint. Elements of a braced list must share one type
    // here, hence the std::string around the literals.
    for (const std::string& brand : {c.brandEndpoints[0].brandPrefix, std::string("unknown"), std::string()})
        EXPECT_EQ(SelectVersionEndpoint(brand, c), c.testEndpoint);
}

TEST(SelectVersionEndpoint, MakerEntryWhenNoBrandMatches) {
    // The configuration is used unmodified, because this test needs the maker entry that the
    // others disable.
    const BuildConfig c = BrandedBuildConfig();
    ASSERT_EQ(c.makerEntryPrefix.size(), 12u);
    EXPECT_EQ(SelectVersionEndpoint("unknown brand", c), c.makerEntryEndpoint);
    // The maker entry matches here too, as the line above shows, yet the brand table is consulted
    // first and its entry wins.
    EXPECT_EQ(SelectVersionEndpoint(c.brandEndpoints[2].brandPrefix, c), c.brandEndpoints[2].endpoint);
}

TEST(IsPackageArchiveAddress, ExtensionAfterTheLastDotInAnyCase) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://h/p.zip", true},       {"http://h/p.ZIP", true},   {"http://h/p.7Z", true},
        {"http://h/p.Rar", true},       {"http://h/version.txt", false},
        {"http://h/p.zip.txt", false},  {"http://h/pzip", false},   {"", false},
        {"http://h/p.zip?x=1", false},  {"http://h.rar/version", false},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(IsPackageArchiveAddress(address), expected) << address;
}

TEST(ParseVersionFile, GoodFiles) {
    struct Case {
        const char* what;
        std::string text;
        int32_t version;
        std::string line1;
        std::string url;
    };
    // 9 characters of scheme and host plus 300 give 309, well past the 259 that are kept of a
    // line.
    const std::string longUrl = "http://h/" + std::string(300, 'a');
    // Both lines are cut at 259 characters: the long first line keeps 8 digits and 251 x. The rest
    // of it must be dropped up to the line end, or the leftover x would be taken for the address.
    const std::vector<Case> cases = {
        {"CR LF", "20240315\r\nhttp://h/p.rar\r\n", 20240315, "20240315", "http://h/p.rar"},
        {"LF", "20240315\nhttp://h/p.rar\n", 20240315, "20240315", "http://h/p.rar"},
        {"last line without its end", "20240315\nhttp://h/p.rar", 20240315, "20240315", "http://h/p.rar"},
        {"digits then letters", "20240315b\nhttp://h/u\n", 20240315, "20240315b", "http://h/u"},
        {"further lines ignored", "1\nhttp://h/u\n\n\x01garbage\n", 1, "1", "http://h/u"},
        // Line 1 counts its leading digits only: none, or a leading blank, is 0.
        {"no leading digits", "v20240315\nhttp://h/p.rar\n", 0, "v20240315", "http://h/p.rar"},
        {"leading blank", " 20240315\nhttp://h/p.rar\n", 0, " 20240315", "http://h/p.rar"},
        {"zero", "0\nhttps://h/p.rar\n", 0, "0", "https://h/p.rar"},
        {"trailing blanks and tabs of line 2", "20240315\nhttp://h/p.rar \t \r\n", 20240315, "20240315",
         "http://h/p.rar"},
        // Line 2 without a scheme is fetched over http.
        {"no scheme", "20240315\nupdate.example.org/pkg/data.rar\r\n", 20240315, "20240315",
         "http://update.example.org/pkg/data.rar"},
        {"no scheme, host only", "20240315\np.rar\n", 20240315, "20240315", "http://p.rar"},
        {"scheme in capitals", "20240315\nHTTPS://h/p.rar\n", 20240315, "20240315", "HTTPS://h/p.rar"},
        {"line 2 cut at 259", "20240315\n" + longUrl + "\n", 20240315, "20240315", longUrl.substr(0, 259)},
        {"long line 1 skipped whole", "20240315" + std::string(5000, 'x') + "\nhttp://h/u\n", 20240315,
         "20240315" + std::string(251, 'x'), "http://h/u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto v = ParseVersionFile(c.text);
        // Reading an empty optional below would be undefined, so a file that fails to parse ends
        // the whole test, later cases included.
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->networkVersion, c.version);
        EXPECT_EQ(v->versionLine, c.line1);
        EXPECT_EQ(v->packageUrl, c.url);
    }
}

TEST(ParseVersionFile, BadFilesFail) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"one line", "20240315\r\n"},
        {"one line without end", "20240315"},
        {"empty first line", "\nhttp://h/p.rar\n"},
        {"empty second line", "20240315\n\nhttp://h/p.rar\n"},
        {"empty second line, CR LF", "20240315\r\n\r\n"},
        {"too large", "99999999999\nhttp://h/p.rar\n"},
        {"no scheme and no host", "20240315\n/pkg/p.rar\n"},
        {"no scheme, blank inside", "20240315\nh/p q.rar\n"},
        {"another scheme", "20240315\nftp://h/p.rar\n"},
        {"no host", "20240315\nhttp:///p.rar\n"},
        {"blank inside the address", "20240315\nhttp://h/p q.rar\n"},
        {"tab inside the address", "20240315\nhttp://h/p\tq.rar\n"},
        {"only blanks after stripping", "20240315\n \t\n"},
        {"binary second line", std::string("20240315\nhttp://h/\0p.rar\n", 26)},
        {"control byte in address", "20240315\nhttp://h/p.rar\x1b[2J\n"},
        {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10)},
    };
    for (const auto& [what, text] : cases) EXPECT_FALSE(ParseVersionFile(text).has_value()) << what;
}

TEST(ReadVersionFile, ReadsABoundedPrefixOfTheFile) {
    const test::TempFolder folder("pelmora-vf-");
    // With an empty path the files below would be written relative to the working directory.
    ASSERT_FALSE(folder.Path().empty());
    const fs::path dir = folder.Path();
    const auto write = [&](const std::string& name, const std::string& text) {
        // The temporary stream is flushed and closed at the end of this statement, before the
        // caller opens the path. Binary mode keeps CR LF exactly as given.
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    const auto good = ReadVersionFile(write("good", "20240101\r\nhttp://h/p.7z\r\n"));
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->networkVersion, 20240101);
    EXPECT_EQ(good->packageUrl, "http://h/p.7z");

    // Line 2 beyond what is read: the file has one line as far as the check goes.
    EXPECT_FALSE(ReadVersionFile(write("huge", "20240101" + std::string(2 * kVersionFileReadLimit, '7') +
                                                   "\nhttp://h/p.7z\n"))
                     .has_value());
    EXPECT_FALSE(ReadVersionFile((dir / "missing").string()).has_value());
    // On Linux a folder can be opened for reading and only the read fails, so this takes a
    // different path from the missing file.
    EXPECT_FALSE(ReadVersionFile(dir.string()).has_value());  // a folder
}

TEST(FormatDownloadProgress, TextOfTheProgressBar) {
    struct Case {
        const char* what;
        uint64_t speed;
        uint64_t received;
        uint64_t size;
        std::string expected;
    };
    // The speed argument counts 100000 for 1024 bytes per second. The text shows bits in
    // thousands: 1024 * 8 / 1000 = 8.19 Kb/s.
    const uint64_t oneKbPerSecond = 100000;
    const uint64_t left = 3725u * 1024u;  // 1 h 2 min 5 s at 1 KB/s
    // Time left is the missing bytes over the speed: at 150000, or 1536 bytes per second, 90 *
    // 1024 bytes take 60 s, shown as one minute and 0 seconds. Hours and minutes are left out
    // while zero, seconds stay. Speed 0 and size 0 must not divide, and 6000 received of 5000
    // gives 120% with 0 s left, not a wrapped unsigned difference.
    const std::vector<Case> cases = {
        {"hours, minutes and seconds", oneKbPerSecond, left, 2 * left,
         "下载进度50.00% 速度8.19Kb/s  剩余时间1小时2分钟5秒"},
        {"seconds only", 2 * oneKbPerSecond, 0, 59u * 2048u, "下载进度0.00% 速度16.38Kb/s  剩余时间59秒"},
        {"minutes, no hours", 150000, 0, 90u * 1024u, "下载进度0.00% 速度12.29Kb/s  剩余时间1分钟0秒"},
        {"finished, speed 0", 0, 5000, 5000, "下载进度100.00% 速度0.00Kb/s  剩余时间0秒"},
        {"unknown size", 512 * oneKbPerSecond, 70000, 0, "下载进度0.00% 速度4194.30Kb/s  剩余时间0秒"},
        {"more than announced", oneKbPerSecond, 6000, 5000, "下载进度120.00% 速度8.19Kb/s  剩余时间0秒"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FormatDownloadProgress(c.speed, c.received, c.size), c.expected);
    }
}

}  // namespace
}  // namespace pelmora
