/*
 * Turns a JSON manifest into the PackageContents that a package is written from. LoadManifest goes
 * through the document in a fixed order (header fields, sections, firmware images, provinces) and
 * has one ManifestReader turn each content source into bytes. The order matters: the reader
 * numbers the sources as they come, uses that number as the default seed, and keeps the province
 * last set for the records that follow. The helpers throw ManifestError naming the field;
 * LoadManifest turns that and the JSON library's exceptions into false and one line of text.
 */
#include "tools/pack/pack_manifest.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "package/province_names.h"
#include "package/sample_package.h"
#include "package/update_package.h"
#include "text/data_date.h"
#include "text/gbk.h"

namespace pelmora::pack {
namespace {

using nlohmann::json;

// Problems in the manifest end the build with one line naming the field.
struct ManifestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A negative or fractional number does not count as unsigned and ends in the error, as does a
// string with fewer than three numbers or with month 13.
uint32_t ParseBuildTime(const json& v, const std::string& where) {
    if (v.is_number_unsigned()) return v.get<uint32_t>();
    if (v.is_string()) {
        int y = 0, m = 0, d = 0;
        if (std::sscanf(v.get<std::string>().c_str(), "%d-%d-%d", &y, &m, &d) == 3 && m >= 1 && m <= 12 && d >= 1 &&
            d <= 31 && y >= 1970)
            return SecondsFromDate(y, m, d);
    }
    throw ManifestError(where + ": buildTime must be seconds since 1970 or \"yyyy-mm-dd\"");
}

// The text form is exactly four bytes, padding included: "P68 " passes, "P68" is refused.
uint32_t ParseTargetId(const json& v, const std::string& where) {
    if (v.is_number_unsigned()) return v.get<uint32_t>();
    if (v.is_string() && v.get<std::string>().size() == 4) return ModelIdWord(v.get<std::string>().c_str());
    throw ManifestError(where + ": targetId must be a number or four ASCII characters");
}

std::vector<uint8_t> ParseHex(const std::string& text, const std::string& where) {
    std::vector<uint8_t> out;
    // The first digit of a pair waits here; -1 means none is waiting. In "F1:0a", F sets high to
    // 15, 1 completes 15 * 16 + 1 = 0xF1, the colon is skipped, and 0 and a give 0x0A.
    int high = -1;
    for (char ch : text) {
        // Skipped even inside a pair, so "F 1" is the single byte 0xF1. A tab or carriage return
        // is not in the list and counts as a bad digit.
        if (ch == ' ' || ch == ':' || ch == '\n') continue;
        int v = -1;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        if (v < 0) throw ManifestError(where + ": bad hex digit");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw ManifestError(where + ": odd number of hex digits");
    return out;
}

// Keeps state between sources (the seed counter and the current province), so one reader has to
// serve the whole manifest.
class ManifestReader {
public:
    explicit ManifestReader(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // If a source has several kinds of content, the first in the order of the tests below wins.
    // `where` is only used in error texts; pointData chooses which generator "points" runs.
    std::vector<uint8_t> Content(const json& src, const std::string& where, bool pointData) {
        if (!src.is_object()) throw ManifestError(where + ": a content source must be an object");
        // The counter advances for each source, even one that names its own seed or needs none.
        // The third source thus defaults to seed 3 whatever the first two are, but inserting a
        // source shifts the defaults after it.
        const uint64_t seed = src.value("seed", static_cast<uint64_t>(++seedCounter_));
        std::vector<uint8_t> out;
        if (src.contains("file")) {
            // A relative name starts from the manifest's folder, not the working directory; an
            // absolute one replaces the folder.
            const std::filesystem::path path = folder_ / src.at("file").get<std::string>();
            std::ifstream in(path, std::ios::binary);
            if (!in) throw ManifestError(where + ": cannot read " + path.string());
            out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (src.contains("hex")) {
            out = ParseHex(src.at("hex").get<std::string>(), where);
        } else if (src.contains("random")) {
            out.resize(src.at("random").get<std::size_t>());
            uint64_t state = seed;
            for (uint8_t& b : out) {
                // A 64-bit linear congruential generator that wraps on overflow. The top byte is
                // taken because the low bits of such a generator repeat after short periods. Seed
                // 1 gives the state 7806831264735756412 and so the first byte 0x6C.
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                b = static_cast<uint8_t>(state >> 56);
            }
        } else if (src.contains("fill")) {
            out.assign(src.at("fill").get<std::size_t>(), src.value("byte", static_cast<uint8_t>(0)));
        } else if (src.contains("points")) {
            const std::size_t n = src.at("points").get<std::size_t>();
            out = pointData ? SamplePointData(seed, n, 0) : SamplePointRecords(seed, province_, n);
        } else {
            throw ManifestError(where + ": give one of file, hex, random, fill or points");
        }
        if (src.contains("buildTime")) {
            if (out.size() < 4) throw ManifestError(where + ": buildTime needs at least 4 bytes of content");
            const uint32_t t = ParseBuildTime(src.at("buildTime"), where);
            // Overwrites the first four bytes, lowest byte first, whatever the source was:
            // 0x12345678 becomes 78 56 34 12. The length stays the same.
            for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(t >> (8 * i));
        }
        return out;
    }

    // Call before Content for the province's records; the index stays in force until the next
    // call.
    void SetProvince(std::size_t index) { province_ = index; }

private:
    std::filesystem::path folder_;
    uint64_t seedCounter_ = 0;
    std::size_t province_ = 0;
};

// The block is 0xFF wherever nothing is written. infoBlockHex wins over makerText, which is then
// not even read, and may be shorter than the block.
std::array<uint8_t, 256> InfoBlock(const json& m, const BuildConfig& config) {
    std::array<uint8_t, 256> block{};
    block.fill(0xFF);
    if (m.contains("infoBlockHex")) {
        const std::vector<uint8_t> bytes = ParseHex(m.at("infoBlockHex").get<std::string>(), "infoBlockHex");
        if (bytes.size() > block.size()) throw ManifestError("infoBlockHex: more than 256 bytes");
        std::copy(bytes.begin(), bytes.end(), block.begin());
        return block;
    }
    std::string maker = config.makerText;
    if (m.contains("makerText")) {
        const auto gbk = Utf8ToGbk(m.at("makerText").get<std::string>());
        if (!gbk) throw ManifestError("makerText: not representable in GBK");
        maker = *gbk;
    }
    if (maker.size() > kMakerTextLength) throw ManifestError("makerText: longer than 28 GBK bytes");
    // Short texts are padded with spaces, so the maker field is written in full and the 0xFF
    // filling starts right after it.
    maker.resize(kMakerTextLength, ' ');
    std::memcpy(block.data(), maker.data(), kMakerTextLength);
    return block;
}

}  // namespace

// The contents are cleared first and filled as the manifest is read, so after false they may hold
// part of it and must not be used.
bool LoadManifest(const std::filesystem::path& path, const BuildConfig& config, PackageContents& c,
                  std::string& error) {
    c = PackageContents{};
    std::ifstream in(path);
    if (!in) {
        error = "cannot read manifest " + path.string();
        return false;
    }
    try {
        const json m = json::parse(in);
        ManifestReader reader(path.parent_path());
        c.trailerKind = m.value("trailerKind", kTrailer520);
        c.formatVersion = m.value("formatVersion", 5u);
        c.infoBlock = InfoBlock(m, config);

        // A named copy, because items() below refers to the object it is called on and must not
        // outlive it.
        const json sections = m.value("sections", json::object());
        const std::pair<const char*, std::vector<uint8_t>*> slots[] = {
            {"baseImage", &c.baseImage},
            {"auxData", &c.auxData},
            {"pointData", &c.pointData},
            {"sound", &c.sound},
            {"soundUncompressed", &c.soundUncompressed},
            {"extraData", &c.extraData},
            {"provinceSound", &c.provinceSound},
            {"provinceSoundUncompressed", &c.provinceSoundUncompressed},
        };
        // Goes by the order of slots, not of the manifest, so default seeds do not depend on how
        // the sections are arranged there.
        for (const auto& [name, slot] : slots)
            if (sections.contains(name))
                *slot = reader.Content(sections.at(name), std::string("sections.") + name,
                                       std::strcmp(name, "pointData") == 0);
        // Without this pass a misspelt section name would be dropped silently and the package
        // built without it.
        for (const auto& [key, value] : sections.items()) {
            bool known = false;
            for (const auto& [name, slot] : slots) known = known || key == name;
            if (!known) throw ManifestError("sections." + key + ": unknown section");
        }

        if (m.contains("firmwareTable")) {
            const json& t = m.at("firmwareTable");
            // Set by the key alone: a table without images is still a table, unlike a manifest
            // that has no firmwareTable.
            c.hasFirmwareTable = true;
            c.firmwareTableExtended = t.value("extended", true);
            std::size_t i = 0;
            for (const json& img : t.value("images", json::array())) {
                const std::string where = "firmwareTable.images[" + std::to_string(i++) + "]";
                FirmwareContent fw;
                fw.targetId = ParseTargetId(img.at("targetId"), where);
                fw.soundVariant = img.value("soundVariant", 0u);
                fw.regionBase = img.value("regionBase", 0u);
                fw.regionParam = img.value("regionParam", 0u);
                fw.image = reader.Content(img.at("image"), where + ".image", false);
                c.firmwareImages.push_back(std::move(fw));
            }
        }

        if (m.contains("provinceTable")) {
            const json& t = m.at("provinceTable");
            c.hasProvinceTable = true;
            c.provinceBuildTime = t.contains("buildTime") ? ParseBuildTime(t.at("buildTime"), "provinceTable") : 0;
            std::size_t i = 0;
            for (const json& p : t.value("provinces", json::array())) {
                const std::string where = "provinceTable.provinces[" + std::to_string(i++) + "]";
                const auto gbk = Utf8ToGbk(p.at("name").get<std::string>());
                if (!gbk || gbk->size() >= 50) throw ManifestError(where + ": name must be GBK text below 50 bytes");
                ProvinceContent block;
                // Copies the name's bytes without a terminator; the bytes after them stay as
                // ProvinceContent set them up.
                std::memcpy(block.name.data(), gbk->data(), gbk->size());
                // Compared in GBK, as the list is. A name not in the list leaves index 0, and the
                // index only affects records made from "points".
                std::size_t index = 0;
                for (std::size_t k = 0; k < kProvinceCount; ++k)
                    if (*gbk == ProvinceNames()[k].gbk) index = k;
                reader.SetProvince(index);
                block.records = reader.Content(p.at("records"), where + ".records", false);
                c.provinces.push_back(std::move(block));
            }
        }
    } catch (const ManifestError& e) {
        error = e.what();
        return false;
    } catch (const nlohmann::json::exception& e) {
        // Bad JSON syntax, a missing required key such as "image", and a value of the wrong type
        // all end up here.
        error = std::string("manifest: ") + e.what();
        return false;
    }
    return true;
}

}  // namespace pelmora::pack
