/*
 * Tests the macro definition checks end to end. Each table case parses a policy text, runs
 * check_defs on its macros and compares the first failure (code, arguments and span) with the
 * expected one, or expects no failure. Further tests pin the depth refusal for very long and very
 * deep bodies, the exact rendered text of every code, the ordering done by fmt_params and the
 * argument counting of check_arity.
 */
#include "src/macros/registry.h"

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/base/limits.h"
#include "src/parser/parse.h"

namespace quorrel::macros {

// Failing expectations show the code, its arguments, the span and the message.
void PrintTo(const MacroCheckError& error, std::ostream* os);
// Prints the raw code number, the arguments, the span as start..end and then the rendered message,
// so a mismatch shows both the data and the text a user would see.
void PrintTo(const MacroCheckError& error, std::ostream* os) {
  *os << "code " << static_cast<int>(error.code) << " {" << fmt::format("{}", fmt::join(error.args, ", ")) << "} "
      << error.span.start << ".." << error.span.end << ": " << error.message();
}

namespace {

using enum MacroCheckCode;

// The first failure of the definition checks on a policy text; nothing when
// they pass.
std::optional<MacroCheckError> check(const std::string& text) {
  auto set = parser::parse_policies(text);
  // A text that does not parse is recorded as a test failure, and nullopt is returned, so the case
  // cannot pass by accident.
  if (!set) {
    ADD_FAILURE() << "does not parse: " << text;
    return std::nullopt;
  }
  // Only the first failure is compared, because check_defs stops there.
  auto r = check_defs(set->macros);
  if (r) return std::nullopt;
  return r.error();
}

TEST(RegistryTest, DefinitionChecks) {
  // An empty optional means the text is expected to pass.
  const std::optional<MacroCheckError> ok;
  // Spans are byte ranges. 0..27 covers all of `def cedar count() { true };` including its `;`,
  // and 24..48 is the second definition that follows the 23 bytes and newline of the first. Inside
  // bodies the offsets count from the body text: `g(1)` gives 0..4, `ns::p(1)` 0..8, and
  // `g(Action::"a"::request{})` 0..25.
  const std::pair<std::string, std::optional<MacroCheckError>> cases[] = {
      {"def cedar count() { true };", MacroCheckError{kReservedName, {"count"}, {0, 27}}},
      {"def cedar Count() { true }; def cedar counts() { true }; def cedar exists() { true };", ok},
      {"def cedar a() { true };\ndef cedar a() { false };",
       MacroCheckError{kDuplicateDefinition, {"a", "0"}, {24, 48}}},
      {"def cedar f(?a) { decimal(\"1.0\") == ?a };", ok},
      {"def cedar f() { g(1) };", MacroCheckError{kMacroCallInCedarBody, {"g"}, {0, 4}}},
      {"def cedar f() { ns::p(1) };", MacroCheckError{kMacroCallInCedarBody, {"ns::p"}, {0, 8}}},
      {"def cedar f(?b, ?a) { ?x };", MacroCheckError{kUndeclaredParameter, {"cedar", "x", "?a, ?b"}, {0, 2}}},
      {"def temporal f(?b, ?a) { Action::\"a\"::request{f: ?x} };",
       MacroCheckError{kUndeclaredParameter, {"temporal", "x", "?a, ?b"}, {0, 27}}},
      {"def temporal f() { count for ($t: Timepoint). where (Action::\"a\"::request{} && tp($t)) };", ok},
      {"def temporal f() { g(Action::\"a\"::request{}) };", MacroCheckError{kMacroCallInTemporalBody, {}, {0, 25}}},
      {"def temporal f(?a, ?a) { ?a };", ok},
      {"def temporal f(?w) { formerly within ?v Action::\"a\"::request{} };",
       MacroCheckError{kUndeclaredParameter, {"temporal", "v", "?w"}, {0, 42}}},
  };
  // The case's text is printed beside a failed expectation, to tell the table rows apart.
  for (const auto& [text, want] : cases) EXPECT_EQ(check(text), want) << text;
}

// A flat chain is one level of nesting however long; a run of negations
// nests once per `!`.
TEST(RegistryTest, DeepBodiesAreRefused) {
  std::string chain = "Action::\"a\"::request{}";
  // Builds a chain of 100001 operands, which must pass because a flat `&&` chain is one level of
  // nesting.
  for (int i = 0; i < 100000; ++i) chain += " && Action::\"a\"::request{}";
  auto flat = parser::parse_policies("def temporal flat() { " + chain + " };");
  ASSERT_TRUE(flat.has_value());
  // The long chain must also pass the definition checks, not only the parser.
  EXPECT_TRUE(check_defs(flat->macros).has_value());
  // The reader may refuse the depth already; if it does not, the checks do.
  auto set =
      parser::parse_policies("def temporal deep() { " + std::string(100000, '!') + "Action::\"a\"::request{} };");
  // Whether the reader or the checks refuse 100000 `!`, the depth is refused either way. The parse
  // error message is matched by substring only.
  if (!set) {
    EXPECT_NE(set.error().front().message.find("nested too deeply"), std::string::npos);
    return;
  }
  auto r = check_defs(set->macros);
  // Only the code is compared, because the span and message depend on where the refusal came from.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kBodyNestedTooDeeply);
}

// Every code renders to its exact text, so the messages cannot drift.
TEST(RegistryTest, EveryCodeRendersItsMessage) {
  // Spans are left at their defaults, because message() does not use them.
  const std::pair<MacroCheckError, std::string> cases[] = {
      {{kReservedName, {"count"}}, "macro name `count` is reserved (built-in or keyword); pick a different name"},
      {{kDuplicateDefinition, {"a", "0"}}, "duplicate macro definition `a` (previously defined at byte 0)"},
      {{kTemporalBlockInCedarBody, {}},
       "in `def cedar` body: a `temporal { … }` block is not allowed inside a cedar macro (cedar macro bodies must "
       "be pure cedar expressions; lift the block to the call site instead)"},
      {{kMacroCallInCedarBody, {"ns::p"}},
       "in `def cedar` body: macro-in-macro is not supported (call to `ns::p` inside a macro body)"},
      {{kMacroCallInTemporalBody, {}}, "in `def temporal` body: macro-in-macro is not supported"},
      {{kUndeclaredParameter, {"cedar", "x", "?a, ?b"}},
       "in `def cedar` body: `?x` does not name a declared parameter (declared: ?a, ?b)"},
      {{kBodyNestedTooDeeply, {}},
       fmt::format("temporal condition is nested too deeply (more than {} levels)", kMaxNesting)},
      {{kArity, {"f", "2", "1"}}, "macro `f` expects 2 argument(s), got 1"},
  };
  // Compares the full text, so a change to any message wording fails here.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(RegistryTest, FmtParamsAndArity) {
  // The input order is w, s, and the output is sorted by byte order.
  EXPECT_EQ(fmt_params({"w", "s"}), "?s, ?w");
  EXPECT_EQ(fmt_params({}), "");
  // Repeated parameter names make a definition that needs two arguments.
  auto set = parser::parse_policies("def cedar f(?a, ?a) { ?a };");
  ASSERT_TRUE(set.has_value());
  // An empty span is enough on success, since no error carries it.
  EXPECT_TRUE(check_arity(set->macros[0], 2, {}).has_value());
  auto r = check_arity(set->macros[0], 1, Span{5, 9});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (MacroCheckError{kArity, {"f", "2", "1"}, {5, 9}}));
}

}  // namespace
}  // namespace quorrel::macros
