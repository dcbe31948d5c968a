#include "platform/base/text.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace quorrel {
namespace {

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << static_cast<std::uint32_t>(c);
  }
}

TEST(Text, TrimRemovesWhiteSpaceOnly) {
  struct Case {
    std::string text, start, end;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n", "", ""},
      {"\u00A0a b\u3000", "a b\u3000", "\u00A0a b"},
      {"\u2028x\u2029", "x\u2029", "\u2028x"},
      // A lone continuation byte, a truncated sequence and U+200B (not
      // White_Space) stop the trim.
      {" \x80 ", "\x80 ", " \x80"},
      {"\xE3\x80 ", "\xE3\x80 ", "\xE3\x80"},
      {"\xE2\x80\x8B \xE2\x80\x8B", "\xE2\x80\x8B \xE2\x80\x8B", "\xE2\x80\x8B \xE2\x80\x8B"},
      // The tail of a space character alone is not a space.
      {"a\x80\x80", "a\x80\x80", "a\x80\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_start(c.text), c.start) << c.text;
    EXPECT_EQ(trim_end(c.text), c.end) << c.text;
    EXPECT_EQ(trim(c.text), trim_start(trim_end(c.text))) << c.text;
  }
}

TEST(Text, HexDigitsAndNumbers) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
  EXPECT_EQ(hex_digit_value(U'\uFF10'), -1);  // a fullwidth digit is not one
  EXPECT_EQ(parse_hex("10FFFF"), 0x10FFFFu);
  EXPECT_EQ(parse_hex("00000000ffffffff"), 0xFFFFFFFFu);
  EXPECT_EQ(parse_hex("100000000"), std::nullopt);
  EXPECT_EQ(parse_hex(""), std::nullopt);
  EXPECT_EQ(parse_hex("+1"), std::nullopt);
  EXPECT_EQ(parse_hex("1 "), std::nullopt);
}

}  // namespace
}  // namespace quorrel
