// The update package file format: trailer kinds and the directory they carry,
// the trailer key, the section scrambler, the fill rule, the checksums, the
// firmware table, the province table and the point record. The reader
// (update_package.cpp) and the writer (package_writer.cpp) both build on the
// offsets and helpers here, so each field is described once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "config/build_config.h"

namespace pelmora {

constexpr uint32_t kPackageMagic = 0x12345678;
constexpr std::size_t kSectionFillUnit = 256;

// ---- Trailer --------------------------------------------------------------
// Kinds are named by their size; recognition tries them in this order.
constexpr uint32_t kTrailer520 = 520;
constexpr uint32_t kTrailer320 = 320;
constexpr uint32_t kTrailer304 = 304;
constexpr std::array<uint32_t, 3> kTrailerKindOrder = {kTrailer520, kTrailer320, kTrailer304};

// The ten directory entries, in kind-520 order (offset/length pairs from 264).
enum DirectoryEntry : std::size_t {
    kEntryBaseImage = 0,
    kEntryFirmwareTable,
    kEntryAuxData,
    kEntrySound,
    kEntryPointData,
    kEntryExtraData,
    kEntrySoundUncompressed,
    kEntryProvinceTable,
    kEntryProvinceSound,
    kEntryProvinceSoundUncompressed,
    kDirectoryEntryCount
};

// Directory entries that the short trailer kinds carry (the first five).
constexpr std::size_t kShortTrailerEntryCount = 5;

// Section size limits checked by the trailers.
constexpr uint32_t kMaxBaseImageLength = 0x8000;
constexpr uint32_t kMaxAuxDataLength = 819200;
constexpr uint32_t kMaxSoundLength = 0x200000;
constexpr uint32_t kMaxPointDataLength = 0x522000;

// Format version from which the uncompressed sound sets are read.
constexpr uint32_t kUncompressedSoundVersion = 5;

namespace trailer520 {
constexpr std::size_t kDeclaredLength = 0;
constexpr std::size_t kFormatVersion = 4;
constexpr std::size_t kInfoBlock = 8;
constexpr std::size_t kEntries = 264;  // ten offset/length pairs
constexpr std::size_t kMagic = 512;
constexpr std::size_t kChecksum = 516;
}  // namespace trailer520

namespace trailer320 {
constexpr std::size_t kDeclaredLength = 0;
constexpr std::size_t kInfoBlock = 8;
constexpr std::size_t kEntries = 264;  // five pairs
constexpr std::size_t kChecksum = 316;
constexpr uint32_t kFormatVersion = 3;
}  // namespace trailer320

namespace trailer304 {
constexpr std::size_t kDeclaredLength = 0;
constexpr std::size_t kInfoBlock = 4;
constexpr std::size_t kEntries = 260;  // five pairs
constexpr std::size_t kChecksum = 300;
constexpr uint32_t kFormatVersion = 1;
}  // namespace trailer304

struct SectionRef {
    uint32_t offset = 0;  // absolute file offset
    uint32_t length = 0;  // 0 = absent
};

// Every trailer kind turned into the kind-520 shape; pairs a kind does not carry are 0.
struct PackageDirectory {
    uint32_t trailerKind = 0;     // which kind was recognised (520, 320, 304)
    uint32_t declaredLength = 0;  // trailer size less 4
    uint32_t formatVersion = 0;
    std::array<uint8_t, 256> infoBlock{};
    std::array<SectionRef, kDirectoryEntryCount> entries{};
};

// XORs byte i with key byte i mod 8; the same call scrambles and unscrambles.
void TrailerKey(uint8_t* data, std::size_t n, const std::array<uint8_t, 8>& key);

// Checks one trailer kind on its `kind` scrambled bytes; the directory when it passes.
std::optional<PackageDirectory> DecodeTrailer(uint32_t kind, const uint8_t* scrambled,
                                              const BuildConfig& config);

// Recognises the trailer at the end of a file. `tail` holds the last
// min(520, fileSize) bytes of the file; kinds are tried in kTrailerKindOrder.
std::optional<PackageDirectory> RecognizeTrailer(const uint8_t* tail, std::size_t tailSize,
                                                 const BuildConfig& config);

// The scrambled trailer of `kind` for a directory (reserved and unread fields 0).
// For the short kinds only the first five pairs are stored.
std::vector<uint8_t> EncodeTrailer(uint32_t kind, const PackageDirectory& directory,
                                   const BuildConfig& config);

// ---- Section scrambler ----------------------------------------------------
// A rolling word scrambler: each 256-byte block after the first is keyed by the
// 32-bit sum of the plain words of the block before it. One stream is one Reset
// followed by any number of calls; trailing 1..3 bytes of a call are untouched.
class SectionScrambler {
public:
    explicit SectionScrambler(uint32_t initialKey) : initialKey_(initialKey) { Reset(); }

    void Reset() {
        key_ = initialKey_;
        position_ = 0;
        sum_ = 0;
    }
    void Decode(uint8_t* data, std::size_t n);
    void Encode(uint8_t* data, std::size_t n);

private:
    template <class WordStep>
    void Run(uint8_t* data, std::size_t n, WordStep step);

    uint32_t initialKey_ = 0;
    uint32_t key_ = 0;       // K
    uint32_t position_ = 0;  // P, bytes into the current 256-byte block
    uint32_t sum_ = 0;       // S, sum of this block's plain words
};

// ---- Fill rule and checksums ----------------------------------------------
// n rounded up to a multiple of 256 (0 stays 0).
constexpr std::size_t PaddedLength(std::size_t n) {
    return (n + kSectionFillUnit - 1) / kSectionFillUnit * kSectionFillUnit;
}

// Appends 0xFF up to PaddedLength(buffer.size()). False (buffer unchanged) when
// memory is short.
bool PadSection(std::vector<uint8_t>& buffer);

// ByteSum of the first contentLength bytes after decoding them from a reset
// scrambler, plus ByteSum of the fill bytes up to paddedLength. Works on the
// buffer without copying it, so it never runs short of memory.
uint32_t ScrambledChecksum(const uint8_t* data, std::size_t paddedLength,
                           std::size_t contentLength, uint32_t initialKey);

// ByteSum computed eight bytes at a time (same result, for whole sections).
uint32_t FastByteSum(const uint8_t* data, std::size_t n);

// ---- Firmware table -------------------------------------------------------
namespace fwtable {
constexpr std::size_t kHeaderSize = 60;       // extended form
constexpr std::size_t kHeaderMagic = 4;
constexpr std::size_t kHeaderCount = 12;
constexpr std::size_t kHeaderSum = 56;        // ByteSum of header bytes 0..55
constexpr std::size_t kLegacyCountSize = 4;   // legacy form: one count word
constexpr std::size_t kExtendedEntrySize = 220;
constexpr std::size_t kLegacyEntrySize = 16;
constexpr std::size_t kTargetId = 0;
constexpr std::size_t kImageOffset = 4;       // relative to the table start
constexpr std::size_t kImageLength = 8;
constexpr std::size_t kRegionBase = 16;
constexpr std::size_t kSoundVariant = 20;
constexpr std::size_t kRegionParam = 24;
}  // namespace fwtable

// True when the 60 bytes at the table start are an extended header (magic and sum).
bool IsExtendedFirmwareHeader(const uint8_t* header60);

// Fields of one entry; a legacy entry's later fields read as 0.
struct FirmwareEntryFields {
    uint32_t targetId = 0;
    uint32_t imageOffset = 0;
    uint32_t imageLength = 0;
    uint32_t regionBase = 0;
    uint32_t soundVariant = 0;
    uint32_t regionParam = 0;
};
FirmwareEntryFields ReadFirmwareEntry(const uint8_t* entry, bool extended);
void WriteFirmwareEntry(uint8_t* entry, bool extended, const FirmwareEntryFields& fields);
void WriteExtendedFirmwareHeader(uint8_t* header60, uint32_t imageCount);

// The 256-byte header the device gets for an image: three words, then 0xFF.
namespace fwheader {
constexpr std::size_t kSize = 256;
constexpr std::size_t kMagic = 0;        // kPackageMagic
constexpr std::size_t kImageLength = 4;
constexpr std::size_t kPlainSum = 8;     // ByteSum of the plain image
}  // namespace fwheader
std::array<uint8_t, fwheader::kSize> MakeFirmwareHeader(uint32_t imageLength, uint32_t plainSum);

// ---- Province table -------------------------------------------------------
namespace provtable {
constexpr std::size_t kBuildTime = 0;
constexpr std::size_t kBlockCount = 4;
constexpr std::size_t kHeads = 8;
constexpr std::size_t kHeadSize = 54;
constexpr std::size_t kHeadName = 0;
constexpr std::size_t kHeadNameSize = 50;
constexpr std::size_t kHeadRecordCount = 50;
}  // namespace provtable

// ---- Point record and assembled point data ---------------------------------
namespace pointrec {
constexpr std::size_t kSize = 12;
constexpr std::size_t kKeyWord = 4;
constexpr std::size_t kAssembledBuildTime = 0;
constexpr std::size_t kAssembledCount = 4;
constexpr std::size_t kAssembledRecords = 8;
}  // namespace pointrec

// The signed sort key of a 12-byte record: bits 6..30 of the second word are the
// magnitude, bit 31 the sign (so "negative zero" equals zero).
int32_t PointRecordKey(const uint8_t* record);

// The second word for a key and the six low bits carried alongside it.
uint32_t PointKeyWord(int32_t key, uint32_t lowBits);

// Sorts 12-byte records ascending by key (equal keys in no defined order).
void SortPointRecords(uint8_t* records, std::size_t recordCount);

}  // namespace pelmora
