#include "src/macros/registry.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/parser/parse.h"

namespace quorrel::macros {
namespace {

std::string check(const std::string& text) {
  auto set = parser::parse_policies(text);
  if (!set) return "parse error: " + set.error().front().message;
  auto r = check_defs(set->macros);
  if (r) return "ok";
  return fmt::format("{}..{}: {}", r.error().start, r.error().end, r.error().message);
}

TEST(RegistryTest, DefinitionChecks) {
  struct Case {
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"def cedar count() { true };", "0..27: macro name `count` is reserved (built-in or keyword); pick a different name"},
      {"def cedar Count() { true }; def cedar counts() { true }; def cedar exists() { true };", "ok"},
      {"def cedar a() { true };\ndef cedar a() { false };",
       "24..48: duplicate macro definition `a` (previously defined at byte 0)"},
      {"def cedar f(?a) { decimal(\"1.0\") == ?a };", "ok"},
      {"def cedar f() { g(1) };", "0..4: in `def cedar` body: macro-in-macro is not supported (call to `g` inside a macro body)"},
      {"def cedar f() { ns::p(1) };",
       "0..8: in `def cedar` body: macro-in-macro is not supported (call to `ns::p` inside a macro body)"},
      {"def cedar f(?b, ?a) { ?x };",
       "0..2: in `def cedar` body: `?x` does not name a declared parameter (declared: ?a, ?b)"},
      {"def temporal f(?b, ?a) { Action::\"a\"::request{f: ?x} };",
       "0..27: in `def temporal` body: `?x` does not name a declared parameter (declared: ?a, ?b)"},
      {"def temporal f() { count for ($t: Timepoint). where (Action::\"a\"::request{} && tp($t)) };", "ok"},
      {"def temporal f() { g(Action::\"a\"::request{}) };", "in `def temporal` body: macro-in-macro is not supported"},
      {"def temporal f(?a, ?a) { ?a };", "ok"},
      {"def temporal f(?w) { formerly within ?v Action::\"a\"::request{} };",
       "in `def temporal` body: `?v` does not name a declared parameter (declared: ?w)"},
  };
  for (const auto& c : cases) {
    const std::string got = check(c.text);
    if (c.want.find("..") == std::string::npos && c.want != "ok") {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.text << " => " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(RegistryTest, DeepBodiesAreRefused) {
  std::string chain = "Action::\"a\"::request{}";
  for (int i = 0; i < 100000; ++i) chain += " && Action::\"a\"::request{}";
  const std::string got = check("def temporal deep() { " + chain + " };");
  EXPECT_NE(got.find("nested too deeply"), std::string::npos) << got.substr(0, 200);
}

TEST(RegistryTest, FmtParamsAndArity) {
  EXPECT_EQ(fmt_params({"w", "s"}), "?s, ?w");
  EXPECT_EQ(fmt_params({}), "");
  auto set = parser::parse_policies("def cedar f(?a, ?a) { ?a };");
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(check_arity(set->macros[0], 2, {}).has_value());
  auto r = check_arity(set->macros[0], 1, Span{5, 9});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (RawMacroError{"macro `f` expects 2 argument(s), got 1", 5, 9}));
}

}  // namespace
}  // namespace quorrel::macros
