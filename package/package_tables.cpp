/*
 * Turns the stored firmware and province tables into plain structs, refusing counts and ranges
 * that do not fit the ByteSource. Both walks take the same path: a fixed head gives a count, the
 * count sizes the run of entries, and the entries are copied out and decoded. The walks yield only
 * positions and lengths; bodies are fetched afterwards through ReadPlainBytes, which starts a new
 * scrambler on each call, so separately scrambled runs can be read in any order.
 */
#include "package/package_tables.h"

#include <cstring>
#include <new>

#include "text/little_endian.h"

namespace pelmora {

bool BufferSource::ReadAt(uint64_t offset, uint8_t* dst, std::size_t n) {
    if (!Holds(offset, n)) return false;
    // An empty read may arrive with a null dst, such as the data() of an empty vector, and memcpy
    // must not be given null even for zero bytes.
    if (n > 0) std::memcpy(dst, bytes_ + offset, n);
    return true;
}

bool ReadPlainBytes(ByteSource& src, uint64_t offset, std::size_t n, bool scrambled, uint32_t initialKey,
                    std::vector<uint8_t>& out) {
    out.clear();
    // Checked before the resize, so a large length word cannot ask for a buffer bigger than the
    // source.
    if (!src.Holds(offset, n)) return false;
    try {
        out.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!src.ReadAt(offset, out.data(), n)) {
        out.clear();
        return false;
    }
    if (scrambled) {
        SectionScrambler scrambler(initialKey);
        scrambler.Decode(out.data(), n);
    }
    return true;
}

FirmwareTableFault WalkFirmwareTable(ByteSource& src, const SectionRef& ref, FirmwareTableWalk& out) {
    out = FirmwareTableWalk{};
    out.tableAt = ref.offset;
    uint8_t head[fwtable::kHeaderSize] = {};
    uint32_t count = 0;
    uint64_t entriesAt = 0;
    // Fewer than 60 bytes left is no fault yet: a legacy table needs only its count word, so that
    // read decides.
    if (src.ReadAt(out.tableAt, head, sizeof head) && IsExtendedFirmwareHeader(head)) {
        out.extended = true;
        count = ReadLe32(head + fwtable::kHeaderCount);
        entriesAt = out.tableAt + fwtable::kHeaderSize;
    } else {
        uint8_t countWord[fwtable::kLegacyCountSize] = {};
        if (!src.ReadAt(out.tableAt, countWord, sizeof countWord)) return FirmwareTableFault::kHeadOutside;
        count = ReadLe32(countWord);
        entriesAt = out.tableAt + fwtable::kLegacyCountSize;
    }
    // Must precede the allocation below, which has no bad_alloc handler; the limit keeps it to 256
    // entries.
    if (count > kMaxFirmwareImages) return FirmwareTableFault::kTooManyImages;
    const std::size_t entrySize = out.extended ? fwtable::kExtendedEntrySize : fwtable::kLegacyEntrySize;
    std::vector<uint8_t> entries(static_cast<std::size_t>(count) * entrySize);
    if (!src.ReadAt(entriesAt, entries.data(), entries.size())) return FirmwareTableFault::kEntriesOutside;
    out.entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        out.entries.push_back(ReadFirmwareEntry(entries.data() + i * entrySize, out.extended));
    return FirmwareTableFault::kNone;
}

ProvinceTableFault WalkProvinceTable(ByteSource& src, const SectionRef& ref, ProvinceTableWalk& out) {
    out = ProvinceTableWalk{};
    uint8_t head[provtable::kHeads] = {};
    if (!src.ReadAt(ref.offset, head, sizeof head)) return ProvinceTableFault::kHeadOutside;
    out.buildTime = ReadLe32(head + provtable::kBuildTime);
    const uint32_t count = ReadLe32(head + provtable::kBlockCount);

    const uint64_t headsAt = static_cast<uint64_t>(ref.offset) + provtable::kHeads;
    // Widened before multiplying, since a 32-bit product could wrap to a small size that passes
    // Holds.
    const uint64_t headsSize = static_cast<uint64_t>(count) * provtable::kHeadSize;
    if (!src.Holds(headsAt, headsSize)) return ProvinceTableFault::kBlocksOutside;
    std::vector<uint8_t> heads;
    try {
        heads.resize(static_cast<std::size_t>(headsSize));
        out.blocks.resize(count);
    } catch (const std::bad_alloc&) {
        out.blocks.clear();
        return ProvinceTableFault::kNoMemory;
    }
    if (!src.ReadAt(headsAt, heads.data(), heads.size())) return ProvinceTableFault::kBlocksOutside;

    // Every block's records must lie in the source before a reader makes a
    // buffer for any of them; `at` never passes the end, so the sum cannot wrap.
    uint64_t at = headsAt + headsSize;
    // No record offsets are stored, so each start is the sum of the sizes before it: if the heads
    // end at E and the counts are 3 and 2, the records start at E and E + 36.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* h = heads.data() + static_cast<std::size_t>(i) * provtable::kHeadSize;
        ProvinceHead& block = out.blocks[i];
        std::memcpy(block.name.data(), h + provtable::kHeadName, provtable::kHeadNameSize);
        block.recordCount = ReadLe32(h + provtable::kHeadRecordCount);
        block.recordsAt = at;
        const uint64_t n = static_cast<uint64_t>(block.recordCount) * pointrec::kSize;
        if (!src.Holds(at, n)) {
            out.blocks.clear();
            return ProvinceTableFault::kRecordsOutside;
        }
        at += n;
    }
    return ProvinceTableFault::kNone;
}

}  // namespace pelmora
