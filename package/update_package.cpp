#include "package/update_package.h"

namespace pelmora {

const char* LoadStatusText(LoadStatus status) {
    switch (status) {
        case LoadStatus::kLoaded: return "loaded";
        case LoadStatus::kCannotOpen: return "cannot open the file";
        case LoadStatus::kNotPackage: return "not an update package: no valid trailer";
        case LoadStatus::kNoSection: return "not an update package: no section could be read";
    }
    return "unknown";
}

bool LoadPackage(UpdatePackage& package, const std::filesystem::path&, const BuildConfig&, LoadStatus* status) {
    ReleasePackage(package);
    if (status) *status = LoadStatus::kCannotOpen;
    return false;
}

bool LoadPackageFromBuffer(UpdatePackage& package, const uint8_t*, std::size_t, const BuildConfig&,
                           LoadStatus* status) {
    ReleasePackage(package);
    if (status) *status = LoadStatus::kNotPackage;
    return false;
}

bool MatchesBuildMaker(const UpdatePackage&, const BuildConfig&) { return false; }

bool ApplyProvinceSelection(UpdatePackage&, const ProvinceSelection&, const BuildConfig&) { return false; }

void ReleasePackage(UpdatePackage& package) { package = UpdatePackage{}; }

bool ProvinceNameEquals(const uint8_t*, std::size_t, const char*) { return false; }

}  // namespace pelmora
