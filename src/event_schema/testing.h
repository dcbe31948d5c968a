// Test-only builders of derived events, pins and field trees, so the tests of
// pins, validation and relativization read like the events they mean. The
// conditions such tests need come from src/extension/temporal/testing.h.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/event_schema/derive.h"

namespace quorrel::event_schema::testing {

inline Pin make_pin(std::vector<std::string> field, std::vector<std::string> source, bool is_context) {
  return Pin{std::move(field), std::move(source), is_context};
}

inline DerivedFieldNode leaf(std::string type) { return DerivedFieldNode{DerivedFieldNode::Leaf{std::move(type)}}; }
inline DerivedFieldNode entity_types(std::vector<std::string> names) {
  return DerivedFieldNode{DerivedFieldNode::EntityTypes{std::move(names)}};
}
inline DerivedFieldNode record(FieldMap fields) {
  return DerivedFieldNode{DerivedFieldNode::Record{Box<FieldMap>(std::move(fields))}};
}

inline DerivedEvent event(std::vector<std::string> path, std::string action, std::string kind, std::vector<Pin> pins,
                          FieldMap fields = {}, bool decision = false) {
  return DerivedEvent{std::move(path), std::move(action), std::move(kind),
                      std::move(pins), std::move(fields), decision};
}

}  // namespace quorrel::event_schema::testing
