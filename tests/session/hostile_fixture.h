// The hostile cases' fixture: servers and archives against the version
// check's download and the update worker's network route, with every bound
// small. The cases that only download are hostile_test.cpp, those that unpack
// hostile_archive_test.cpp.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "config/build_config.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "net/archiver.h"
#include "net/http_download.h"
#include "net/net_bounds.h"
#include "net/work_folders.h"
#include "session/update_texts.h"
#include "tests/session/session_test_util.h"
#include "tests/net/archive_writers.h"
#include "tests/net/test_http_server.h"
#include "tests/session/hostile_platform.h"
#include "tests/session/recording_host.h"
#include "tests/temp_folder.h"


namespace pelmora::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Everything in `folder` except Pelmora's own folder: each entry's kind and,
// for files and links, what they hold.
inline std::map<std::string, std::string> Snapshot(const fs::path& folder, const fs::path& own) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path() == own) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string rel = fs::relative(it->path(), folder).string();
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st)) out[rel] = "folder";
        else out[rel] = "file:" + ReadAll(it->path().string());
    }
    return out;
}

inline bool AnyExtractionFolder(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == kExtractionFolderName) return true;
    return false;
}

// Measures the own folder while a case runs and keeps the largest figure.
class PeakDiskUse {
public:
    explicit PeakDiskUse(std::string folder) : folder_(std::move(folder)) {
        thread_ = std::thread([this] {
            while (!done_) {
                const uint64_t now = MeasureTree(folder_).bytes;
                if (now > peak_) peak_ = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~PeakDiskUse() { Stop(); }
    uint64_t Stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::string folder_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> peak_{0};
    std::thread thread_;
};

class DoneListener final : public DownloadListener {
public:
    void OnDownloadDone(uint32_t code, int64_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        code_ = code;
        cv_.notify_all();
    }
    void OnDownloadSize(uint64_t, uint32_t) override {}
    void OnDownloadStatus(uint32_t) override {}
    void OnDownloadProgress(uint64_t, uint64_t) override {}
    std::optional<uint32_t> Wait(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return code_.has_value(); });
        return code_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<uint32_t> code_;
};

enum class Stage { kVersionFile, kPackage };

enum class Route {
    kEndless,         // a body that never ends
    kHugeLength,      // a length far beyond the bound announced up front
    kTrickle,         // a few bytes now and then, never a pause long enough to stall
    kSilent,          // the request is taken and never answered
    kHugeHeader,      // thousands of header lines
    kNoRoom,          // a fine archive, but the disk is (made to look) too small
    kSizeBomb,        // a few KiB of zip that unpack to 64 MiB
    kEntryBomb,       // a zip of a thousand empty files
    kDeepTree,        // a zip whose one file lies deeper than PATH_MAX
    kNoFileName,      // an address ending in "/"
    kForeignName,     // an address naming a folder that another program keeps beside ours
    kFileScheme,      // a file: address naming a file beside ours
};

struct HostileCase {
    const char* name;
    Stage stage;
    Route route;
    DownloadBound downloadBound;  // the bound the download trips (kNone: none)
    const char* message;          // package stage: the box's text (or how it starts)
    std::string reason;           // what its detail text holds (Chinese)
};

inline void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// The bounds of these runs: the real ones where they trip quickly anyway (the
// version file's size), small ones where the real ones would take a minute or
// fill the disk.
constexpr int64_t kTestDeadlineMs = 1500;
constexpr uint64_t kTestPackageMaxBytes = 2 * kMiB;
constexpr int64_t kTestLowSpeedTimeMs = 1000;
// The huge headers may be read whole before their size is told (WinHTTP under
// wine does so, for about a second): their cases get time enough that only the
// header bound can trip.
constexpr int64_t kTestHeaderCaseTimeMs = 20000;
constexpr uint64_t kTestExtractionMaxBytes = 8 * kMiB;
constexpr uint64_t kTestExtractionMaxEntries = 200;
// Left on disk after a case: the version file or a small archive at most.
constexpr uint64_t kLeftOverMaxBytes = 3 * kMiB;

inline int64_t DeadlineMsOf(const HostileCase& c) {
    return c.route == Route::kHugeHeader ? kTestHeaderCaseTimeMs : kTestDeadlineMs;
}
inline int64_t LowSpeedTimeMsOf(const HostileCase& c) {
    return c.route == Route::kHugeHeader ? kTestHeaderCaseTimeMs : kTestLowSpeedTimeMs;
}

class HostileTest : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        root_ = folder_.Path();
        tmp_ = root_ + "/tmp";
        fs::create_directories(tmp_);
        tempFolder_.emplace(tmp_);
        own_ = WorkRootPath();
        while (own_.size() > 1 && own_.back() == '/') own_.pop_back();
        // The canaries: what other programs keep beside our folder, with the
        // names a hostile address would derive.
        WriteAll(tmp_ + "/important/important.zip", "someone else's archive");
        WriteAll(tmp_ + "/important/TmpTmp/notes.txt", "someone else's notes");
        WriteAll(tmp_ + "/passwd", "someone else's file");
        WriteAll(tmp_ + "/Tmp", "someone else's Tmp");
        WriteAll(tmp_ + "/TmpTmp/keep.txt", "kept");
        before_ = Snapshot(tmp_, own_);
        ASSERT_TRUE(http_.Start());
    }

    void TearDown() override {
        http_.Stop();
        tempFolder_.reset();
    }

    // Serves the case's route; the address to use.
    std::string Serve(const HostileCase& c) {
        const std::string file = c.stage == Stage::kVersionFile ? "/version.txt" : "/pkg/update.zip";
        HttpResource r;
        switch (c.route) {
        case Route::kEndless: r.fault = HttpFault::kEndless; break;
        case Route::kHugeLength:
            r.fault = HttpFault::kEndless;
            r.announcedLength = 1024 * kMiB;
            break;
        case Route::kTrickle:
            r.fault = HttpFault::kTrickle;
            r.body = std::string(64 * 1024, 't');
            r.trickleBytes = 8;
            r.trickleIntervalMs = 200;
            break;
        case Route::kSilent: r.fault = HttpFault::kSilent; break;
        case Route::kHugeHeader:
            r.fault = HttpFault::kHugeHeader;
            r.headerCount = 4000;
            r.body = "20250101\nhttp://127.0.0.1/x.zip\n";
            break;
        case Route::kNoRoom: r.body = MakeStoredZip({{"update.dpq", std::string(4096, 'p')}}); break;
        case Route::kSizeBomb: r.body = MakeZeroBombZip("bomb.bin", 64 * kMiB); break;
        case Route::kEntryBomb: {
            std::vector<ArchiveEntry> entries;
            for (int i = 0; i < 1000; ++i) entries.push_back({"many/" + std::to_string(i) + ".txt", ""});
            r.body = MakeStoredZip(entries);
            break;
        }
        case Route::kDeepTree: {
            // Twenty folders of 250-byte names: few entries, but past PATH_MAX.
            std::string name;
            while (name.size() <= 4200) name += std::string(250, 'd') + "/";
            r.body = MakeStoredZip({{name + "deep.txt", "deep"}});
            break;
        }
        case Route::kNoFileName:
            http_.Serve("/pkg/a/", {.body = "x"});
            return http_.Url("/pkg/a/");
        case Route::kForeignName:
            http_.Serve("/f/important.zip", {.body = MakeStoredZip({{"readme.txt", "no package"}})});
            return http_.Url("/f/important.zip");
        case Route::kFileScheme: return "file://" + tmp_ + "/passwd";
        }
        http_.Serve(file, r);
        return http_.Url(file);
    }

    const TempFolder folder_{"pelmora-hostile-"};
    std::optional<ScopedTempFolder> tempFolder_;
    std::string root_, tmp_, own_;
    std::map<std::string, std::string> before_;
    TestHttpServer http_;
};

// The reasons the owner is shown for a bound.
inline std::string BoundReason(DownloadBound b) { return DownloadBoundReason(b).Chinese(); }
inline std::string BoundReason(ExtractionBound b) { return ExtractionBoundReason(b).Chinese(); }

}  // namespace pelmora::test
