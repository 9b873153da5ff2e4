// UpdatePackage: an update package read into memory for one update run, with the
// operations the update worker calls on it: load, maker check, province assembly
// and release. Every buffer is owned by the record; nothing refers to the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "config/build_config.h"
#include "text/reason.h"
#include "package/package_format.h"
#include "package/province_names.h"

namespace pelmora {

constexpr std::size_t kInfoBlockSize = 256;
constexpr std::size_t kPlainBlockSize = 0x9000;     // firmware block written to the device
constexpr std::size_t kPlainImageOffset = 4096;     // image start inside plainBlock
constexpr std::size_t kMaxFirmwareImageLength = kPlainBlockSize - kPlainImageOffset;  // 32768

// One loaded section. Absent when `data` is empty; its numbers are then 0.
struct PackageSection {
    std::vector<uint8_t> data;     // bytes as stored in the file, 0xFF-filled to a multiple of 256
    uint32_t paddedLength = 0;     // data.size()
    uint32_t scrambledLength = 0;  // unfilled length of a scrambled section; 0 for an opaque one
    uint32_t checksum = 0;         // ScrambledChecksum (scrambled) or ByteSum of data (opaque)

    bool IsPresent() const { return !data.empty(); }
};

// One firmware table entry. An empty entry (its image refused or unreadable) has
// targetId 0, no image, and header and plainBlock all 0xFF; plainBlock always
// holds kPlainBlockSize bytes, so the transfer may write it whatever the entry.
struct FirmwareImage {
    uint32_t targetId = 0;
    uint32_t soundVariant = 0;                          // extended table only, else 0
    std::array<uint8_t, fwheader::kSize> header{};  // magic, image length, ByteSum of the plain image, 0xFF
    PackageSection image;                               // stored (scrambled); scrambledLength = image length
    uint32_t regionBase = 0;                            // extended table only, else 0
    uint32_t regionParam = 0;                           // extended table only, else 0
    std::vector<uint8_t> plainBlock;                    // header, 0xFF to 4095, plain image from 4096, 0xFF

    // True when the entry carries no usable image header (refused or unreadable).
    bool IsEmpty() const;
};

struct ProvinceBlock {
    std::array<uint8_t, provtable::kHeadNameSize + 1> name{};  // GBK, zero-filled; the last byte is always 0
    uint32_t recordCount = 0;
    std::vector<uint8_t> records;                       // recordCount x 12 bytes, descrambled
};

struct UpdatePackage {
    std::array<uint8_t, kInfoBlockSize> infoBlock{};
    PackageSection baseImage;
    bool firmwareTableExtended = false;
    uint32_t firmwareCount = 0;
    std::vector<FirmwareImage> firmwareImages;
    PackageSection auxData;
    PackageSection pointData;
    PackageSection sound;
    PackageSection soundUncompressed;
    PackageSection extraData;
    uint32_t provinceBuildTime = 0;
    uint32_t provinceBlockCount = 0;
    std::vector<ProvinceBlock> provinceBlocks;
    PackageSection provinceSound;
    PackageSection provinceSoundUncompressed;
    bool provincesApplied = false;

    // From the directory, kept for display (inspect): 520, 320 or 304, and the
    // format version (as stored for 520, 3 for 320, 1 for 304). 0 when empty.
    uint32_t trailerKind = 0;
    uint32_t formatVersion = 0;
};

// Why LoadPackage gave false.
enum class LoadStatus {
    kLoaded = 0,
    kCannotOpen,   // the file cannot be opened or read
    kNotAFile,     // the path names no regular file (a folder, a FIFO, a device)
    kNotPackage,   // no trailer kind passes
    kNoSection,    // a valid directory, but no section could be read
};

// Why a status was given, for the owner and for support.
Reason LoadStatusText(LoadStatus status);

// Reads the package file at `path` into `package` (released first). True when the
// file carried a valid directory and at least one section could be read; a
// section that cannot be read is simply absent. `status` (optional) says why not.
// Never reads outside the file and never allocates for a length or count the
// file cannot hold. Only a regular file is opened: reading a FIFO or a device
// would wait for ever, or never end.
bool LoadPackage(UpdatePackage& package, const std::filesystem::path& path,
                 const BuildConfig& config, LoadStatus* status = nullptr);

// The same on a package already in memory (the whole file's bytes).
bool LoadPackageFromBuffer(UpdatePackage& package, const uint8_t* bytes, std::size_t size,
                           const BuildConfig& config, LoadStatus* status = nullptr);

// True when the package was made for this build's maker (neutral build, exact
// maker text, or the build's brand texts).
bool MatchesBuildMaker(const UpdatePackage& package, const BuildConfig& config);

// Rebuilds pointData from the provinces flagged in `selection` (mode must be 1;
// any other mode gives false and changes nothing), taking blocks in
// ProvinceNames order, sorting the records by key and scrambling the result.
// The old pointData is gone even when the result is false.
bool ApplyProvinceSelection(UpdatePackage& package, const ProvinceSelection& selection,
                            const BuildConfig& config);

// Frees every buffer and returns the package to the empty state.
void ReleasePackage(UpdatePackage& package);

// Block-name comparison of the assembly: zero-terminated byte strings, ASCII
// letters without regard to case.
bool ProvinceNameEquals(const uint8_t* blockName, std::size_t blockNameSize, const char* gbkName);

}  // namespace pelmora
