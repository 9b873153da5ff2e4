// The update worker's network routes that unpack the download with an
// installed archiver (7-Zip, bsdtar), end to end. Linux only: no archiver
// for Windows is packaged, so the Windows test machine has none.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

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

// --- routes that end well -------------------------------------------------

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

INSTANTIATE_TEST_SUITE_P(
    Archives, WorkerFailureTest,
    ::testing::Values(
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

}  // namespace
}  // namespace pelmora
