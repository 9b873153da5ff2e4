// UTF-8 <-> wide text (UTF-16 on Windows) for the system calls that take wide
// paths and names. Pelmora keeps every path as UTF-8 text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora {

// Empty when `utf8` is not valid UTF-8.
std::wstring WideFromUtf8(std::string_view utf8);
// Empty when `wide` is not valid in its encoding.
std::string Utf8FromWide(std::wstring_view wide);

// A path from its UTF-8 text and back. std::filesystem's own std::string forms
// are in the ANSI code page on Windows, which would turn a Chinese folder name
// into another name; these are UTF-8 on every system. Empty on text that does
// not convert.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

}  // namespace pelmora
