// libFuzzer target: the package loader on arbitrary bytes must never read out of
// bounds, allocate for lengths the input cannot hold, crash or hang; and the
// maker check and province assembly must hold on whatever it loaded.
//
// The trailer is scrambled and summed, so random mutations rarely get past it.
// Each input is therefore tried twice: as it is, and with its last bytes taken
// as a plain trailer that the harness seals (length word, magic, sum, key), so
// that mutations reach the sections and tables behind it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/build_config.h"
#include "package/package_format.h"
#include "package/package_writer.h"
#include "package/update_package.h"
#include "text/byte_sum.h"

namespace {

using namespace pelmora;

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Exercise(const uint8_t* data, std::size_t size, const BuildConfig& config) {
    UpdatePackage pkg;
    LoadStatus status = LoadStatus::kLoaded;
    if (LoadPackageFromBuffer(pkg, data, size, config, &status)) {
        MatchesBuildMaker(pkg, config);
        for (const FirmwareImage& fw : pkg.firmwareImages)
            if (fw.plainBlock.size() != kPlainBlockSize) __builtin_trap();
        if (!pkg.provinceBlocks.empty()) {
            ProvinceSelection selection;
            selection.mode = 1;
            for (std::size_t i = 0; i < kProvinceCount; i += 3) selection.selected[i] = 1;
            if (ApplyProvinceSelection(pkg, selection, config) &&
                pkg.pointData.paddedLength != PaddedLength(pkg.pointData.scrambledLength))
                __builtin_trap();
        }
    }
    ReleasePackage(pkg);

    // The strict parser and the writer: whatever parses must write back, parse
    // again to the same contents and write the same bytes; and the loader must
    // see the written file's firmware table as the strict parser does.
    PackageContents contents;
    if (ReadPackageContents(data, size, config, contents)) {
        std::vector<uint8_t> again;
        if (WritePackage(contents, config, again)) {
            PackageContents twice;
            if (!ReadPackageContents(again.data(), again.size(), config, twice)) __builtin_trap();
            if (!(twice == contents)) __builtin_trap();
            std::vector<uint8_t> thrice;
            if (!WritePackage(twice, config, thrice) || thrice != again) __builtin_trap();
            UpdatePackage written;
            if (LoadPackageFromBuffer(written, again.data(), again.size(), config) && twice.hasFirmwareTable &&
                (written.firmwareTableExtended != twice.firmwareTableExtended ||
                 written.firmwareImages.size() != twice.firmwareImages.size()))
                __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const BuildConfig config = BrandedBuildConfig();
    Exercise(data, size, config);

    if (size < 1 + kTrailer304) return 0;
    // First byte picks the kind; the rest is the file with a plain trailer at its end.
    const uint32_t kind = kTrailerKindOrder[data[0] % 3];
    if (size - 1 < kind) return 0;
    std::vector<uint8_t> file(data + 1, data + size);
    uint8_t* t = file.data() + file.size() - kind;
    PutLe32(t, kind - 4);
    if (kind == kTrailer520) PutLe32(t + trailer520::kMagic, kPackageMagic);
    PutLe32(t + kind - 4, ByteSum(t, kind - 4));
    TrailerKey(t, kind, config.trailerKey);
    Exercise(file.data(), file.size(), config);
    return 0;
}
