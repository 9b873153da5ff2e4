// Hostile servers against the version check's download and the update
// worker's network route, with a real HTTP server: every case ends in a bounded
// failure with its reason, leaves next to nothing on disk and touches nothing
// beside Pelmora's own folder. The bounds are made small so that each one trips
// quickly; the figures go to the test's output.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/shown_texts.h"
#include "tests/session/hostile_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::Clock;
using test::DoneListener;
using test::HostileCase;
using test::HostileTest;
using test::HttpFault;
using test::kLeftOverMaxBytes;
using test::kTestExtractionMaxBytes;
using test::kTestExtractionMaxEntries;
using test::kTestPackageMaxBytes;
using test::MsSince;
using test::AnyExtractionFolder;
using test::PeakDiskUse;
using test::BoundReason;
using test::Route;
using test::ShownMessage;
using test::Snapshot;
using test::Stage;

TEST_P(HostileTest, EndsBoundedAndTouchesNothingOutsideTheOwnFolder) {
    const HostileCase& c = GetParam();
    const std::string url = Serve(c);
    const Clock::time_point start = Clock::now();
    std::unique_ptr<PeakDiskUse> peak;

    if (c.stage == Stage::kVersionFile) {
        // As the window starts its version check.
        Reason reason;
        ASSERT_TRUE(PrepareWorkRoot(&reason)) << reason;
        peak = std::make_unique<PeakDiskUse>(own_);
        DoneListener listener;
        DownloadRequest request;
        request.notifyWindow = &listener;
        request.url = url;
        request.localPath = TempPathWith("Tmp");
        request.bounds = VersionFileBounds();
        request.bounds.deadlineMs = test::DeadlineMsOf(c);
        CHttpDownload downloader;
        ASSERT_TRUE(downloader.Configure(request));
        ASSERT_EQ(downloader.Start(false), "");
        const std::optional<uint32_t> code = listener.Wait(30000);
        ASSERT_TRUE(code) << "the download did not end";
        downloader.Stop();
        EXPECT_EQ(*code, static_cast<uint32_t>(DL_ERR_TRANSFER));
        EXPECT_EQ(downloader.LastBound(), c.downloadBound);
        EXPECT_FALSE(fs::exists(request.localPath)) << "a failed download is removed";
    } else {
        test::RecordingHost host(DefaultBuildConfig());
        host.fields.packageUrl = url;
        host.downloadBounds.maxBytes = kTestPackageMaxBytes;
        host.downloadBounds.lowSpeedTimeMs = test::LowSpeedTimeMsOf(c);
        if (c.route == Route::kNoRoom) host.downloadBounds.freeSpaceFactor = uint64_t{1} << 40;
        host.extractionBounds.maxBytes = kTestExtractionMaxBytes;
        host.extractionBounds.maxEntries = kTestExtractionMaxEntries;
        peak = std::make_unique<PeakDiskUse>(own_);
        ASSERT_TRUE(host.Run(30000)) << "the worker did not end";
        ASSERT_EQ(host.messages.size(), 1u);
        const ShownMessage& shown = host.messages[0];
        EXPECT_EQ(shown.text.rfind(c.message, 0), 0u) << shown.text;
        EXPECT_NE(shown.detail.find(c.reason), std::string::npos) << shown.detail;
        EXPECT_EQ(host.downloader.LastBound(), c.downloadBound);
    }
    const int64_t tookMs = MsSince(start);
    const uint64_t peakBytes = peak->Stop();

    const TreeMeasure left = MeasureTree(own_);
    EXPECT_LT(left.bytes, kLeftOverMaxBytes);
    EXPECT_FALSE(AnyExtractionFolder(own_));
    EXPECT_EQ(test::ProcessesUsing(own_), std::vector<std::string>{});
    EXPECT_EQ(Snapshot(tmp_, own_), before_);
    std::printf("[ figure ] %-14s ended after %6lld ms, peak disk use %8llu KiB, left %6llu KiB\n", c.name,
                static_cast<long long>(tookMs), static_cast<unsigned long long>(peakBytes / 1024),
                static_cast<unsigned long long>(left.bytes / 1024));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileTest,
    ::testing::Values(
        HostileCase{"VersionEndless", Stage::kVersionFile, Route::kEndless, DownloadBound::kTooLarge, "", ""},
        HostileCase{"VersionHugeLen", Stage::kVersionFile, Route::kHugeLength, DownloadBound::kTooLarge, "", ""},
        HostileCase{"VersionTrickle", Stage::kVersionFile, Route::kTrickle, DownloadBound::kDeadline, "", ""},
        HostileCase{"VersionSilent", Stage::kVersionFile, Route::kSilent, DownloadBound::kDeadline, "", ""},
        HostileCase{"VersionHeaders", Stage::kVersionFile, Route::kHugeHeader, DownloadBound::kHeaderTooLarge, "",
                    ""},
        HostileCase{"PackageEndless", Stage::kPackage, Route::kEndless, DownloadBound::kTooLarge,
                    shown::kDownloadFailed, BoundReason(DownloadBound::kTooLarge)},
        HostileCase{"PackageHugeLen", Stage::kPackage, Route::kHugeLength, DownloadBound::kTooLarge,
                    shown::kDownloadFailed, BoundReason(DownloadBound::kTooLarge)},
        HostileCase{"PackageTrickle", Stage::kPackage, Route::kTrickle, DownloadBound::kTooSlow,
                    shown::kDownloadFailed, BoundReason(DownloadBound::kTooSlow)},
        HostileCase{"PackageSilent", Stage::kPackage, Route::kSilent, DownloadBound::kTooSlow,
                    shown::kDownloadFailed, BoundReason(DownloadBound::kTooSlow)},
        HostileCase{"PackageHeaders", Stage::kPackage, Route::kHugeHeader, DownloadBound::kHeaderTooLarge,
                    shown::kDownloadFailed, BoundReason(DownloadBound::kHeaderTooLarge)},
        HostileCase{"PackageNoRoom", Stage::kPackage, Route::kNoRoom, DownloadBound::kNoSpace,
                    shown::kDownloadFailed, BoundReason(DownloadBound::kNoSpace)},
        HostileCase{"NoFileName", Stage::kPackage, Route::kNoFileName, DownloadBound::kNone, shown::kDownloadFailed,
                    "地址中没有文件名"},
        HostileCase{"FileScheme", Stage::kPackage, Route::kFileScheme, DownloadBound::kNone,
                    "Failed to parse the URL", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora
