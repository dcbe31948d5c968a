// The hand-written reader against the grammar run by the PEG runtime: on
// shallow, short texts it must accept exactly what the grammar accepts, with
// identical trees (rules, spans and child order).
#include "src/extension/temporal/fast_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/peg/parse_tree.h"
#include "platform/peg/text_edits.h"
#include "src/extension/temporal/grammar.h"

namespace quorrel::extension::temporal {
namespace {

constexpr std::string_view kTexts[] = {
    "?a&&?b",
    "?a // note\n&& ?b",
    "! ! ?p",
    "formerlywithin 1h ?a",
    "formerly within 1 h ?a",
    "formerly within -5m ?a",
    "formerly within ?w ?a",
    "formerly (?a)",
    "formerly within 1h ?a since within 1h ?b",
    "(?a && ?b) since within 5m ?c",
    "exists (since: Timepoint). tp(since)",
    "tp ( $t )",
    "tpx($t)",
    "tp($t) == 1",
    "true_1 == True",
    "x == 007",
    "countfor (e: E). where x == 1 > 1",
    "(count for (e: E). where x == 1) >= 2",
    "(f(x))",
    "a<=b",
    "A::B::\"act\"::started { k: 1 }",
    "A::\"a\"::k{a: 1, b.c: ?p} {x: 1} {}",
    "?p { a: 1 }",
    "f(?w, 5m, x, \"s\", g(y), x == 1, count for (e: E). where x == 1)",
    "x == [1, \"a\", x, [true]]",
    "x == context . a",
    "x == principal.a.b",
    "x == \"a\\\"b\"",
    "x == decimal ( \"1.5\" )",
    "sum $x for ($x: Long), ($y: T::U). where tp($x) > 3",
    "x == *",
    "x == $b && y == ?p && z == false",
    "formerly within 1h Action::\"login\"::request{}",
    "count_within(1h, Action::\"read\"::request{}) > 3",
    "!formerly within 24h Action::\"lock\"::request{} && previous within 5m Action::\"view\"::request{}",
    "formerly within 1h A::\"x\"::request{input.ip: k} // c",
    "f(f(f(x)))",
    "count for ($t: Timepoint). where tp($t)",
    "3 < count_within(?w, ?s)",
    "formerly within 1h formerly within 1h ?a",
    "x.y == 1",
    "a == b == c",
    "",
};

// Pieces the edit test splices into the texts: single punctuation marks, operators, keywords of
// the grammar, and "é", a character outside the ASCII ranges that `ident` accepts.
constexpr std::string_view kPieces[] = {
    " ",   "\n",  "//c\n", "(",       ")",       "[",         "]",      "{",        "}",        ",",      ":",
    "::",  ".",   "\"",    "\\",      "!",       "-",         "&&",     "==",       "<",        "?",      "$",
    "*",   "1",   "h",     "x",       "tp",      "since",     "within", "formerly", "previous", "exists", "count",
    "sum", "for", "where", "decimal", "context", "principal", "true",   "é",
};

std::string dump(Rule start, std::string_view text, bool fast) {
  if (fast) {
    const auto tree = fast_read(start, text);
    return tree ? peg::debug_string(temporal_grammar(), *tree) : "<none>";
  }
  const auto tree = TemporalParser::parse(start, text);
  return tree ? peg::debug_string(temporal_grammar(), *tree) : "<none>";
}

// Each text is checked both as a `temporal` block body and as a `def temporal` body, because the
// two entry rules try different first alternatives.
void expect_same(std::string_view text) {
  for (Rule start : {Rule::condition_entry, Rule::temporal_macro_body_entry}) {
    EXPECT_EQ(dump(start, text, true), dump(start, text, false)) << "text: " << text;
  }
}

TEST(TemporalFastReader, AcceptsWhatTheGrammarAcceptsWithTheSameTree) {
  for (std::string_view text : kTexts) expect_same(text);
  EXPECT_NE(dump(Rule::condition_entry, kTexts[0], true), "<none>");
  // `fast_read` accepts only the two entry rules, so a valid condition started at
  // `Rule::condition` still gives nothing.
  EXPECT_EQ(dump(Rule::condition, kTexts[0], true), "<none>");
}

// The reader reads up to the grammar's nesting limit: it gives up at the
// first call the grammar would refuse, and the grammar refuses the text one
// level deeper.
TEST(TemporalFastReader, NestingBeyondTheLimitIsLeftToTheGrammar) {
  // Each read case sits just below the limit and its refused case two levels deeper, so both sides
  // of the boundary are exercised.
  const std::size_t n = kFastReaderNesting;
  auto parens = [](std::size_t levels) { return std::string(levels, '(') + "?a" + std::string(levels, ')'); };
  // The arrays sit inside a call argument, so the call and the arrays each add levels of their
  // own.
  auto arrays = [](std::size_t levels) {
    return "f(" + std::string(levels, '[') + "1" + std::string(levels, ']') + ")";
  };
  const struct {
    std::string read;
    std::string refused;
  } cases[] = {
      {parens(n - 1), parens(n + 1)},
      {arrays(n - 2), arrays(n)},
  };
  for (const auto& c : cases) {
    EXPECT_NE(dump(Rule::condition_entry, c.read, true), "<none>") << c.read;
    expect_same(c.read);
    // The reader must give up here rather than accept a text the runtime refuses, and the next
    // line confirms the runtime does refuse it.
    EXPECT_EQ(dump(Rule::condition_entry, c.refused, true), "<none>") << c.refused;
    EXPECT_EQ(dump(Rule::condition_entry, c.refused, false), "<none>") << c.refused;
  }
  // Macro calls nested without the runtime's memo: the call budget ends the
  // read long before the work grows out of bounds.
  std::string calls;
  // Builds forty calls `f(` around `x`, 121 characters in all.
  for (int i = 0; i < 40; ++i) calls += "f(";
  calls += "x";
  for (int i = 0; i < 40; ++i) calls += ")";
  EXPECT_EQ(dump(Rule::condition_entry, calls, true), "<none>");
}

TEST(TemporalFastReader, AgreesWithTheGrammarOnEditedTexts) {
  peg::TextEdits edits(0x9E3779B97F4A7C15ull);
  // 30 rounds over the 43 texts give 1290 edited texts, each compared under both entry rules.
  for (int round = 0; round < 30; ++round) {
    for (std::string_view base : kTexts) {
      // Each edit erases or inserts text in a copy of `base`, drawing what it inserts from
      // `kPieces`. Most results no longer parse, which exercises the reader's backtracking and
      // rejection paths.
      const std::string text = edits.edit(base, kPieces, peg::TextEdits::Kinds::EraseInsert);
      expect_same(text);
    }
  }
}

}  // namespace
}  // namespace quorrel::extension::temporal
