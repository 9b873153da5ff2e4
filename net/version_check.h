// The version check without its window: which version-file endpoint serves a
// device's brand, how the two-line version file is read, and the text the progress
// bar shows while a package downloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/build_config.h"

namespace pelmora {

// The endpoint of the version file for a device whose brand text (GBK bytes, the
// start of its brand block) is given: the test endpoint for a neutral build,
// else the first brand entry whose prefix the brand text starts with, else the
// maker entry when makerText starts with its prefix, else "" (no check).
std::string SelectVersionEndpoint(std::string_view brandText, const BuildConfig& config);

// True when the text after the last "." of an endpoint is zip, 7z or rar in any
// letter case: such an endpoint found at start-up is the package address itself.
bool IsPackageArchiveAddress(std::string_view address);

// Longest line of the version file that is taken; the rest of a longer line is
// skipped.
constexpr std::size_t kVersionLineChars = 259;
// Bytes of the version file that are looked at; a file whose second line starts
// beyond them counts as having one line.
constexpr std::size_t kVersionFileReadLimit = 64 * 1024;

struct VersionFile {
    int32_t networkVersion = 0;  // value of line 1's leading digits (0: none)
    std::string versionLine;     // line 1 without its line end, shown after "网络版本号："
    std::string packageUrl;      // line 2 without its line end and trailing blanks
};

// Parses the version file's text: two lines ended by LF or CR LF (the second may
// lack its end), further lines ignored. networkVersion is the value of line 1's
// leading digits (0 when it has none); trailing blanks and tabs of line 2 are
// removed. Fails (nullopt) when line 1 or line 2 is missing or empty, when the
// digits' value does not fit in 32 bits, or when line 2 cannot be fetched (a
// scheme other than http or https, no host, a blank or control byte). Line 2
// without a scheme is taken with "http://" in front.
std::optional<VersionFile> ParseVersionFile(std::string_view text);

// Reads at most kVersionFileReadLimit bytes of the file and parses them; nullopt
// also when the file cannot be opened.
std::optional<VersionFile> ReadVersionFile(const std::string& path);

// Progress bar text of a package download (UTF-8): percent of downloadSize,
// speed (KB/s x 100000 as the downloader reports it, shown in kilobits per
// second as its unit "Kb/s" says: 1 KB/s is 8.19Kb/s) and the time left, e.g.
// "下载进度50.00% 速度819.20Kb/s  剩余时间1小时2分钟5秒". With an unknown size
// (0) the percent and the time left are shown as 0.
std::string FormatDownloadProgress(uint64_t speed, uint64_t received, uint64_t downloadSize);

}  // namespace pelmora
