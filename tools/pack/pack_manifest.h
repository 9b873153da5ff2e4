// PackManifest: the JSON description from which pelmora-pack builds a package.
//
//   {
//     "trailerKind": 520,                  // 520, 320 or 304
//     "formatVersion": 5,                  // stored by kind 520 only
//     "makerText": "佩尔莫拉电子科技有限公司",  // UTF-8; GBK, blank-padded to 28 bytes, then 0xFF
//     "infoBlockHex": "...",               // or the whole 256-byte block in hex (shorter: 0xFF-filled)
//     "sections": {                        // any of the eight sections, each a content source
//       "baseImage": {"file": "base.bin"}, "auxData": {"random": 4096, "buildTime": "2025-03-14"},
//       "pointData": {"points": 500, "buildTime": 1741939200}, "sound": {"fill": 2048, "byte": 0},
//       "soundUncompressed": ..., "extraData": {"hex": "00 01 02"}, "provinceSound": ...,
//       "provinceSoundUncompressed": ...
//     },
//     "firmwareTable": {"extended": true, "images": [
//       {"targetId": "P68 ", "soundVariant": 0, "regionBase": 65536, "regionParam": 1032,
//        "image": {"random": 1500, "seed": 2}}]},
//     "provinceTable": {"buildTime": "2025-03-14", "provinces": [
//       {"name": "北京", "records": {"points": 40}}, {"name": "台湾", "records": {"file": "tw.bin"}}]}
//   }
//
// Content sources: "file" (path relative to the manifest), "hex", "random" N bytes
// (with "seed"), "fill" N bytes of "byte", or "points" N sorted point records
// (pointData gets the assembled head in front). "buildTime" (seconds since 1970
// or "yyyy-mm-dd") overwrites word 0. Section contents are plain: the scrambled
// sections are scrambled when the package is written.
#pragma once

#include <filesystem>
#include <string>

#include "config/build_config.h"
#include "package/package_writer.h"

namespace pelmora::pack {

// Reads the manifest at `path` into contents; false with a one-line reason.
bool LoadManifest(const std::filesystem::path& path, const BuildConfig& config, PackageContents& contents,
                  std::string& error);

}  // namespace pelmora::pack
