// pelmora-cli inspect and config: what a package file holds, as this build
// reads it, and the build configuration itself. The JSON forms are read by
// outside tools, so their keys are fixed.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "package/package_format.h"
#include "package/update_package.h"
#include "text/data_date.h"
#include "text/gbk.h"
#include "tools/cli/cli_context.h"
#include "tools/cli/console.h"
#include "text/wide_text.h"

namespace pelmora::cli {
namespace {

using nlohmann::ordered_json;

// Writes two lowercase digits for a byte, high half first: 0x3a gives 3 and 10, hence "3a". A
// length of 0 gives an empty string.
std::string Hex(const uint8_t* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// The cast to unsigned bytes matters for GBK text: where char is signed, a byte such as 0xB1 would
// be negative, and shifting it would index outside the digit table.
std::string Hex(const std::string& s) { return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The data version (yyyymmdd) from the build time in word 0 of the plain pointData.
uint32_t DataVersion(const PackageSection& pointData, const BuildConfig& config) {
    // A section too short to hold the word, an absent one included, gives data version 0 and no
    // read past its end.
    if (pointData.scrambledLength < 4) return 0;
    // Decoding happens in this copy, so the loaded package keeps its scrambled bytes. The
    // scrambler is new and begins with the initial key, which suits the beginning of the section.
    uint8_t word[4] = {pointData.data[0], pointData.data[1], pointData.data[2], pointData.data[3]};
    SectionScrambler(config.scramblerInitialKey).Decode(word, sizeof word);
    // The word is little-endian: bytes 01 02 03 04 give 0x04030201. The casts come before the
    // shifts because a uint8_t is promoted to signed int, where a high byte shifted by 24 could
    // overflow.
    const uint32_t seconds = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
                             static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
    return VersionNumber(DateFromSeconds(seconds));
}

// The directory of the file (for the section offsets); nullopt when unreadable.
std::optional<PackageDirectory> ReadDirectory(const std::string& path, const BuildConfig& config) {
    // Opening at the end makes tellg return the file size.
    std::ifstream in(PathFromUtf8(path), std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    // Only the tail of the file is needed to recognise the trailer. A file shorter than
    // kTrailer520 is read whole, which keeps the seek below from going before its start.
    const std::streamoff tail = std::min<std::streamoff>(size, kTrailer520);
    std::vector<uint8_t> bytes(static_cast<std::size_t>(tail));
    in.seekg(size - tail);
    // A short read gives nullopt, so a partly filled buffer is never taken for a trailer.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), tail)) return std::nullopt;
    return RecognizeTrailer(bytes.data(), bytes.size(), config);
}

// Joins two sources: offset and length come from the file's directory, the other values from the
// section as loaded. That is why Inspect needs the directory beside the package.
ordered_json SectionJson(const SectionRef& ref, const PackageSection& s) {
    ordered_json j;
    j["offset"] = ref.offset;
    j["length"] = ref.length;
    j["paddedLength"] = s.paddedLength;
    j["scrambledLength"] = s.scrambledLength;
    j["checksum"] = s.checksum;
    return j;
}

// Builds the one description that both output forms use: PrintInspect looks its values up by these
// key names, so a key renamed or dropped here breaks the text form as well. The ordered type keeps
// the keys in the order they are added.
ordered_json InspectJson(const UpdatePackage& pkg, const PackageDirectory& dir, const BuildConfig& config) {
    ordered_json j;
    j["trailerKind"] = pkg.trailerKind;
    j["formatVersion"] = pkg.formatVersion;
    j["makerText"] = FieldToUtf8(std::string_view(reinterpret_cast<const char*>(pkg.infoBlock.data()), kMakerTextLength));
    j["makerAccepted"] = MatchesBuildMaker(pkg, config);
    j["infoBlock"] = Hex(pkg.infoBlock.data(), pkg.infoBlock.size());

    // A row ties a JSON key to its directory index and to the loaded section. The index and the
    // pointer must name the same section, or the offsets shown would belong to another one.
    const std::pair<const char*, std::pair<std::size_t, const PackageSection*>> sections[] = {
        {"baseImage", {kEntryBaseImage, &pkg.baseImage}},
        {"auxData", {kEntryAuxData, &pkg.auxData}},
        {"pointData", {kEntryPointData, &pkg.pointData}},
        {"sound", {kEntrySound, &pkg.sound}},
        {"soundUncompressed", {kEntrySoundUncompressed, &pkg.soundUncompressed}},
        {"extraData", {kEntryExtraData, &pkg.extraData}},
        {"provinceSound", {kEntryProvinceSound, &pkg.provinceSound}},
        {"provinceSoundUncompressed", {kEntryProvinceSoundUncompressed, &pkg.provinceSoundUncompressed}},
    };
    // Starting from an explicit object makes a package without sections give {} and not null;
    // absent sections are left out below.
    ordered_json sj = ordered_json::object();
    for (const auto& [name, entry] : sections)
        if (entry.second->IsPresent()) sj[name] = SectionJson(dir.entries[entry.first], *entry.second);
    j["sections"] = sj;

    j["firmwareTableExtended"] = pkg.firmwareTableExtended;
    // An explicit array for the same reason: no images gives [], whose size PrintInspect can still
    // print as 0.
    ordered_json images = ordered_json::array();
    for (const FirmwareImage& fw : pkg.firmwareImages) {
        ordered_json f;
        f["targetId"] = fw.targetId;
        f["soundVariant"] = fw.soundVariant;
        f["regionBase"] = fw.regionBase;
        f["regionParam"] = fw.regionParam;
        // Unlike the length of a section, which is the directory's, this one is the scrambled
        // length of the loaded image.
        f["length"] = fw.image.scrambledLength;
        f["checksum"] = fw.image.checksum;
        images.push_back(f);
    }
    j["firmwareImages"] = images;
    j["provinceBuildTime"] = pkg.provinceBuildTime;
    ordered_json provinces = ordered_json::array();
    for (const ProvinceBlock& b : pkg.provinceBlocks) {
        ordered_json p;
        // The name is a field of fixed size, so it is passed with its length and does not depend
        // on a terminating zero.
        p["name"] = FieldToUtf8(std::string_view(reinterpret_cast<const char*>(b.name.data()), provtable::kHeadNameSize));
        p["recordCount"] = b.recordCount;
        provinces.push_back(p);
    }
    j["provinces"] = provinces;
    j["dataVersion"] = DataVersion(pkg.pointData, config);
    return j;
}

// A four-byte model id shown as text when it is printable ASCII.
std::string ModelText(uint32_t id) {
    // The lowest byte comes first: 0x34333231 gives the text 1234, returned in quotes.
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(id >> (8 * i));
        // Bytes from 0x80 up fail one of the two tests whether char is signed (negative) or
        // unsigned (above 0x7E). One unprintable byte drops the whole text.
        if (c < 0x20 || c > 0x7E) return "";
        s.push_back(c);
    }
    // The leading space belongs to the result, so the caller can print it straight after the
    // number and an empty result leaves no gap.
    return " \"" + s + "\"";
}

void PrintInspect(const ordered_json& j) {
    Print("trailer kind      %u\n", j["trailerKind"].get<unsigned>());
    Print("format version    %u\n", j["formatVersion"].get<unsigned>());
    Print("maker             %s (%s by this build)\n", j["makerText"].get<std::string>().c_str(),
                j["makerAccepted"].get<bool>() ? "accepted" : "refused");
    Print("data version      %u\n", j["dataVersion"].get<unsigned>());
    Print("sections          %-26s %10s %10s %10s %10s %10s\n", "", "offset", "length", "padded", "scrambled",
                "checksum");
    for (const auto& [name, s] : j["sections"].items())
        Print("                  %-26s %10u %10u %10u %10u 0x%08x\n", name.c_str(), s["offset"].get<unsigned>(),
                    s["length"].get<unsigned>(), s["paddedLength"].get<unsigned>(),
                    s["scrambledLength"].get<unsigned>(), s["checksum"].get<unsigned>());
    Print("firmware table    %zu image(s), %s form\n", j["firmwareImages"].size(),
                j["firmwareTableExtended"].get<bool>() ? "extended" : "legacy");
    for (const auto& f : j["firmwareImages"])
        Print("                  target 0x%08x%s variant %u base 0x%x param %u length %u checksum 0x%08x\n",
                    f["targetId"].get<unsigned>(), ModelText(f["targetId"].get<uint32_t>()).c_str(),
                    f["soundVariant"].get<unsigned>(), f["regionBase"].get<unsigned>(),
                    f["regionParam"].get<unsigned>(), f["length"].get<unsigned>(), f["checksum"].get<unsigned>());
    Print("province data     %zu block(s), build time %u\n", j["provinces"].size(),
                j["provinceBuildTime"].get<unsigned>());
    for (const auto& p : j["provinces"])
        Print("                  %s %u\n", p["name"].get<std::string>().c_str(), p["recordCount"].get<unsigned>());
}

int Inspect(const std::string& path, bool asJson, const BuildConfig& config) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(PathFromUtf8(path), ec)) {
        std::cerr << "pelmora-cli inspect: " << path << ": "
                  << (std::filesystem::exists(PathFromUtf8(path), ec) ? "not a regular file" : "no such file") << "\n";
        return kExitBadInput;
    }
    UpdatePackage pkg;
    LoadStatus status = LoadStatus::kCannotOpen;
    const std::optional<PackageDirectory> dir = ReadDirectory(path, config);
    if (!LoadPackage(pkg, PathFromUtf8(path), config, &status) || !dir) {
        std::cerr << "pelmora-cli inspect: " << path << ": " << LoadStatusText(status).Chinese() << "\n";
        return kExitBadInput;
    }
    const ordered_json j = InspectJson(pkg, *dir, config);
    if (asJson)
        std::cout << j.dump(2) << "\n";
    else
        PrintInspect(j);
    return kExitOk;
}

ordered_json TextJson(const std::string& gbk) { return GbkToUtf8(gbk); }

// Texts held in GBK appear twice, as UTF-8 for reading and as hex for the exact bytes, because a
// conversion may not show every byte. Plain texts such as the endpoints appear once.
ordered_json ConfigJson(const BuildConfig& c) {
    ordered_json j;
    j["profileName"] = c.profileName;
    j["makerText"] = GbkToUtf8(c.makerText);
    j["makerTextHex"] = Hex(c.makerText);
    ordered_json accept = ordered_json::array();
    // In the braces below, a list made up of pairs that begin with a string becomes a JSON object,
    // so each entry is added as one object with named keys.
    for (const AcceptEntry& e : c.acceptTable)
        accept.push_back({{"brandPrefix", TextJson(e.brandPrefix)}, {"brandPrefixHex", Hex(e.brandPrefix)},
                          {"makerPrefix", TextJson(e.makerPrefix)}, {"makerPrefixHex", Hex(e.makerPrefix)},
                          {"replacementBrand", TextJson(e.replacementBrand)},
                          {"replacementBrandHex", Hex(e.replacementBrand)}});
    j["acceptTable"] = accept;
    ordered_json endpoints = ordered_json::array();
    for (const BrandEndpoint& e : c.brandEndpoints)
        endpoints.push_back({{"brandPrefix", TextJson(e.brandPrefix)}, {"brandPrefixHex", Hex(e.brandPrefix)},
                             {"endpoint", e.endpoint}});
    j["brandEndpoints"] = endpoints;
    j["testEndpoint"] = c.testEndpoint;
    j["makerEntryPrefix"] = TextJson(c.makerEntryPrefix);
    j["makerEntryPrefixHex"] = Hex(c.makerEntryPrefix);
    j["makerEntryEndpoint"] = c.makerEntryEndpoint;
    j["packageBrandText8"] = TextJson(c.packageBrandText8);
    j["packageBrandText8Hex"] = Hex(c.packageBrandText8);
    j["packageBrandText4"] = TextJson(c.packageBrandText4);
    j["packageBrandText4Hex"] = Hex(c.packageBrandText4);
    j["settingsBrandPrefix5"] = TextJson(c.settingsBrandPrefix5);
    j["settingsBrandPrefix5Hex"] = Hex(c.settingsBrandPrefix5);
    j["settingsSecondMaker"] = TextJson(c.settingsSecondMaker);
    j["settingsSecondMakerHex"] = Hex(c.settingsSecondMaker);
    j["driveVendorText"] = c.driveVendorText;
    j["markerText"] = c.markerText;
    // Two plain numbers in braces become an array, not an object, since the first one is not a
    // string.
    j["guardPair"] = {c.guardPair[0], c.guardPair[1]};
    j["trailerKey"] = Hex(c.trailerKey.data(), c.trailerKey.size());
    j["scramblerInitialKey"] = c.scramblerInitialKey;
    return j;
}

}  // namespace

void AddPackageCommands(CLI::App& app, CliContext& ctx) {
    // Both values are filled in during parsing, after this function has returned, so the callback
    // shares ownership of them.
    auto path = std::make_shared<std::string>();
    auto asJson = std::make_shared<bool>(false);
    CLI::App* inspect = app.add_subcommand("inspect", "Show what an update package (.dpq) holds");
    inspect->add_option("FILE", *path, "Package file")->required();
    inspect->add_flag("--json", *asJson, "Print JSON");
    inspect->callback([&ctx, path, asJson] { ctx.exitCode = Inspect(*path, *asJson, *ctx.config); });

    auto configJson = std::make_shared<bool>(false);
    CLI::App* config = app.add_subcommand("config", "Show this build's configuration");
    config->add_flag("--json", *configJson, "Print JSON");
    // Prints the configuration of the running build without opening a file or a device, and leaves
    // the exit code as it was.
    config->callback([&ctx, configJson] {
        const ordered_json j = ConfigJson(*ctx.config);
        if (*configJson) {
            std::cout << j.dump(2) << "\n";
            return;
        }
        // Strings are printed without JSON quotes; tables, arrays and numbers are written as
        // compact JSON, so an entry normally takes one line.
        for (const auto& [key, value] : j.items())
            std::cout << key << ": " << (value.is_string() ? value.get<std::string>() : value.dump()) << "\n";
    });
}

}  // namespace pelmora::cli
