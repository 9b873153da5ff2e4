/*
 * Builds both profiles from one common base, so they differ only in profile name and maker text.
 * Chinese literals are turned from UTF-8 into GBK as the base is filled, because the tables hold
 * raw bytes whose lengths matter. A compile-time macro picks the default profile.
 */
#include "config/build_config.h"

#include "text/gbk.h"

namespace pelmora {
namespace {

// GBK bytes of a UTF-8 literal, padded with blanks to `width` when width > 0.
std::string Gbk(const char* utf8, std::size_t width = 0) {
    // A literal that does not convert becomes empty text. With a width the result has exactly that
    // many bytes: shorter text is padded, longer text is cut.
    std::string out = Utf8ToGbk(utf8).value_or(std::string());
    if (width > 0) out.resize(width, ' ');
    return out;
}

BuildConfig CommonConfig() {
    BuildConfig c;
    c.acceptTable = {
        {Gbk("维斯V"), Gbk("佩尔莫拉"), ""},
        {Gbk("欧布兰"), Gbk("佩尔"), ""},
        {"KSD-R", Gbk("佩尔莫拉"), Gbk("维斯V")},
    };
    c.brandEndpoints = {{
        {"VESTRIL-PRO", "http://update.vestril.example.com/data/pro/version.txt"},
        {Gbk("维斯V"), "http://update.vestril.example.com/data/v/version.txt"},
        {Gbk("欧布兰"), "http://data.ombrane.example.net/radar/version.txt"},
        {Gbk("佩尔莫拉"), "http://update.pelmora.example.org/radar/version.txt"},
        {Gbk("卡思达雷达"), "http://www.kasida.example.com/update/version.txt"},
        {"QRVT", "http://update.pelmora.example.org/qrvt/version.txt"},
    }};
    c.testEndpoint = "http://test.pelmora.example.org/version.txt";
    c.makerEntryPrefix = Gbk("佩尔莫拉电子");
    c.makerEntryEndpoint = "http://update.pelmora.example.org/maker/version.txt";
    c.packageBrandText8 = Gbk("佩尔莫拉");
    c.packageBrandText4 = Gbk("佩尔");
    c.settingsBrandPrefix5 = Gbk("维斯V");
    c.settingsSecondMaker = Gbk("欧布兰导航科技有限公司", kMakerTextLength);
    c.driveVendorText = "qorvatg";
    c.markerText = "PELMORA";
    c.guardPair = {0x5A3C9E17u, 0xA5C361E8u};
    c.trailerKey = {'P', 'm', '7', '#', 'q', 'X', '2', 'v'};
    c.scramblerInitialKey = 0x6D2B79F5u;
    return c;
}

}  // namespace

BuildConfig BrandedBuildConfig() {
    BuildConfig c = CommonConfig();
    c.profileName = "branded";
    // Twelve characters make 24 GBK bytes, so four blanks fill it up to 28.
    c.makerText = Gbk("佩尔莫拉电子科技有限公司", kMakerTextLength);
    return c;
}

BuildConfig NeutralBuildConfig() {
    BuildConfig c = CommonConfig();
    c.profileName = "neutral";
    // 21 blanks and 7 letters make the 28 bytes; IsNeutralMaker relies on those leading blanks.
    c.makerText = std::string(21, ' ') + "NEUTRAL";
    return c;
}

const BuildConfig& DefaultBuildConfig() {
#ifdef PELMORA_PROFILE_NEUTRAL
    static const BuildConfig config = NeutralBuildConfig();
#else
    static const BuildConfig config = BrandedBuildConfig();
#endif
    // Built once on first use and kept until the program ends, so callers may hold the reference.
    return config;
}

bool IsNeutralMaker(const std::string& makerText) {
    if (makerText.size() < 21) return false;
    for (std::size_t i = 0; i < 21; ++i)
        if (makerText[i] != ' ') return false;
    return true;
}

}  // namespace pelmora
