// One walk of each table of a package file — the firmware table and the
// province table — over a ByteSource. Both readers use it: the loader
// (update_package.cpp), which leaves out a table that does not read, and the
// writer's strict reader (package_writer.cpp), which refuses the file instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "package/package_format.h"

namespace pelmora {

// Where a reader takes its bytes from: a file, or a buffer already in memory.
// ReadAt succeeds only for a range wholly inside the source.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t Size() const = 0;
    virtual bool ReadAt(uint64_t offset, uint8_t* dst, std::size_t n) = 0;

    bool Holds(uint64_t offset, uint64_t n) const { return offset <= Size() && n <= Size() - offset; }
};

class BufferSource final : public ByteSource {
public:
    BufferSource(const uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(bytes ? size : 0) {}
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, uint8_t* dst, std::size_t n) override;

private:
    const uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
};

// n bytes at `offset`, descrambled from a reset scrambler when `scrambled`.
// False (out emptied) when the range is outside the source or memory is short.
bool ReadPlainBytes(ByteSource& src, uint64_t offset, std::size_t n, bool scrambled, uint32_t initialKey,
                    std::vector<uint8_t>& out);

// ---- Firmware table -------------------------------------------------------
// Each entry holds a 36 KiB plain block once loaded, so a hostile count could
// otherwise claim gigabytes from a small file. Real packages carry a few dozen
// device models; the writer refuses more than this too.
constexpr uint32_t kMaxFirmwareImages = 256;

enum class FirmwareTableFault {
    kNone,
    kHeadOutside,     // not even the count word lies in the file
    kTooManyImages,   // more than kMaxFirmwareImages
    kEntriesOutside,  // the entries run past the end of the file
};

struct FirmwareTableWalk {
    bool extended = false;
    uint64_t tableAt = 0;  // image offsets count from here
    std::vector<FirmwareEntryFields> entries;

    uint64_t ImageAt(const FirmwareEntryFields& entry) const { return tableAt + entry.imageOffset; }
};

// The table at ref (ref.length != 0): extended when the 60 bytes at its start
// carry the magic and the header sum, else the legacy count word; then the
// entries. The images are not looked at.
FirmwareTableFault WalkFirmwareTable(ByteSource& src, const SectionRef& ref, FirmwareTableWalk& out);

// ---- Province table -------------------------------------------------------
enum class ProvinceTableFault {
    kNone,
    kHeadOutside,     // the build time and count
    kBlocksOutside,   // the block heads
    kRecordsOutside,  // some block's records
    kNoMemory,
};

struct ProvinceHead {
    std::array<uint8_t, provtable::kHeadNameSize> name{};  // as stored
    uint32_t recordCount = 0;
    uint64_t recordsAt = 0;  // this block's scrambled records
};

struct ProvinceTableWalk {
    uint32_t buildTime = 0;
    std::vector<ProvinceHead> blocks;  // the count word's number of them
};

// The table at ref (ref.length != 0): build time, count, block heads, and where
// each block's records lie (back to back after the heads, all inside the source).
ProvinceTableFault WalkProvinceTable(ByteSource& src, const SectionRef& ref, ProvinceTableWalk& out);

}  // namespace pelmora
