// What the downloader tests share: a listener that records every event, a
// fixture with a local server and a fresh folder, and the few facts in which the
// systems differ (download_test_support_posix.cpp, _win32.cpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_download.h"
#include "tests/net/test_http_server.h"
#include "tests/temp_folder.h"

namespace pelmora::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Keeps the machine's proxy settings (on Linux the proxy variables of the
// environment) from sending requests for the local servers elsewhere.
void KeepProxiesAway();

// The details this system reports for the failures the tests provoke.
struct FailureDetails {
    int64_t cutShort = 0;          // the server closed before its length
    int64_t redirectRefused = 0;   // a redirect to a scheme other than http(s)
    int64_t tooManyRedirects = 0;
    int64_t nobodyListening = 0;
    int64_t noSuchFolder = 0;      // the local file's folder is missing
    // A name that opens for writing but cannot be given a length ("" where the
    // system has none), and the error that gives.
    std::string uncuttable;
    int64_t uncuttableError = 0;
};
FailureDetails ThisSystemsFailures();

struct Event {
    uint32_t message = 0;
    uint64_t w = 0;
    int64_t l = 0;
    Clock::time_point at;
};

class RecordingListener : public DownloadListener {
public:
    void OnDownloadDone(uint32_t code, int64_t detail) override { Add(WM_DOWNLOAD_DONE, code, detail); }
    void OnDownloadSize(uint64_t length, uint32_t offset) override { Add(WM_DOWNLOAD_SIZE, length, offset); }
    void OnDownloadStatus(uint32_t percent) override { Add(WM_DOWNLOAD_STATUS, percent, 0); }
    void OnDownloadProgress(uint64_t speed, uint64_t received) override {
        Add(WM_DOWNLOAD_PROGRESS, speed, static_cast<int64_t>(received));
    }

    bool WaitDone(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return done_ > 0; });
    }
    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Event> Of(uint32_t message) const {
        std::vector<Event> out;
        for (const Event& e : Events())
            if (e.message == message) out.push_back(e);
        return out;
    }
    // The completion: exactly one, and the last event.
    Event Done() const {
        const std::vector<Event> all = Events();
        EXPECT_EQ(Of(WM_DOWNLOAD_DONE).size(), 1u);
        EXPECT_FALSE(all.empty());
        if (all.empty()) return {};
        EXPECT_EQ(all.back().message, WM_DOWNLOAD_DONE);
        return all.back();
    }

private:
    void Add(uint32_t m, uint64_t w, int64_t l) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({m, w, l, Clock::now()});
        if (m == WM_DOWNLOAD_DONE) ++done_;
        cv_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    int done_ = 0;
};

inline std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

class HttpDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The machine's proxy settings must not send local requests elsewhere.
        KeepProxiesAway();
        ASSERT_FALSE(folder_.Path().empty());
        dir_ = folder_.Path();
        ASSERT_TRUE(server_.Start());
    }
    void TearDown() override { server_.Stop(); }

    DownloadRequest Request(const std::string& url, const fs::path& local) {
        DownloadRequest r;
        r.notifyWindow = &listener_;
        r.url = url;
        r.localPath = local.string();
        return r;
    }

    // Configures and starts; in thread mode waits for the completion as well.
    std::string Run(CHttpDownload& dl, const DownloadRequest& r, bool runInline = true) {
        EXPECT_TRUE(dl.Configure(r));
        const std::string error = dl.Start(runInline);
        if (error.empty() && !runInline) {
            EXPECT_TRUE(listener_.WaitDone());
        }
        dl.Stop();
        return error;
    }

    TempFolder folder_{"pelmora-dl-"};
    fs::path dir_;
    TestHttpServer server_;
    RecordingListener listener_;
};

}  // namespace pelmora::test
