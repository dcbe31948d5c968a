/*
 * Checks the partition-value encoding for each value kind and the key joining, the "no event
 * observed" error in both modes, and the policy engine's denial before prepare. A differential
 * test then feeds identical pseudo-random event streams to a fast and a reference temporal engine
 * and compares their results after every event. This is done in unpartitioned and partitioned
 * mode, each with increasing and with unordered timestamps.
 */
#include "src/engine/engine.h"
#include "src/engine/engine_internal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/api/policy_set.h"
#include "src/api/service_schema.h"

namespace quorrel::engine {
namespace {

using interpreter::Fields;
using interpreter::SetItems;

// The byte counts are checked against nesting: "\xc3\xa9" is two bytes, giving "s2", and the set
// payload "i1:1i1:2" is eight bytes, giving "a8:".
TEST(EncodePartitionValue, EachKind) {
  struct Case {
    Value value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Value::null(), "n0:"},
      {Value::boolean(true), "b4:true"},
      {Value::boolean(false), "b5:false"},
      {Value::long_value(-42), "i3:-42"},
      {Value::decimal("2.50"), "d3:2.5"},
      {Value::decimal("2.000"), "d1:2"},
      {Value::decimal("7"), "d1:7"},
      {Value::decimal("2."), "d1:2"},
      {Value::string("hello"), "s5:hello"},
      {Value::string("\xc3\xa9"), "s2:\xc3\xa9"},
      {Value::entity("User", "alice"), "e13:User::\"alice\""},
      {Value::set(SetItems{Value::long_value(1), Value::long_value(2)}), "a8:i1:1i1:2"},
      {Value::record(Fields{{"a", Value::long_value(1)}, {"b", Value::string("x")}}), "o14:1:ai1:11:bs1:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_partition_value(c.value), c.text);
}

std::shared_ptr<const Event> event_of(std::optional<std::string> principal, std::int64_t ts = 0) {
  Event e = Event::from_action_parts({}, "view", "request");
  if (principal) e.data.fields.emplace("callerPrincipal", Value::entity("User", *principal));
  e.timestamp = ts;
  return std::make_shared<const Event>(std::move(e));
}

TEST(InMemoryTemporalEngine, PartitionValueJoinsKeysAndMarksMissingFields) {
  InMemoryTemporalEngine engine;
  std::vector<api::PartitionKey> keys = {{{"callerPrincipal"}, {}, false}, {{"other", "x"}, {}, false}};
  engine.set_partition_keys(keys);
  EXPECT_EQ(engine.partition_value_of(*event_of("a")), "e9:User::\"a\"\x1f<none>");
  EXPECT_EQ(engine.partition_value_of(*event_of(std::nullopt)), "<none>\x1f<none>");
}

// No prepare is called, so there are no fields: one logged event gives an empty result, not an
// error. Setting keys then drops that log until a new event arrives.
TEST(InMemoryTemporalEngine, EmptyLogAndFreshPartitionsFail) {
  InMemoryTemporalEngine engine;
  EXPECT_EQ(engine.evaluate().error().message, "no event observed");
  engine.observe(event_of("a"));
  ASSERT_TRUE(engine.evaluate().has_value());
  EXPECT_TRUE(engine.evaluate()->empty());
  std::vector<api::PartitionKey> keys = {{{"callerPrincipal"}, {}, false}};
  engine.set_partition_keys(keys);
  EXPECT_EQ(engine.evaluate().error().message, "no event observed");
  engine.observe(event_of("b"));
  EXPECT_TRUE(engine.evaluate().has_value());
}

TEST(CedarPolicyEngine, UnpreparedDenies) {
  CedarPolicyEngine engine;
  cedar::Request request;
  PolicyDecision d = engine.is_authorized(request, cedar::Entities());
  EXPECT_EQ(d, (PolicyDecision{{}, {"policy engine was not prepared"}, Decision::Deny}));
}

constexpr const char* kFieldSchema = R"(
entity User;
entity Doc;
action read, write appliesTo { principal: User, resource: Doc, context: { n: Long } };
)";

// One policy per temporal shape the relativization treats differently
// (nested operators, which the reference decides only on short logs, are left
// to the differential test).
constexpr const char* kFieldPolicies = R"(
permit(principal, action, resource) when { temporal { previous within 1h Action::"write"::request{} } };
permit(principal, action, resource) when { temporal { Action::"read"::request{} since within 1h Action::"write"::request{} } };
permit(principal, action, resource) when { temporal { !Action::"write"::request{} since within 1d Action::"read"::request{} } };
permit(principal, action, resource) when { temporal { count_within(1h, Action::"read"::request{}) > 1 } };
permit(principal, action, resource) when { temporal { formerly within 30m Action::"write"::request{ input.n: 2 } } };
)";

api::Lowered lower_fields() {
  auto schema = api::PolicySchema::from_cedarschema_str(kFieldSchema);
  auto set = api::LoweredPolicySet::from_str(kFieldPolicies, api::ServiceSchema::defaults(), *schema);
  if (!set) ADD_FAILURE() << set.error().display();
  return std::move(*set).into_lowered();
}

// The fast engine answers what the reference engine answers, event after
// event, on the relativized fields of a real lowering (several principals
// interleaved, windows expiring, responses between requests), and likewise
// in partitioned mode over the fields as written.
TEST(InMemoryTemporalEngine, FastAndReferenceEvaluatorsAgree) {
  const api::Lowered lowered = lower_fields();
  // There are five fields, one per policy, and the comments note which keep or lose relativized
  // operators.
  ASSERT_EQ(lowered.relativized_fields.size(), 5u);
  EXPECT_EQ(lowered.relativized_fields[0].relativized_operators.size(), 1u);
  EXPECT_EQ(lowered.relativized_fields[1].relativized_operators.size(), 1u);
  EXPECT_TRUE(lowered.relativized_fields[2].relativized_operators.empty());  // a plain `since` stays
  for (bool partitioned : {false, true}) {
    for (bool monotone : {true, false}) {
      InMemoryTemporalEngine fast;
      InMemoryTemporalEngine reference(InMemoryTemporalEngine::Evaluator::Reference);
      const auto& fields = partitioned ? lowered.temporal_fields : lowered.relativized_fields;
      for (InMemoryTemporalEngine* e : {&fast, &reference}) {
        // Partition keys are set before prepare, which leaves the mode untouched.
        if (partitioned) e->set_partition_keys(lowered.partition_keys);
        ASSERT_TRUE(e->prepare(fields, lowered.schema, {}).has_value());
      }
      // A fixed-seed linear congruential generator makes every run replay the same stream; next(n)
      // takes the high bits modulo n.
      std::uint64_t state = 7;
      auto next = [&](std::uint64_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % n;
      };
      std::int64_t ts = 0;
      for (int k = 0; k < 80; ++k) {
        // In monotone mode, one step in four adds 2000 and the others add 0 to 299. Otherwise
        // timestamps are drawn from 0 to 8999 and can go backwards.
        ts = monotone ? ts + static_cast<std::int64_t>(next(4) == 0 ? 2000 : next(300))
                      : static_cast<std::int64_t>(next(9000));
        // Five in six events are requests, principals cycle over three users, and input.n ranges
        // over 0 to 2, so it sometimes matches the policy literal 2.
        Event e = Event::builder(next(2) ? "Action::read" : "Action::write", next(6) ? "request" : "response")
                      .principal(fmt::format("User::\"u{}\"", next(3)))
                      .resource("Doc::\"d\"")
                      .field("input", "n", Value::long_value(static_cast<std::int64_t>(next(3))))
                      .build();
        e.timestamp = ts;
        auto shared = std::make_shared<const Event>(std::move(e));
        // Both engines receive the same shared event, so any difference comes from evaluation
        // alone.
        fast.observe(shared);
        reference.observe(shared);
        auto want = reference.evaluate();
        auto got = fast.evaluate();
        ASSERT_TRUE(want.has_value() && got.has_value());
        // The message names the event and the mode so that a failing stream can be located.
        ASSERT_EQ(*got, *want) << "event " << k << (partitioned ? " partitioned" : "") << (monotone ? "" : " shuffled");
      }
    }
  }
}

}  // namespace
}  // namespace quorrel::engine
