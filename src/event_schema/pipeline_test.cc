// The event-schema steps in the order loading runs them, on parsed temporal
// blocks: derive from the default schema, inject pins, validate, relativize.
#include <string>

#include <gtest/gtest.h>

#include "src/event_schema/default_event_schema.h"
#include "src/event_schema/derive.h"
#include "src/event_schema/parse.h"
#include "src/event_schema/pin.h"
#include "src/event_schema/relativize.h"
#include "src/event_schema/validate.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::event_schema {
namespace {

namespace t = extension::temporal;

// The Cedar schema that `derive` combines with the default event schema. Its one action `view` is
// what the event predicates and validation messages below name, and `input.q` is the String field
// that the first test's predicate matches.
const char* kCedar =
    "namespace App {\n"
    "  entity User; entity Doc;\n"
    "  action view appliesTo { principal: User, resource: Doc, context: { input: { q: String } } };\n"
    "}\n";

class Pipeline : public ::testing::Test {
 protected:
  // Parses and derives once per test. A failed ASSERT here is fatal in SetUp, so the test body is
  // skipped and the derive error is printed.
  void SetUp() override {
    auto schema = parse::parse_event_schema(DEFAULT_EVENT_SCHEMA);
    ASSERT_TRUE(schema.has_value());
    auto d = derive(*schema, kCedar);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    derived = std::move(*d);
  }

  // Parses the whole string, from offset 0 to its size, as one temporal block. On failure it
  // records a non-fatal failure and returns a bare timepoint condition, so the caller still has a
  // value to pass on.
  t::Condition parsed(const std::string& body) {
    auto block = t::Temporal::parse(body, 0, body.size());
    EXPECT_TRUE(block.has_value()) << body << ": " << block.error().message;
    return block ? block->condition : t::Condition(t::ConditionKind{t::ConditionKind::Tp{}}, {});
  }

  DerivedEventSchema derived;
};

TEST_F(Pipeline, PinsValidationAndRelativization) {
  t::Condition c = parsed(R"(previous within 1h App::Action::"view"::request { input.q: "x" })");
  // After injection, the predicate keeps the written `input.q` argument first and gains the
  // `callerPrincipal` pin binding second.
  pin::inject_pins(c, derived);
  const auto& prev = *c.kind.get_if<t::ConditionKind::Previous>();
  const auto& predicate = *prev.body->kind.get_if<t::Predicate>();
  ASSERT_EQ(predicate.args.size(), 2u);
  EXPECT_EQ(predicate.args[1], (t::NamedArg{"callerPrincipal", t::Term{t::Term::ScopeField{{"principal"}}}}));
  EXPECT_EQ(validate::validate_condition(c, derived), std::nullopt);

  // The derived events all carry the symmetric caller pin, so it is the single universal pin.
  auto pins = relativize::universal_pins(derived.events);
  ASSERT_EQ(pins.size(), 1u);
  relativize::Cx cx(derived.events, pins);
  t::Condition relativized = cx.rewrite(c);
  // One `previous` scheme draws three fresh names (ti0, tj1, tk2), so the counter ends at 3 and
  // the outer binder is `__pin_ti0`.
  EXPECT_EQ(cx.counter(), 3u);
  const auto* top = relativized.kind.get_if<t::ConditionKind::Exists>();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->binder.slot.name(), "__pin_ti0");
  EXPECT_EQ(relativized.span, c.span);
}

TEST_F(Pipeline, ValidationMessagesOnParsedBlocks) {
  t::Condition group = parsed(R"(formerly within 1h App::Action::"view"::response { output: 1 })");
  pin::inject_pins(group, derived);
  EXPECT_EQ(validate::validate_condition(group, derived),
            "predicate `App::Action::\"view\"::response` mentions `output`, which is a field group, "
            "not a field; address a field inside it (e.g. `output.<field>`)");
  // The action `view` derives no event kind named `launched`, so this predicate fails validation.
  t::Condition unknown = parsed(R"(formerly within 1h App::Action::"view"::launched {})");
  pin::inject_pins(unknown, derived);
  EXPECT_EQ(validate::validate_condition(unknown, derived),
            "predicate `App::Action::\"view\"::launched` does not name a declared event (no event "
            "kind `launched` derived for action `view`)");
}

}  // namespace
}  // namespace quorrel::event_schema
