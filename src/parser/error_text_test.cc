#include "src/parser/error_text_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorrel::parser {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(SplitPieces, OnlyTheFirstThreeSeparatorsCut) {
  struct Row {
    std::string_view text;
    Pieces pieces;
  };
  const Row rows[] = {
      {"def cedar m() { x }", {"def", "cedar", "m", ") { x }"}},
      // The two empty pieces between the blanks use up two of the three cuts.
      {"def   temporal m", {"def", "temporal m"}},
      {"def temporal m{x}", {"def", "temporal", "m{x}"}},
      {"def\u00a0cedar\u3000m (", {"def", "cedar", "m", "("}},
      {"def\tcedar\nm", {"def", "cedar", "m"}},
      {"", {}},
      {"   ", {}},
      {"(((x", {"x"}},
      {"word", {"word"}},
  };
  for (const Row& row : rows) EXPECT_EQ(split_pieces(row.text), row.pieces) << row.text;
}

TEST(CharText, OneWholeCharacter) {
  EXPECT_EQ(char_text("{ x"), "{");
  EXPECT_EQ(char_text("é!"), "é");
  EXPECT_EQ(char_text("\u20ac"), "\u20ac");
  EXPECT_EQ(char_text("\U0001F600x"), "\U0001F600");
  EXPECT_EQ(char_text(""), "");
  EXPECT_EQ(end_of_input_text(), "end of input");
}

TEST(StringToken, ClosedAndUnterminated) {
  EXPECT_EQ(string_token(R"("abc" rest)"), R"("abc")");
  // A backslash does not protect the quote: the token ends at the next quote.
  EXPECT_EQ(string_token(R"("a\"b")"), R"("a\")");
  // 30 ASCII characters without a closing quote: the quote and 20 of them.
  const std::string thirty = "\"" + std::string(30, 'x');
  EXPECT_EQ(string_token(thirty), "\"" + std::string(20, 'x'));
  EXPECT_EQ(string_token(thirty).size(), 21u);
  // A character of several bytes that starts at offset 20 is kept whole.
  const std::string multi = "\"" + std::string(19, 'x') + "\u00e9yyyy";
  EXPECT_EQ(string_token(multi), "\"" + std::string(19, 'x') + "\u00e9");
  // One that starts at offset 19 and runs past 20 ends the cut.
  const std::string straddle = "\"" + std::string(18, 'x') + "\u20acyyyy";
  EXPECT_EQ(string_token(straddle), "\"" + std::string(18, 'x') + "\u20ac");
  EXPECT_EQ(string_token("\"short"), "\"short");
}

}  // namespace
}  // namespace quorrel::parser
