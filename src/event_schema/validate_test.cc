/*
 * Tests event-predicate validation against a small fixed schema. They check the text of
 * qualified_head, the message for each kind of faulty predicate head or field binding, and which
 * of several faulty predicates the walk reports first. Each case calls validate_condition with a
 * freshly built schema. On a mismatch, the condition's debug string is printed.
 */
#include "src/event_schema/validate.h"
#include "src/event_schema/validate_internal.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/event_schema/testing.h"
#include "src/extension/temporal/testing.h"

namespace quorrel::event_schema::validate {
namespace {

using namespace testing;                       // NOLINT: the builders are the point of this file
using namespace extension::temporal::testing;  // NOLINT
using extension::temporal::Condition;
using extension::temporal::ConditionKind;
using extension::temporal::Term;
namespace t = quorrel::extension::temporal;
using t::CmpOp;

// The action path shared by the fixture's main event and by p's default.
const std::vector<std::string> kApp = {"App", "Action"};

// The view request event mixes an entity-typed field, a group with one leaf, an empty group and a
// leaf, so its declared list is "callerPrincipal, input.q, requestId", with nothing from output.
// The ping event has no fields at all.
DerivedEventSchema schema() {
  DerivedEventSchema s;
  s.events = {
      event(kApp, "view", "request", {},
            FieldMap{{"callerPrincipal", entity_types({"User"})},
                     {"input", record(FieldMap{{"q", leaf("String")}})},
                     {"output", record(FieldMap{})},
                     {"requestId", leaf("String")}}),
      event({"Action"}, "ping", "request", {}),
  };
  return s;
}

// p defaults to the view request event under kApp, so tests vary only what they probe.
Condition p(std::vector<t::NamedArg> args, std::string kind = "request", std::vector<std::string> path = kApp,
            std::string action = "view") {
  return pred(std::move(path), std::move(action), std::move(kind), std::move(args), sp(0, 4));
}

// Equals what qualified_head gives for p's default event.
const char* kHead = "App::Action::\"view\"::request";

// Rebuilds the message check_predicate formats for an unknown field.
std::string not_declared(const std::string& head, const std::string& field, const std::string& declared) {
  return "predicate `" + head + "` mentions field `" + field +
         "`, which is not declared on that event (declared fields: " + declared + ")";
}

// The action is always quoted, even with a space in it; an empty path drops the prefix and its
// separator.
TEST(QualifiedHead, WithAndWithoutPath) {
  EXPECT_EQ(qualified_head(kApp, "view", "request"), "App::Action::\"view\"::request");
  EXPECT_EQ(qualified_head({"Action"}, "a b", "k"), "Action::\"a b\"::k");
  EXPECT_EQ(qualified_head({}, "view", "k"), "\"view\"::k");
}

// The cases cover a good binding of each leaf kind, each wrong part of a head, a group named as a
// field (even the empty one), a segment below a leaf, a field under an empty group, and an empty
// path, which splits into one empty segment and is not found.
TEST(ValidateCondition, Messages) {
  const std::string declared = "callerPrincipal, input.q, requestId";
  struct Case {
    Condition condition;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {p({arg("input.q", lng(1)), arg("callerPrincipal", scope({"principal"})), arg("requestId", var("x"))}),
       std::nullopt},
      {p({}, "nope"),
       "predicate `App::Action::\"view\"::nope` does not name a declared event (no event kind "
       "`nope` derived for action `view`)"},
      {p({}, "request", {}, "view"),
       "predicate `\"view\"::request` does not name a declared event (no event kind `request` "
       "derived for action `view`)"},
      {p({}, "request", {"Other", "Action"}),
       "predicate `Other::Action::\"view\"::request` does not name a declared event (no event "
       "kind `request` derived for action `view`)"},
      {p({arg("input", lng(1))}),
       std::string("predicate `") + kHead +
           "` mentions `input`, which is a field group, not a field; address a field inside it "
           "(e.g. `input.<field>`)"},
      {p({arg("output", lng(1))}),
       std::string("predicate `") + kHead +
           "` mentions `output`, which is a field group, not a field; address a field inside it "
           "(e.g. `output.<field>`)"},
      {p({arg("input.q.r", lng(1))}), not_declared(kHead, "input.q.r", declared)},
      {p({arg("output.x", lng(1))}), not_declared(kHead, "output.x", declared)},
      {p({arg("nope", lng(1))}), not_declared(kHead, "nope", declared)},
      {p({arg("", lng(1))}), not_declared(kHead, "", declared)},
      // The first faulty binding of a predicate.
      {p({arg("requestId", lng(1)), arg("a.b", lng(1)), arg("input", lng(1))}), not_declared(kHead, "a.b", declared)},
      {p({arg("x", lng(1))}, "request", {"Action"}, "ping"), not_declared("Action::\"ping\"::request", "x", "")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_condition(c.condition, schema()), c.message) << t::debug_string(c.condition);
  }
}

TEST(ValidateCondition, WalksEvaluatedPositionsLeftFirst) {
  const Span s = sp(0, 9);
  const Condition bad1 = p({}, "bad1");
  const Condition bad2 = p({}, "bad2");
  const Condition ok = p({});
  // Only bad1 and bad2 are faulty, so any message without "bad1" counts as bad2.
  auto kind_of = [](const std::optional<std::string>& message) {
    if (!message) return std::string("none");
    return message->find("bad1") != std::string::npos ? std::string("bad1") : std::string("bad2");
  };
  struct Case {
    Condition condition;
    std::string reported;
  };
  // The macro call's argument and any aggregation in an array term are not walked, so both report
  // "none"; a count nested in another count's body is reached.
  const std::vector<Case> cases = {
      {and_(bad1, bad2, s), "bad1"},
      {or_(ok, bad2, s), "bad2"},
      {since(bad2, bad1, within(1), s), "bad2"},
      {since(ok, bad1, within(1), s), "bad1"},
      {not_(formerly(previous(bad1, within(1), s), within(1), s), s), "bad1"},
      {exists(binder("x", {"User"}), bad2, s), "bad2"},
      {refinement(bad1, {}, s), "bad1"},
      {cmp(lng(1), CmpOp::Lt, count({binder("k")}, bad2, s), s), "bad2"},
      {cmp(sum("v", {binder("v", {"Long"})}, bad1, s), CmpOp::Lt, count({binder("k")}, bad2, s), s), "bad1"},
      {macro_call("m", {t::CallArg{bad1}}, s), "none"},
      {tp("t", s), "none"},
      // A count compared inside the body of a compared count.
      {cmp(count({binder("k")}, and_(ok, cmp(lng(1), CmpOp::Lt, count({binder("j")}, bad2, s), s), s), s), CmpOp::Lt,
           lng(3), s),
       "bad2"},
      // An aggregation inside an array term is not walked.
      {cmp(Term{Term::Array{{count({binder("k")}, bad1, s)}}}, CmpOp::Eq, lng(1), s), "none"},
  };
  // Each case gets a fresh schema, so no case depends on another's.
  for (const Case& c : cases) {
    EXPECT_EQ(kind_of(validate_condition(c.condition, schema())), c.reported) << t::debug_string(c.condition);
  }
}

}  // namespace
}  // namespace quorrel::event_schema::validate
