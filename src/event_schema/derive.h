// Derived events: the concrete events the system can observe, one for every
// action of the protected service's Cedar schema and every declaration of the
// event schema, each with its field tree, its pins and its decision flag.
//
//   auto derived = derive(event_schema, cedar_schema_text);
//   const DerivedEvent* e = derived->get({"App", "Action"}, "view", "request");
//
// A derived schema owns everything it holds; nothing refers back into the
// event schema or the Cedar schema text. Field groups (`input`, `output`)
// expanded from the same context type, namespace and group are one shared,
// immutable subtree: `DerivedFieldNode::Record` holds its map through a Box,
// which shares between copies and copies on write, so the sharing is
// invisible to readers.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/box.h"
#include "src/event_schema/ast.h"

namespace quorrel::event_schema {

struct DerivedFieldNode;

// Field name to node, in bytewise order of the names.
using FieldMap = std::map<std::string, DerivedFieldNode>;

// One node of a derived event's field tree.
struct DerivedFieldNode {
  // A type text: a written type path joined by "::", or a Cedar attribute's
  // type rendered as Cedar schema text.
  struct Leaf {
    std::string type;
    friend bool operator==(const Leaf&, const Leaf&) = default;
  };
  // The entity type names of a `principalType(A)` or `resourceType(A)` field.
  struct EntityTypes {
    std::vector<std::string> names;
    friend bool operator==(const EntityTypes&, const EntityTypes&) = default;
  };
  // A record-typed field, a Cedar record, or a field group.
  struct Record {
    Box<FieldMap> fields;
    friend bool operator==(const Record& a, const Record& b) { return a.fields == b.fields; }
  };

  // Alternatives in tag order: 0 Leaf, 1 EntityTypes, 2 Record.
  std::variant<Leaf, EntityTypes, Record> v;

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  // The fields of a record node, or null for a leaf.
  const FieldMap* record() const;

  friend bool operator==(const DerivedFieldNode&, const DerivedFieldNode&) = default;
};

// A pinned field of a derived event.
struct Pin {
  // The field's path from the event's top level.
  std::vector<std::string> field_path;
  // Scope pin: starts with "principal" or "resource". Context pin: the path
  // under the request context, without `context`.
  std::vector<std::string> source_path;
  bool is_context = false;

  friend bool operator==(const Pin&, const Pin&) = default;
};

// The type of one leaf field.
struct FieldType {
  struct Type {
    std::string text;
    friend bool operator==(const Type&, const Type&) = default;
  };
  struct EntityTypes {
    std::vector<std::string> names;
    friend bool operator==(const EntityTypes&, const EntityTypes&) = default;
  };
  std::variant<Type, EntityTypes> v;

  friend bool operator==(const FieldType&, const FieldType&) = default;
};

struct DerivedEvent {
  // The action's namespace identifiers followed by "Action".
  std::vector<std::string> action_path;
  // The action id, as the Cedar schema keys the action.
  std::string action;
  std::string kind;
  // Source order, depth first through record-typed fields.
  std::vector<Pin> pins;
  FieldMap fields;
  bool decision = false;

  // Every leaf (every node but a record), with its path from the top level,
  // sorted stably by the path joined with ".".
  std::vector<std::pair<std::vector<std::string>, FieldType>> leaf_fields() const;
  // The dotted paths of the leaves, sorted bytewise.
  std::vector<std::string> declared_paths() const;

  friend bool operator==(const DerivedEvent&, const DerivedEvent&) = default;
};

struct DerivedEventSchema {
  // Derivation order: namespaces (unnamed first, then by last identifier),
  // actions by id, declarations in source order.
  std::vector<DerivedEvent> events;
  // The event schema's `max_window`, else 24 hours.
  Interval max_window;

  // The first event with exactly this action path, id and kind, or null.
  const DerivedEvent* get(const std::vector<std::string>& action_path, std::string_view action,
                          std::string_view kind) const;
  // The kinds of the decision events, sorted bytewise, each once.
  std::vector<std::string> decision_kinds() const;

  friend bool operator==(const DerivedEventSchema&, const DerivedEventSchema&) = default;
};

// Limits that bound derivation over cyclic or exponentially fanning types.
inline constexpr std::size_t kMaxFieldDepth = 64;
inline constexpr std::size_t kMaxGroupNodes = 10000;
inline constexpr std::size_t kMaxTypeAliases = 64;

// Instantiates every declaration of `schema` for every action of the Cedar
// schema text. Pure; the first failure is the one message returned.
[[nodiscard]] std::expected<DerivedEventSchema, EventSchemaError> derive(const EventSchema& schema,
                                                                         std::string_view cedar_schema);

}  // namespace quorrel::event_schema
