// Package benchmark: LoadPackage (every checksum) against reading the same file
// into memory, SectionScrambler decode against memcpy on the same buffer, and
// ApplyProvinceSelection of the twelve largest provinces next to a plain
// std::sort of the same records. All figures come from one run, cache warm.
//
//   bench_package [PACKAGE.dpq]   (without a file a max sample is generated)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "package/package_format.h"
#include "package/sample_package.h"
#include "package/update_package.h"

namespace {

using namespace pelmora;
using Clock = std::chrono::steady_clock;

// Median seconds of `runs` calls of fn.
template <typename Fn>
double Median(int runs, Fn&& fn) {
    // The middle of the sorted times is returned, which for an even count is the upper of the two:
    // 20 runs give index 10, the eleventh value. At least one run is needed.
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        fn();
        t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// A file that cannot be opened gives an empty vector, just as an empty file does, and main treats
// both as unreadable. The final resize cuts the buffer to what was really read, so a short read
// leaves no zero bytes at the end.
std::vector<uint8_t> ReadWhole(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    bytes.resize(got);
    return bytes;
}

volatile uint32_t g_sink = 0;  // keeps results alive against the optimiser

}  // namespace

int main(int argc, char** argv) {
    const BuildConfig& config = DefaultBuildConfig();
    std::string path;
    if (argc > 1) {
        path = argv[1];
    } else {
        path = "/tmp/pelmora_bench_max.dpq";
        SampleOptions o;
        o.size = SampleSize::kMax;
        const std::vector<uint8_t> bytes = BuildSamplePackage(o, config);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is read back below.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    const std::vector<uint8_t> warm = ReadWhole(path);  // page cache warm
    if (warm.empty()) {
        std::fprintf(stderr, "bench_package: cannot read %s\n", path.c_str());
        return 1;
    }
    std::printf("package %s: %zu bytes\n", path.c_str(), warm.size());

    // 1. LoadPackage vs reading the file into memory.
    const int runs = 15;
    // Every run opens, allocates and reads afresh, so that the baseline includes the file access.
    // back() needs at least one byte, which the check on warm has established.
    const double readS = Median(runs, [&] { g_sink = g_sink + ReadWhole(path).back(); });
    UpdatePackage pkg;
    bool loaded = false;
    const double loadS = Median(runs, [&] {
        // The same package object is loaded in every run; what the last run leaves in it is the
        // input of part 3.
        loaded = LoadPackage(pkg, path, config);
        g_sink = g_sink + pkg.pointData.checksum;
    });
    if (!loaded) {
        std::fprintf(stderr, "bench_package: LoadPackage refused %s\n", path.c_str());
        return 1;
    }
    std::printf("read file into memory      %8.2f ms\n", readS * 1e3);
    std::printf("LoadPackage (all checksums)%8.2f ms   ratio %.2fx (target <= 2x)\n", loadS * 1e3, loadS / readS);

    // 2. Scrambler decode vs memcpy on the same buffer (the whole file).
    std::vector<uint8_t> buf = warm;
    std::vector<uint8_t> dst(buf.size());
    const int passes = 20;
    const double copyS = Median(passes, [&] {
        std::memcpy(dst.data(), buf.data(), buf.size());
        // Reading one byte of the result into the volatile sink keeps the copy from being dropped
        // as unused.
        g_sink = g_sink + dst[dst.size() / 2];
    });
    const double decodeS = Median(passes, [&] {
        // Each pass starts a new scrambler from the initial key, and setting it up is part of the
        // time. Nothing restores buf between passes; this measures speed and does not check the
        // decoded values.
        SectionScrambler s(config.scramblerInitialKey);
        s.Decode(buf.data(), buf.size());
        g_sink = g_sink + buf[buf.size() / 2];
    });
    const double checksumS = Median(passes, [&] {
        g_sink = g_sink + ScrambledChecksum(buf.data(), buf.size(), buf.size(), config.scramblerInitialKey);
    });
    const double mb = static_cast<double>(buf.size()) / (1024.0 * 1024.0);
    std::printf("memcpy                     %8.0f MiB/s\n", mb / copyS);
    // The ratio is one of speeds, so the times are divided the other way round than for
    // LoadPackage: 2 ms for memcpy and 5 ms for decoding give 2 / 5 = 0.40x, and higher is better.
    std::printf("SectionScrambler decode    %8.0f MiB/s   ratio %.2fx of memcpy (target >= 0.25x)\n", mb / decodeS,
                copyS / decodeS);
    std::printf("ScrambledChecksum          %8.0f MiB/s\n", mb / checksumS);

    // 3. Province assembly of the twelve largest provinces vs std::sort of the same records.
    std::vector<std::size_t> order(pkg.provinceBlocks.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts indices and leaves the blocks where they are. Record counts 5, 9 and 7 give the order
    // 1, 2, 0.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return pkg.provinceBlocks[a].recordCount > pkg.provinceBlocks[b].recordCount;
    });
    ProvinceSelection selection;
    selection.mode = 1;
    std::vector<uint8_t> records;
    // A package with fewer than twelve blocks uses all it has.
    for (std::size_t k = 0; k < std::min<std::size_t>(12, order.size()); ++k) {
        const ProvinceBlock& b = pkg.provinceBlocks[order[k]];
        // selected is indexed by the position in ProvinceNames, not by the position of the block,
        // so the block's name has to be looked up there first.
        for (std::size_t i = 0; i < kProvinceCount; ++i)
            if (ProvinceNameEquals(b.name.data(), b.name.size(), ProvinceNames()[i].gbk)) selection.selected[i] = 1;
        records.insert(records.end(), b.records.begin(), b.records.end());
    }
    const std::size_t recordCount = records.size() / pointrec::kSize;
    const double applyS = Median(runs, [&] { g_sink = g_sink + ApplyProvinceSelection(pkg, selection, config); });
    struct Rec {
        // The bytes are kept raw so that the records can be copied in as one run; for that, this
        // size has to equal pointrec::kSize.
        uint8_t b[12];
    };
    std::vector<Rec> plain(recordCount);
    const double sortS = Median(runs, [&] {
        // The unsorted records are restored before every sort, since later runs would otherwise
        // sort data already in order. The reported time therefore includes this copy.
        std::memcpy(plain.data(), records.data(), records.size());
        std::sort(plain.begin(), plain.end(),
                  [](const Rec& a, const Rec& b) { return PointRecordKey(a.b) < PointRecordKey(b.b); });
        g_sink = g_sink + plain[0].b[0];
    });
    std::printf("ApplyProvinceSelection     %8.2f ms   (12 provinces, %zu records)\n", applyS * 1e3, recordCount);
    // A ratio above 1 means that ApplyProvinceSelection took longer than the plain copy and sort.
    std::printf("std::sort of the records   %8.2f ms   ratio %.2fx\n", sortS * 1e3, applyS / sortS);
    // Comes last because part 3 still reads the package's blocks.
    ReleasePackage(pkg);
    return 0;
}
