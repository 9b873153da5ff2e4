/*
 * Prepares fixed-size fields for display, trimming them as raw GBK bytes before conversion.
 */
#include "text/gbk.h"

namespace pelmora {

std::string_view UntilNul(std::string_view bytes) {
    size_t nul = bytes.find('\0');
    return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

std::string FieldToUtf8(std::string_view field) {
    std::string_view text = UntilNul(field);
    // Neither value is a GBK trail byte, so no character is halved.
    while (!text.empty() && (text.back() == ' ' || static_cast<unsigned char>(text.back()) == 0xFF))
        text.remove_suffix(1);
    return GbkToUtf8(text);
}

}  // namespace pelmora
