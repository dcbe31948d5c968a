/*
 * Checks lowering and emission end to end: each case is parsed, macro-expanded and emitted into a
 * Cedar policy set, and the printed text or the hoisted records in LowerCtx are compared with
 * expectations. The emit helper names policy i "policy_<i>" and shares one context across all
 * policies of a text. cond wraps a condition in a bare permit and strips the wrapper off again.
 * The cases cover printed forms, the growth and limit of `has` paths, hoisting names and order,
 * argument errors, provider argument conversion and typing, scope and annotations, and
 * HoistedLeaves.
 */
#include "src/cedarify/emit.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/limits.h"
#include "platform/cedar/printer.h"
#include "src/macros/expand.h"
#include "src/parser/parse.h"

namespace quorrel::cedarify {
namespace {

struct Emitted {
  std::string text;  // the printed policy, or "error: message"
  LowerCtx ctx;
};

// Parse and macro errors return at once with an empty context. An emit error stops at the failing
// policy but keeps whatever was hoisted and scoped before it, so tests can inspect ctx in either
// case.
Emitted emit(const std::string& text, std::optional<extension::provider::ProviderDecls> providers = std::nullopt) {
  Emitted out;
  auto src = parser::shared_source(text);
  auto set = parser::parse_shared_policies(src);
  if (!set) return {"parse error: " + set.error().front().message, {}};
  if (auto r = macros::expand(*set); !r) return {"macro error: " + r.error().message, {}};
  out.ctx.src = src;
  out.ctx.providers = std::move(providers);
  cedar::PolicySet ps;
  for (std::size_t i = 0; i < set->policies.size(); ++i) {
    auto r = emit_policy(set->policies[i], "policy_" + std::to_string(i), out.ctx, ps);
    if (!r) {
      out.text = "error: " + r.error().message;
      return out;
    }
  }
  out.text = cedar::print_policy_set(ps);
  return out;
}

std::string cond(const std::string& body) {
  std::string text = emit("permit(principal, action, resource) when { " + body + " };").text;
  const std::string head = "permit(principal, action, resource) when { ";
  // On success, removes the wrapper head and the trailing " };" (3 characters). An error text does
  // not start with the head and is returned whole.
  if (text.rfind(head, 0) == 0) return text.substr(head.size(), text.size() - head.size() - 3);
  return text;
}

TEST(LowerTest, Expressions) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Cases with an empty want are only checked for the absence of an error; two of them are
  // compared exactly after the loop. The expectations show >, >= and != printed as negations, and
  // `true || false` folded to `true`.
  std::vector<Case> cases = {
      {"context.a > context.b", "!(context.a <= context.b)"},
      {"context.a >= 1", "!(context.a < 1)"},
      {"context.a != 1", "!(context.a == 1)"},
      {"true || false", "true"},
      {"principal == User::\"x\" || false", "(principal == User::\"x\") || false"},
      {"context.ip.isIpv4() && decimal(\"1.0\") == context.d",
       "context.ip.isIpv4() && (decimal(\"1.0\") == context.d)"},
      {"context.d.offset(context.e) == context.f", ""},
      {"resource is Doc in Group::\"g\"", "(resource is Doc) && (resource in Group::\"g\")"},
      {"context has a.b.c", ""},
      {"[1, -2].contains(3) && {b: 1, a: 2}.a == 2", ""},
  };
  for (const auto& c : cases) {
    const std::string got = cond(c.in);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.in;
    }
    EXPECT_EQ(got.find("error"), std::string::npos) << c.in << " => " << got;
  }
  EXPECT_EQ(cond("context.d.offset(context.e) == context.f"), "context.d.offset(context.e) == context.f");
  EXPECT_EQ(cond("context has a.b.c"), "(context has a) && (context.a has b) && (context.a.b has c)");
}

// Lowering writes a `has` path out as one test per name over the reads
// before it, so its text grows with the square of the path; a path longer
// than kMaxHasPath names is refused when the policy is read, before anything
// is written out (4,000 names once lowered to 16 MB of text).
TEST(LowerTest, HasPathsGrowWithTheSquareOfTheirLengthUpToTheLimit) {
  struct Case {
    std::size_t names;
    std::size_t lowered_bytes;  // of the condition; 0 when refused
  };
  // One name prints "context has a" (13 bytes). Two names print "(context has a) && (context.a has
  // a)" (36 bytes).
  const Case cases[] = {{1, 13}, {2, 36}, {3, 59}, {kMaxHasPath, 1596}, {kMaxHasPath + 1, 0}, {4000, 0}};
  auto count = [](const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    // Counts occurrences, restarting the search one byte past each match.
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    std::string path = "a";
    for (std::size_t i = 1; i < c.names; ++i) path += ".a";
    const std::string got = cond("context has " + path);
    if (c.lowered_bytes == 0) {
      EXPECT_EQ(got,
                "parse error: " + fmt::format("`has` path is too long (more than {} attribute names)", kMaxHasPath))
          << c.names;
      continue;
    }
    EXPECT_EQ(got.size(), c.lowered_bytes) << c.names;
    EXPECT_EQ(count(got, " has a"), c.names) << c.names;
    // The k-th test, counting from 0, reads k names before it, so the reads add up to n(n-1)/2;
    // for example, 3 names give 0 + 1 + 2 = 3.
    EXPECT_EQ(count(got, ".a"), c.names * (c.names - 1) / 2) << c.names;
  }
}

TEST(LowerTest, HoistingNamesAndOrder) {
  // Policy 0 hoists a temporal block, a provider call and another temporal block, numbered 0, 1
  // and 2 across both kinds. Policy 1 starts again at 0 with the provider call in its first when
  // clause, then the temporal block of the second clause, then the two record values.
  Emitted e = emit(
      "permit(principal, action, resource) when { temporal { Action::\"a\"::request{} } && ns::p(context.x) == 3 "
      "|| temporal { Action::\"b\"::request{} } };\n"
      "permit(principal, action, resource) when { ns::q() == 1 } when { temporal { Action::\"a\"::request{} } "
      "&& {b: temporal { Action::\"b\"::request{} }, a: temporal { Action::\"a\"::request{} }}.a };");
  ASSERT_EQ(e.text.find("error"), std::string::npos) << e.text;
  std::vector<std::string> temporal;
  for (const auto& f : e.ctx.temporal_fields) temporal.push_back(f.name);
  std::vector<std::string> providers;
  for (const auto& f : e.ctx.provider_fields) providers.push_back(f.name);
  EXPECT_EQ(temporal, (std::vector<std::string>{"policy_0__temporal_0", "policy_0__temporal_2", "policy_1__temporal_1",
                                                "policy_1__temporal_2", "policy_1__temporal_3"}));
  EXPECT_EQ(providers, (std::vector<std::string>{"policy_0_p_1", "policy_1_p_0"}));
  // Record values are lowered in key order: `a` (written last) takes 2.
  EXPECT_NE(e.text.find("{a: context.policy_1__temporal_2, b: context.policy_1__temporal_3}.a"), std::string::npos)
      << e.text;
  // A hoisted temporal field starts with no actions.
  EXPECT_EQ(e.ctx.temporal_fields[0].actions.size(), 0u);
  // The counter holds policy 1's count, four hoists.
  EXPECT_EQ(e.ctx.counter, 4u);
}

TEST(LowerTest, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each want is matched as a prefix after "error: ". `principal.n().m()` names the outermost
  // method, and `principal.m(1 + 2)` fails on its argument before the base is checked.
  std::vector<Case> cases = {
      {"ns::p(action)",
       "a provider argument must be an attribute path rooted at `context`, `principal`, or "
       "`resource`, a string / integer / bool / `decimal(…)` literal, or a set of those"},
      {"ns::p(1 + 2)", "a provider argument must be an attribute path"},
      {"ns::p(temporal { Action::\"a\"::request{} })", "a provider argument must be an attribute path"},
      {"ns::p(action.id)",
       "a provider argument that is an attribute access must be an attribute path rooted at "
       "`context`, `principal`, or `resource` (e.g. `context.input.x`, `principal.id`)"},
      {"ns::p(ns::q().x)", "a provider argument that is an attribute access"},
      {"ns::p(decimal(1))", "`decimal(…)` provider argument requires a string literal, e.g. `decimal(\"0.5\")`"},
      {"ns::p(context.a).f.m()",
       "a field or index projection may not appear before a provider method in the same "
       "chain; put projections after the method chain"},
      {"principal.m()", "unknown method `m`"},
      {"principal.n().m()", "unknown method `m`"},
      {"principal.m(1 + 2)", "a provider argument must be an attribute path"},
      {"principal == ?principal", "policy is not static (contains a template slot): "},
  };
  for (const auto& c : cases) {
    const std::string got = cond(c.in);
    EXPECT_EQ(got.rfind("error: " + c.want, 0), 0u) << c.in << " => " << got;
  }
  // Nothing is hoisted by a refused call.
  EXPECT_TRUE(emit("permit(principal, action, resource) when { ns::p(temporal { Action::\"a\"::request{} }) };")
                  .ctx.temporal_fields.empty());
}

TEST(LowerTest, ProviderArgumentsAndTypes) {
  extension::provider::ProviderDecls decls;
  extension::provider::ProviderDecl p;
  // The declared type names are mapped on hoisting: long becomes Long and boolean becomes Bool.
  p.result_type.type_name = "long";
  extension::provider::MethodDecl m2;
  m2.result_type.type_name = "boolean";
  p.methods["m2"] = m2;
  decls["ns::p"] = p;
  Emitted e = emit(
      "permit(principal, action, resource) when { ns::p(context.input.x, principal.id, \"s\", 5, -3, true, "
      "decimal(\"0.5\"), [\"a\", 1], decimal(\"abc\")) == 1 && ns::p(context.a).m1(1).m2() && "
      "ns::p().m1() == \"\" && ns::p(context.a).m().f == \"\" && ns::other() == \"\" };",
      decls);
  ASSERT_EQ(e.text.find("error"), std::string::npos) << e.text;
  ASSERT_EQ(e.ctx.provider_fields.size(), 5u);
  const auto& inv = e.ctx.provider_fields[0].invocation;
  EXPECT_EQ(inv.path, (std::vector<std::string>{"ns", "p"}));
  // -3 arrives as a long literal, and decimal("abc") is kept without checking its text.
  std::vector<Arg> want = {Arg{Arg::Path{{"context", "input", "x"}}},
                           Arg{Arg::Path{{"principal", "id"}}},
                           Arg{Arg::String{"s"}},
                           Arg{Arg::Long{5}},
                           Arg{Arg::Long{-3}},
                           Arg{Arg::Bool{true}},
                           Arg{Arg::Decimal{"0.5"}},
                           Arg{Arg::Set{{Arg{Arg::String{"a"}}, Arg{Arg::Long{1}}}}},
                           Arg{Arg::Decimal{"abc"}}};
  EXPECT_EQ(inv.args, want);
  std::vector<std::string> types;
  for (const auto& f : e.ctx.provider_fields) types.push_back(f.cedar_type);
  // Fields 2 to 4 stay String: m1 and m are undeclared methods of ns::p, and ns::other is an
  // undeclared provider.
  EXPECT_EQ(types, (std::vector<std::string>{"Long", "Bool", "String", "String", "String"}));
  const auto& chain = e.ctx.provider_fields[1].methods;
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].name, "m1");
  EXPECT_EQ(chain[1].name, "m2");
  // Field 3 is the chain ending in m(); its `.f` is read off the hoisted attribute.
  EXPECT_NE(e.text.find("context.providers.policy_0_p_3.f"), std::string::npos) << e.text;
}

TEST(EmitTest, ConditionsAnnotationsAndScope) {
  // A policy without conditions gets `when { true }`. Several when and unless clauses merge into
  // one, with unless negated.
  EXPECT_EQ(emit("permit(principal, action, resource);").text, "permit(principal, action, resource) when { true };");
  EXPECT_EQ(
      emit("permit(principal, action, resource) when { context.a } unless { context.b } when { context.c };").text,
      "permit(principal, action, resource) when { context.a && ((!context.b) && context.c) };");
  EXPECT_EQ(emit("permit(principal, action, resource) when { true } when { false };").text,
            "permit(principal, action, resource) when { false };");
  // Annotations print sorted by key, a repeated key keeps its last value, and an annotation
  // without a value prints with an empty string.
  EXPECT_EQ(emit("@b @a(\"x\") @a(\"y\") permit(principal, action, resource);").text,
            "@a(\"y\")\n@b(\"\")\npermit(principal, action, resource) when { true };");
  Emitted e = emit(
      "permit(principal == User::\"alice\", action in [Action::\"read\", Files::Action::\"write\"], resource is "
      "Doc in Group::\"g\") when { temporal { Action::\"a\"::request{} } };");
  ASSERT_EQ(e.ctx.temporal_fields.size(), 1u);
  const ContextField& f = e.ctx.temporal_fields[0];
  // The hoisted field copies the scope: `==` gives Entity with false and `in` gives Entity with
  // true (see the slot case). `is Doc in …` is recorded as Is{"Doc"}, and an action list keeps
  // namespaces, empty for plain Action.
  EXPECT_EQ(f.principal, (ScopeConstraint{ScopeConstraint::Entity{"User", false}}));
  EXPECT_EQ(f.resource, (ScopeConstraint{ScopeConstraint::Is{"Doc"}}));
  EXPECT_EQ(f.scope, (ScopedAction{ScopedAction::List{{{"", "read"}, {"Files", "write"}}}}));
  Emitted slot = emit("permit(principal in ?principal, action == Files::Action::\"r\", resource in Group::\"g\");");
  EXPECT_EQ(slot.text.rfind("error: policy is not static (contains a template slot): ", 0), 0u) << slot.text;
  // The failing policy's scope stays in ctx: the slotted principal leaves None, while the resource
  // `in Group` is recorded.
  EXPECT_EQ(slot.ctx.principal, (ScopeConstraint{ScopeConstraint::None{}}));
  EXPECT_EQ(slot.ctx.resource, (ScopeConstraint{ScopeConstraint::Entity{"Group", true}}));
}

TEST(HoistedLeavesTest, InsertAndTake) {
  HoistedLeaves leaves;
  EXPECT_TRUE(leaves.take<ContextField>().empty());
  // After two inserts of int vectors, take yields the second one, {2, 3}, and a further take
  // yields nothing.
  leaves.insert(std::vector<int>{1});
  leaves.insert(std::vector<int>{2, 3});
  EXPECT_EQ(leaves.take<int>(), (std::vector<int>{2, 3}));
  EXPECT_TRUE(leaves.take<int>().empty());
}

}  // namespace
}  // namespace quorrel::cedarify
