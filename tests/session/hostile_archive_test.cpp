// Hostile archives against the update worker's network route, unpacked in
// process: bombs of size and of entries, a tree deeper than a path may be, a
// name that another program keeps beside ours. Linux only: the Windows test
// machine has no archiver registered.
#include <gtest/gtest.h>

#include <string>

#include "tests/session/hostile_fixture.h"

namespace pelmora {
namespace {

using test::HostileCase;
using test::HostileTest;
using test::BoundReason;
using test::Route;
using test::Stage;

INSTANTIATE_TEST_SUITE_P(
    Archives, HostileTest,
    ::testing::Values(
        HostileCase{"SizeBomb", Stage::kPackage, Route::kSizeBomb, DownloadBound::kNone, texts::kWrongPackage,
                    BoundReason(ExtractionBound::kTooLarge)},
        HostileCase{"EntryBomb", Stage::kPackage, Route::kEntryBomb, DownloadBound::kNone, texts::kWrongPackage,
                    BoundReason(ExtractionBound::kTooManyEntries)},
        HostileCase{"DeepTree", Stage::kPackage, Route::kDeepTree, DownloadBound::kNone, texts::kTransferFailed,
                    "被拒绝：条目的名字太长"},
        HostileCase{"ForeignName", Stage::kPackage, Route::kForeignName, DownloadBound::kNone,
                    texts::kPackageNotFound, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora
