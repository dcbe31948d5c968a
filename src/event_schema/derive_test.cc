#include "src/event_schema/derive.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/event_schema/test_conditions.h"

namespace quorrel::event_schema {
namespace {

using namespace testing;  // NOLINT: the builders are the point of this file

using Path = std::vector<std::string>;

TEST(DerivedEventQueries, LeafFieldsAndDeclaredPaths) {
  // `input` holds a record `a` with a leaf `x` and, beside it, a leaf `a-b`:
  // the walk gives input.a.x first, the sort puts input.a-b first.
  DerivedEvent e = event({"Action"}, "v", "request", {},
                         FieldMap{{"caller", entity_types({"User", "Admin"})},
                                  {"input", record(FieldMap{{"a", record(FieldMap{{"x", leaf("Long")}})},
                                                            {"a-b", leaf("String")}})},
                                  {"output", record(FieldMap{})},
                                  {"z", leaf("Set<String>")}});
  const auto leaves = e.leaf_fields();
  ASSERT_EQ(leaves.size(), 4u);
  EXPECT_EQ(leaves[0].first, (Path{"caller"}));
  EXPECT_EQ(leaves[0].second, (FieldType{FieldType::EntityTypes{{"User", "Admin"}}}));
  EXPECT_EQ(leaves[1].first, (Path{"input", "a-b"}));
  EXPECT_EQ(leaves[2].first, (Path{"input", "a", "x"}));
  EXPECT_EQ(leaves[2].second, (FieldType{FieldType::Type{"Long"}}));
  EXPECT_EQ(leaves[3].first, (Path{"z"}));
  EXPECT_EQ(e.declared_paths(), (Path{"caller", "input.a-b", "input.a.x", "z"}));

  // Stable among equal keys: a dotted name and a nested path.
  DerivedEvent dotted = event({"Action"}, "v", "k", {},
                              FieldMap{{"a", record(FieldMap{{"b", leaf("T1")}})}, {"a.b", leaf("T2")}});
  const auto same = dotted.leaf_fields();
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].second, (FieldType{FieldType::Type{"T1"}}));
  EXPECT_EQ(same[1].second, (FieldType{FieldType::Type{"T2"}}));

  DerivedEvent empty = event({"Action"}, "v", "k", {},
                             FieldMap{{"input", record({})}, {"output", record({})}});
  EXPECT_TRUE(empty.leaf_fields().empty());
  EXPECT_TRUE(empty.declared_paths().empty());
}

TEST(DerivedEventQueries, GetAndDecisionKinds) {
  DerivedEventSchema s;
  s.events = {
      event({"Action"}, "a", "request", {}, {}, true),
      event({"App", "Action"}, "a", "request", {make_pin({"x"}, {"principal"}, false)}, {}, true),
      event({"App", "Action"}, "a", "request", {}, {}, false),
      event({"App", "Action"}, "a", "alpha", {}, {}, true),
  };
  EXPECT_EQ(s.get({"Action"}, "a", "request"), &s.events[0]);
  // The first in derivation order.
  EXPECT_EQ(s.get({"App", "Action"}, "a", "request"), &s.events[1]);
  EXPECT_EQ(s.get({}, "a", "request"), nullptr);
  EXPECT_EQ(s.get({"App"}, "a", "request"), nullptr);
  EXPECT_EQ(s.get({"app", "Action"}, "a", "request"), nullptr);
  EXPECT_EQ(s.get({"App", "Action"}, "A", "request"), nullptr);
  EXPECT_EQ(s.decision_kinds(), (Path{"alpha", "request"}));
  s.events.clear();
  EXPECT_TRUE(s.decision_kinds().empty());
}

}  // namespace
}  // namespace quorrel::event_schema
