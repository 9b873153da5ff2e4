/*
 * Reads and writes the byte layouts of an update package: the keyed trailer, scrambled sections,
 * firmware table and point records. DecodeTrailer removes the key, checks length and sum, and then
 * fills a directory; EncodeTrailer takes the same steps in reverse. SectionScrambler carries its
 * key, sum and position from call to call, so a section must be fed in order from a Reset, and
 * ScrambledChecksum repeats that key chain without changing the data. Most helpers take bare
 * pointers and leave it to the caller to supply enough bytes.
 */
#include "package/package_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "text/byte_sum.h"
#include "text/little_endian.h"

namespace pelmora {
namespace {

// 64 words, half the span that the lane sums below can hold.
constexpr std::size_t kBlockWords = kSectionFillUnit / 4;

// Sum of the four bytes of each word, for up to 128 words at a time: two 16-bit
// lanes per 32-bit accumulator cannot overflow in that span.
inline uint32_t LaneSum(uint32_t acc) { return (acc & 0xFFFFu) + (acc >> 16); }
// Adds neighbouring bytes into two lanes: 0x04030201 gives 0x00030001 + 0x00040002 = 0x00070003,
// which LaneSum folds to 10. A lane grows by at most 510 a word, so 128 words reach 65280.
inline uint32_t LaneAdd(uint32_t w) { return (w & 0x00FF00FFu) + ((w >> 8) & 0x00FF00FFu); }

// A stored word turned into its plain form under key k (bytes 2,3 unmixed from 0,1).
inline uint32_t DecodeWord(uint32_t stored, uint32_t k) { return (stored ^ (stored << 16)) ^ k; }
// The low half of e is mixed into the high half; DecodeWord repeats the same XOR, which cancels
// it. With k 0, plain 1 is stored as 0x00010001 and decodes to 1 again.
inline uint32_t EncodeWord(uint32_t plain, uint32_t k) {
    const uint32_t e = plain ^ k;
    return e ^ (e << 16);
}

// Needs at least 4 bytes, or covered wraps around; DecodeTrailer calls it with 304 or more.
bool CheckTrailerSum(const std::vector<uint8_t>& plain) {
    const std::size_t covered = plain.size() - 4;
    return ByteSum(plain.data(), covered) == ReadLe32(plain.data() + covered);
}

// Entries from count onward keep their zeros, which mark them as absent. The caller keeps count
// within kDirectoryEntryCount.
void ReadPairs(const uint8_t* base, std::size_t count, PackageDirectory& dir) {
    for (std::size_t i = 0; i < count; ++i) {
        dir.entries[i].offset = ReadLe32(base + 8 * i);
        dir.entries[i].length = ReadLe32(base + 8 * i + 4);
    }
}

bool ShortKindLimitsHold(const PackageDirectory& dir) {
    return dir.entries[kEntryBaseImage].length <= kMaxBaseImageLength &&
           dir.entries[kEntryAuxData].length <= kMaxAuxDataLength &&
           dir.entries[kEntrySound].length <= kMaxSoundLength &&
           dir.entries[kEntryPointData].length <= kMaxPointDataLength;
}

}  // namespace

// The key index restarts at 0 on each call, so a trailer must be passed whole, from its first
// byte.
void TrailerKey(uint8_t* data, std::size_t n, const std::array<uint8_t, 8>& key) {
    for (std::size_t i = 0; i < n; ++i) data[i] ^= key[i % 8];
}

std::optional<PackageDirectory> DecodeTrailer(uint32_t kind, const uint8_t* scrambled,
                                              const BuildConfig& config) {
    // Tested first because kind is also the number of bytes copied from scrambled.
    if (kind != kTrailer520 && kind != kTrailer320 && kind != kTrailer304) return std::nullopt;
    std::vector<uint8_t> plain(scrambled, scrambled + kind);
    TrailerKey(plain.data(), plain.size(), config.trailerKey);
    // The first word must be the trailer size less 4, such as 516 for kind 520, and the last word
    // the byte sum of what precedes it. Both are checked before any field is used.
    if (ReadLe32(plain.data()) != kind - 4 || !CheckTrailerSum(plain)) return std::nullopt;

    PackageDirectory dir;
    dir.trailerKind = kind;
    dir.declaredLength = kind - 4;
    if (kind == kTrailer520) {
        if (ReadLe32(plain.data() + trailer520::kMagic) != kPackageMagic) return std::nullopt;
        dir.formatVersion = ReadLe32(plain.data() + trailer520::kFormatVersion);
        std::memcpy(dir.infoBlock.data(), plain.data() + trailer520::kInfoBlock, dir.infoBlock.size());
        ReadPairs(plain.data() + trailer520::kEntries, kDirectoryEntryCount, dir);
        if (dir.entries[kEntryBaseImage].length > kMaxBaseImageLength) return std::nullopt;
        return dir;
    }
    const bool is320 = kind == kTrailer320;
    // The short kinds store no version, so it follows from the kind: 3 for 320 and 1 for 304.
    dir.formatVersion = is320 ? trailer320::kFormatVersion : trailer304::kFormatVersion;
    std::memcpy(dir.infoBlock.data(), plain.data() + (is320 ? trailer320::kInfoBlock : trailer304::kInfoBlock),
                dir.infoBlock.size());
    ReadPairs(plain.data() + (is320 ? trailer320::kEntries : trailer304::kEntries), kShortTrailerEntryCount, dir);
    if (!ShortKindLimitsHold(dir)) return std::nullopt;
    return dir;
}

std::optional<PackageDirectory> RecognizeTrailer(const uint8_t* tail, std::size_t tailSize,
                                                 const BuildConfig& config) {
    for (uint32_t kind : kTrailerKindOrder) {
        if (tailSize < kind) continue;  // a short read fails the kind
        // A trailer ends where the file ends, so a kind is read from the back: in a 520-byte tail,
        // kind 304 starts at byte 216.
        if (auto dir = DecodeTrailer(kind, tail + (tailSize - kind), config)) return dir;
    }
    return std::nullopt;
}

std::vector<uint8_t> EncodeTrailer(uint32_t kind, const PackageDirectory& directory,
                                   const BuildConfig& config) {
    // Starting from zeros gives the fields not written below their value of 0. The layout follows
    // the kind argument, not directory.trailerKind, and a value other than 520 or 320 is laid out
    // as 304.
    std::vector<uint8_t> out(kind, 0);
    WriteLe32(out.data(), kind - 4);
    std::size_t infoAt = 0;
    std::size_t entriesAt = 0;
    std::size_t pairCount = kShortTrailerEntryCount;
    if (kind == kTrailer520) {
        WriteLe32(out.data() + trailer520::kFormatVersion, directory.formatVersion);
        WriteLe32(out.data() + trailer520::kMagic, kPackageMagic);
        infoAt = trailer520::kInfoBlock;
        entriesAt = trailer520::kEntries;
        pairCount = kDirectoryEntryCount;
    } else if (kind == kTrailer320) {
        infoAt = trailer320::kInfoBlock;
        entriesAt = trailer320::kEntries;
    } else {
        infoAt = trailer304::kInfoBlock;
        entriesAt = trailer304::kEntries;
    }
    std::memcpy(out.data() + infoAt, directory.infoBlock.data(), directory.infoBlock.size());
    for (std::size_t i = 0; i < pairCount; ++i) {
        WriteLe32(out.data() + entriesAt + 8 * i, directory.entries[i].offset);
        WriteLe32(out.data() + entriesAt + 8 * i + 4, directory.entries[i].length);
    }
    // The sum covers the plain bytes, so it comes after the last field is written and before the
    // key is applied.
    WriteLe32(out.data() + kind - 4, ByteSum(out.data(), kind - 4));
    TrailerKey(out.data(), out.size(), config.trailerKey);
    return out;
}

// Steps the stream over the whole words of `data`: step(p, k) turns the word at p
// under key k into its other form and returns the plain word, whose sum keys the
// next 256-byte block.
template <class WordStep>
void SectionScrambler::Run(uint8_t* data, std::size_t n, WordStep step) {
    // Bytes past the last whole word do not advance the position. To split a section over several
    // calls, cut it at multiples of 4, or the later words will be grouped differently.
    std::size_t words = n / 4;
    while (words > 0) {
        // One key serves the whole run, since no run crosses a block boundary.
        const uint32_t k = key_;
        uint32_t s = sum_;
        std::size_t run = 0;
        if (position_ == 0 && words >= kBlockWords) {
            // A whole block: a fixed-length loop the compiler vectorises.
            for (std::size_t i = 0; i < kBlockWords; ++i) s += step(data + 4 * i, k);
            run = kBlockWords;
        } else {
            // Finishes a block begun by an earlier call, or takes what is left: at position 200,
            // at most (256 - 200) / 4 = 14 words. The position stays a multiple of 4 below 256.
            run = std::min<std::size_t>(words, (kSectionFillUnit - position_) / 4);
            for (std::size_t i = 0; i < run; ++i) s += step(data + 4 * i, k);
        }
        data += 4 * run;
        words -= run;
        position_ += static_cast<uint32_t>(4 * run);
        sum_ = s;
        if (position_ == kSectionFillUnit) {
            // The sum is of plain words in both directions, so Encode and Decode arrive at the
            // same next key.
            key_ = sum_;
            sum_ = 0;
            position_ = 0;
        }
    }
}

void SectionScrambler::Decode(uint8_t* data, std::size_t n) {
    Run(data, n, [](uint8_t* p, uint32_t k) {
        const uint32_t plain = DecodeWord(ReadLe32(p), k);
        WriteLe32(p, plain);
        return plain;
    });
}

void SectionScrambler::Encode(uint8_t* data, std::size_t n) {
    Run(data, n, [](uint8_t* p, uint32_t k) {
        // The plain word is read before it is overwritten, because its value must still go into
        // the block sum.
        const uint32_t plain = ReadLe32(p);
        WriteLe32(p, EncodeWord(plain, k));
        return plain;
    });
}

// A size of 300 grows by 212 bytes to 512; an empty buffer or a multiple of 256 is left alone.
bool PadSection(std::vector<uint8_t>& buffer) {
    const std::size_t padded = PaddedLength(buffer.size());
    if (padded == buffer.size()) return true;
    try {
        buffer.resize(padded, 0xFF);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

uint32_t ScrambledChecksum(const uint8_t* data, std::size_t paddedLength, std::size_t contentLength,
                           uint32_t initialKey) {
    // Without this limit, the subtraction that counts the fill bytes could wrap around.
    contentLength = std::min(contentLength, paddedLength);
    uint32_t total = 0;
    uint32_t k = initialKey;
    std::size_t words = contentLength / 4;
    const uint8_t* p = data;
    // The byte sum of the plain words, block by block, with the key chained
    // exactly as SectionScrambler does; nothing is copied.
    while (words >= kBlockWords) {
        // Two separate sums: s adds whole words and becomes the next key, while lanes adds single
        // bytes for the result.
        uint32_t s = 0;
        uint32_t lanes = 0;
        for (std::size_t i = 0; i < kBlockWords; ++i) {
            const uint32_t w = DecodeWord(ReadLe32(p + 4 * i), k);
            s += w;
            lanes += LaneAdd(w);
        }
        total += LaneSum(lanes);
        k = s;
        p += kSectionFillUnit;
        words -= kBlockWords;
    }
    // Fewer than 64 words remain, so the lanes cannot overflow, and no further key is needed.
    uint32_t lanes = 0;
    for (std::size_t i = 0; i < words; ++i) lanes += LaneAdd(DecodeWord(ReadLe32(p + 4 * i), k));
    total += LaneSum(lanes);
    // Bytes after the last whole word stay as stored.
    for (std::size_t i = contentLength / 4 * 4; i < contentLength; ++i) total += data[i];
    // Fill bytes are counted as 0xFF without being read: content of 300 padded to 512 adds 212 x
    // 255 = 54060.
    total += static_cast<uint32_t>(0xFFu * (paddedLength - contentLength));
    return total;
}

uint32_t FastByteSum(const uint8_t* data, std::size_t n) {
    // Eight bytes at a time into four 16-bit lanes of a 64-bit word; a lane
    // holds at most 2 x 255 per step, so 128 steps cannot overflow it.
    uint32_t total = 0;
    std::size_t i = 0;
    while (n - i >= 8) {
        // The lanes are emptied into total after each batch, so the length of the data does not
        // matter to them. Byte order does not either, since all eight bytes are added.
        const std::size_t steps = std::min<std::size_t>((n - i) / 8, 128);
        uint64_t lanes = 0;
        for (std::size_t j = 0; j < steps; ++j) {
            uint64_t v = 0;
            std::memcpy(&v, data + i + 8 * j, 8);
            lanes += (v & 0x00FF00FF00FF00FFull) + ((v >> 8) & 0x00FF00FF00FF00FFull);
        }
        total += static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) +
                                       (lanes >> 48));
        i += 8 * steps;
    }
    for (; i < n; ++i) total += data[i];
    return total;
}

bool IsExtendedFirmwareHeader(const uint8_t* header60) {
    return ReadLe32(header60 + fwtable::kHeaderMagic) == kPackageMagic &&
           ByteSum(header60, fwtable::kHeaderSum) == ReadLe32(header60 + fwtable::kHeaderSum);
}

FirmwareEntryFields ReadFirmwareEntry(const uint8_t* entry, bool extended) {
    FirmwareEntryFields f;
    f.targetId = ReadLe32(entry + fwtable::kTargetId);
    f.imageOffset = ReadLe32(entry + fwtable::kImageOffset);
    f.imageLength = ReadLe32(entry + fwtable::kImageLength);
    // A legacy entry is 16 bytes long and these fields start at byte 16, so reading them there
    // would run into the next entry.
    if (extended) {
        f.regionBase = ReadLe32(entry + fwtable::kRegionBase);
        f.soundVariant = ReadLe32(entry + fwtable::kSoundVariant);
        f.regionParam = ReadLe32(entry + fwtable::kRegionParam);
    }
    return f;
}

void WriteFirmwareEntry(uint8_t* entry, bool extended, const FirmwareEntryFields& fields) {
    // Clears the full entry, 220 or 16 bytes, so bytes without a named field are written as 0.
    std::memset(entry, 0, extended ? fwtable::kExtendedEntrySize : fwtable::kLegacyEntrySize);
    WriteLe32(entry + fwtable::kTargetId, fields.targetId);
    WriteLe32(entry + fwtable::kImageOffset, fields.imageOffset);
    WriteLe32(entry + fwtable::kImageLength, fields.imageLength);
    if (extended) {
        WriteLe32(entry + fwtable::kRegionBase, fields.regionBase);
        WriteLe32(entry + fwtable::kSoundVariant, fields.soundVariant);
        WriteLe32(entry + fwtable::kRegionParam, fields.regionParam);
    }
}

void WriteExtendedFirmwareHeader(uint8_t* header60, uint32_t imageCount) {
    std::memset(header60, 0, fwtable::kHeaderSize);
    WriteLe32(header60 + fwtable::kHeaderMagic, kPackageMagic);
    WriteLe32(header60 + fwtable::kHeaderCount, imageCount);
    // Comes last because it sums bytes 0 to 55, which include the magic and the count.
    WriteLe32(header60 + fwtable::kHeaderSum, ByteSum(header60, fwtable::kHeaderSum));
}

std::array<uint8_t, fwheader::kSize> MakeFirmwareHeader(uint32_t imageLength, uint32_t plainSum) {
    std::array<uint8_t, fwheader::kSize> h{};
    h.fill(0xFF);
    WriteLe32(h.data() + fwheader::kMagic, kPackageMagic);
    WriteLe32(h.data() + fwheader::kImageLength, imageLength);
    WriteLe32(h.data() + fwheader::kPlainSum, plainSum);
    return h;
}

int32_t PointRecordKey(const uint8_t* record) {
    const uint32_t w = ReadLe32(record + pointrec::kKeyWord);
    // The low six bits are dropped and 25 bits kept: 0x80000045 gives magnitude 1 and, with the
    // sign bit set, key -1.
    const int32_t magnitude = static_cast<int32_t>((w >> 6) & 0x1FFFFFFu);
    return (w & 0x80000000u) ? -magnitude : magnitude;
}

uint32_t PointKeyWord(int32_t key, uint32_t lowBits) {
    const bool negative = key < 0;
    // Negating in 64 bits keeps the lowest int32_t value from overflowing. Key -1 with low bits 5
    // gives 0x80000045; magnitude bits above the 25th are cut off.
    const uint32_t magnitude = static_cast<uint32_t>(negative ? -static_cast<int64_t>(key) : key) & 0x1FFFFFFu;
    return (negative ? 0x80000000u : 0u) | (magnitude << 6) | (lowBits & 0x3Fu);
}

void SortPointRecords(uint8_t* records, std::size_t recordCount) {
    // Sort (key, index) pairs, then permute once: cheaper than moving 12-byte
    // units through the sort.
    std::vector<uint64_t> order(recordCount);
    for (std::size_t i = 0; i < recordCount; ++i) {
        // Flipping the top bit makes unsigned order match signed order: -1 becomes 0x7FFFFFFF and
        // 0 becomes 0x80000000.
        const uint32_t biased = static_cast<uint32_t>(PointRecordKey(records + i * pointrec::kSize)) ^ 0x80000000u;
        order[i] = (static_cast<uint64_t>(biased) << 32) | static_cast<uint32_t>(i);
    }
    std::sort(order.begin(), order.end());
    std::vector<uint8_t> sorted(recordCount * pointrec::kSize);
    for (std::size_t i = 0; i < recordCount; ++i) {
        // The cast keeps the low half, the record's index before the sort.
        const std::size_t from = static_cast<uint32_t>(order[i]);
        std::memcpy(sorted.data() + i * pointrec::kSize, records + from * pointrec::kSize, pointrec::kSize);
    }
    // With no records the pointers may be null, which memcpy does not allow even for a size of 0.
    if (!sorted.empty()) std::memcpy(records, sorted.data(), sorted.size());
}

}  // namespace pelmora
