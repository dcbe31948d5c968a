#include "platform/peg/parser.h"

#include <gtest/gtest.h>

namespace peg {
namespace {

enum class R : std::uint8_t { EOI, WHITESPACE, a };

TEST(ParserTest, ParsesToyGrammar) {
  GrammarBuilder b(3);
  b.rule(R::EOI, "EOI", "end of input", Kind::Normal, eoi());
  b.rule(R::WHITESPACE, "WHITESPACE", "whitespace", Kind::SilentAtomic, lit(" "));
  b.rule(R::a, "a", "'a'", Kind::Normal, seq(plus(lit("a")), ref(R::EOI)));
  Grammar g = std::move(b).build();
  auto tree = parse(g, R::a, "a a ");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(debug_string(g, *tree), "a[0,4](EOI[4,4])");
}

}  // namespace
}  // namespace peg
