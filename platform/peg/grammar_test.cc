#include "platform/peg/grammar.h"

#include <gtest/gtest.h>

namespace peg {
namespace {

enum class R : std::uint8_t { EOI, WHITESPACE, a };

TEST(GrammarTest, BuildsMinimalGrammar) {
  GrammarBuilder b(3);
  b.rule(R::EOI, "EOI", "end of input", Kind::Normal, eoi());
  b.rule(R::WHITESPACE, "WHITESPACE", "whitespace", Kind::SilentAtomic, lit(" "));
  b.rule(R::a, "a", "'a'", Kind::Normal, seq(plus(lit("a")), ref(R::EOI)));
  Grammar g = std::move(b).build();
  EXPECT_EQ(g.rule_count(), 3u);
  EXPECT_EQ(g.name(R::a), "a");
  EXPECT_EQ(g.whitespace_rule(), 1);
  EXPECT_EQ(g.comment_rule(), -1);
}

}  // namespace
}  // namespace peg
