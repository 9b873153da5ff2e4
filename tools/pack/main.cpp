// pelmora-pack: makes update packages — from a JSON manifest, or a realistic
// sample generated from a seed — with this build's trailer key and scrambler.
#include <cstdio>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "config/build_config.h"
#include "package/package_writer.h"
#include "package/sample_package.h"
#include "text/gbk.h"
#include "tools/pack/pack_manifest.h"
#include "tools/tool_version.h"

namespace {

// Binary mode keeps a 0x0A byte from being written as 0x0D 0x0A on Windows. A file already at the
// path loses its content as soon as it is opened.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pelmora;
    const BuildConfig& config = DefaultBuildConfig();
    // The subcommand callbacks run inside app.parse and report through this variable: 2 for input
    // that cannot be used, 1 when the output cannot be written.
    int exitCode = 0;

    CLI::App app{"pelmora-pack: build update packages (.dpq)"};
    // The same command lines on every system: "/tmp/x" is a path, not an option.
    app.allow_windows_style_options(false);
    // Exactly one of build and sample per run, so a single callback decides exitCode.
    app.require_subcommand(1);
    app.set_version_flag("--version", ToolVersionText("pelmora-pack"));
    app.failure_message([](const CLI::App* a, const CLI::Error& e) {
        return "pelmora-pack: " + CLI::FailureMessage::simple(a, e);
    });

    std::string manifestPath;
    std::string outPath;
    CLI::App* build = app.add_subcommand("build", "Build a package from a JSON manifest");
    build->footer(
        "Manifest: {\"trailerKind\":520, \"formatVersion\":5, \"makerText\":\"...\", \"sections\":{NAME:SOURCE},\n"
        "\"firmwareTable\":{\"extended\":true,\"images\":[{\"targetId\":\"P68 \",\"soundVariant\":0,\n"
        "\"regionBase\":N,\"regionParam\":N,\"image\":SOURCE}]}, \"provinceTable\":{\"buildTime\":\"yyyy-mm-dd\",\n"
        "\"provinces\":[{\"name\":\"北京\",\"records\":SOURCE}]}}. SOURCE: {\"file\":PATH} | {\"hex\":\"..\"} |\n"
        "{\"random\":N,\"seed\":S} | {\"fill\":N,\"byte\":B} | {\"points\":N}, optional \"buildTime\" for word 0.\n"
        "Example: tests/package/fixtures/example_manifest.json");
    build->add_option("MANIFEST", manifestPath, "Manifest (JSON)")->required()->check(CLI::ExistingFile);
    build->add_option("OUT", outPath, "Package file to write")->required();
    // The package is built whole in memory before the output is opened, so a bad manifest leaves
    // an existing package file untouched.
    build->callback([&] {
        PackageContents contents;
        std::string error;
        std::vector<uint8_t> bytes;
        // WritePackage runs only if the manifest loaded; whichever of the two fails has put its
        // reason into error.
        if (!pack::LoadManifest(manifestPath, config, contents, error) ||
            !WritePackage(contents, config, bytes, &error)) {
            std::cerr << "pelmora-pack: " << error << "\n";
            exitCode = 2;
            return;
        }
        if (!WriteFile(outPath, bytes)) {
            std::cerr << "pelmora-pack: cannot write " << outPath << "\n";
            exitCode = 1;
            return;
        }
        std::cout << outPath << ": " << bytes.size() << " bytes\n";
    });

    std::string sampleOut;
    // These starting values are the option defaults: "sample OUT" alone gives a small package of
    // kind 520 from seed 1.
    std::string size = "small";
    uint32_t kind = 520;
    uint64_t seed = 1;
    std::string maker;
    CLI::App* sample = app.add_subcommand("sample", "Generate a realistic sample package from a seed");
    sample->add_option("OUT", sampleOut, "Package file to write")->required();
    sample->add_option("--size", size, "small (tens of KiB) or max (every section at its limit)")
        ->check(CLI::IsMember({"small", "max"}));
    // Any other number is a parse error, so the callback sees only these three kinds.
    sample->add_option("--kind", kind, "Trailer kind")->check(CLI::IsMember({520u, 320u, 304u}));
    sample->add_option("--seed", seed, "Seed of the generated content");
    sample->add_option("--maker", maker, "Maker text (UTF-8) of the information block; default: this build's");
    sample->callback([&] {
        SampleOptions o;
        // The IsMember check has let through only "small" and "max", so the other branch means
        // small.
        o.size = size == "max" ? SampleSize::kMax : SampleSize::kSmall;
        o.trailerKind = kind;
        o.seed = seed;
        // An empty text, whether the option was left out or given as "", keeps the maker text
        // SampleOptions starts with.
        if (!maker.empty()) {
            const auto gbk = Utf8ToGbk(maker);
            // The limit counts GBK bytes, not characters or UTF-8 bytes: "北京" is 6 bytes in UTF-8
            // but 4 in GBK, so 28 bytes hold 14 such characters. The conversion is tested first
            // because a failed one has no size to read.
            if (!gbk || gbk->size() > kMakerTextLength) {
                std::cerr << "pelmora-pack: --maker must be GBK text of at most 28 bytes\n";
                exitCode = 2;
                return;
            }
            o.makerText = *gbk;
        }
        const std::vector<uint8_t> bytes = BuildSamplePackage(o, config);
        if (!WriteFile(sampleOut, bytes)) {
            std::cerr << "pelmora-pack: cannot write " << sampleOut << "\n";
            exitCode = 1;
            return;
        }
        std::cout << sampleOut << ": " << bytes.size() << " bytes\n";
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // The callbacks report their own failures through exitCode, so what arrives here is a help
        // or version request (0) or a bad command line (2).
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    return exitCode;
}
