// How much a server or an archive may make Pelmora store, and how long it may
// make Pelmora wait: one place for these numbers, shared by the desktop program,
// the command line and the web build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmora {

constexpr uint64_t kMiB = 1024 * 1024;

// The version file is two short lines; its parser looks at 64 KiB of it.
constexpr uint64_t kVersionFileMaxBytes = 1 * kMiB;
// The largest package the format allows is about 16 MiB of sections with fixed
// limits plus sections that must fit the device's two memory areas (16 MiB each
// on the largest device kind): a package archive or its unpacked tree beyond
// 256 MiB is not a package.
constexpr uint64_t kPackageArchiveMaxBytes = 256 * kMiB;
constexpr uint64_t kExtractionMaxBytes = 256 * kMiB;
// A package archive holds one package file; a tree this large is a bomb.
constexpr uint64_t kExtractionMaxEntries = 10000;
// A generous bound on one extraction's time.
constexpr int64_t kArchiverTimeoutMs = 10 * 60 * 1000;
// Download and extraction start only with twice the expected size free.
constexpr uint64_t kFreeSpaceFactor = 2;

// The whole version check, from connecting to the last byte.
constexpr int64_t kVersionCheckDeadlineMs = 30 * 1000;
// A package download whose average rate stays under this for this long fails.
constexpr uint32_t kLowSpeedBytesPerSecond = 1024;
constexpr int64_t kLowSpeedTimeMs = 60 * 1000;
// All response headers of one transfer (redirects included) together.
constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;

// The bounds of one download; 0 turns a bound off.
struct DownloadBounds {
    uint64_t maxBytes = kPackageArchiveMaxBytes;  // body bytes this transfer may store
    int64_t deadlineMs = 0;                       // whole transfer
    uint32_t lowSpeedBytesPerSecond = kLowSpeedBytesPerSecond;
    int64_t lowSpeedTimeMs = kLowSpeedTimeMs;     // whole seconds are used (at least 1)
    uint64_t freeSpaceFactor = kFreeSpaceFactor;  // of a known length, free at the file
};

// The version check's download: small, and over within its deadline.
constexpr DownloadBounds VersionFileBounds() {
    DownloadBounds b;
    b.maxBytes = kVersionFileMaxBytes;
    b.deadlineMs = kVersionCheckDeadlineMs;
    return b;
}

// The package archive's download: large, and failed when too slow for too long.
constexpr DownloadBounds PackageBounds() { return DownloadBounds{}; }

// The bounds of one extraction; the archiver is killed and its tree removed
// when it passes one.
struct ExtractionBounds {
    uint64_t maxBytes = kExtractionMaxBytes;
    uint64_t maxEntries = kExtractionMaxEntries;
    int64_t timeoutMs = kArchiverTimeoutMs;
    uint64_t freeSpaceFactor = kFreeSpaceFactor;  // of the archive's size, free before it starts
};

}  // namespace pelmora
