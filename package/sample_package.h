// Sample update packages generated from a seed: realistic content (build times,
// firmware for the emulated device models, both sound pairs, all 34 provinces
// with sorted point records) for tests, tools and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "package/package_writer.h"
#include "package/model_id.h"

namespace pelmora {

enum class SampleSize {
    kSmall,  // a few tens of KiB: every section present, small
    kMax,    // every section at its size limit (about 15 MiB)
};

// The sample's firmware images are for the models the device emulator's
// profiles report (package/model_id.h).

struct SampleOptions {
    SampleSize size = SampleSize::kSmall;
    uint32_t trailerKind = kTrailer520;  // 520, 320 or 304; the short kinds drop what they cannot carry
    uint64_t seed = 1;
    std::optional<std::string> makerText;  // GBK bytes for infoBlock; default: the build's makerText
    uint32_t buildTime = 0;                // seconds since 1970; 0 = a fixed recent date
    bool extendedFirmwareTable = true;
};

// The build time used when SampleOptions::buildTime is 0 (2025-03-14 08:00).
uint32_t DefaultSampleBuildTime();

PackageContents BuildSampleContents(const SampleOptions& options, const BuildConfig& config);

// Pieces of the sample content, for tools that compose packages of their own.
// `count` 12-byte point records, ascending by key, keys clustered by province index.
std::vector<uint8_t> SamplePointRecords(uint64_t seed, std::size_t province, std::size_t count);
// Point data in the assembled layout: build time, record count, sorted records.
std::vector<uint8_t> SamplePointData(uint64_t seed, std::size_t recordCount, uint32_t buildTime);

// The file's bytes of BuildSampleContents.
std::vector<uint8_t> BuildSamplePackage(const SampleOptions& options, const BuildConfig& config);

}  // namespace pelmora
