/*
 * Tests that StaticPolicy::from_template refuses a slot in the condition or in the scope, and that
 * PolicySet keeps insertion order and one id namespace across policies and templates.
 */
#include "platform/cedar/policy.h"

#include <gtest/gtest.h>

#include "platform/cedar/builder.h"
#include "platform/cedar/policy_set.h"

namespace cedar {
namespace {

TEST(StaticPolicy, RefusesAnySlot) {
  const ExprBuilder b;
  Template in_condition;
  in_condition.condition = b.is_eq(b.var(Var::Resource), b.slot(SlotId::Resource));
  auto refused = StaticPolicy::from_template(in_condition);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "found slot `?resource` where slots are not allowed");

  // The copy still holds the ?resource slot in its condition, yet the message names ?principal
  // because first_slot checks the principal constraint before the condition.
  Template in_scope = in_condition;
  in_scope.principal = scope::Eq{Slot{SlotId::Principal, std::nullopt}};
  EXPECT_EQ(StaticPolicy::from_template(in_scope).error().message,
            "found slot `?principal` where slots are not allowed");

  Template plain;
  plain.id = "p0";
  auto ok = StaticPolicy::from_template(plain);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->id(), "p0");
}

TEST(PolicySet, KeepsInsertionOrderAndUniqueIds) {
  PolicySet set;
  EXPECT_TRUE(set.is_empty());
  // The ids go in out of alphabetical order, so the checks at indexes 0 and 2 show insertion order
  // rather than sorting.
  for (const char* id : {"b", "a", "c"}) {
    Template t;
    t.id = id;
    ASSERT_TRUE(set.add(StaticPolicy::from_template(t).value()).has_value());
  }
  Template again;
  again.id = "a";
  auto dup = set.add(StaticPolicy::from_template(again).value());
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate template or policy id `a`");
  // A template cannot take an id already held by a static policy either.
  EXPECT_FALSE(set.add_template(again).has_value());
  ASSERT_EQ(set.policies().size(), 3u);
  EXPECT_EQ(set.policies()[0].id(), "b");
  EXPECT_EQ(set.policies()[2].id(), "c");

  // A set holding only a template is not empty, even though policies() stays empty.
  PolicySet templates_only;
  Template t;
  t.id = "t";
  ASSERT_TRUE(templates_only.add_template(t).has_value());
  EXPECT_FALSE(templates_only.is_empty());
}

}  // namespace
}  // namespace cedar
