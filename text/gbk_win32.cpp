// GBK conversion on Windows, with code page 936 through UTF-16.
#include <windows.h>

#include <vector>

#include "text/gbk.h"

namespace pelmora {
namespace {

constexpr UINT kGbkCodePage = 936;

// `flags` MB_ERR_INVALID_CHARS makes invalid input a failure; without it,
// invalid bytes become U+FFFD (or the code page's default character).
std::optional<std::wstring> ToWide(UINT codePage, DWORD flags, std::string_view in) {
    if (in.empty()) return std::wstring();
    const int n = MultiByteToWideChar(codePage, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, flags, in.data(), static_cast<int>(in.size()), out.data(), n);
    return out;
}

std::optional<std::string> FromWide(UINT codePage, const std::wstring& in, bool strict) {
    if (in.empty()) return std::string();
    BOOL usedDefault = FALSE;
    // WC_ERR_INVALID_CHARS is for UTF-8 only; for code page 936 a missing
    // character shows as "used the default character".
    const DWORD flags = codePage == CP_UTF8 && strict ? WC_ERR_INVALID_CHARS : 0;
    BOOL* used = codePage == CP_UTF8 ? nullptr : &usedDefault;
    const int n = WideCharToMultiByte(codePage, flags, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, used);
    if (n <= 0 || (strict && usedDefault)) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(codePage, flags, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
    // Byte by byte on failure keeps the rule "invalid bytes become U+FFFD" even
    // where the strict conversion of the whole text refuses.
    if (auto wide = ToWide(kGbkCodePage, MB_ERR_INVALID_CHARS, gbk)) return FromWide(CP_UTF8, *wide, false).value_or("");
    std::string out;
    std::size_t i = 0;
    while (i < gbk.size()) {
        const unsigned char c = static_cast<unsigned char>(gbk[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (i + 1 < gbk.size()) {
            if (auto pair = ToWide(kGbkCodePage, MB_ERR_INVALID_CHARS, gbk.substr(i, 2))) {
                out += FromWide(CP_UTF8, *pair, false).value_or("");
                i += 2;
                continue;
            }
        }
        if (auto one = ToWide(kGbkCodePage, MB_ERR_INVALID_CHARS, gbk.substr(i, 1))) {
            out += FromWide(CP_UTF8, *one, false).value_or("");
        } else {
            out += "\xEF\xBF\xBD";
        }
        ++i;
    }
    return out;
}

std::optional<std::string> Utf8ToGbk(std::string_view utf8) {
    const std::optional<std::wstring> wide = ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, utf8);
    if (!wide) return std::nullopt;
    return FromWide(kGbkCodePage, *wide, true);
}

}  // namespace pelmora
