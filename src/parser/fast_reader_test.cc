// The hand-written reader against the grammar run by the PEG runtime: on
// every text it accepts, the two trees must be identical (rules, spans and
// child order), and it must accept ordinary texts (else it speeds nothing up).
#include "src/parser/fast_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/peg/parse_tree.h"
#include "platform/peg/text_edits.h"
#include "src/parser/grammar.h"

namespace quorrel::parser {
namespace {

// Texts that together reach every rule of both entries, with blanks and
// comments in the places where spans depend on them.
constexpr std::string_view kPolicies[] = {
    "permit(principal, action, resource);",
    "forbid ( principal , action , resource , ) ;",
    "@id(\"p\") @advice ( \"x\" ) @flag\npermit(principal == User::\"alice\", action in [Action::\"read\", "
    "Action::\"write\",], resource is Photo in Album::\"a\");",
    "permit(principal: User, action, resource: Ns::Doc is Doc) when { true } unless { false };",
    "permit(principal is User in Group::\"g\" , action == Action::\"a\"  , resource in ?resource)\n"
    "  when { principal == ?principal && ?other };",
    "permit(principal, action, resource) when { context.x.y >= 3 && principal has name && "
    "resource.owner == principal || !context.a };",
    "permit(principal, action, resource) when { if context has region then context.region == \"eu\" "
    "else if a then b else c };",
    "permit(principal, action, resource) when { [1, 2, 3].contains(context.level) && [] == [ ] && [,] };",
    "permit(principal, action, resource) when { {level: principal.level, \"k\": 4, if: 1}.level < 4 };",
    "permit(principal, action, resource) when { - - -context.delta < 10 * 2 + resource.q % 3 / 1 - 4 };",
    "permit(principal, action, resource) when { ! ! !a && !!b && -1 != -(2) };",
    "permit(principal, action, resource) when { a has if.b.c && a has if && a has \"s\" && a like \"*x\" };",
    "permit(principal, action, resource) when { a is B && a is B in C::\"c\" && a in b in c };",
    "permit(principal, action, resource) when { ip(\"10.0.0.0/8\").isInRange(x,) && f() && "
    "a.b(c, d)[0][\"e\"] };",
    "permit(principal, action, resource) when { A::B::C::\"x\" == A::B && A::{a: 1, b: true, c: \"s\",} };",
    "permit(principal, action, resource) when { a == if::x && then && else.in };",
    "permit(principal, action, resource) when { temporal { formerly within 1h A::\"x\"::request{} } };",
    "permit(principal, action, resource) when { (a) && temporal {x {\"}\" y} z} } unless temporal { b };",
    "permit(principal, action, resource) when guardrails { a } when temporal {};",
    "permit(principal, action, resource) when { a = b < c <= d > e >= f == g != h };",
    "// lead\npermit(principal, action, resource) // trail\n when { a // in\n && b } ; // end",
    "\t\r\n permit(principal,action,resource)when{a}unless{b};\n\n",
    "def cedar m(?a, ?b) { ?a && ?b };\ndef temporal t ( ) { x { y } };\npermit(principal, action, resource);",
    "permit(principal, action, resource) when { a.permit.when.unless.true };",
    "permit(principal, action, resource) when { \"a\\\"b\\\\\" == \"\\u{1F600}\" && \"é\" };",
    "",
    "  // only a comment",
};

constexpr std::string_view kExpressions[] = {
    "a", " a && b ", "if a then b else c", "?p.x", "principal in Group::\"g\"", "[a, b, ].c",
};

// Pieces the mutations insert: token starts and ends, blanks, comments.
constexpr std::string_view kPieces[] = {
    " ",    "\n", "//c\n", "(",  ")",    "[",    "]",        "{",   "}",     ",", ":", "::", ";",
    "\"",   "\\", "!",     "-",  "&&",   "||",   "=",        "<",   "@",     "?", ".", "if", "then",
    "else", "in", "has",   "is", "like", "true", "temporal", "def", "cedar", "x", "1", "é",
};

std::string dump(Rule start, std::string_view text, bool fast) {
  if (fast) {
    const auto tree = fast_read(start, text);
    return tree ? peg::debug_string(policy_grammar(), *tree) : "<none>";
  }
  const auto tree = QuorrelParser::parse(start, text, QuorrelParser::default_options(text));
  return tree ? peg::debug_string(policy_grammar(), *tree) : "<fails>";
}

// The reader's tree when it gives one; whether it gave one.
bool agrees(Rule start, std::string_view text) {
  const std::string fast = dump(start, text, true);
  if (fast == "<none>") return false;
  EXPECT_EQ(fast, dump(start, text, false)) << "text: " << text;
  return true;
}

TEST(FastReader, GivesTheGrammarsTreeForOrdinaryTexts) {
  for (std::string_view text : kPolicies) EXPECT_TRUE(agrees(Rule::policies, text)) << text;
  for (std::string_view text : kExpressions) EXPECT_TRUE(agrees(Rule::expr_entry, text)) << text;
}

TEST(FastReader, GivesUpWhereTheGrammarBacktracksOrFails) {
  for (std::string_view text : {
           "permit(principal, action, resource) when { a",                // no end
           "permit(principal, action, resource) when { {if::x: 1} };",    // `if` key read twice
           "permit(principal, action, resource) when { temporal { a };",  // unbalanced block
           "def(principal, action, resource);",                           // `def` read as an effect
           "permit(principal, action, resource) when { if::x };",         // `if` read twice
       }) {
    const std::string fast = dump(Rule::policies, text, true);
    if (fast != "<none>") {
      EXPECT_EQ(fast, dump(Rule::policies, text, false)) << text;
    }
  }
  EXPECT_EQ(dump(Rule::policy, "permit(principal, action, resource);", true), "<none>");
}

// The reader reads up to the grammar's nesting limit and leaves the text one
// level deeper to the grammar, which refuses it.
TEST(FastReader, NestingBeyondTheLimitIsLeftToTheGrammar) {
  const std::size_t n = kFastReaderNesting;
  auto parens = [](std::size_t levels) { return std::string(levels, '(') + "a" + std::string(levels, ')'); };
  // The macro body is a level of its own.
  auto braces = [](std::size_t levels) {
    return "def cedar m() {" + std::string(levels - 1, '{') + std::string(levels - 1, '}') + "};";
  };
  auto calls = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "a.f(";
    return text + "a" + std::string(levels, ')');
  };
  const struct {
    Rule start;
    std::string at_limit;
    std::string past_limit;
  } cases[] = {
      {Rule::expr_entry, parens(n), parens(n + 1)},
      {Rule::policies, braces(n), braces(n + 1)},
      {Rule::expr_entry, calls(n), calls(n + 1)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(agrees(c.start, c.at_limit)) << c.at_limit;
    EXPECT_EQ(dump(c.start, c.past_limit, true), "<none>") << c.past_limit;
    EXPECT_EQ(dump(c.start, c.past_limit, false), "<fails>") << c.past_limit;
  }
}

// Seeded random edits of the texts above: wherever the reader answers, it
// answers with the grammar's tree.
TEST(FastReader, AgreesWithTheGrammarOnEditedTexts) {
  peg::TextEdits edits(0x2545F4914F6CDD1Dull);
  std::size_t answered = 0;
  std::size_t cases = 0;
  for (int round = 0; round < 40; ++round) {
    for (std::string_view base : kPolicies) {
      const std::string text = edits.edit(base, kPieces, peg::TextEdits::Kinds::EraseInsertOverwrite);
      ++cases;
      answered += agrees(Rule::policies, text) ? 1 : 0;
      answered +=
          agrees(Rule::expr_entry, text.substr(text.find('{') == std::string::npos ? 0 : text.find('{') + 1)) ? 1 : 0;
    }
  }
  // Many edits keep the text valid; the reader must read those.
  EXPECT_GT(answered, cases / 10);
}

}  // namespace
}  // namespace quorrel::parser
