// The storage descriptor's text fields as the companion-drive scan reads them,
// on every system.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "device/companion_drive.h"

namespace pelmora {
namespace {

TEST(DecodeDescriptorText, HexPlainAndTrimmed) {
    struct Case {
        const char* field;
        const char* text;
    };
    const Case cases[] = {
        {"qorvatg ", "qorvatg"},                 // inquiry form, blank-padded
        {"  QorVatg", "QorVatg"},                // case is kept; the comparison ignores it
        {"716f72766174672020", "qorvatg"},       // hexadecimal digits of the text
        {"ab", "ab"},                            // 0xAB is not printable: taken as it is
        {"qor\x01vatg", ""},                     // not printable: no text
        {"", ""},
    };
    // A blank counts as the digit 0: here it makes the fifth byte 0x06, which is not
    // printable, so the field is taken as it is.
    EXPECT_EQ(DecodeDescriptorText("716F7276 6174672020"), "716F7276 6174672020");
    EXPECT_EQ(DecodeDescriptorText("7120 "), "q");  // the trailing blank pairs with nothing
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeDescriptorText(c.field), c.text) << c.field;
    }
    EXPECT_EQ(DecodeDescriptorText(std::string(200, 'x')).size(), kMaxDescriptorText);

    const uint8_t buffer[] = {0, 0, 0, 0, 'q', 'o', 'r', 'v', 'a', 't', 'g', ' ', 0, 'z'};
    EXPECT_EQ(DecodeDescriptorText(buffer, sizeof buffer, 4), "qorvatg");
    EXPECT_EQ(DecodeDescriptorText(buffer, sizeof buffer, 0), "");
    EXPECT_EQ(DecodeDescriptorText(buffer, sizeof buffer, -3), "");
    EXPECT_EQ(DecodeDescriptorText(buffer, sizeof buffer, 99), "");
}

}  // namespace
}  // namespace pelmora
