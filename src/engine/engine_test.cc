#include "src/engine/engine.h"

#include <gtest/gtest.h>

namespace quorrel::engine {
namespace {

using interpreter::Fields;
using interpreter::SetItems;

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

TEST(InMemoryTemporalEngine, EmptyLogAndFreshPartitionsFail) {
  InMemoryTemporalEngine engine;
  EXPECT_EQ(engine.evaluate().error(), "no event observed");
  engine.observe(event_of("a"));
  ASSERT_TRUE(engine.evaluate().has_value());
  EXPECT_TRUE(engine.evaluate()->empty());
  std::vector<api::PartitionKey> keys = {{{"callerPrincipal"}, {}, false}};
  engine.set_partition_keys(keys);
  EXPECT_EQ(engine.evaluate().error(), "no event observed");
  engine.observe(event_of("b"));
  EXPECT_TRUE(engine.evaluate().has_value());
}

TEST(CedarPolicyEngine, UnpreparedDenies) {
  CedarPolicyEngine engine;
  cedar::Request request;
  PolicyDecision d = engine.is_authorized(request, cedar::Entities());
  EXPECT_EQ(d, (PolicyDecision{{}, {"policy engine was not prepared"}, Decision::Deny}));
}

}  // namespace
}  // namespace quorrel::engine
