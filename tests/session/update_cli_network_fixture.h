// The fixture of the pelmora-cli cases that reach a server: the version files
// and the package on a local HTTP server, whose address fills {base}.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/net/archive_writers.h"
#include "tests/net/test_http_server.h"
#include "tests/session/update_cli_fixture.h"

namespace pelmora::test {

class UpdateCliNetworkTest : public UpdateCliTest {
protected:
    void SetUp() override {
        UpdateCliTest::SetUp();
        ASSERT_TRUE(http_.Start());
        const std::string base = http_.BaseUrl();
        http_.Serve("/update.zip", {.body = MakeStoredZip({{"update.dpq", package_}})});
        http_.Serve("/version.txt", {.body = "20250314\r\n" + base + "/update.zip\r\n"});
        http_.Serve("/same.txt", {.body = "20240115\r\n" + base + "/update.zip\r\n"});
        http_.Serve("/nopackage.txt", {.body = "20250314\r\n" + base + "/missing.7z\r\n"});
        moreNames_ = {{"{base}", base}};
    }
    void TearDown() override {
        UpdateCliTest::TearDown();
        http_.Stop();
    }

    TestHttpServer http_;
};

}  // namespace pelmora::test
