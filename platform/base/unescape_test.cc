#include "platform/base/unescape.h"

#include <gtest/gtest.h>

#include <string>

namespace quorrel {
namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(UnescapeTest, Table) {
  const Case cases[] = {
      {R"(plain é)", "plain é"},
      {R"(\"\'\\)", "\"'\\"},
      {R"(a\0b)", std::string("a\0b", 3)},
      {R"(\n\r\t)", "\n\r\t"},
      {R"(a\qb)", R"(a\qb)"},
      {R"(\u{41})", "A"},
      {R"(\u{+41}\u{e9}\u{1F600})", "Aé\xF0\x9F\x98\x80"},
      {R"(\u{d800})", R"(\u{d800})"},
      {R"(\u{110000})", R"(\u{110000})"},
      {R"(\u{})", R"(\u{})"},
      {R"(\u{123456789})", R"(\u{123456789})"},
      {R"(\u{41)", R"(\u{41)"},
      {R"(\u{41 tail)", R"(\u{41 tail)"},
      {R"(\u41)", R"(\u41)"},
      {R"(\x4g)", std::string("\x04g")},
      {R"(\xe9)", "é"},
      {R"(\xg)", R"(\xg)"},
      {R"(\x)", R"(\x)"},
      {"end\\", "end\\"},
      {"\\", "\\"},
  };
  // The input is streamed so a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(unescape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorrel
