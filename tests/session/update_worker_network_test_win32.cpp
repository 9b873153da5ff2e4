// The update worker's network route on Windows where no archiver is registered
// (the test machine has none): the archive cannot be unpacked, and the owner is
// told which archivers would do and shown the work folder.
#include <gtest/gtest.h>

#include <string>

#include "tests/session/update_worker_network_fixture.h"

namespace pelmora {
namespace {

using test::Body;
using test::FailureCase;
using test::WorkerFailureTest;

INSTANTIATE_TEST_SUITE_P(NoArchiverRegistered, WorkerFailureTest,
                         ::testing::Values(FailureCase{"NoArchiver", "/pkg/update.zip", Body::kZipOfPackage,
                                                       texts::kNoArchiver, false, "update", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora
