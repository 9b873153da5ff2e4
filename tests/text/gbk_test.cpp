/*
 * Checks the conversion between UTF-8 and GBK both ways, the handling of input that can't be
 * converted, and the trimming of fixed-width text fields.
 */
#include "text/gbk.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

TEST(Gbk, RoundTripsChineseText) {
    const std::string utf8 = "更新成功！台湾";
    auto gbk = Utf8ToGbk(utf8);
    ASSERT_TRUE(gbk.has_value());
    EXPECT_EQ(gbk->size(), 14u);  // seven double-byte characters
    EXPECT_EQ(static_cast<unsigned char>((*gbk)[0]), 0xB8);  // 更 = B8 FC
    EXPECT_EQ(static_cast<unsigned char>((*gbk)[1]), 0xFC);
    EXPECT_EQ(GbkToUtf8(*gbk), utf8);
}

TEST(Gbk, InvalidInputIsReplacedOrRefused) {
    // The literal is split because "\xFFB" would be read as one hex escape. The bad byte becomes
    // U+FFFD and the B after it survives.
    EXPECT_EQ(GbkToUtf8(std::string("A\xFF" "B", 3)), "A\xEF\xBF\xBD" "B");
    EXPECT_FALSE(Utf8ToGbk("\xC3").has_value());      // truncated UTF-8
    EXPECT_FALSE(Utf8ToGbk("\xF0\x9F\x98\x80").has_value());  // emoji: not in GBK
}

TEST(Gbk, FieldStopsAtNulAndDropsFill) {
    std::string field = *Utf8ToGbk("北京");
    field += "  ";
    field += std::string(3, '\xFF');
    EXPECT_EQ(FieldToUtf8(field), "北京");
    // The explicit length keeps the NUL and "CD" in the string.
    EXPECT_EQ(FieldToUtf8(std::string("AB\0CD", 5)), "AB");
}

}  // namespace
}  // namespace pelmora
