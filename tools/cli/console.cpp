/*
 * Formats printf-style text into the C++ streams and measures UTF-8 text in terminal columns.
 * Redrawing a line and padding a table cell both rest on that measure, not on byte counts. The
 * width of the last drawn line stays with the caller, who passes the same variable to each redraw.
 */
#include "tools/cli/console.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <vector>

namespace pelmora::cli {
namespace {

// The wide ranges of East Asian text: Hangul Jamo, CJK radicals to Yi, Hangul
// syllables, CJK compatibility, the full-width forms and the supplementary
// ideographic planes.
bool IsWide(uint32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

namespace {

void PrintTo(std::ostream& out, const char* format, va_list args) {
    va_list copy;
    // Measuring uses up a va_list, so it runs on a copy and `args` is still unread for the second
    // pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return;
    // The extra byte holds the terminating NUL, which is not written to the stream.
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    out.write(text.data(), length);
}

}  // namespace

void Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    PrintTo(std::cout, format, args);
    va_end(args);
}

void PrintError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    PrintTo(std::cerr, format, args);
    va_end(args);
}

std::string RewrittenLine(std::string_view line, std::size_t& lastColumns) {
    std::string out = "\r";
    out += line;
    const std::size_t columns = TerminalColumns(line);
    // Without escapes, going from 10 columns to 7 writes 3 blanks over the tail, then the line
    // again so the cursor ends right after it.
    if (ErrorTakesEscapes())
        out += "\033[K";
    else if (lastColumns > columns)
        out += std::string(lastColumns - columns, ' ') + "\r" + std::string(line);
    lastColumns = columns;
    return out;
}

std::size_t TerminalColumns(std::string_view utf8) {
    std::size_t columns = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The mask keeps the lead byte's payload: E5 8C 97 has length 3, so 0xE5 & 0x0F gives 5,
        // and the loop builds 0x5317, two columns.
        uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        columns += IsWide(c) ? 2 : 1;
        i += length;
    }
    return columns;
}

std::string PadToColumns(std::string_view utf8, std::size_t columns) {
    std::string out(utf8);
    // Text already at or past `columns` comes back whole, never cut.
    for (std::size_t used = TerminalColumns(utf8); used < columns; ++used) out.push_back(' ');
    return out;
}

}  // namespace pelmora::cli
