#include "package/update_package.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

#include "package/package_format.h"
#include "package/package_tables.h"
#include "text/byte_sum.h"
#include "text/little_endian.h"

namespace pelmora {
namespace {

// std::ifstream takes the path as the system names it (wide on Windows) and
// 64-bit offsets everywhere.
class FileSource final : public ByteSource {
public:
    // The size is found by seeking to the end. ok_ is set only when opening, seeking and telling
    // all worked; tellg gives -1 on failure, which must not be cast to an unsigned size.
    explicit FileSource(const std::filesystem::path& path) : file_(path, std::ios::binary) {
        if (!file_) return;
        file_.seekg(0, std::ios::end);
        const std::streamoff end = file_.tellg();
        if (file_ && end >= 0) {
            size_ = static_cast<uint64_t>(end);
            ok_ = true;
        }
    }

    bool IsOpen() const { return ok_; }
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, uint8_t* dst, std::size_t n) override {
        // The range is checked against the size taken at opening, before the stream is touched.
        if (!ok_ || !Holds(offset, n)) return false;
        if (n == 0) return true;
        // An earlier read that hit the end leaves eof and fail bits set, and read does nothing on
        // such a stream. Clearing them first lets one failed section be followed by good ones.
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
        if (!file_) return false;
        file_.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(n));
        // If the file became shorter after opening, fewer bytes arrive than asked for, and that
        // counts as a failure.
        return file_.gcount() == static_cast<std::streamsize>(n);
    }

private:
    std::ifstream file_;
    uint64_t size_ = 0;
    bool ok_ = false;
};

// A buffer of n bytes, or an empty one when memory is short.
bool TryAllocate(std::vector<uint8_t>& buffer, std::size_t n, uint8_t fill) {
    try {
        // Lengths come from the file and may be large, so lack of memory becomes an ordinary false
        // that costs one section and not the whole load.
        buffer.assign(n, fill);
    } catch (const std::bad_alloc&) {
        buffer.clear();
        return false;
    }
    return true;
}

// Reads one section into its filled buffer. The bytes past the stored length are
// the 0xFF fill, so reading into the padded buffer is the read followed by
// PadSection without a second copy.
bool ReadSection(ByteSource& src, const SectionRef& ref, bool scrambled, uint32_t initialKey,
                 PackageSection& section) {
    // The output is reset first, so each way of returning false leaves the section absent with all
    // its numbers 0.
    section = PackageSection{};
    if (ref.length == 0) return false;
    // This stands before the allocation so that a length the file cannot hold never asks for
    // memory.
    if (!src.Holds(ref.offset, ref.length)) return false;  // a short read
    std::vector<uint8_t> data;
    // With a stored length of 1000 the buffer gets 1024 bytes; the read covers the first 1000 and
    // the last 24 stay 0xFF.
    if (!TryAllocate(data, PaddedLength(ref.length), 0xFF)) return false;
    if (!src.ReadAt(ref.offset, data.data(), ref.length)) return false;
    section.paddedLength = static_cast<uint32_t>(data.size());
    if (scrambled) {
        section.scrambledLength = ref.length;
        // The sum is given both lengths: the whole padded buffer is counted, but only the first
        // ref.length bytes are scrambled. The fill is not.
        section.checksum = ScrambledChecksum(data.data(), data.size(), ref.length, initialKey);
    } else {
        section.scrambledLength = 0;
        section.checksum = FastByteSum(data.data(), data.size());
    }
    // The move comes last because the lengths and checksum above are taken from data.
    section.data = std::move(data);
    return true;
}

// Reads two sounds that belong together: a failed read of either one leaves both absent, so a half
// pair is never kept. An entry of length 0 is no failure, and the other sound may then stand
// alone. When both lengths are 0 the outputs are not touched, which relies on the package having
// been released before loading.
void ReadSoundPair(ByteSource& src, const PackageDirectory& dir, std::size_t first, std::size_t second,
                   PackageSection& a, PackageSection& b, uint32_t initialKey) {
    const SectionRef& ra = dir.entries[first];
    const SectionRef& rb = dir.entries[second];
    if (ra.length == 0 && rb.length == 0) return;
    a = PackageSection{};
    b = PackageSection{};
    if (ra.length != 0 && !ReadSection(src, ra, false, initialKey, a)) {
        a = PackageSection{};
        return;
    }
    // The second entry is read only from kUncompressedSoundVersion on; in an older format its
    // length is ignored and b stays absent.
    if (dir.formatVersion >= kUncompressedSoundVersion && rb.length != 0 &&
        !ReadSection(src, rb, false, initialKey, b)) {
        a = PackageSection{};
        b = PackageSection{};
    }
}

// The state of an entry whose image was refused or could not be read.
FirmwareImage EmptyFirmwareImage() {
    // targetId and the image stay at their zero defaults. The 0xFF header is what IsEmpty detects,
    // and plainBlock gets its full size so that code writing the block needs no special case.
    FirmwareImage fw;
    fw.header.fill(0xFF);
    fw.plainBlock.assign(kPlainBlockSize, 0xFF);
    return fw;
}

// Fills one firmware entry from its table fields; false leaves it to be made empty.
bool ReadFirmwareImage(ByteSource& src, uint64_t imageAt, const FirmwareEntryFields& f, uint32_t initialKey,
                       FirmwareImage& out) {
    // Nothing is stored in out until the allocations and the read have succeeded.
    out = FirmwareImage{};
    // An image longer than the room behind the plain block's head cannot reach
    // the device intact; such an entry is refused.
    if (f.imageLength > kMaxFirmwareImageLength) return false;
    // An image of length 0 passes these checks. It gives an entry with a valid header and a plain
    // block but no image section.
    if (!src.Holds(imageAt, f.imageLength)) return false;

    std::vector<uint8_t> data;
    std::vector<uint8_t> plain;
    if (!TryAllocate(data, PaddedLength(f.imageLength), 0xFF)) return false;
    if (!TryAllocate(plain, kPlainBlockSize, 0xFF)) return false;
    if (!src.ReadAt(imageAt, data.data(), f.imageLength)) return false;

    out.targetId = f.targetId;
    out.soundVariant = f.soundVariant;
    out.regionBase = f.regionBase;
    out.regionParam = f.regionParam;
    // This sum stops at the image length, while image.checksum below also covers the fill. For
    // 1000 bytes the header's sum counts 1000 and the section's sum counts 1024.
    const uint32_t plainSum = ScrambledChecksum(data.data(), f.imageLength, f.imageLength, initialKey);
    out.header = MakeFirmwareHeader(f.imageLength, plainSum);

    std::memcpy(plain.data(), out.header.data(), out.header.size());
    // The length limit above makes this fit: 4096 + 32768 is exactly the block's 36864 bytes.
    if (f.imageLength > 0) std::memcpy(plain.data() + kPlainImageOffset, data.data(), f.imageLength);
    SectionScrambler scrambler(initialKey);
    // The copy is decoded in place and data stays scrambled, so the entry holds both forms of the
    // image. Only the image bytes are decoded; the 0xFF behind them is already plain.
    scrambler.Decode(plain.data() + kPlainImageOffset, f.imageLength);
    out.plainBlock = std::move(plain);

    if (f.imageLength > 0) {
        out.image.scrambledLength = f.imageLength;
        out.image.paddedLength = static_cast<uint32_t>(data.size());
        out.image.checksum = ScrambledChecksum(data.data(), data.size(), f.imageLength, initialKey);
        out.image.data = std::move(data);
    }
    return true;
}

// The firmware table; false when it is absent. A truncated table (header,
// count or entries beyond the end of the file) is refused as a whole; an image
// that does not read leaves its entry empty.
bool ReadFirmwareTable(ByteSource& src, const SectionRef& ref, uint32_t initialKey, UpdatePackage& pkg) {
    // True from here on means that the table itself was read. Single images may still have failed,
    // and Load counts the table as a section even then.
    if (ref.length == 0) return false;
    FirmwareTableWalk table;
    if (WalkFirmwareTable(src, ref, table) != FirmwareTableFault::kNone) return false;
    const uint32_t count = static_cast<uint32_t>(table.entries.size());
    pkg.firmwareTableExtended = table.extended;
    pkg.firmwareImages.resize(count);
    pkg.firmwareCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        const FirmwareEntryFields& f = table.entries[i];
        // A failed image keeps its slot, so firmwareImages[i] still belongs to table entry i and
        // firmwareCount stays the count in the table.
        if (!ReadFirmwareImage(src, table.ImageAt(f), f, initialKey, pkg.firmwareImages[i]))
            pkg.firmwareImages[i] = EmptyFirmwareImage();
    }
    return true;
}

// The province table; absent when truncated, when it has no blocks or when its
// records cannot all be read.
void ReadProvinceTable(ByteSource& src, const SectionRef& ref, uint32_t initialKey, UpdatePackage& pkg) {
    pkg.provinceBlocks.clear();
    pkg.provinceBlockCount = 0;
    if (ref.length == 0) return;
    ProvinceTableWalk table;
    if (WalkProvinceTable(src, ref, table) != ProvinceTableFault::kNone || table.blocks.empty()) return;

    // Blocks are built in a local vector and moved into the package at the end. A failure on a
    // later block thus drops the whole table instead of leaving some provinces missing unnoticed.
    std::vector<ProvinceBlock> blocks;
    try {
        blocks.resize(table.blocks.size());
    } catch (const std::bad_alloc&) {
        return;
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const ProvinceHead& head = table.blocks[i];
        ProvinceBlock& block = blocks[i];
        std::memcpy(block.name.data(), head.name.data(), provtable::kHeadNameSize);
        // The head's name may fill its field without a terminator; the extra byte supplies one.
        block.name[provtable::kHeadNameSize] = 0;
        block.recordCount = head.recordCount;
        // The product is formed in size_t. Its result ties records.size() to recordCount, and
        // ApplyProvinceSelection sizes its buffer by that tie.
        const std::size_t n = static_cast<std::size_t>(head.recordCount) * pointrec::kSize;
        if (!ReadPlainBytes(src, head.recordsAt, n, true, initialKey, block.records)) return;
    }
    pkg.provinceBuildTime = table.buildTime;
    pkg.provinceBlockCount = static_cast<uint32_t>(blocks.size());
    pkg.provinceBlocks = std::move(blocks);
}

// Expects a package that is already empty. The results of the single readers are mostly ignored,
// because a failed one leaves its section absent and the check at the end looks at what is
// present.
bool Load(UpdatePackage& pkg, ByteSource& src, const BuildConfig& config, LoadStatus* status) {
    auto report = [status](LoadStatus s) {
        if (status) *status = s;
        return s == LoadStatus::kLoaded;
    };
    // A file shorter than 520 bytes is read whole: with 400 bytes the tail is 400 bytes from
    // offset 0. Taking the minimum also keeps the subtraction below from wrapping.
    const uint64_t tailSize = std::min<uint64_t>(src.Size(), kTrailer520);
    uint8_t tail[kTrailer520] = {};
    if (!src.ReadAt(src.Size() - tailSize, tail, static_cast<std::size_t>(tailSize)))
        return report(LoadStatus::kCannotOpen);
    const std::optional<PackageDirectory> found = RecognizeTrailer(tail, static_cast<std::size_t>(tailSize), config);
    if (!found) return report(LoadStatus::kNotPackage);
    const PackageDirectory& dir = *found;
    const uint32_t key = config.scramblerInitialKey;

    // These three are set before any section is read, so they stay filled in when the result is
    // kNoSection.
    pkg.trailerKind = dir.trailerKind;
    pkg.formatVersion = dir.formatVersion;
    pkg.infoBlock = dir.infoBlock;
    ReadSection(src, dir.entries[kEntryBaseImage], true, key, pkg.baseImage);
    const bool firmwareRead = ReadFirmwareTable(src, dir.entries[kEntryFirmwareTable], key, pkg);
    ReadSection(src, dir.entries[kEntryAuxData], true, key, pkg.auxData);
    ReadSection(src, dir.entries[kEntryPointData], true, key, pkg.pointData);
    ReadSoundPair(src, dir, kEntrySound, kEntrySoundUncompressed, pkg.sound, pkg.soundUncompressed, key);
    ReadSection(src, dir.entries[kEntryExtraData], false, key, pkg.extraData);
    ReadProvinceTable(src, dir.entries[kEntryProvinceTable], key, pkg);
    ReadSoundPair(src, dir, kEntryProvinceSound, kEntryProvinceSoundUncompressed, pkg.provinceSound,
                  pkg.provinceSoundUncompressed, key);

    const bool any = pkg.baseImage.IsPresent() || firmwareRead || pkg.auxData.IsPresent() ||
                     pkg.pointData.IsPresent() || pkg.sound.IsPresent() || pkg.soundUncompressed.IsPresent() ||
                     pkg.extraData.IsPresent() || pkg.provinceSound.IsPresent() ||
                     pkg.provinceSoundUncompressed.IsPresent();
    return report(any ? LoadStatus::kLoaded : LoadStatus::kNoSection);
}

// makerText as exactly 28 bytes (a shorter configured text reads as zero-filled).
std::array<uint8_t, kMakerTextLength> MakerBytes(const std::string& text, std::size_t width) {
    std::array<uint8_t, kMakerTextLength> out{};
    // Three limits apply: the wanted width, the text's own length and the 28-byte array. With
    // width 4 at most four bytes are copied and the rest stay 0.
    for (std::size_t i = 0; i < width && i < text.size() && i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(text[i]);
    return out;
}

// Folds one byte without regard to GBK pairs and without the C locale, so bytes from 0x80 up pass
// unchanged.
uint8_t FoldAscii(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

}  // namespace

// Looks only at the first four header bytes, not at the image, so an entry with a zero-length
// image still counts as filled.
bool FirmwareImage::IsEmpty() const { return ReadLe32(header.data()) != kPackageMagic; }

Reason LoadStatusText(LoadStatus status) {
    switch (status) {
        case LoadStatus::kLoaded: return R(ReasonCode::kPackageLoaded);
        case LoadStatus::kCannotOpen: return R(ReasonCode::kPackageCannotOpen);
        case LoadStatus::kNotAFile: return R(ReasonCode::kPackageNotAFile);
        case LoadStatus::kNotPackage: return R(ReasonCode::kPackageNoTrailer);
        case LoadStatus::kNoSection: return R(ReasonCode::kPackageNoSection);
    }
    return R(ReasonCode::kPackageUnknownStatus);
}

bool LoadPackage(UpdatePackage& package, const std::filesystem::path& path, const BuildConfig& config,
                 LoadStatus* status) {
    // Done before any check, so a failed load never leaves the previous package's data behind.
    ReleasePackage(package);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        // An error while examining the path is told apart from a path that was examined and is
        // something other than a regular file.
        if (status) *status = ec ? LoadStatus::kCannotOpen : LoadStatus::kNotAFile;
        return false;
    }
    FileSource src(path);
    if (!src.IsOpen()) {
        if (status) *status = LoadStatus::kCannotOpen;
        return false;
    }
    return Load(package, src, config, status);
}

bool LoadPackageFromBuffer(UpdatePackage& package, const uint8_t* bytes, std::size_t size,
                           const BuildConfig& config, LoadStatus* status) {
    ReleasePackage(package);
    // A null pointer counts as an empty buffer, whatever size says.
    BufferSource src(bytes, bytes ? size : 0);
    return Load(package, src, config, status);
}

// The tests go from widest to narrowest. The brand texts count only if the build's own maker text
// begins with the 8-byte brand; the package may then begin with that brand or with the 4-byte one.
bool MatchesBuildMaker(const UpdatePackage& package, const BuildConfig& config) {
    if (IsNeutralMaker(config.makerText)) return true;
    const auto maker = MakerBytes(config.makerText, kMakerTextLength);
    const uint8_t* info = package.infoBlock.data();
    if (std::memcmp(info, maker.data(), kMakerTextLength) == 0) return true;
    const auto brand8 = MakerBytes(config.packageBrandText8, 8);
    const auto brand4 = MakerBytes(config.packageBrandText4, 4);
    if (std::memcmp(maker.data(), brand8.data(), 8) != 0) return false;
    return std::memcmp(info, brand8.data(), 8) == 0 || std::memcmp(info, brand4.data(), 4) == 0;
}

// A block name that fills its array ends as if a 0 followed. gbkName must be zero-terminated: the
// loop stops at the first difference or at a shared 0, so it never runs past that terminator.
bool ProvinceNameEquals(const uint8_t* blockName, std::size_t blockNameSize, const char* gbkName) {
    std::size_t i = 0;
    for (;; ++i) {
        const uint8_t a = i < blockNameSize ? blockName[i] : 0;
        const uint8_t b = static_cast<uint8_t>(gbkName[i]);
        if (FoldAscii(a) != FoldAscii(b)) return false;
        if (a == 0) return true;
    }
}

bool ApplyProvinceSelection(UpdatePackage& package, const ProvinceSelection& selection, const BuildConfig& config) {
    if (selection.mode != 1) return false;
    package.pointData = PackageSection{};
    package.provincesApplied = false;

    const auto& names = ProvinceNames();
    // Gives the first block with the province's name, or null when the package has none. A
    // selected province without a block adds no records and is no error.
    auto findBlock = [&](std::size_t province) -> const ProvinceBlock* {
        for (const ProvinceBlock& block : package.provinceBlocks)
            if (ProvinceNameEquals(block.name.data(), block.name.size(), names[province].gbk)) return &block;
        return nullptr;
    };

    // First pass: count records and bytes in 64 bits so that many large blocks cannot wrap. Blocks
    // of 3 and 5 records give total 8 and add 96 bytes to size.
    uint64_t total = 0;
    uint64_t size = pointrec::kAssembledRecords;
    for (std::size_t i = 0; i < kProvinceCount; ++i) {
        if (selection.selected[i] == 0) continue;
        if (const ProvinceBlock* block = findBlock(i)) {
            total += block->recordCount;
            size += static_cast<uint64_t>(block->recordCount) * pointrec::kSize;
        }
    }
    // The section's lengths are stored in 32 bits.
    if (size > UINT32_MAX) return false;

    std::vector<uint8_t> data;
    if (!TryAllocate(data, static_cast<std::size_t>(size), 0)) return false;
    WriteLe32(data.data() + pointrec::kAssembledBuildTime, package.provinceBuildTime);
    WriteLe32(data.data() + pointrec::kAssembledCount, static_cast<uint32_t>(total));
    // The second pass must pick the same blocks as the first, since the buffer was sized by it.
    std::size_t at = pointrec::kAssembledRecords;
    for (std::size_t i = 0; i < kProvinceCount; ++i) {
        if (selection.selected[i] == 0) continue;
        if (const ProvinceBlock* block = findBlock(i)) {
            if (!block->records.empty()) std::memcpy(data.data() + at, block->records.data(), block->records.size());
            at += block->records.size();
        }
    }
    // Blocks are each copied whole, so keys of different provinces are not in order until this
    // sort. It can run out of memory too.
    try {
        SortPointRecords(data.data() + pointrec::kAssembledRecords, static_cast<std::size_t>(total));
    } catch (const std::bad_alloc&) {
        return false;
    }
    SectionScrambler scrambler(config.scramblerInitialKey);
    // Scrambling follows the sort, which needs plain keys, and precedes the padding, so the fill
    // stays outside the scrambled length just as in a section read from a file.
    scrambler.Encode(data.data(), data.size());
    if (!PadSection(data)) return false;

    package.pointData.scrambledLength = static_cast<uint32_t>(size);
    package.pointData.paddedLength = static_cast<uint32_t>(data.size());
    package.pointData.checksum =
        ScrambledChecksum(data.data(), data.size(), static_cast<std::size_t>(size), config.scramblerInitialKey);
    package.pointData.data = std::move(data);
    package.provincesApplied = true;
    return true;
}

void ReleasePackage(UpdatePackage& package) { package = UpdatePackage{}; }

}  // namespace pelmora
