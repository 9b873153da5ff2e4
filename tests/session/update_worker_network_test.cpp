// The update worker's network routes end to end: a recording host, the
// emulated device on the sim link, a local HTTP server and the real archivers,
// with the temporary folder pointed at a folder of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/net/archive_writers.h"
#include "tests/net/test_http_server.h"
#include "tests/session/update_worker_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::AnyExtractionFolder;
using test::ArchiveEntry;
using test::AsString;
using test::Listing;
using test::PlainPointData;
using test::ProvinceAnswer;
using test::ReadAll;
using test::RunProgram;
using test::SevenZipProgram;
using test::WriteAll;

class UpdateWorkerNetworkTest : public test::UpdateWorkerTest {
protected:
    void SetUp() override {
        UpdateWorkerTest::SetUp();
        ASSERT_TRUE(http_.Start());
    }
    void TearDown() override {
        UpdateWorkerTest::TearDown();
        http_.Stop();
        path_.reset();
    }

    // A 7z archive made by 7-Zip itself from `files` (relative path -> bytes).
    std::string SevenZip(const std::map<std::string, std::string>& files) {
        const std::string program = SevenZipProgram();
        if (program.empty()) {
            ADD_FAILURE() << "no 7-Zip program on PATH";
            return std::string();
        }
        const std::string stage = root_ + "/stage" + std::to_string(++stages_);
        std::vector<std::string> args{program, "a", "-t7z", "-bd", "-y", stage + ".7z"};
        std::vector<std::string> tops;
        for (const auto& [name, bytes] : files) {
            WriteAll(stage + "/" + name, bytes);
            const std::string top = stage + "/" + fs::path(name).begin()->string();
            if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
        }
        args.insert(args.end(), tops.begin(), tops.end());
        EXPECT_EQ(RunProgram(args), 0);
        return ReadAll(stage + ".7z");
    }

    std::string Zip(const std::map<std::string, std::string>& files) {
        std::vector<ArchiveEntry> entries;
        for (const auto& [name, bytes] : files) entries.push_back({name, bytes});
        return test::MakeStoredZip(entries);
    }

    // The package address on the test server, serving `body` there.
    std::string ServeAt(const std::string& path, const std::string& body) {
        http_.Serve(path, {.body = body});
        return http_.Url(path);
    }

    void HideArchivers() {
        const std::string empty = root_ + "/no-programs";
        fs::create_directories(empty);
        path_ = std::make_unique<test::ScopedEnv>("PATH", empty);
    }

    test::TestHttpServer http_;
    std::unique_ptr<test::ScopedEnv> path_;
    int stages_ = 0;
};

// --- routes that end well -------------------------------------------------

TEST_F(UpdateWorkerNetworkTest, LocalPackageIsWrittenAndKept) {
    StartDevice();
    const std::string file = home_ + "/update.dpq";
    const std::string bytes = SamplePackage();
    WriteAll(file, bytes);
    host_->fields.localPackagePath = file;
    host_->fields.packageUrl = http_.Url("/never.7z");  // the local route wins
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    EXPECT_EQ(ReadAll(file), bytes);
    EXPECT_TRUE(Listing(tmp_).empty());  // no work folder on the local route
    EXPECT_EQ(http_.Requests("/never.7z").count, 0);
    // The buttons went off first, and the transfer display was refreshed once.
    ASSERT_FALSE(host_->buttonLog.empty());
    EXPECT_FALSE(host_->buttonLog.front());
    EXPECT_EQ(host_->transferTextRefreshes, 1);
    EXPECT_NE(host_->BarText().find("已更新 100.00%"), std::string::npos) << host_->BarText();
}

struct NetworkSuccessCase {
    const char* name;
    const char* urlPath;
    bool sevenZip;            // 7z made by 7-Zip, else a stored zip
    const char* packageName;  // its path inside the archive
};

void PrintTo(const NetworkSuccessCase& c, std::ostream* os) { *os << c.name; }

class NetworkSuccessTest : public UpdateWorkerNetworkTest, public ::testing::WithParamInterface<NetworkSuccessCase> {};

TEST_P(NetworkSuccessTest, DownloadsUnpacksAndWrites) {
    const NetworkSuccessCase& c = GetParam();
    StartDevice();
    const std::string package = SamplePackage();
    const std::map<std::string, std::string> files{{c.packageName, package}, {"readme.txt", "data"}};
    const std::string archive = c.sevenZip ? SevenZip(files) : Zip(files);
    host_->fields.packageUrl = ServeAt(c.urlPath, archive);
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    const PackageWorkNames names = MakePackageWorkNames(host_->fields.packageUrl);
    EXPECT_EQ(ReadAll(names.downloadedFile), archive);  // the archive stays
    UpdatePackage loaded;
    ASSERT_TRUE(LoadPackageFromBuffer(loaded, reinterpret_cast<const uint8_t*>(package.data()), package.size(),
                                      config_));
    const std::vector<uint8_t> expected = PlainPointData(loaded, config_);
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
    const std::string url = ServeAt("/pkg/update.zip", Zip({{"update.dpq", SamplePackage()}}));
    const PackageWorkNames names = MakePackageWorkNames(url);
    fs::create_directories(names.workFolder);
    fs::create_symlink(victim, names.downloadedFile);
    WriteAll(names.extractionFolder + "/aaa.dpq", "not a package");
    host_->fields.packageUrl = url;
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    EXPECT_EQ(ReadAll(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(names.downloadedFile));
    EXPECT_EQ(http_.Requests("/pkg/update.zip").count, 1);
}

// A work folder that is a link elsewhere is replaced by a real folder.
TEST_F(UpdateWorkerNetworkTest, WorkFolderLinkIsNotFollowed) {
    StartDevice();
    const std::string elsewhere = home_ + "/elsewhere";
    fs::create_directories(elsewhere);
    const std::string url = ServeAt("/pkg/update.zip", Zip({{"update.dpq", SamplePackage()}}));
    fs::create_directories(own_);
    fs::create_directory_symlink(elsewhere, MakePackageWorkNames(url).workFolder);
    host_->fields.packageUrl = url;
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    EXPECT_TRUE(Listing(elsewhere).empty());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(MakePackageWorkNames(url).workFolder)));
}

// --- routes that end in an error box ----------------------------------------

enum class Body { kNone, kPackage, kZipOfPackage, kRarOfPackage, kZipWithoutPackage, kZipOfGarbage, kZipOfOtherMaker };

struct FailureCase {
    const char* name;
    const char* url;   // a path on the test server, or a whole address; "" = no route
    Body body;
    const char* message;
    bool messageIsPrefix = false;
    const char* openedFolder = nullptr;  // relative to the own work folder ("" = itself)
    bool archiveKept = false;            // the downloaded file is still there
    bool hideArchivers = false;
    bool hostLagging = false;            // the host does not record the download failure
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WorkerFailureTest : public UpdateWorkerNetworkTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    std::string BodyBytes(Body body) {
        const std::map<std::string, std::string> package{{"update.dpq", SamplePackage()}};
        switch (body) {
        case Body::kNone: return std::string();
        case Body::kPackage: return SamplePackage();
        case Body::kZipOfPackage: return Zip(package);
        case Body::kRarOfPackage: return test::MakeStoredRar({{"update.dpq", SamplePackage()}});
        case Body::kZipWithoutPackage: return Zip({{"readme.txt", "no package here"}, {"data/update.dpq.txt", "x"}});
        case Body::kZipOfGarbage: return Zip({{"update.dpq", std::string(4096, 'g')}});
        case Body::kZipOfOtherMaker: return Zip({{"sub/update.dpq", OtherMakersPackage()}});
        }
        return std::string();
    }
};

TEST_P(WorkerFailureTest, EndsWithItsMessage) {
    const FailureCase& c = GetParam();
    StartDevice();
    std::string url = c.url;
    if (!url.empty() && url[0] == '/') {
        url = http_.Url(c.url);
        if (c.body != Body::kNone) http_.Serve(c.url, {.body = BodyBytes(c.body)});
    }
    host_->fields.packageUrl = url;
    host_->recordDownloadErrors = !c.hostLagging;
    if (c.hideArchivers) HideArchivers();

    ASSERT_TRUE(host_->Run());

    if (c.messageIsPrefix) {
        ASSERT_EQ(host_->messages.size(), 1u);
        EXPECT_EQ(host_->messages[0].text.rfind(c.message, 0), 0u) << host_->messages[0].text;
        host_->messages[0].text = c.message;
    }
    ExpectErrorEnd(c.message);
    if (c.openedFolder) {
        ASSERT_EQ(host_->openedFolders.size(), 1u);
        EXPECT_EQ(fs::path(host_->openedFolders[0]).lexically_normal(),
                  fs::path(own_ + "/" + c.openedFolder).lexically_normal());
    } else {
        EXPECT_TRUE(host_->openedFolders.empty());
    }
    if (!url.empty() && c.body != Body::kNone) {
        const PackageWorkNames names = MakePackageWorkNames(url);
        EXPECT_EQ(fs::exists(names.downloadedFile), c.archiveKept) << names.downloadedFile;
    }
    EXPECT_EQ(Counters().writesDone, 0u);
    EXPECT_EQ(host_->provinceQuestions, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerFailureTest,
    ::testing::Values(
        FailureCase{"NoRoute", "", Body::kNone, texts::kWrongPackage},
        FailureCase{"DownloaderRefusesAddress", "ftp://127.0.0.1/update.7z", Body::kNone,
                    "Failed to parse the URL", true},
        FailureCase{"DownloadFails", "/pkg/update.7z", Body::kNone, texts::kDownloadFailed},
        FailureCase{"AddressNamesNoFile", "/pkg/a/", Body::kZipOfPackage, texts::kDownloadFailed, true},
        FailureCase{"AddressNamesParent", "/pkg/a/..", Body::kZipOfPackage, texts::kDownloadFailed, true},
        FailureCase{"DownloadFailsHostLagging", "/pkg/update.7z", Body::kNone, texts::kDownloadFailed, false, nullptr,
                    false, false, true},
        FailureCase{"UpperCaseRarIsNoArchive", "/pkg/update.RAR", Body::kRarOfPackage, texts::kPackageNotFound, false,
                    "update", true},
        FailureCase{"AddressWithoutDot", "/pkg/update", Body::kPackage, texts::kPackageNotFound, false, "", true},
        FailureCase{"NoArchiver", "/pkg/update.zip", Body::kZipOfPackage, texts::kNoArchiver, false, "update", true,
                    true},
        FailureCase{"NoPackageInArchive", "/pkg/update.zip", Body::kZipWithoutPackage, texts::kPackageNotFound, false,
                    "update", true},
        FailureCase{"BadPackageInArchive", "/pkg/update.zip", Body::kZipOfGarbage, texts::kWrongPackage, false,
                    nullptr, false},
        FailureCase{"OtherMakerInArchive", "/pkg/update.zip", Body::kZipOfOtherMaker, texts::kWrongPackage, false,
                    nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateWorkerNetworkTest, ArchiveWithoutPackageLeavesOnlyTheArchive) {
    StartDevice();
    host_->fields.packageUrl = ServeAt("/pkg/update.zip", Zip({{"readme.txt", "x"}}));
    ASSERT_TRUE(host_->Run());
    ExpectErrorEnd(texts::kPackageNotFound);
    EXPECT_EQ(Listing(own_), (std::vector<std::string>{"update", "update/update.zip"}));
}

// --- a closing host -----------------------------------------------------------------

TEST_F(UpdateWorkerNetworkTest, ClosingHostGetsNoErrorBox) {
    StartDevice();
    host_->fields.packageUrl = http_.Url("/missing.7z");
    host_->fields.stopRequested = true;

    ASSERT_TRUE(host_->RunAsIs());

    EXPECT_TRUE(host_->messages.empty());
    EXPECT_FALSE(host_->SessionButtonsEnabled());  // left as they are
    EXPECT_EQ(host_->workerThreadCleared, 1);
    EXPECT_FALSE(AnyExtractionFolder(tmp_));
}

}  // namespace
}  // namespace pelmora
