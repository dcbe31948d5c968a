/*
 * Tests the parse-tree helpers on trees made by parsing snippets with the expression entry rule.
 * Each test parses text with parse_expr and finds nodes with find_descendant. It then checks
 * spans, field names, segment lists or entity types, including the per-thread store that
 * name_entity_type keeps.
 */
#include "src/parser/helpers_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorrel::parser {
namespace {

peg::ParseTree parse_expr(std::string_view text) {
  auto tree = QuorrelParser::parse(Rule::expr_entry, text);
  // A failed parse is recorded with the offending text, so the failing snippet shows up in the
  // test output.
  EXPECT_TRUE(tree) << text;
  return std::move(*tree);
}

TEST(Helpers, ChainSpanDropsTrailingBlanksOnly) {
  const std::string text = "a + b   ";
  const peg::ParseTree tree = parse_expr(text);
  const auto add = find_descendant(tree.root(), Rule::add);
  ASSERT_TRUE(add);
  // node_span keeps the three trailing blanks (8 bytes), while chain_span stops right after `b` at
  // 5.
  EXPECT_EQ(node_span(*add), (Span{0, 8}));
  EXPECT_EQ(chain_span(*add), (Span{0, 5}));
  const peg::ParseTree commented = parse_expr("a + b // c\n");
  // The comment is kept inside the span: "a + b // c" is 10 bytes, and only the newline is
  // trimmed.
  EXPECT_EQ(chain_span(*find_descendant(commented.root(), Rule::add)), (Span{0, 10}));
}

TEST(Helpers, FindDescendantTestsTheNodeFirst) {
  const peg::ParseTree tree = parse_expr("f(a.b, c.d)");
  const auto member = find_descendant(tree.root(), Rule::member);
  ASSERT_TRUE(member);
  // Because the start node is tested first, searching from a member node returns that same node.
  EXPECT_EQ(find_descendant(*member, Rule::member), member);
  // Pre-order: the first argument's field comes before the second's.
  EXPECT_EQ(find_descendant(tree.root(), Rule::access_field)->text(), ".b");
  // No `ref_` node occurs in this expression, so the whole pre-order walk ends with nothing.
  EXPECT_EQ(find_descendant(tree.root(), Rule::ref_), std::nullopt);
}

TEST(Helpers, FieldName) {
  const peg::ParseTree tree = parse_expr("x. name");
  EXPECT_EQ(field_name(*find_descendant(tree.root(), Rule::access_field)), "name");
}

TEST(Helpers, NameSegments) {
  EXPECT_EQ(name_segments("Ns :: Photo "), (std::vector<std::string>{"Ns", "Photo"}));
  EXPECT_EQ(name_segments("Photo"), (std::vector<std::string>{"Photo"}));
  // The empty piece between two separators is kept rather than dropped, and empty text still gives
  // one segment.
  EXPECT_EQ(name_segments("a::::b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(name_segments(""), (std::vector<std::string>{""}));
}

TEST(Helpers, MakeEntityType) {
  auto ok = make_entity_type({"Ns", "Photo"}, 3, 9);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->to_string(), "Ns::Photo");
  EXPECT_EQ(make_entity_type({}, 3, 9).error(), (RawParseError{"empty entity type name", 3, 9}));
  EXPECT_EQ(make_entity_type({"if", "x"}, 3, 9).error(),
            (RawParseError{"invalid entity type `if::x`: this identifier is reserved and cannot be used: if", 3, 9}));
  // Only the message prefix is checked; the reason after it comes from the Cedar name constructor.
  EXPECT_EQ(make_entity_type({"a", "", "b"}, 0, 1).error().message.rfind("invalid entity type `a::::b`: ", 0), 0u);
}

TEST(Helpers, ExtractEntityTypeReadsNamesFromTheTree) {
  // A comment sits between `Ns` and `::`. Because the segments come from identifier children, it
  // never becomes part of a segment.
  const peg::ParseTree tree = parse_expr("x is Ns // comment\n  :: Photo");
  const auto tail = find_descendant(tree.root(), Rule::is_tail);
  const auto type = extract_entity_type(*tail->first_child(Rule::add), 0, 1);
  ASSERT_TRUE(type);
  EXPECT_EQ(type->to_string(), "Ns::Photo");
}

// Types are kept by the text of their name on the thread: every name keeps
// its own type however many others were read in between (40 names cycle the
// store several times), and a refused name is refused, at the caller's
// location, every time.
TEST(Helpers, NameEntityTypeGivesEveryNameItsOwnType) {
  std::vector<std::string> names;
  // Forty names over seven namespaces exceed the sixteen store entries, so entries are replaced
  // many times.
  for (int i = 0; i < 40; ++i) names.push_back("Ns" + std::to_string(i % 7) + "::T" + std::to_string(i));
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      // Since 7 and 40 share no factor, k * 7 mod 40 visits all forty names in each round, in a
      // scattered order shifted by the round. Lookups therefore hit both stored and replaced
      // entries.
      const std::string& text = names[(k * 7 + round) % names.size()];
      // The name node is taken from an entity uid literal, the form in which the expression
      // grammar reads a type name.
      const std::string uid = text + "::\"id\"";  // the tree reads this text
      const peg::ParseTree tree = parse_expr(uid);
      const auto type = name_entity_type(*find_descendant(tree.root(), Rule::name), 0, 1);
      ASSERT_TRUE(type) << text;
      EXPECT_EQ(type->to_string(), text);
    }
  }
  // Two different locations are tried. A refused name is never stored, so the second call reports
  // start 5, not the 3 of the first.
  for (const std::uint64_t at : {3u, 5u}) {
    const peg::ParseTree tree = parse_expr("Ns::__cedar::\"id\"");
    const auto type = name_entity_type(*find_descendant(tree.root(), Rule::name), at, at + 1);
    ASSERT_FALSE(type);
    EXPECT_EQ(type.error().start, at);
    EXPECT_EQ(type.error().message.rfind("invalid entity type `Ns::__cedar`: ", 0), 0u);
  }
}

}  // namespace
}  // namespace quorrel::parser
