#include "text/wide_text.h"

#include <filesystem>
#include <system_error>

namespace pelmora {

// std::filesystem::path converts between the narrow UTF-8 form and the system's
// wide form; it throws on text that does not convert.
std::wstring WideFromUtf8(std::string_view utf8) {
    try {
        return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
    } catch (const std::exception&) {
        return std::wstring();
    }
}

std::string Utf8FromWide(std::wstring_view wide) {
    try {
        const std::u8string u = std::filesystem::path(std::wstring(wide)).u8string();
        return std::string(u.begin(), u.end());
    } catch (const std::exception&) {
        return std::string();
    }
}

std::filesystem::path PathFromUtf8(std::string_view utf8) {
    try {
        return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
    } catch (const std::exception&) {
        return std::filesystem::path();
    }
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    try {
        const std::u8string u = path.u8string();
        return std::string(u.begin(), u.end());
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace pelmora
