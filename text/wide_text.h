// UTF-8 <-> wide text (UTF-16 on Windows) for the system calls that take wide
// paths and names. Pelmora keeps every path as UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace pelmora {

// Empty when `utf8` is not valid UTF-8.
std::wstring WideFromUtf8(std::string_view utf8);
// Empty when `wide` is not valid in its encoding.
std::string Utf8FromWide(std::wstring_view wide);

}  // namespace pelmora
