/*
 * Builds sample packages from a seed: random bytes are shaped into each section's layout, gathered
 * in PackageContents and handed to WritePackage. One SampleRandom is passed by reference through
 * all the builders, so each value depends on the draws before it, and adding, dropping or moving a
 * draw changes the data that follows for the same seed. SamplePointRecords and SamplePointData
 * start generators of their own, so their draws do not continue a package's sequence.
 */
#include "package/sample_package.h"

#include <algorithm>
#include <cstring>

#include "package/province_names.h"
#include "package/update_package.h"
#include "text/data_date.h"
#include "text/little_endian.h"

namespace pelmora {
namespace {

// splitmix64: a tiny generator with the same sequence on every platform.
class SampleRandom {
public:
    explicit SampleRandom(uint64_t seed) : state_(seed) {}
    // Relies on unsigned arithmetic wrapping at 64 bits. The state advances by a fixed step and
    // the rest only mixes a copy of it, so any seed works, zero included.
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. For n of 0 it returns 0 without dividing and without using up a draw.
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }

private:
    uint64_t state_ = 0;
};

std::vector<uint8_t> RandomBytes(SampleRandom& rng, std::size_t n) {
    std::vector<uint8_t> out(n);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t v = rng.Next();
        std::memcpy(out.data() + i, &v, 8);
    }
    // The last few bytes cost one draw each: 11 bytes take one draw for the first eight and three
    // more for the rest.
    for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng.Next());
    return out;
}

// Data with its build time in word 0 (auxData, pointData).
std::vector<uint8_t> DatedData(SampleRandom& rng, std::size_t n, uint32_t buildTime) {
    // At least four bytes, so the build time fits even when n is smaller.
    std::vector<uint8_t> out = RandomBytes(rng, std::max<std::size_t>(n, 4));
    WriteLe32(out.data(), buildTime);
    return out;
}

// A sound set: a small header naming the set, then sample bytes.
std::vector<uint8_t> SoundSet(SampleRandom& rng, std::size_t n, const char* tag) {
    std::vector<uint8_t> out = RandomBytes(rng, n);
    // Cut to n so a short set is not overrun; the tag's terminating zero is not copied.
    const std::size_t tagLength = std::min<std::size_t>(std::strlen(tag), n);
    std::memcpy(out.data(), tag, tagLength);
    return out;
}

// Point records of one province: keys clustered around the province's own
// range, ascending, with camera attributes in the other words.
std::vector<uint8_t> ProvinceRecords(SampleRandom& rng, std::size_t province, std::size_t count) {
    std::vector<int32_t> keys(count);
    // Centres lie 900000 apart while keys reach 900000 to either side, so neighbouring provinces
    // overlap. Province 0 has its centre at -15000000 and keys from -15900000 to -14100001.
    const int32_t centre = static_cast<int32_t>(province) * 900000 - 15000000;
    for (int32_t& k : keys) k = centre + static_cast<int32_t>(rng.Below(1800000)) - 900000;
    // Sorted before packing, so the records come out in ascending key order.
    std::sort(keys.begin(), keys.end());
    std::vector<uint8_t> out(count * pointrec::kSize);
    for (std::size_t i = 0; i < count; ++i) {
        uint8_t* r = out.data() + i * pointrec::kSize;
        WriteLe32(r, static_cast<uint32_t>(rng.Next()));                                 // position
        WriteLe32(r + pointrec::kKeyWord, PointKeyWord(keys[i], rng.Below(64)));      // key + kind bits
        // The low half holds 10 to 120 in steps of ten, the high half 0 to 359. Draws of 5 and 90
        // give 60 and 90, stored as 0x005A003C.
        WriteLe32(r + 8, (rng.Below(12) + 1) * 10u | (rng.Below(360) << 16));           // limit, heading
    }
    return out;
}

// National point data in the assembled layout: build time, count, sorted records.
std::vector<uint8_t> NationalPointData(SampleRandom& rng, std::size_t length, uint32_t buildTime) {
    // Needs a length of at least kAssembledRecords, or the unsigned subtraction wraps. Bytes that
    // do not fill a record stay zero and uncounted: 30 bytes past the head give two records and
    // six zeros.
    const std::size_t count = (length - pointrec::kAssembledRecords) / pointrec::kSize;
    std::vector<uint8_t> out(length, 0);
    WriteLe32(out.data() + pointrec::kAssembledBuildTime, buildTime);
    WriteLe32(out.data() + pointrec::kAssembledCount, static_cast<uint32_t>(count));
    // Index 17 puts the centre at 300000, near the middle of the range the provinces span, with
    // keys from -600000 to 1199999.
    std::vector<uint8_t> records = ProvinceRecords(rng, 17, count);
    std::memcpy(out.data() + pointrec::kAssembledRecords, records.data(), records.size());
    return out;
}

}  // namespace

uint32_t DefaultSampleBuildTime() { return SecondsFromDate(2025, 3, 14, 8, 0, 0); }

PackageContents BuildSampleContents(const SampleOptions& options, const BuildConfig& config) {
    SampleRandom rng(options.seed);
    const bool max = options.size == SampleSize::kMax;
    // Zero selects the default, so a build time of 0 cannot be requested.
    const uint32_t buildTime = options.buildTime != 0 ? options.buildTime : DefaultSampleBuildTime();

    PackageContents c;
    c.trailerKind = options.trailerKind;
    c.formatVersion = 5;
    c.infoBlock.fill(0xFF);
    std::string maker = options.makerText.value_or(config.makerText);
    // Pads a short text with spaces or cuts a long one, so the copy below always has
    // kMakerTextLength bytes to read; the block's other bytes stay 0xFF.
    maker.resize(kMakerTextLength, ' ');
    std::memcpy(c.infoBlock.data(), maker.data(), kMakerTextLength);

    c.baseImage = RandomBytes(rng, max ? kMaxBaseImageLength : 2048 + rng.Below(512));
    // A base image that reaches 0x7000 covers the brand block of a device with the
    // older layout, so it carries the package's information block there.
    constexpr std::size_t kBrandBlockAt = 0x7000;
    // The block needs 28672 + 256 = 28928 bytes. The smaller samples have 2048 to 2559 and skip
    // the copy.
    if (c.baseImage.size() >= kBrandBlockAt + c.infoBlock.size())
        std::copy(c.infoBlock.begin(), c.infoBlock.end(), c.baseImage.begin() + kBrandBlockAt);
    c.hasFirmwareTable = true;
    c.firmwareTableExtended = options.extendedFirmwareTable;
    struct Model {
        const char* id;
        uint32_t soundVariant;
        uint32_t regionBase;
        uint32_t regionParam;
    };
    // The kind-3 model keeps its data behind region base 0x20000 and plays the
    // uncompressed sound sets.
    const Model models[] = {
        {model_id::kP68, 0, 0x10000, 1032},
        {model_id::kKind2, 0, 0x10000, 1105},
        {model_id::kKind3, 1, 0x20000, 2010},
    };
    for (const Model& m : models) {
        FirmwareContent fw;
        fw.targetId = ModelIdWord(m.id);
        fw.soundVariant = m.soundVariant;
        fw.regionBase = m.regionBase;
        fw.regionParam = m.regionParam;
        fw.image = RandomBytes(rng, max ? kMaxFirmwareImageLength : 1200 + rng.Below(800));
        c.firmwareImages.push_back(std::move(fw));
    }

    c.auxData = DatedData(rng, max ? kMaxAuxDataLength : 4096 + rng.Below(1024), buildTime);
    c.pointData = NationalPointData(rng, max ? kMaxPointDataLength : 8 + 12 * (500 + rng.Below(200)), buildTime);
    c.sound = SoundSet(rng, max ? kMaxSoundLength : 2000 + rng.Below(500), "SND1");

    // WritePackage refuses these sections for the other trailer kinds, so they are filled for kind
    // 520 alone.
    if (c.trailerKind == kTrailer520) {
        c.soundUncompressed = SoundSet(rng, max ? kMaxSoundLength : 3000 + rng.Below(500), "WAV1");
        c.extraData = RandomBytes(rng, max ? 0x10000 : 600 + rng.Below(200));
        c.provinceSound = SoundSet(rng, max ? kMaxSoundLength : 2000 + rng.Below(500), "SND2");
        c.provinceSoundUncompressed = SoundSet(rng, max ? kMaxSoundLength : 3000 + rng.Below(500), "WAV2");
        c.hasProvinceTable = true;
        c.provinceBuildTime = buildTime;
        const auto& names = ProvinceNames();
        for (std::size_t i = 0; i < kProvinceCount; ++i) {
            ProvinceContent p;
            // Copies at most 49 bytes into the zero-filled field, so a zero always ends the name.
            std::memcpy(p.name.data(), names[i].gbk, std::min(std::strlen(names[i].gbk), p.name.size() - 1));
            // Sizes vary by province so the "largest twelve" is a real choice.
            const std::size_t count = max ? 1000 + (i * 7919) % 34 * 180 + rng.Below(500) : 6 + rng.Below(30);
            // 7919 and 34 share no factor, so at maximum size the remainders take each value from
            // 0 to 33 once. Province 0 gets 1000 to 1499 records; province 1 has remainder 31 and
            // gets 6580 to 7079. The random part exceeds the step of 180, so provinces close in
            // size can change places with the seed.
            p.records = ProvinceRecords(rng, i, count);
            c.provinces.push_back(std::move(p));
        }
    }
    return c;
}

std::vector<uint8_t> SamplePointRecords(uint64_t seed, std::size_t province, std::size_t count) {
    SampleRandom rng(seed);
    return ProvinceRecords(rng, province, count);
}

std::vector<uint8_t> SamplePointData(uint64_t seed, std::size_t recordCount, uint32_t buildTime) {
    SampleRandom rng(seed);
    // The length is worked out from recordCount so that the division in NationalPointData gives
    // back exactly that count.
    return NationalPointData(rng, pointrec::kAssembledRecords + recordCount * pointrec::kSize, buildTime);
}

std::vector<uint8_t> BuildSamplePackage(const SampleOptions& options, const BuildConfig& config) {
    std::vector<uint8_t> out;
    // A trailer kind other than 520, 320 or 304 is refused before out is touched, and the result
    // is then empty.
    WritePackage(BuildSampleContents(options, config), config, out);
    return out;
}

}  // namespace pelmora
