/*
 * Converts between plain package contents and the bytes of a package file. Writing refuses
 * contents the file cannot represent, appends each section through FileBuilder, which returns the
 * reference kept in the directory, and puts the encoded trailer last. Reading runs the other way:
 * the trailer at the end yields the directory, plain sections are copied out, and the two tables
 * are walked before their bodies are read. Each scrambled section, firmware image and province
 * block starts its own scrambler from the configured key, and both directions have to agree on
 * where those runs begin.
 */
#include "package/package_writer.h"

#include <algorithm>
#include <cstring>

#include "package/package_tables.h"
#include "package/update_package.h"
#include "text/little_endian.h"

namespace pelmora {
namespace {

// The result is false in every case, so a check can report its reason and leave in one statement;
// with a null error the text is dropped.
bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Appends bytes to the file image and records where they went.
class FileBuilder {
public:
    // Clearing the caller's vector makes its size equal the file offset from the first Append on.
    // Only a reference is kept, so the vector must outlive the builder.
    explicit FileBuilder(std::vector<uint8_t>& out) : out_(out) { out_.clear(); }

    SectionRef Append(const std::vector<uint8_t>& bytes) {
        SectionRef ref;
        // Nothing is stored for an empty section, and the reader takes length 0 to mean that it is
        // absent.
        if (bytes.empty()) return ref;
        // Taken before the insert, while the size still marks where the new bytes begin. The
        // 32-bit casts lose nothing because WritePackage has already bounded the total size.
        ref.offset = static_cast<uint32_t>(out_.size());
        ref.length = static_cast<uint32_t>(bytes.size());
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return ref;
    }
    // Encodes the copy inside the file image, so the caller's plain bytes stay as they were. The
    // length does not change, which keeps the returned reference valid for the scrambled bytes.
    SectionRef AppendScrambled(const std::vector<uint8_t>& plain, uint32_t initialKey) {
        SectionRef ref = Append(plain);
        if (ref.length > 0) {
            SectionScrambler scrambler(initialKey);
            scrambler.Encode(out_.data() + ref.offset, ref.length);
        }
        return ref;
    }
    std::size_t Size() const { return out_.size(); }

private:
    std::vector<uint8_t>& out_;
};

// The firmware table as one structure: header (or count word), entries, then
// the scrambled images in entry order, image offsets relative to its start.
std::vector<uint8_t> BuildFirmwareTable(const PackageContents& c, uint32_t initialKey) {
    const bool ext = c.firmwareTableExtended;
    const std::size_t headSize = ext ? fwtable::kHeaderSize : fwtable::kLegacyCountSize;
    const std::size_t entrySize = ext ? fwtable::kExtendedEntrySize : fwtable::kLegacyEntrySize;
    const uint32_t count = static_cast<uint32_t>(c.firmwareImages.size());
    std::vector<uint8_t> table(headSize + count * entrySize, 0);
    if (ext)
        WriteExtendedFirmwareHeader(table.data(), count);
    else
        WriteLe32(table.data(), count);
    for (uint32_t i = 0; i < count; ++i) {
        const FirmwareContent& fw = c.firmwareImages[i];
        FirmwareEntryFields f;
        f.targetId = fw.targetId;
        // Counts from the table's start, not the file's, so the table can be built before its
        // place in the file is known; ImageAt adds that place back. If the entries end at B and
        // two images have 1200 and 900 bytes, their offsets are B and B + 1200, and the table ends
        // at B + 2100.
        f.imageOffset = static_cast<uint32_t>(table.size());
        f.imageLength = static_cast<uint32_t>(fw.image.size());
        f.regionBase = fw.regionBase;
        f.soundVariant = fw.soundVariant;
        f.regionParam = fw.regionParam;
        // The address is worked out anew on each pass because the insert below can move the
        // table's buffer.
        WriteFirmwareEntry(table.data() + headSize + i * entrySize, ext, f);
        const std::size_t at = table.size();
        table.insert(table.end(), fw.image.begin(), fw.image.end());
        // A new scrambler for each image, because the reader decodes each image on its own from
        // the initial key.
        SectionScrambler scrambler(initialKey);
        scrambler.Encode(table.data() + at, fw.image.size());
    }
    // Readers judge the form by the 60 bytes at the table's start, whatever the
    // table's length: a shorter legacy table would let the next section's bytes
    // decide. Zeros up to 60 bytes keep its form its own.
    if (!ext && table.size() < fwtable::kHeaderSize) table.resize(fwtable::kHeaderSize, 0);
    return table;
}

// Writes all heads first and then all records. The heads hold counts but no offsets, so the
// records must follow in the same order with nothing between them; otherwise WalkProvinceTable
// would place every later block wrongly.
std::vector<uint8_t> BuildProvinceTable(const PackageContents& c, uint32_t initialKey) {
    const uint32_t count = static_cast<uint32_t>(c.provinces.size());
    std::vector<uint8_t> table(provtable::kHeads + count * provtable::kHeadSize, 0);
    WriteLe32(table.data() + provtable::kBuildTime, c.provinceBuildTime);
    WriteLe32(table.data() + provtable::kBlockCount, count);
    for (uint32_t i = 0; i < count; ++i) {
        const ProvinceContent& p = c.provinces[i];
        uint8_t* head = table.data() + provtable::kHeads + i * provtable::kHeadSize;
        std::memcpy(head + provtable::kHeadName, p.name.data(), provtable::kHeadNameSize);
        // The division is exact because WritePackage refuses partial records. A remainder would be
        // appended below without being counted, and would shift the blocks after it.
        WriteLe32(head + provtable::kHeadRecordCount, static_cast<uint32_t>(p.records.size() / pointrec::kSize));
    }
    for (const ProvinceContent& p : c.provinces) {
        const std::size_t at = table.size();
        table.insert(table.end(), p.records.begin(), p.records.end());
        SectionScrambler scrambler(initialKey);
        scrambler.Encode(table.data() + at, p.records.size());
    }
    return table;
}

}  // namespace

// The checks up to the size limit leave out untouched. Once FileBuilder has cleared it, the legacy
// firmware table can still be refused with the base image already in place, so out is meaningful
// only when the result is true.
bool WritePackage(const PackageContents& c, const BuildConfig& config, std::vector<uint8_t>& out,
                  std::string* error) {
    const uint32_t kind = c.trailerKind;
    if (kind != kTrailer520 && kind != kTrailer320 && kind != kTrailer304)
        return Fail(error, "trailer kind must be 520, 320 or 304");
    // Leaving these sections out silently would make the contents read back differ from the ones
    // given.
    if (kind != kTrailer520 &&
        (!c.extraData.empty() || !c.soundUncompressed.empty() || !c.provinceSound.empty() ||
         !c.provinceSoundUncompressed.empty() || c.hasProvinceTable))
        return Fail(error, "a kind-" + std::to_string(kind) +
                               " trailer carries only baseImage, the firmware table, auxData, sound and pointData");
    if (c.hasFirmwareTable && c.firmwareImages.size() > kMaxFirmwareImages)
        return Fail(error, "a firmware table holds at most " + std::to_string(kMaxFirmwareImages) + " images");
    if (c.hasFirmwareTable && c.firmwareImages.size() > kMaxFirmwareImages)
        return Fail(error, "a firmware table holds at most " + std::to_string(kMaxFirmwareImages) + " images");
    for (const ProvinceContent& p : c.provinces)
        if (p.records.size() % pointrec::kSize != 0)
            return Fail(error, "province records must be whole 12-byte point records");

    // Summed in 64 bits so that the sum itself cannot wrap at 4 GiB. The kind doubles as the
    // trailer's length in bytes, and firmware entries are counted at the extended size whichever
    // form is written.
    uint64_t total = kind + c.baseImage.size() + c.auxData.size() + c.pointData.size() + c.sound.size() +
                     c.soundUncompressed.size() + c.extraData.size() + c.provinceSound.size() +
                     c.provinceSoundUncompressed.size();
    for (const FirmwareContent& fw : c.firmwareImages) total += fwtable::kExtendedEntrySize + fw.image.size();
    if (c.hasFirmwareTable && c.firmwareImages.size() > kMaxFirmwareImages)
        return Fail(error, "a firmware table holds at most " + std::to_string(kMaxFirmwareImages) + " images");
    for (const ProvinceContent& p : c.provinces) total += provtable::kHeadSize + p.records.size();
    // The margin of 4096 leaves room for the parts not summed above: the table heads and the zero
    // fill of a short legacy table. Staying under it keeps every offset and length within 32 bits.
    if (total > UINT32_MAX - 4096) return Fail(error, "a package must stay below 4 GiB");

    const uint32_t key = config.scramblerInitialKey;
    PackageDirectory dir;
    dir.trailerKind = kind;
    dir.declaredLength = kind - 4;
    dir.formatVersion = c.formatVersion;
    dir.infoBlock = c.infoBlock;
    FileBuilder file(out);
    // The order of the appends fixes the layout and so every stored offset. The reader goes by the
    // offsets alone, so another order would still read back but would give different bytes.
    dir.entries[kEntryBaseImage] = file.AppendScrambled(c.baseImage, key);
    if (c.hasFirmwareTable) {
        const std::vector<uint8_t> table = BuildFirmwareTable(c, key);
        // A legacy table whose first target id is the magic and whose bytes
        // happen to carry the header sum would read back as an extended one.
        if (!c.firmwareTableExtended && IsExtendedFirmwareHeader(table.data()))
            return Fail(error, "this legacy firmware table would read back as an extended one");
        // Appended as it is: the images were scrambled while the table was built, and the head and
        // entries stay plain because the walk reads them without descrambling.
        dir.entries[kEntryFirmwareTable] = file.Append(table);
    }
    dir.entries[kEntryAuxData] = file.AppendScrambled(c.auxData, key);
    dir.entries[kEntryPointData] = file.AppendScrambled(c.pointData, key);
    dir.entries[kEntrySound] = file.Append(c.sound);
    dir.entries[kEntryExtraData] = file.Append(c.extraData);
    dir.entries[kEntrySoundUncompressed] = file.Append(c.soundUncompressed);
    // With the flag set and no provinces, the table still has its build time and a zero count, so
    // its length is not 0 and the flag survives reading back.
    if (c.hasProvinceTable) dir.entries[kEntryProvinceTable] = file.Append(BuildProvinceTable(c, key));
    dir.entries[kEntryProvinceSound] = file.Append(c.provinceSound);
    dir.entries[kEntryProvinceSoundUncompressed] = file.Append(c.provinceSoundUncompressed);
    // Encoded last, when the directory holds every reference.
    const std::vector<uint8_t> trailer = EncodeTrailer(kind, dir, config);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return true;
}

std::optional<PackageDirectory> ReadPackageDirectory(const uint8_t* bytes, std::size_t size,
                                                     const BuildConfig& config) {
    // A file of 2000 bytes passes on bytes 1480 to 1999; one shorter than 520 bytes is passed
    // whole, since the smaller trailers can still fit in it.
    const std::size_t tail = std::min<std::size_t>(size, kTrailer520);
    if (!bytes) return std::nullopt;
    return RecognizeTrailer(bytes + (size - tail), tail, config);
}

bool ReadPackageContents(const uint8_t* bytes, std::size_t size, const BuildConfig& config,
                         PackageContents& c, std::string* error) {
    // Reset first, so sections the file lacks read as empty and nothing from an earlier call
    // remains. After a failure c may hold the sections read so far.
    c = PackageContents{};
    const std::optional<PackageDirectory> found = ReadPackageDirectory(bytes, size, config);
    if (!found) return Fail(error, "no valid trailer");
    const PackageDirectory& dir = *found;
    const uint32_t key = config.scramblerInitialKey;
    c.trailerKind = dir.trailerKind;
    c.formatVersion = dir.formatVersion;
    c.infoBlock = dir.infoBlock;
    BufferSource src(bytes, size);

    struct Plain {
        std::size_t entry;
        std::vector<uint8_t>* target;
        bool scrambled;
        const char* name;
    };
    // The scrambled flags must match the choice between Append and AppendScrambled in
    // WritePackage. ReadPlainBytes cannot notice a mismatch: it would succeed and deliver wrong
    // bytes.
    const Plain sections[] = {
        {kEntryBaseImage, &c.baseImage, true, "baseImage"},
        {kEntryAuxData, &c.auxData, true, "auxData"},
        {kEntryPointData, &c.pointData, true, "pointData"},
        {kEntrySound, &c.sound, false, "sound"},
        {kEntryExtraData, &c.extraData, false, "extraData"},
        {kEntrySoundUncompressed, &c.soundUncompressed, false, "soundUncompressed"},
        {kEntryProvinceSound, &c.provinceSound, false, "provinceSound"},
        {kEntryProvinceSoundUncompressed, &c.provinceSoundUncompressed, false, "provinceSoundUncompressed"},
    };
    for (const Plain& s : sections) {
        const SectionRef& ref = dir.entries[s.entry];
        if (ref.length != 0 && !ReadPlainBytes(src, ref.offset, ref.length, s.scrambled, key, *s.target))
            return Fail(error, std::string(s.name) + " lies outside the file");
    }

    const SectionRef fwRef = dir.entries[kEntryFirmwareTable];
    if (fwRef.length != 0) {
        c.hasFirmwareTable = true;
        FirmwareTableWalk table;
        // Without a default case, a compiler that warns about unhandled enumerators will point
        // here when a fault is added.
        switch (WalkFirmwareTable(src, fwRef, table)) {
            case FirmwareTableFault::kNone: break;
            case FirmwareTableFault::kHeadOutside: return Fail(error, "firmware table lies outside the file");
            case FirmwareTableFault::kTooManyImages:
                return Fail(error, "firmware table counts more than " + std::to_string(kMaxFirmwareImages) + " images");
            case FirmwareTableFault::kEntriesOutside: return Fail(error, "firmware table entries lie outside the file");
        }
        c.firmwareTableExtended = table.extended;
        uint64_t imageBytes = 0;
        for (const FirmwareEntryFields& f : table.entries) {
            // Entries sharing one image body could otherwise claim the file's
            // size once per entry; written packages never overlap.
            imageBytes += f.imageLength;
            // For a file of 1000 bytes and three entries of 400, the sums are 400, 800 and 1200,
            // and the third is refused before its buffer is made.
            if (imageBytes > size) return Fail(error, "firmware images overlap");
            FirmwareContent fw;
            fw.targetId = f.targetId;
            fw.soundVariant = f.soundVariant;
            fw.regionBase = f.regionBase;
            fw.regionParam = f.regionParam;
            // The range is checked against the whole file, not against the table's length. With
            // the table at 5000 and an image offset of 300, the bytes are read from 5300.
            if (!ReadPlainBytes(src, table.ImageAt(f), f.imageLength, true, key, fw.image))
                return Fail(error, "a firmware image lies outside the file");
            c.firmwareImages.push_back(std::move(fw));
        }
    }

    const SectionRef provRef = dir.entries[kEntryProvinceTable];
    if (provRef.length != 0) {
        c.hasProvinceTable = true;
        ProvinceTableWalk table;
        switch (WalkProvinceTable(src, provRef, table)) {
            case ProvinceTableFault::kNone: break;
            case ProvinceTableFault::kHeadOutside: return Fail(error, "province table lies outside the file");
            case ProvinceTableFault::kBlocksOutside: return Fail(error, "province blocks lie outside the file");
            case ProvinceTableFault::kRecordsOutside: return Fail(error, "province records lie outside the file");
            case ProvinceTableFault::kNoMemory: return Fail(error, "province table too large for memory");
        }
        c.provinceBuildTime = table.buildTime;
        // The walk has already placed every block inside the file, so recordsAt can be used
        // directly; each block is decoded as a run of its own.
        for (const ProvinceHead& head : table.blocks) {
            ProvinceContent p;
            p.name = head.name;
            const std::size_t n = static_cast<std::size_t>(head.recordCount) * pointrec::kSize;
            if (!ReadPlainBytes(src, head.recordsAt, n, true, key, p.records))
                return Fail(error, "province records lie outside the file");
            c.provinces.push_back(std::move(p));
        }
    }
    return true;
}

}  // namespace pelmora
