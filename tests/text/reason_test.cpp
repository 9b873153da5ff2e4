#include "text/reason.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace pelmora {
namespace {

// True when the UTF-8 text holds at least one Han character.
bool HasHan(const std::string& text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        // U+4E00..U+9FFF: E4 B8 80 .. E9 BF BF
        if (b0 >= 0xE4 && b0 <= 0xE9 && (b0 != 0xE4 || b1 >= 0xB8)) return true;
    }
    return false;
}

// The runs of Latin letters in a text, placeholders left out.
std::set<std::string> LatinWords(const std::string& text) {
    std::set<std::string> words;
    std::string word;
    for (char ch : text) {
        if (std::isalpha(static_cast<unsigned char>(ch))) {
            word += ch;
            continue;
        }
        if (!word.empty()) words.insert(word);
        word.clear();
    }
    if (!word.empty()) words.insert(word);
    return words;
}

// What may stay Latin in a Chinese reason: hex digits after 0x, units, the
// names of protocols, formats and the device's bus.
bool AllowedLatin(const std::string& word) {
    static const std::set<std::string> kAllowed = {"ms", "HTTP", "USB", "rar", "zip", "z", "dpq", "CRC", "A", "B",
                                                   "C", "D", "b"};
    if (kAllowed.count(word)) return true;
    // 0xF3, 0x7000, 0x160: the x and the hex letters that follow it.
    if (word[0] == 'x') {
        for (std::size_t i = 1; i < word.size(); ++i)
            if (!std::isxdigit(static_cast<unsigned char>(word[i]))) return false;
        return true;
    }
    return false;
}

TEST(ReasonCatalogueTest, EveryCodeHasAChineseAndAnEnglishWording) {
    const auto& catalogue = ReasonCatalogue();
    ASSERT_EQ(catalogue.size(), static_cast<std::size_t>(ReasonCode::kCount));
    for (std::size_t i = 1; i < catalogue.size(); ++i) {
        const ReasonEntry& e = catalogue[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(static_cast<std::size_t>(e.code), i);
        EXPECT_NE(std::string(e.en), "");
        EXPECT_TRUE(HasHan(e.zh)) << e.zh;
        for (const std::string& word : LatinWords(e.zh)) EXPECT_TRUE(AllowedLatin(word)) << word << " in " << e.zh;
        // Every argument the English takes, the Chinese takes too.
        for (char n = '0'; n <= '9'; ++n) {
            const std::string slot = std::string("{") + n + "}";
            EXPECT_EQ(std::string(e.en).find(slot) != std::string::npos, std::string(e.zh).find(slot) != std::string::npos)
                << slot;
        }
    }
}

TEST(ReasonTest, ACauseRendersInsideItsContextInEachWording) {
    const Reason cause = R(ReasonCode::kCmdStatus, {"0xF3", 1});
    const Reason reason = R(ReasonCode::kWritingRegion, {R(ReasonCode::kRegionAux), 1, "0x20000", 4096}).Because(cause);
    EXPECT_EQ(reason.English(),
              "writing the region B (auxiliary data) at area 1 address 0x20000 (4096 bytes): 0xF3: the device answered "
              "with status 1");
    EXPECT_EQ(reason.Chinese(), "写入区域 B（辅助数据）（存储区 1，地址 0x20000，4096 字节）：0xF3：设备回答了失败状态 1");
    ASSERT_NE(reason.Cause(), nullptr);
    EXPECT_EQ(reason.Cause()->Code(), ReasonCode::kCmdStatus);
}

TEST(ReasonTest, NoReasonIsEmptyInBothWordings) {
    const Reason none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.Chinese(), "");
    EXPECT_EQ(none.English(), "");
    EXPECT_TRUE(R(ReasonCode::kWriteStopped).Because(none).Cause() == nullptr);
}

TEST(ReasonTest, TheSystemsOwnWordsAreCarriedAsTheyAre) {
    const Reason reason = R(ReasonCode::kDownloadCannotConnect)
                              .Because(R(ReasonCode::kSystemSaid, {"Couldn't resolve host name"}));
    EXPECT_EQ(reason.English(), "cannot connect: Couldn't resolve host name");
    EXPECT_EQ(reason.Chinese(), "无法连接服务器：系统提示：Couldn't resolve host name");
}

}  // namespace
}  // namespace pelmora
