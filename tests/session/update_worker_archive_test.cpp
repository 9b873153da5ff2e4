// The update worker's network routes that unpack the download in process, end
// to end, with archives made by 7-Zip, Python's zipfile and the tests' own RAR
// writers. Linux only: the Windows test machine has no archiver registered.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/net/archive_makers_posix.h"
#include "tests/session/update_worker_network_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::AnyExtractionFolder;
using test::AsString;
using test::Body;
using test::FailureCase;
using test::Listing;
using test::PlainPointData;
using test::ProvinceAnswer;
using test::ReadAll;
using test::UpdateWorkerNetworkTest;
using test::WorkerFailureTest;
using test::WriteAll;
using test::ArchiveEntry;
using test::MakeStoredRar;
using test::MakeStoredRar5;
using test::MakeStoredZip;
using test::MakeWith7z;
using test::MakeWithPython;

// --- routes that end well -------------------------------------------------

struct NetworkSuccessCase {
    const char* name;
    // The last part of the address names the work folder and the downloaded file: /pkg/update.zip
    // becomes update/update.zip below the worker's own folder.
    const char* urlPath;
    bool sevenZip;            // 7z made by 7-Zip, else a stored zip
    // May hold folders and capitals, so the search has to go below the top level and ignore case
    // in the extension.
    const char* packageName;  // its path inside the archive
};

void PrintTo(const NetworkSuccessCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one the worker fixture already has.
class NetworkSuccessTest : public UpdateWorkerNetworkTest, public ::testing::WithParamInterface<NetworkSuccessCase> {};

TEST_P(NetworkSuccessTest, DownloadsUnpacksAndWrites) {
    const NetworkSuccessCase& c = GetParam();
    // Must come first: it creates host_, which the lines below fill in.
    StartDevice();
    const std::string package = SamplePackage();
    // The readme is a second entry that the search for the package has to pass over.
    const std::map<std::string, std::string> files{{c.packageName, package}, {"readme.txt", "data"}};
    const std::string archive = c.sevenZip ? SevenZip(files) : Zip(files);
    host_->fields.packageUrl = ServeAt(c.urlPath, archive);
    // Queued before Run, so that the worker's province question finds an answer waiting.
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    const PackageWorkNames names = MakePackageWorkNames(host_->fields.packageUrl);
    EXPECT_EQ(ReadAll(names.downloadedFile), archive);  // the archive stays
    UpdatePackage loaded;
    // The expected device content is worked out from the package bytes that went into the archive,
    // not from the file the worker unpacked, so damage on the way would show.
    ASSERT_TRUE(LoadPackageFromBuffer(loaded, reinterpret_cast<const uint8_t*>(package.data()), package.size(),
                                      config_));
    const std::vector<uint8_t> expected = PlainPointData(loaded, config_);
    // Reads back as many bytes as are expected; what the device holds after them is not compared.
    EXPECT_EQ(DevicePointData(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, NetworkSuccessTest,
    ::testing::Values(NetworkSuccessCase{"SevenZip", "/pkg/update.7z", true, "update.dpq"},
                      NetworkSuccessCase{"PackageInSubFolder", "/pkg/update.zip", false, "data/2025/Update.DPQ"},
                      NetworkSuccessCase{"SevenZipSubFolder", "/a.b/update.7z", true, "data/update.dpq"}),
    [](const auto& info) { return std::string(info.param.name); });

// Leftovers of an earlier run are not trusted: the old download is replaced
// (even when it is a link out of the temporary folder), and an old package in
// the extraction folder is not taken for the new one.
TEST_F(UpdateWorkerNetworkTest, EarlierRunLeftoversAreReplaced) {
    StartDevice();
    const std::string victim = home_ + "/victim.txt";
    WriteAll(victim, "keep me");
    // The work folder's names derive from the address, so the archive has to be served before any
    // leftover can be placed.
    const std::string url = ServeAt("/pkg/update.zip", Zip({{"update.dpq", SamplePackage()}}));
    const PackageWorkNames names = MakePackageWorkNames(url);
    // create_symlink makes no parent folders, so the work folder must exist before the link is put
    // in it.
    fs::create_directories(names.workFolder);
    // A download written through this link would overwrite the victim file, which lies outside the
    // temporary folder.
    fs::create_symlink(victim, names.downloadedFile);
    // The name sorts before update.dpq and the content is no package, so a search that met this
    // leftover first would end in an error instead of success.
    WriteAll(names.extractionFolder + "/aaa.dpq", "not a package");
    host_->fields.packageUrl = url;
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    EXPECT_EQ(ReadAll(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(names.downloadedFile));
    // Exactly one request: 0 would mean that the old file was used in place of a download.
    EXPECT_EQ(http_.Requests("/pkg/update.zip").count, 1);
}

// A work folder that is a link elsewhere is replaced by a real folder.
TEST_F(UpdateWorkerNetworkTest, WorkFolderLinkIsNotFollowed) {
    StartDevice();
    const std::string elsewhere = home_ + "/elsewhere";
    fs::create_directories(elsewhere);
    const std::string url = ServeAt("/pkg/update.zip", Zip({{"update.dpq", SamplePackage()}}));
    // Just the parent is created here; the work folder's own path has to stay free for the link.
    fs::create_directories(own_);
    fs::create_directory_symlink(elsewhere, MakePackageWorkNames(url).workFolder);
    host_->fields.packageUrl = url;
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    // Any entry here would have been written through the link.
    EXPECT_TRUE(Listing(elsewhere).empty());
    // symlink_status looks at the path itself. Plain is_directory on the path would also be true
    // for a link to a folder, and the check would prove nothing.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(MakePackageWorkNames(url).workFolder)));
}

// --- routes that end in an error box ----------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Archives, WorkerFailureTest,
    ::testing::Values(
        FailureCase{"NoPackageInArchive", "/pkg/update.zip", Body::kZipWithoutPackage, texts::kPackageNotFound, false,
                    "update", true},
        FailureCase{"BadPackageInArchive", "/pkg/update.zip", Body::kZipOfGarbage, texts::kWrongPackage, false,
                    nullptr, false},
        FailureCase{"OtherMakerInArchive", "/pkg/update.zip", Body::kZipOfOtherMaker, texts::kWrongPackage, false,
                    nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- every format, every kind of name ------------------------------------------

struct FormatCase {
    const char* name;
    const char* ending;
    // A plain function pointer: the lambdas in the table capture nothing and therefore convert to
    // it. The makers that need no scratch folder ignore `work`.
    std::string (*make)(const fs::path& work, const std::map<std::string, std::string>& files);
};

// Entries come out in the map's order, sorted by name, whatever order the caller listed them in.
std::vector<ArchiveEntry> EntriesOf(const std::map<std::string, std::string>& files) {
    std::vector<ArchiveEntry> out;
    for (const auto& [name, bytes] : files) out.push_back({name, bytes});
    return out;
}

// The two zip rows hold the same files and differ in how the entry names are encoded, UTF-8 or
// GBK. The RAR rows are built in memory and need no program.
const FormatCase kFormats[] = {
    {"7z", ".7z", [](const fs::path& w, const std::map<std::string, std::string>& f) { return MakeWith7z(w, f); }},
    {"ZipUtf8", ".zip",
     [](const fs::path& w, const std::map<std::string, std::string>& f) { return MakeWithPython(w, f, "utf8"); }},
    {"ZipGbk", ".zip",
     [](const fs::path& w, const std::map<std::string, std::string>& f) { return MakeWithPython(w, f, "gbk"); }},
    {"Rar4", ".rar", [](const fs::path&, const std::map<std::string, std::string>& f) {
         return MakeStoredRar(EntriesOf(f));
     }},
    {"Rar5", ".rar", [](const fs::path&, const std::map<std::string, std::string>& f) {
         return MakeStoredRar5(EntriesOf(f));
     }},
};

struct NameCase {
    const char* name;
    const char* path;
};
// Combined with the five formats these three names give 15 tests. The last one needs both the
// folder and the file name decoded correctly.
const NameCase kNames[] = {
    {"Ascii", "update.dpq"},
    {"Chinese", "全国数据包_20250314.dpq"},
    {"SubFolder", "数据/2025/全国数据包_20250314.dpq"},
};

// The test parameter is a tuple; GoogleTest prints its elements one by one, so both element types
// need an overload.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class FormatNameTest : public UpdateWorkerNetworkTest,
                       public ::testing::WithParamInterface<std::tuple<FormatCase, NameCase>> {};

// No archiver program is looked for: the PATH holds none.
TEST_P(FormatNameTest, NetworkUpdateWritesThePackageByteExact) {
    const auto& [format, name] = GetParam();
    StartDevice();
    const std::string package = SamplePackage();
    // The second file has a Chinese name too, so even the Ascii case makes the worker read an
    // entry name outside ASCII.
    const std::string archive = format.make(root_, {{name.path, package}, {"说明.txt", "readme"}});
    // Stops here if the maker produced nothing, before an empty download could be mistaken for a
    // fault of the worker.
    ASSERT_FALSE(archive.empty());
    // Has to follow format.make, because the 7-Zip and Python makers are themselves programs
    // looked up on the PATH.
    HideArchivers();
    host_->fields.packageUrl = ServeAt(std::string("/pkg/update") + format.ending, archive);
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    UpdatePackage loaded;
    ASSERT_TRUE(LoadPackageFromBuffer(loaded, reinterpret_cast<const uint8_t*>(package.data()), package.size(),
                                      config_));
    const std::vector<uint8_t> expected = PlainPointData(loaded, config_);
    // Compared as a bool, so a mismatch prints the short message and not the contents of both byte
    // vectors.
    EXPECT_TRUE(DevicePointData(expected.size()) == expected) << "the device holds other data";
}

INSTANTIATE_TEST_SUITE_P(Archives, FormatNameTest,
                         ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::ValuesIn(kNames)),
                         [](const auto& info) {
                             // Joins both names, for example Rar5SubFolder. GoogleTest accepts
                             // letters, digits and underscores here, and the names must be unique.
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// --- archives that cannot be trusted --------------------------------------------

struct IntegrityCase {
    const char* name;
    const char* ending;
    std::string (*make)(const fs::path& work, const std::string& package);
    // Searched for as a part of the detail, so the text around it may vary.
    const char* reason;  // what the detail text holds
};

void PrintTo(const IntegrityCase& c, std::ostream* os) { *os << c.name; }

// Damages one bit of the package inside an archive that stores it uncompressed. It looks for the
// 64 bytes that start a third of the way in: for a 3000-byte package those from offset 1000, of
// which byte 1005 is changed. Compressed data would not contain them, and the empty result then
// fails the caller's check.
std::string Flipped(std::string archive, const std::string& package) {
    const std::size_t at = archive.find(package.substr(package.size() / 3, 64));
    if (at == std::string::npos) return "";
    // Flipping a bit always changes the byte and keeps all lengths, so the archive's structure
    // still reads well and the checksum has to catch it.
    archive[at + 5] = static_cast<char>(archive[at + 5] ^ 0x01);
    return archive;
}

// Rows whose entry names can still be read expect the name in the reason. The encrypted zip
// belongs to them: its password covers the content, not the names.
const IntegrityCase kIntegrityCases[] = {
    {"FlippedBitZip", ".zip",
     [](const fs::path&, const std::string& p) { return Flipped(MakeStoredZip({{"data/update.dpq", p}}), p); },
     "压缩包中的条目 \"data/update.dpq\" 已损坏"},
    {"FlippedBitRar5", ".rar",
     [](const fs::path&, const std::string& p) { return Flipped(MakeStoredRar5({{"update.dpq", p}}), p); },
     "压缩包中的条目 \"update.dpq\" 已损坏"},
    {"Truncated7z", ".7z",
     [](const fs::path& w, const std::string& p) {
         const std::string a = MakeWith7z(w, {{"update.dpq", p}});
         // A 7z archive keeps its directory at the end, so half a file has lost it and no entry
         // can be named.
         return a.substr(0, a.size() / 2);
     },
     "读取压缩包"},
    {"EncryptedZip", ".zip",
     [](const fs::path& w, const std::string& p) { return MakeWith7z(w, {{"update.dpq", p}}, {"-tzip", "-pSECRET"}); },
     "压缩包中的条目 \"update.dpq\" 已加密"},
    {"DotDotName", ".zip",
     [](const fs::path&, const std::string& p) { return MakeStoredZip({{"../update.dpq", p}}); },
     "\"../update.dpq\" 被拒绝"},
    {"Link", ".rar",
     [](const fs::path&, const std::string& p) {
         // The second entry is a good package, so the case shows that one refused entry fails the
         // whole archive rather than being skipped.
         return MakeStoredRar({{"update.dpq", "/etc/passwd", ArchiveEntry::kSymlink}, {"real.dpq", p}});
     },
     "\"update.dpq\" 被拒绝：条目是一个符号链接"},
};

class IntegrityTest : public UpdateWorkerNetworkTest, public ::testing::WithParamInterface<IntegrityCase> {};

// The update fails before anything is written to the device, and of the
// download nothing stays: not the archive, not a file of it.
TEST_P(IntegrityTest, FailsBeforeTheDeviceIsTouchedAndLeavesNothing) {
    const IntegrityCase& c = GetParam();
    StartDevice();
    const std::string archive = c.make(root_, SamplePackage());
    ASSERT_FALSE(archive.empty());
    host_->fields.packageUrl = ServeAt(std::string("/pkg/update") + c.ending, archive);
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectErrorEnd(texts::kTransferFailed);
    EXPECT_NE(host_->messages[0].detail.find(c.reason), std::string::npos) << host_->messages[0].detail;
    // The failure comes before the province question, so the answer queued above stays unused.
    EXPECT_EQ(host_->provinceQuestions, 0);
    const DeviceCounters counters = Counters();
    // StartDevice cleared the counters after connecting, so these count from the start of the run.
    EXPECT_EQ(counters.writesDone, 0u);
    EXPECT_EQ(counters.erases, 0u);
    EXPECT_TRUE(host_->openedFolders.empty());
    // The emptied work folder itself remains.
    EXPECT_EQ(Listing(own_), (std::vector<std::string>{"update"}));
}

INSTANTIATE_TEST_SUITE_P(Archives, IntegrityTest, ::testing::ValuesIn(kIntegrityCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateWorkerNetworkTest, ArchiveWithoutPackageLeavesOnlyTheArchive) {
    StartDevice();
    host_->fields.packageUrl = ServeAt("/pkg/update.zip", Zip({{"readme.txt", "x"}}));
    ASSERT_TRUE(host_->Run());
    ExpectErrorEnd(texts::kPackageNotFound);
    // Unlike a damaged archive, one that unpacks well but holds no package is kept; the extraction
    // folder is gone in both cases.
    EXPECT_EQ(Listing(own_), (std::vector<std::string>{"update", "update/update.zip"}));
}

}  // namespace
}  // namespace pelmora
