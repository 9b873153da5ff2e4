/*
 * Turns a raw storage descriptor field into short printable text and compares such text with the
 * configured vendor. The offset form bounds the field within its buffer and passes it to the
 * string_view form, which tries hexadecimal first and falls back to the plain characters. No state
 * is kept between calls.
 */
#include "device/companion_drive.h"

#include <algorithm>
#include <cctype>

namespace pelmora {
namespace {

bool IsPrintable(unsigned char c) { return c >= 0x20 && c < 0x7F; }
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Knows lower-case letters only, so the decoder lowers each character first.
int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string TrimDescriptorText(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && IsSpace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && IsSpace(static_cast<unsigned char>(s[e - 1]))) --e;
    return b == e ? s : s.substr(b, e - b);  // a text of white space only stays as it is
}

bool IsCompanionVendor(const BuildConfig& config, const std::string& vendor) {
    const std::string& want = config.driveVendorText;
    // The sizes must match first, because std::equal reads as many characters from want as vendor
    // holds.
    return vendor.size() == want.size() && std::equal(vendor.begin(), vendor.end(), want.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string DecodeDescriptorText(const uint8_t* buffer, std::size_t size, int64_t offset) {
    if (offset <= 0 || static_cast<uint64_t>(offset) >= size) return std::string();
    const char* start = reinterpret_cast<const char*>(buffer) + offset;
    const std::size_t room = size - static_cast<std::size_t>(offset);
    std::size_t n = 0;
    while (n < room && start[n] != '\0') ++n;
    return DecodeDescriptorText(std::string_view(start, n));
}

std::string DecodeDescriptorText(std::string_view field) {
    if (const std::size_t nul = field.find('\0'); nul != std::string_view::npos) field = field.substr(0, nul);

    std::string text;
    bool hex = !field.empty();
    int high = -1;
    for (char ch : field) {
        unsigned char c = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(ch)));
        // White space counts as the digit 0, so "5 " gives 0x50, 'P'.
        if (IsSpace(c)) c = '0';
        const int digit = HexDigit(c);
        if (digit < 0) {
            hex = false;
            break;
        }
        if (high < 0) {
            high = digit;
            continue;
        }
        // Two digits make one character: "555342" gives "USB". An odd last digit finds no partner
        // and is dropped.
        const unsigned char byte = static_cast<unsigned char>(high << 4 | digit);
        high = -1;
        if (byte != 0 && !IsPrintable(byte)) {
            hex = false;
            break;
        }
        if (byte != 0) text.push_back(static_cast<char>(byte));
    }
    if (!hex) {
        // A failed hexadecimal attempt can leave characters behind, as "41zz" leaves "A".
        text.clear();
        for (char ch : field) {
            if (!IsPrintable(static_cast<unsigned char>(ch))) return std::string();
            text.push_back(ch);
        }
    }
    // Trimmed before the cut, so leading blanks do not use up the 103 characters.
    text = TrimDescriptorText(text);
    if (text.size() > kMaxDescriptorText) text.resize(kMaxDescriptorText);
    return text;
}

}  // namespace pelmora
