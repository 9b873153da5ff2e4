#include "net/version_check.h"
#include "text/wide_text.h"

#include <cstdio>
#include <fstream>
#include <limits>
#include <vector>

namespace pelmora {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The next line of `text` from `pos`: its content without the LF or CR LF end,
// cut to kVersionLineChars. nullopt when no line starts at `pos`.
std::optional<std::string_view> NextLine(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
    // `pos` moves past the whole line before the cut below, so the next call starts at the
    // following line even after an overlong one. For "7\n" it lands on the size, and the next call
    // returns nullopt, not an empty line.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // The CR goes before the length is tested, so 259 characters followed by CR LF are kept whole.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kVersionLineChars) line = line.substr(0, kVersionLineChars);
    return line;
}

// An http or https address (scheme in any letter case) with a host, and no
// blank or control byte anywhere: what the downloader can be given.
bool IsWebAddress(std::string_view url) {
    std::string scheme;
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return false;
    for (char c : url.substr(0, colon)) scheme.push_back(Lower(c));
    if (scheme != "http" && scheme != "https") return false;
    if (colon + 3 >= url.size() || url[colon + 3] == '/') return false;
    for (char c : url) {
        // Where char is signed, a byte from 0x80 up would be negative and count as a control byte
        // without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
    }
    return true;
}

}  // namespace

std::string SelectVersionEndpoint(std::string_view brandText, const BuildConfig& config) {
    if (IsNeutralMaker(config.makerText)) return config.testEndpoint;
    for (const BrandEndpoint& entry : config.brandEndpoints) {
        // Every text starts with an empty prefix, so an entry without one would take all brands
        // and hide the entries after it.
        if (!entry.brandPrefix.empty() && StartsWith(brandText, entry.brandPrefix))
            return entry.endpoint;
    }
    if (!config.makerEntryPrefix.empty() && StartsWith(config.makerText, config.makerEntryPrefix))
        return config.makerEntryEndpoint;
    return "";
}

bool IsPackageArchiveAddress(std::string_view address) {
    const std::size_t dot = address.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext;
    // The extension runs to the end of the address: "a.ZIP" passes, while "a.zip?x=1" gives
    // "zip?x=1" and does not.
    for (char c : address.substr(dot + 1)) ext.push_back(Lower(c));
    return ext == "zip" || ext == "7z" || ext == "rar";
}

std::optional<VersionFile> ParseVersionFile(std::string_view text) {
    std::size_t pos = 0;
    const auto line1 = NextLine(text, pos);
    const auto line2 = NextLine(text, pos);
    if (!line1 || !line2 || line1->empty() || line2->empty()) return std::nullopt;

    // The value of the leading digits; none at all is 0, as the version check
    // has always taken it. Only a value past the version's 32 bits is refused.
    int64_t value = 0;
    for (std::size_t i = 0; i < line1->size() && (*line1)[i] >= '0' && (*line1)[i] <= '9'; ++i) {
        value = value * 10 + ((*line1)[i] - '0');
        if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    }

    std::string_view line = *line2;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // An address without a scheme is fetched over http, as the downloader does
    // with any address it cannot split; only what cannot be fetched is refused.
    std::string url(line);
    if (url.find("://") == std::string::npos) url = "http://" + url;
    if (!IsWebAddress(url)) return std::nullopt;
    VersionFile file;
    file.networkVersion = static_cast<int32_t>(value);
    file.versionLine = std::string(*line1);
    file.packageUrl = std::move(url);
    return file;
}

std::optional<VersionFile> ReadVersionFile(const std::string& path) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> buffer(kVersionFileReadLimit);
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // A file shorter than the buffer puts the stream in a failed state, which is normal here; the
    // count tells how many bytes are valid. The views into `buffer` end with this function, which
    // is why VersionFile holds copies.
    const auto got = static_cast<std::size_t>(in.gcount());
    return ParseVersionFile(std::string_view(buffer.data(), got));
}

std::string FormatDownloadProgress(uint64_t speed, uint64_t received, uint64_t downloadSize) {
    const double percent =
        downloadSize > 0 ? static_cast<double>(received) / static_cast<double>(downloadSize) * 100.0 : 0.0;
    const double kbPerSecond = static_cast<double>(speed) / 100000.0;
    uint32_t remaining = 0;
    if (kbPerSecond > 0 && downloadSize > received) {
        const double seconds = (static_cast<double>(downloadSize - received) / 1024.0) / kbPerSecond;
        remaining = seconds >= static_cast<double>(std::numeric_limits<uint32_t>::max())
                        ? std::numeric_limits<uint32_t>::max()
                        : static_cast<uint32_t>(seconds);
    }
    const uint32_t hours = remaining / 3600;
    const uint32_t minutes = (remaining % 3600) / 60;
    const uint32_t seconds = remaining % 60;

    char number[64] = {};
    std::string text = "下载进度";
    std::snprintf(number, sizeof number, "%.02f%% ", percent);
    text += number;
    text += "速度";
    // The text says "Kb/s": the number is kilobits per second (the downloader
    // counts KiB, 8192 bits each).
    std::snprintf(number, sizeof number, "%.02fKb/s  ", kbPerSecond * 8.192);
    text += number;
    text += "剩余时间";
    if (hours > 0) text += std::to_string(hours) + "小时";
    if (minutes > 0) text += std::to_string(minutes) + "分钟";
    text += std::to_string(seconds) + "秒";
    return text;
}

}  // namespace pelmora
