// PackageContents and the package writer: the plain content of an update
// package and the two directions between it and the file's bytes. WritePackage
// lays the sections out back to back and seals them with a trailer;
// ReadPackageContents is its exact inverse, so write -> read -> write gives the
// same bytes. The update worker reads packages with LoadPackage instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "package/package_format.h"

namespace pelmora {

// One firmware table entry; `image` is the plain firmware, scrambled on writing.
struct FirmwareContent {
    uint32_t targetId = 0;
    uint32_t soundVariant = 0;  // stored in the extended form only
    uint32_t regionBase = 0;    // extended form only
    uint32_t regionParam = 0;   // extended form only
    std::vector<uint8_t> image;

    bool operator==(const FirmwareContent&) const = default;
};

// One province block; `records` holds plain 12-byte point records.
struct ProvinceContent {
    std::array<uint8_t, 50> name{};  // GBK, zero-filled
    std::vector<uint8_t> records;

    bool operator==(const ProvinceContent&) const = default;
};

// Everything a package carries, in plain form. An empty section is absent.
struct PackageContents {
    uint32_t trailerKind = kTrailer520;
    uint32_t formatVersion = 5;  // stored by kind 520 only (320 reads as 3, 304 as 1)
    std::array<uint8_t, 256> infoBlock{};

    std::vector<uint8_t> baseImage;   // scrambled in the file
    std::vector<uint8_t> auxData;     // scrambled
    std::vector<uint8_t> pointData;   // scrambled
    std::vector<uint8_t> sound;       // opaque, stored as given
    std::vector<uint8_t> soundUncompressed;
    std::vector<uint8_t> extraData;
    std::vector<uint8_t> provinceSound;
    std::vector<uint8_t> provinceSoundUncompressed;

    bool hasFirmwareTable = false;
    bool firmwareTableExtended = true;
    std::vector<FirmwareContent> firmwareImages;

    bool hasProvinceTable = false;
    uint32_t provinceBuildTime = 0;
    std::vector<ProvinceContent> provinces;

    bool operator==(const PackageContents&) const = default;
};

// The file's bytes for `contents`: sections in directory order from offset 0,
// then the trailer. Lengths are not limited here (tests write packages at and
// beyond the limits the reader checks), but content that the trailer kind
// cannot carry, more than kMaxFirmwareImages images, a legacy firmware table
// that would read back as an extended one, a province block whose records are
// not whole 12-byte units or a package beyond 4 GiB is refused with a reason in
// `error`. A legacy table shorter than the 60-byte extended header is filled to
// 60 bytes with zeros, so the readers take its form from its own bytes.
bool WritePackage(const PackageContents& contents, const BuildConfig& config, std::vector<uint8_t>& out,
                  std::string* error = nullptr);

// Parses a file's bytes back into contents. Strict: every section, table and
// image must lie inside the file; otherwise false with a reason in `error`. The
// tables are walked as LoadPackage walks them (package_tables.h).
bool ReadPackageContents(const uint8_t* bytes, std::size_t size, const BuildConfig& config,
                         PackageContents& contents, std::string* error = nullptr);

// The directory of a file's bytes, when its trailer is recognised.
std::optional<PackageDirectory> ReadPackageDirectory(const uint8_t* bytes, std::size_t size,
                                                     const BuildConfig& config);

}  // namespace pelmora
