// The update worker's network fixture: the worker fixture with a local HTTP
// server, archives made by 7-Zip or by the tests' own writers, and the
// failure table's case and fixture, shared by the routes that only download
// (update_worker_network_test.cpp) and those that unpack with an installed
// archiver (update_worker_archive_test.cpp).
#pragma once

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

namespace pelmora::test {

class UpdateWorkerNetworkTest : public UpdateWorkerTest {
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
        return MakeStoredZip(entries);
    }

    // The package address on the test server, serving `body` there.
    std::string ServeAt(const std::string& path, const std::string& body) {
        http_.Serve(path, {.body = body});
        return http_.Url(path);
    }

    void HideArchivers() {
        const std::string empty = root_ + "/no-programs";
        fs::create_directories(empty);
        path_ = std::make_unique<ScopedEnv>("PATH", empty);
    }

    TestHttpServer http_;
    std::unique_ptr<ScopedEnv> path_;
    int stages_ = 0;
};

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

inline void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WorkerFailureTest : public UpdateWorkerNetworkTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    std::string BodyBytes(Body body) {
        const std::map<std::string, std::string> package{{"update.dpq", SamplePackage()}};
        switch (body) {
        case Body::kNone: return std::string();
        case Body::kPackage: return SamplePackage();
        case Body::kZipOfPackage: return Zip(package);
        case Body::kRarOfPackage: return MakeStoredRar({{"update.dpq", SamplePackage()}});
        case Body::kZipWithoutPackage: return Zip({{"readme.txt", "no package here"}, {"data/update.dpq.txt", "x"}});
        case Body::kZipOfGarbage: return Zip({{"update.dpq", std::string(4096, 'g')}});
        case Body::kZipOfOtherMaker: return Zip({{"sub/update.dpq", OtherMakersPackage()}});
        }
        return std::string();
    }
};

}  // namespace pelmora::test
