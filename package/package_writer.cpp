#include "package/package_writer.h"

#include <algorithm>
#include <cstring>

#include "package/update_package.h"
#include "text/little_endian.h"

namespace pelmora {
namespace {

bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Appends bytes to the file image and records where they went.
class FileBuilder {
public:
    explicit FileBuilder(std::vector<uint8_t>& out) : out_(out) { out_.clear(); }

    SectionRef Append(const std::vector<uint8_t>& bytes) {
        SectionRef ref;
        if (bytes.empty()) return ref;
        ref.offset = static_cast<uint32_t>(out_.size());
        ref.length = static_cast<uint32_t>(bytes.size());
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return ref;
    }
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
        f.imageOffset = static_cast<uint32_t>(table.size());
        f.imageLength = static_cast<uint32_t>(fw.image.size());
        f.regionBase = fw.regionBase;
        f.soundVariant = fw.soundVariant;
        f.regionParam = fw.regionParam;
        WriteFirmwareEntry(table.data() + headSize + i * entrySize, ext, f);
        const std::size_t at = table.size();
        table.insert(table.end(), fw.image.begin(), fw.image.end());
        SectionScrambler scrambler(initialKey);
        scrambler.Encode(table.data() + at, fw.image.size());
    }
    return table;
}

std::vector<uint8_t> BuildProvinceTable(const PackageContents& c, uint32_t initialKey) {
    const uint32_t count = static_cast<uint32_t>(c.provinces.size());
    std::vector<uint8_t> table(provtable::kHeads + count * provtable::kHeadSize, 0);
    WriteLe32(table.data() + provtable::kBuildTime, c.provinceBuildTime);
    WriteLe32(table.data() + provtable::kBlockCount, count);
    for (uint32_t i = 0; i < count; ++i) {
        const ProvinceContent& p = c.provinces[i];
        uint8_t* head = table.data() + provtable::kHeads + i * provtable::kHeadSize;
        std::memcpy(head + provtable::kHeadName, p.name.data(), provtable::kHeadNameSize);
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

bool Slice(const uint8_t* bytes, std::size_t size, const SectionRef& ref, std::vector<uint8_t>& out) {
    out.clear();
    if (ref.length == 0) return true;
    if (ref.offset > size || ref.length > size - ref.offset) return false;
    out.assign(bytes + ref.offset, bytes + ref.offset + ref.length);
    return true;
}

bool Holds(std::size_t size, uint64_t offset, uint64_t n) { return offset <= size && n <= size - offset; }

}  // namespace

bool WritePackage(const PackageContents& c, const BuildConfig& config, std::vector<uint8_t>& out,
                  std::string* error) {
    const uint32_t kind = c.trailerKind;
    if (kind != kTrailer520 && kind != kTrailer320 && kind != kTrailer304)
        return Fail(error, "trailer kind must be 520, 320 or 304");
    if (kind != kTrailer520 &&
        (!c.extraData.empty() || !c.soundUncompressed.empty() || !c.provinceSound.empty() ||
         !c.provinceSoundUncompressed.empty() || c.hasProvinceTable))
        return Fail(error, "a kind-" + std::to_string(kind) +
                               " trailer carries only baseImage, the firmware table, auxData, sound and pointData");
    for (const ProvinceContent& p : c.provinces)
        if (p.records.size() % pointrec::kSize != 0)
            return Fail(error, "province records must be whole 12-byte point records");

    uint64_t total = kind + c.baseImage.size() + c.auxData.size() + c.pointData.size() + c.sound.size() +
                     c.soundUncompressed.size() + c.extraData.size() + c.provinceSound.size() +
                     c.provinceSoundUncompressed.size();
    for (const FirmwareContent& fw : c.firmwareImages) total += fwtable::kExtendedEntrySize + fw.image.size();
    for (const ProvinceContent& p : c.provinces) total += provtable::kHeadSize + p.records.size();
    if (total > UINT32_MAX - 4096) return Fail(error, "a package must stay below 4 GiB");

    const uint32_t key = config.scramblerInitialKey;
    PackageDirectory dir;
    dir.trailerKind = kind;
    dir.declaredLength = kind - 4;
    dir.formatVersion = c.formatVersion;
    dir.infoBlock = c.infoBlock;
    FileBuilder file(out);
    dir.entries[kEntryBaseImage] = file.AppendScrambled(c.baseImage, key);
    if (c.hasFirmwareTable) dir.entries[kEntryFirmwareTable] = file.Append(BuildFirmwareTable(c, key));
    dir.entries[kEntryAuxData] = file.AppendScrambled(c.auxData, key);
    dir.entries[kEntryPointData] = file.AppendScrambled(c.pointData, key);
    dir.entries[kEntrySound] = file.Append(c.sound);
    dir.entries[kEntryExtraData] = file.Append(c.extraData);
    dir.entries[kEntrySoundUncompressed] = file.Append(c.soundUncompressed);
    if (c.hasProvinceTable) dir.entries[kEntryProvinceTable] = file.Append(BuildProvinceTable(c, key));
    dir.entries[kEntryProvinceSound] = file.Append(c.provinceSound);
    dir.entries[kEntryProvinceSoundUncompressed] = file.Append(c.provinceSoundUncompressed);
    const std::vector<uint8_t> trailer = EncodeTrailer(kind, dir, config);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return true;
}

std::optional<PackageDirectory> ReadPackageDirectory(const uint8_t* bytes, std::size_t size,
                                                     const BuildConfig& config) {
    const std::size_t tail = std::min<std::size_t>(size, kTrailer520);
    if (!bytes) return std::nullopt;
    return RecognizeTrailer(bytes + (size - tail), tail, config);
}

bool ReadPackageContents(const uint8_t* bytes, std::size_t size, const BuildConfig& config,
                         PackageContents& c, std::string* error) {
    c = PackageContents{};
    const std::optional<PackageDirectory> found = ReadPackageDirectory(bytes, size, config);
    if (!found) return Fail(error, "no valid trailer");
    const PackageDirectory& dir = *found;
    const uint32_t key = config.scramblerInitialKey;
    c.trailerKind = dir.trailerKind;
    c.formatVersion = dir.formatVersion;
    c.infoBlock = dir.infoBlock;

    struct Plain {
        std::size_t entry;
        std::vector<uint8_t>* target;
        bool scrambled;
        const char* name;
    };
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
        if (!Slice(bytes, size, dir.entries[s.entry], *s.target))
            return Fail(error, std::string(s.name) + " lies outside the file");
        if (s.scrambled) {
            SectionScrambler scrambler(key);
            scrambler.Decode(s.target->data(), s.target->size());
        }
    }

    const SectionRef fwRef = dir.entries[kEntryFirmwareTable];
    if (fwRef.length != 0) {
        c.hasFirmwareTable = true;
        const uint64_t at = fwRef.offset;
        bool ext = false;
        uint32_t count = 0;
        uint64_t entriesAt = 0;
        if (Holds(size, at, fwtable::kHeaderSize) && IsExtendedFirmwareHeader(bytes + at)) {
            ext = true;
            count = ReadLe32(bytes + at + fwtable::kHeaderCount);
            entriesAt = at + fwtable::kHeaderSize;
        } else {
            if (!Holds(size, at, fwtable::kLegacyCountSize)) return Fail(error, "firmware table lies outside the file");
            count = ReadLe32(bytes + at);
            entriesAt = at + fwtable::kLegacyCountSize;
        }
        c.firmwareTableExtended = ext;
        const std::size_t entrySize = ext ? fwtable::kExtendedEntrySize : fwtable::kLegacyEntrySize;
        if (!Holds(size, entriesAt, static_cast<uint64_t>(count) * entrySize))
            return Fail(error, "firmware table entries lie outside the file");
        uint64_t imageBytes = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const FirmwareEntryFields f = ReadFirmwareEntry(bytes + entriesAt + i * entrySize, ext);
            const uint64_t imageAt = at + f.imageOffset;
            if (!Holds(size, imageAt, f.imageLength)) return Fail(error, "a firmware image lies outside the file");
            // Entries sharing one image body could otherwise claim the file's
            // size once per entry; written packages never overlap.
            imageBytes += f.imageLength;
            if (imageBytes > size) return Fail(error, "firmware images overlap");
            FirmwareContent fw;
            fw.targetId = f.targetId;
            fw.soundVariant = f.soundVariant;
            fw.regionBase = f.regionBase;
            fw.regionParam = f.regionParam;
            fw.image.assign(bytes + imageAt, bytes + imageAt + f.imageLength);
            SectionScrambler scrambler(key);
            scrambler.Decode(fw.image.data(), fw.image.size());
            c.firmwareImages.push_back(std::move(fw));
        }
    }

    const SectionRef provRef = dir.entries[kEntryProvinceTable];
    if (provRef.length != 0) {
        c.hasProvinceTable = true;
        const uint64_t at = provRef.offset;
        if (!Holds(size, at, provtable::kHeads)) return Fail(error, "province table lies outside the file");
        c.provinceBuildTime = ReadLe32(bytes + at + provtable::kBuildTime);
        const uint32_t count = ReadLe32(bytes + at + provtable::kBlockCount);
        const uint64_t headsAt = at + provtable::kHeads;
        if (!Holds(size, headsAt, static_cast<uint64_t>(count) * provtable::kHeadSize))
            return Fail(error, "province blocks lie outside the file");
        uint64_t recordsAt = headsAt + static_cast<uint64_t>(count) * provtable::kHeadSize;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* head = bytes + headsAt + i * provtable::kHeadSize;
            const uint64_t n = static_cast<uint64_t>(ReadLe32(head + provtable::kHeadRecordCount)) * pointrec::kSize;
            if (!Holds(size, recordsAt, n)) return Fail(error, "province records lie outside the file");
            ProvinceContent p;
            std::memcpy(p.name.data(), head + provtable::kHeadName, provtable::kHeadNameSize);
            p.records.assign(bytes + recordsAt, bytes + recordsAt + n);
            SectionScrambler scrambler(key);
            scrambler.Decode(p.records.data(), p.records.size());
            recordsAt += n;
            c.provinces.push_back(std::move(p));
        }
    }
    return true;
}

}  // namespace pelmora
