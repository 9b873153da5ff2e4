// The update worker's network routes that end before any unpacking, end to
// end: a recording host, the emulated device on the sim link and a local HTTP
// server, with the temporary folder pointed at a folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/shown_texts.h"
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

// --- routes that end in an error box ----------------------------------------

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
    // The box says why under its fixed text.
    EXPECT_FALSE(host_->messages.back().detail.empty()) << c.name;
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
        FailureCase{"NoRoute", "", Body::kNone, shown::kWrongPackage},
        FailureCase{"DownloaderRefusesAddress", "ftp://127.0.0.1/update.7z", Body::kNone,
                    "Failed to parse the URL", true},
        FailureCase{"DownloadFails", "/pkg/update.7z", Body::kNone, shown::kDownloadFailed},
        FailureCase{"AddressNamesNoFile", "/pkg/a/", Body::kZipOfPackage, shown::kDownloadFailed, true},
        FailureCase{"AddressNamesParent", "/pkg/a/..", Body::kZipOfPackage, shown::kDownloadFailed, true},
        FailureCase{"DownloadFailsHostLagging", "/pkg/update.7z", Body::kNone, shown::kDownloadFailed, false, nullptr,
                    false, false, true},
        FailureCase{"UpperCaseRarIsNoArchive", "/pkg/update.RAR", Body::kRarOfPackage, shown::kPackageNotFound, false,
                    "update", true},
        FailureCase{"AddressWithoutDot", "/pkg/update", Body::kPackage, shown::kPackageNotFound, false, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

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
