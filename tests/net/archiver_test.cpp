// The steps around every system's archiver run: measuring the extraction folder
// against its bounds, and what is left of the folder once the archiver ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/archiver.h"
#include "net/archiver_run.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// An output stream does not create folders, so the parents are made first. With n at 0 the file is
// still created, empty.
void WriteBytes(const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'b');
}

// 3000 bytes in 4 entries: a folder counts as an entry too.
void MakeTree(const fs::path& d) {
    WriteBytes(d / "a.bin", 1000);
    WriteBytes(d / "sub" / "b.bin", 2000);
    // The empty file raises the entry count without changing the byte total, so the two bounds can
    // be told apart.
    WriteBytes(d / "sub" / "c.bin", 0);
}

TEST(ExtractionFolder, BoundsArePassedOnlyBeyondTheirValue) {
    test::TempFolder top("pelmora-ar-");
    const fs::path d = fs::path(top.Path()) / "TmpTmp";
    MakeTree(d);
    struct Case {
        uint64_t maxBytes;
        uint64_t maxEntries;
        ExtractionBound bound;
    };
    // A bound of 0 is switched off, and a value equal to the bound still passes: 3000 bytes
    // against 3000 gives kNone, against 2999 kTooLarge. When both are exceeded (2999 and 3) the
    // size is the one reported.
    const Case cases[] = {
        {0, 0, ExtractionBound::kNone},         {3000, 0, ExtractionBound::kNone},
        {2999, 0, ExtractionBound::kTooLarge},  {0, 4, ExtractionBound::kNone},
        {0, 3, ExtractionBound::kTooManyEntries}, {2999, 3, ExtractionBound::kTooLarge},
        {3000, 4, ExtractionBound::kNone},
    };
    for (const Case& c : cases) {
        ExtractionBounds bounds;
        bounds.maxBytes = c.maxBytes;
        bounds.maxEntries = c.maxEntries;
        EXPECT_EQ(MeasureExtraction(d.string(), bounds), c.bound) << c.maxBytes << " bytes, " << c.maxEntries << " entries";
    }
    // A folder that was never made measures as within the bounds, not as an error.
    EXPECT_EQ(MeasureExtraction((fs::path(top.Path()) / "missing").string(), ExtractionBounds{}), ExtractionBound::kNone);
}

// CountUnsafeCall records its calls here for the test to read. The count is reset before each case
// but the folder is not, so the folder is compared only where a call is expected.
int unsafeCalls = 0;
std::string unsafeFolder;
int CountUnsafeCall(const std::string& folder) {
    ++unsafeCalls;
    unsafeFolder = folder;
    return 0;
}

TEST(ExtractionFolder, WhatIsLeftAfterTheRun) {
    test::TempFolder top("pelmora-ar-");
    struct Case {
        const char* what;
        ExtractionBound during;  // the bound the run stopped at
        uint64_t maxBytes;
        ExtractionBound bound;
        bool timedOut;
        bool kept;
    };
    const Case cases[] = {
        {"timed out", ExtractionBound::kTimedOut, 0, ExtractionBound::kTimedOut, true, false},
        {"cancelled", ExtractionBound::kCancelled, 0, ExtractionBound::kCancelled, true, false},
        {"too large while running", ExtractionBound::kTooLarge, 0, ExtractionBound::kTooLarge, false, false},
        // An archiver quicker than one measuring step is measured at its end.
        {"too large at the end", ExtractionBound::kNone, 2999, ExtractionBound::kTooLarge, false, false},
        {"within the bounds", ExtractionBound::kNone, 3000, ExtractionBound::kNone, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path d = fs::path(top.Path()) / "TmpTmp";
        // Built anew for each case, because the stopped cases expect the folder to be deleted.
        MakeTree(d);
        ArchiverCommand cmd;
        cmd.destination = d.string();
        ExtractionBounds bounds;
        bounds.maxBytes = c.maxBytes;
        bounds.maxEntries = 0;
        ArchiverRun run;
        // No process runs: the result is filled in by hand and only the bound varies. timedOut is
        // left unset, so the true expected for kTimedOut and kCancelled has to be derived from the
        // bound.
        run.started = true;
        run.exitCode = 0;
        run.bound = c.during;
        unsafeCalls = 0;
        const ArchiverRun out = FinishArchiverRun(cmd, bounds, run, CountUnsafeCall);
        EXPECT_EQ(out.bound, c.bound);
        EXPECT_EQ(out.timedOut, c.timedOut);
        EXPECT_TRUE(out.started);
        EXPECT_EQ(fs::exists(d), c.kept);
        // Only a folder that stays is cleaned of unsafe entries.
        EXPECT_EQ(unsafeCalls, c.kept ? 1 : 0);
        if (c.kept) {
            EXPECT_EQ(unsafeFolder, d.string());
        }
        fs::remove_all(d);
    }
}

}  // namespace
}  // namespace pelmora
