// Small helpers shared by the package tests: sample files, directory edits.
#pragma once

#include <cstdint>
#include <vector>

#include "package/package_writer.h"
#include "package/sample_package.h"
#include "package/update_package.h"

namespace pelmora::test {

// The writer's result isn't passed on, so use this only for contents that are known to be
// writable.
inline std::vector<uint8_t> Write(const PackageContents& c, const BuildConfig& config) {
    std::vector<uint8_t> out;
    WritePackage(c, config, out);
    return out;
}

// A file without a recognized trailer gives a default directory, so the caller gets no sign of the
// failure.
inline PackageDirectory DirectoryOf(const std::vector<uint8_t>& file, const BuildConfig& config) {
    return ReadPackageDirectory(file.data(), file.size(), config).value_or(PackageDirectory{});
}

// Replaces the file's trailer by one for `dir` (same kind).
inline void Reseal(std::vector<uint8_t>& file, const PackageDirectory& dir, const BuildConfig& config) {
    // trailerKind is also the trailer's size in bytes, so this cuts off exactly the old trailer.
    // dir must therefore hold the kind that the file has now.
    file.resize(file.size() - dir.trailerKind);
    const std::vector<uint8_t> t = EncodeTrailer(dir.trailerKind, dir, config);
    file.insert(file.end(), t.begin(), t.end());
}

inline void PutLe32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    // Overwrites four existing bytes and doesn't grow the buffer: 0x522000 becomes 00 20 52 00.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t GetLe32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline std::array<uint8_t, 50> NameField(const char* gbk) {
    std::array<uint8_t, 50> n{};
    // Shorter names are filled up with zeros; a name of 50 bytes leaves no terminator.
    for (std::size_t i = 0; gbk[i] != 0 && i < n.size(); ++i) n[i] = static_cast<uint8_t>(gbk[i]);
    return n;
}

inline UpdatePackage Load(const std::vector<uint8_t>& file, const BuildConfig& config, bool* ok = nullptr,
                          LoadStatus* status = nullptr) {
    UpdatePackage pkg;
    const bool loaded = LoadPackageFromBuffer(pkg, file.data(), file.size(), config, status);
    // The package is returned even when loading fails, so failure tests pass ok or status.
    if (ok) *ok = loaded;
    return pkg;
}

}  // namespace pelmora::test
