/*
 * Tests scope building end to end by parsing one-policy texts and rendering the resulting
 * ast::Scope as a compact string. Each constraint is printed with every uid or slot followed by
 * `@offset..end`, then the scope span. Table-driven cases cover accepted forms and their
 * locations, and separately the error messages and spans. Two further tests check that uid
 * locations point into the caller's shared source and that euid_with_loc keeps type and id while
 * adding a location.
 */
#include "src/parser/scope_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <fmt/format.h>

#include "platform/base/overloaded.h"
#include "src/parser/parse.h"

namespace quorrel::parser {
namespace {

std::string loc_text(const std::optional<cedar::Loc>& loc) {
  // An absent location renders as "@none", so a missing location shows up in the expected string.
  return loc ? fmt::format("@{}..{}", loc->offset, loc->end()) : "@none";
}

std::string uid_text(const cedar::EntityUIDRef& uid) { return uid->to_string() + loc_text(uid->loc()); }

// Renders a uid with its location, or a slot by its name with the slot's location.
std::string ref_text(const cedar::EntityReference& ref) {
  return std::visit(
      Overloaded{
          [](const cedar::EntityUIDRef& uid) { return uid_text(uid); },
          [](const cedar::Slot& slot) { return std::string(cedar::slot_name(slot.id)) + loc_text(slot.loc); },
      },
      ref);
}

std::string entity_text(const cedar::EntityVarConstraint& c) {
  return std::visit(
      Overloaded{
          [](const cedar::scope::Any&) { return std::string("Any"); },
          [](const cedar::scope::In& k) { return "In " + ref_text(k.ref); },
          [](const cedar::scope::Eq& k) { return "Eq " + ref_text(k.ref); },
          [](const cedar::scope::Is& k) { return "Is " + k.type->to_string(); },
          [](const cedar::scope::IsIn& k) { return "IsIn " + k.type->to_string() + " " + ref_text(k.ref); },
      },
      c);
}

std::string action_text(const cedar::ActionVarConstraint& c) {
  return std::visit(Overloaded{
                        [](const cedar::scope::Any&) { return std::string("Any"); },
                        [](const cedar::scope::ActionIn& k) {
                          std::string out = "In [";
                          // "In [" is 4 characters, so a longer string means an element is already
                          // present; this places ", " only between elements.
                          for (const auto& uid : k.uids) out += (out.size() > 4 ? ", " : "") + uid_text(uid);
                          return out + "]";
                        },
                        [](const cedar::scope::ActionEq& k) { return "Eq " + uid_text(k.uid); },
                    },
                    c);
}

// The scope of the one policy of `text`, or its first error.
std::string scope_of(std::string_view text) {
  // Only the first error of a failed parse is rendered.
  auto set = parse_policies(text);
  if (!set) {
    const RawParseError& e = set.error().front();
    return fmt::format("error {}..{}: {}", e.start, e.end, e.message);
  }
  // at(0) throws if the text parsed into no policy at all.
  const ast::Scope& s = set->policies.at(0).scope;
  return fmt::format("{}; {}; {} @{}..{}", entity_text(s.principal), action_text(s.action), entity_text(s.resource),
                     s.span.start, s.span.end);
}

TEST(BuildScope, Constraints) {
  struct Case {
    std::string text;
    std::string scope;
  };
  // Offsets count from the start of the text. In the fourth case `Photo::"p"` starts at 19, after
  // `permit(resource == `, and ends at 29 because it is ten characters long.
  const Case cases[] = {
      {"permit(principal, action, resource);", "Any; Any; Any @7..34"},
      {"permit();", "Any; Any; Any @7..7"},
      {"permit(,);", "Any; Any; Any @7..8"},
      {R"(permit(resource == Photo::"p", principal == User::"u");)",
       R"(Eq User::"u"@44..53; Any; Eq Photo::"p"@19..29 @7..53)"},
      {"permit(principal in ?principal);", "In ?principal@20..30; Any; Any @7..30"},
      // The slot is the position's, whichever was written.
      {"permit(principal == ?resource);", "Eq ?principal@20..29; Any; Any @7..29"},
      {"permit(resource in ?principal);", "Any; Any; In ?resource@19..29 @7..29"},
      {R"(permit(resource is Photo in Album::"a");)", R"(Any; Any; IsIn Photo Album::"a"@28..38 @7..38)"},
      {"permit(resource is Photo);", "Any; Any; Is Photo @7..24"},
      {"permit(resource is Ns :: Photo);", "Any; Any; Is Ns::Photo @7..30"},
      {R"(permit(action == Action::"read");)", R"(Any; Eq Action::"read"@17..31; Any @7..31)"},
      {R"(permit(action in Action::"read");)", R"(Any; In [Action::"read"@17..31]; Any @7..31)"},
      {"permit(action in []);", "Any; In []; Any @7..19"},
      {R"(permit(action in [A::"r", A::"w"],);)", R"(Any; In [A::"r"@18..24, A::"w"@26..32]; Any @7..34)"},
  };
  // The streamed text names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(scope_of(c.text), c.scope) << c.text;
}

TEST(BuildScope, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Most errors span the whole variable. Those of the `:` form and those raised inside the operand
  // span only the offending part, e.g. 31..35 for `nope`.
  const Case cases[] = {
      {R"(permit(principal = User::"u");)",
       "error 7..28: `=` is not a valid operator in this scope; did you mean `==`?"},
      {R"(permit(principal != User::"u");)", "error 7..29: scope only allows `==` or `in`, found `!=`"},
      {"permit(principal < 1);", "error 7..20: scope only allows `==` or `in`, found `<`"},
      {R"(permit(resource is Photo == Album::"a");)",
       "error 7..38: `is Type == ...` is not valid; only `is Type in ...` is allowed"},
      {R"(permit(resource is Photo = Album::"a");)",
       "error 7..37: `is Type = ...` is not valid; only `is Type in ...` is allowed"},
      {"permit(action is T);", "error 7..18: `action is Type` is not valid in the action scope"},
      {R"(permit(action is T in A::"a");)", "error 7..28: `action is Type` is not valid in the action scope"},
      {R"(permit(action == [Action::"read"]);)",
       "error 7..33: action scope expects an action reference (`Ns::Action::\"id\"`)"},
      {R"(permit(action in [Action::"read", principal]);)",
       "error 7..44: action scope expects an action reference (`Ns::Action::\"id\"`)"},
      {"permit(action == ?principal);", "error 7..27: action scope expects an action reference (`Ns::Action::\"id\"`)"},
      {"permit(principal == ?owner);",
       "error 7..26: `?owner` is not a recognized template slot; did you mean `?principal`?"},
      {"permit(resource in ?owner);",
       "error 7..25: `?owner` is not a recognized template slot; did you mean `?resource`?"},
      {R"(permit(principal == "u");)",
       "error 7..23: expected an entity reference (`Ns::Type::\"id\"`) or a template slot (`?principal`)"},
      {"permit(principal : User);",
       "error 19..23: the `principal : Type` scope form is not supported; use `principal is Type`"},
      {"permit(resource : Photo);",
       "error 18..23: the `principal : Type` scope form is not supported; use `principal is Type`"},
      {"permit(principal, principal);", "error 18..27: duplicate `principal` in scope"},
      {"permit(action, resource, action);", "error 25..31: duplicate `action` in scope"},
      {"permit(resource, resource);", "error 17..25: duplicate `resource` in scope"},
      {"permit(principal, action, resource, context);",
       "error 36..43: this policy has an extra element in the scope: `context`"},
      {"permit(context);",
       "error 7..14: unexpected scope variable `context`; expected `principal`, `action`, or `resource`"},
      {"permit(Principal);",
       "error 7..16: unexpected scope variable `Principal`; expected `principal`, `action`, or `resource`"},
      {"permit(principal in Ns::Group);",
       "error 20..29: `Ns::Group` is not a valid entity reference; try `Ns::Group::\"<id>\"` for a specific entity, "
       "or `is Ns::Group` to match by type"},
      {"permit(principal in Group);", "error 20..25: `Group` is not a valid variable"},
      // The operand is built before the variable is looked at.
      {"permit(bogus == 1);",
       "error 7..17: unexpected scope variable `bogus`; expected `principal`, `action`, or `resource`"},
      {"permit(bogus == nope);", "error 16..20: `nope` is not a valid variable"},
      {"permit(principal, principal == nope);", "error 31..35: `nope` is not a valid variable"},
      {"permit(resource is if::x);",
       "error 7..24: invalid entity type `if::x`: this identifier is reserved and cannot be used: if"},
  };
  for (const Case& c : cases) EXPECT_EQ(scope_of(c.text), c.error) << c.text;
}

TEST(BuildScope, UidLocationsSliceTheOperandInTheSharedText) {
  // The text has bytes before `permit`, so uid locations are checked through their snippets of the
  // shared text rather than through fixed offsets.
  const std::string text = "\xEF\xBB\xBF permit(principal == User::\"u\", action in [A::\"r\"], resource);";
  const cedar::SourceText source = shared_source(text);
  auto set = parse_shared_policies(source);
  ASSERT_TRUE(set);
  const ast::Scope& s = set->policies.at(0).scope;
  const auto& uid = std::get<cedar::EntityUIDRef>(std::get<cedar::scope::Eq>(s.principal).ref);
  ASSERT_TRUE(uid->loc());
  EXPECT_EQ(uid->loc()->snippet(), "User::\"u\"");
  // Equality with `source` shows the location refers to the caller's shared text, not to a
  // separate copy.
  EXPECT_EQ(uid->loc()->src, source);  // the very text the caller holds
  const auto& action = std::get<cedar::scope::ActionIn>(s.action).uids.at(0);
  EXPECT_EQ(action->loc()->snippet(), "A::\"r\"");
}

TEST(EuidWithLoc, CopiesTypeAndIdWithTheNewLocation) {
  // Offsets 3..12 slice `User::"a"` out of the text, skipping the leading "xx ".
  const cedar::SourceText source = cedar::make_source("xx User::\"a\"");
  const auto type = cedar::EntityType::parse("User");
  ASSERT_TRUE(type);
  const cedar::EntityUID uid(*type, cedar::Str("a"));
  const cedar::EntityUIDRef located = euid_with_loc(uid, 3, 12, source);
  // The located copy still compares equal to the original uid.
  EXPECT_EQ(*located, uid);
  EXPECT_EQ(located->loc()->snippet(), "User::\"a\"");
}

}  // namespace
}  // namespace quorrel::parser
