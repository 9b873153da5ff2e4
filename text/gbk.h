// GBK <-> UTF-8 conversion (iconv; code page 936 on Windows). Texts stored on the
// device and in packages are GBK; Pelmora keeps them as raw bytes and converts
// only to show them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// GBK bytes to UTF-8. Bytes that are not valid GBK become U+FFFD; never fails.
std::string GbkToUtf8(std::string_view gbk);

// UTF-8 to GBK; nullopt when the text holds invalid UTF-8 or a character GBK lacks.
std::optional<std::string> Utf8ToGbk(std::string_view utf8);

// The bytes before the first NUL (all of them when there is none).
std::string_view UntilNul(std::string_view bytes);

// GBK text of a fixed-size field shown to the user: up to the first NUL, trailing
// blanks and 0xFF fill removed, converted to UTF-8.
std::string FieldToUtf8(std::string_view field);

}  // namespace pelmora
