// Event derivation and the queries over derived events.
//
// Derivation walks the Cedar schema's namespaces (the fragment's order:
// unnamed first, then by last identifier), their actions by id, and the event
// declarations in source order, and instantiates each declaration's fields
// for the action: written types become leaves, `principalType(A)` and
// `resourceType(A)` the action's entity types, and a spread `...inputs(A)` or
// `...outputs(A)` the `input` or `output` attribute of the action's context,
// expanded through records and common types into a field group.
//
// Three limits bound the expansion of a group over cyclic or fanning type
// definitions: 64 record levels, 10000 nodes per group, and 64 common-type
// references followed (counted from the depth of the type being resolved).
// A group depends only on the context type, its namespace and the group name,
// so each distinct one is expanded once per derivation and shared by every
// event that spreads it.
#include "src/event_schema/derive.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/base/try.h"
#include "platform/cedar/name.h"
#include "platform/cedar/schema/fragment.h"
#include "platform/cedar/schema/parser.h"
#include "platform/cedar/schema/printer.h"
#include "src/event_schema/ast_internal.h"

namespace quorrel::event_schema {

// Null for Leaf and EntityTypes nodes; for a Record it hands out the map held by the record's Box,
// which may be shared with other events' nodes.
const FieldMap* DerivedFieldNode::record() const {
  const Record* r = get_if<Record>();
  return r == nullptr ? nullptr : r->fields.get();
}

namespace {

// Converts to any `std::expected` whose error type is EventSchemaError, so every step returns its
// first failure through the same helper.
std::unexpected<EventSchemaError> fail(std::string message) {
  return std::unexpected(EventSchemaError{std::move(message)});
}

using LeafList = std::vector<std::pair<std::vector<std::string>, FieldType>>;

// Depth first, each map in name order. Field trees are at most a few hundred
// levels deep (record nesting of the event schema plus the Cedar depth limit).
void collect_typed_leaves(const FieldMap& fields, std::vector<std::string>& path, LeafList& out) {
  // `path` is one shared stack: each name is pushed before its node is visited and popped
  // afterwards, so siblings never see each other's names. A record adds no entry of its own, so an
  // empty record adds nothing.
  for (const auto& [name, node] : fields) {
    path.push_back(name);
    if (const FieldMap* record = node.record()) {
      collect_typed_leaves(*record, path, out);
    } else if (const auto* leaf = node.get_if<DerivedFieldNode::Leaf>()) {
      out.emplace_back(path, FieldType{FieldType::Type{leaf->type}});
    } else if (const auto* types = node.get_if<DerivedFieldNode::EntityTypes>()) {
      out.emplace_back(path, FieldType{FieldType::EntityTypes{types->names}});
    }
    path.pop_back();
  }
}

// Paths are built by concatenation: an empty prefix means the top level, so "input" then "q" gives
// "input.q". Leaf and EntityTypes nodes are both emitted; a record emits only its descendants.
void collect_paths(const FieldMap& fields, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [name, node] : fields) {
    std::string path = prefix.empty() ? name : prefix + "." + name;
    if (const FieldMap* record = node.record()) {
      collect_paths(*record, path, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

// Joins with "." and no escaping, so {"input","a","x"} gives "input.a.x", and a field literally
// named "a.b" joins to the same text as the path {"a","b"}. An empty path gives "".
std::string join_dotted(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path[i];
  }
  return out;
}

}  // namespace

// Map order per level differs from the order of the joined text. For sibling names "a" and "a-b"
// the walk yields input.a.x first, but '-' sorts before '.', so "input.a-b" comes first after
// sorting. Only (key, index) pairs are sorted; each leaf is then moved once. The sort is stable,
// so leaves whose joined text is equal keep walk order.
LeafList DerivedEvent::leaf_fields() const {
  LeafList leaves;
  std::vector<std::string> path;
  collect_typed_leaves(fields, path, leaves);
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) keys.emplace_back(join_dotted(leaves[i].first), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  LeafList sorted;
  sorted.reserve(leaves.size());
  for (const auto& key : keys) sorted.push_back(std::move(leaves[key.second]));
  return sorted;
}

// Plain bytewise sort of the dotted strings; equal strings are kept as duplicates, so this gives
// the same order as the keys of `leaf_fields`.
std::vector<std::string> DerivedEvent::declared_paths() const {
  std::vector<std::string> paths;
  collect_paths(fields, "", paths);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Linear scan in derivation order, so the first match wins when several events share path, action
// and kind. All three comparisons are exact and case-sensitive; the path must match in full,
// "Action" included.
const DerivedEvent* DerivedEventSchema::get(const std::vector<std::string>& action_path, std::string_view action,
                                            std::string_view kind) const {
  for (const DerivedEvent& event : events) {
    if (event.action == action && event.kind == kind && event.action_path == action_path) {
      return &event;
    }
  }
  return nullptr;
}

// The same kind is usually declared for many actions, so the sorted list is deduplicated with
// `unique`; an empty schema gives an empty list.
std::vector<std::string> DerivedEventSchema::decision_kinds() const {
  std::vector<std::string> kinds;
  for (const DerivedEvent& event : events) {
    if (event.decision) kinds.push_back(event.kind);
  }
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

namespace {

// A record type found by resolution: its attributes, and the namespace in
// which their types are written.
struct RecordRef {
  // Points into the fragment the Deriver refers to; valid only while that fragment lives.
  const cedar::SchemaAttributes* attributes;
  std::string ns;
};

// A record, "not a record" (nullopt), or a message.
using Resolved = std::expected<std::optional<RecordRef>, EventSchemaError>;

// One Deriver serves one `derive` call: it reads the parsed fragment and remembers every field
// group expanded so far, so later events that spread the same group reuse its Box.
class Deriver {
 public:
  explicit Deriver(const cedar::SchemaFragment& fragment) : fragment_(fragment) {}

  [[nodiscard]] std::expected<FieldMap, EventSchemaError> derive_fields(
      const std::vector<FieldSpec>& specs, const std::vector<std::string>& prefix, const std::string& action,
      const std::string& kind, const cedar::ActionDef& definition, const std::string& ns, std::vector<Pin>& pins);

 private:
  [[nodiscard]] std::expected<Box<FieldMap>, EventSchemaError> context_subrecord(const cedar::ActionDef& definition,
                                                                                 const std::string& ns,
                                                                                 const std::string& group);
  [[nodiscard]] std::expected<DerivedFieldNode, EventSchemaError> type_to_node(const cedar::SchemaType& type,
                                                                               const std::string& ns, std::size_t depth,
                                                                               std::size_t& counter);
  [[nodiscard]] Resolved resolve_to_record(const cedar::SchemaType& type, const std::string& ns, std::size_t aliases);

  // The cache key is the action's namespace, the group name ("input" or "output") and the whole
  // context type compared with `==`; the fields Box is handed to every event that hits the entry.
  struct CachedGroup {
    std::string ns;
    std::string group;
    cedar::SchemaType context;
    Box<FieldMap> fields;
  };

  const cedar::SchemaFragment& fragment_;
  // Searched linearly; one entry is added for each distinct key, empty groups included.
  std::vector<CachedGroup> groups_;
};

// Returns a RecordRef for a record (inline or reached through common types), nullopt for anything
// that stays a leaf, or an error. `aliases` counts common types followed and starts at the
// caller's depth. A name is split at its last "::": the head is the namespace (empty head, as in
// "::T", means the unnamed one), the tail the type. Built-in `__cedar` names, unknown namespaces
// and entity types are leaves. An unknown name qualified into an existing namespace is an error.
[[nodiscard]] Resolved Deriver::resolve_to_record(const cedar::SchemaType& type, const std::string& ns,
                                                  std::size_t aliases) {
  if (aliases > kMaxTypeAliases) {
    return fail(
        fmt::format("event-schema field type aliases through more than {} common types; the action schema "
                    "likely has a cyclic type definition",
                    kMaxTypeAliases));
  }
  // An inline record keeps the namespace it was reached in, so its attribute types are resolved
  // there.
  if (type.kind == cedar::SchemaTypeKind::Record) return RecordRef{&type.attributes, ns};
  if (type.kind != cedar::SchemaTypeKind::EntityOrCommon && type.kind != cedar::SchemaTypeKind::CommonRef) {
    return std::nullopt;
  }
  const std::string& written = type.name;
  if (written == "__cedar" || written.starts_with("__cedar::")) return std::nullopt;
  const std::size_t split = written.rfind("::");
  const bool qualified = split != std::string::npos;
  std::string target_ns = ns;
  std::string base = written;
  if (qualified) {
    const std::string leading = written.substr(0, split);
    base = written.substr(split + 2);
    if (leading.empty()) {
      target_ns.clear();
    } else {
      // A head that is no valid name fails here; for example "A::__cedar" is refused because
      // `__cedar` is reserved.
      auto name = cedar::Name::parse(leading);
      if (!name) {
        return fail(fmt::format("bad namespace `{}` in type reference: {}", leading, name.error().message));
      }
      target_ns = name->to_string();
    }
  }
  auto found = fragment_.namespaces.find(target_ns);
  if (found == fragment_.namespaces.end()) return std::nullopt;
  const cedar::NamespaceDef& target = found->second;
  if (auto common = target.common_types.find(base); common != target.common_types.end()) {
    // The common type's definition is resolved in its own namespace, one alias deeper; a ring such
    // as A = B, B = A grows the count until the check above fails.
    return resolve_to_record(common->second.type, target_ns, aliases + 1);
  }
  if (target.entity_types.contains(base)) return std::nullopt;
  if (qualified) {
    return fail(fmt::format("type reference `{}` does not resolve to a declared common type", written));
  }
  // Unqualified names are looked up in the given namespace only: primitive
  // names and entity types declared elsewhere end as leaves.
  return std::nullopt;
}

// Turns one Cedar attribute type into a field node, expanding records through common types.
// `depth` is the record level (the group's own type is 0); `counter` is shared by every call for
// one group, so it bounds the total node count rather than the count of one level.
[[nodiscard]] std::expected<DerivedFieldNode, EventSchemaError> Deriver::type_to_node(const cedar::SchemaType& type,
                                                                                      const std::string& ns,
                                                                                      std::size_t depth,
                                                                                      std::size_t& counter) {
  if (depth > kMaxFieldDepth) {
    return fail(
        fmt::format("event-schema field record nests deeper than {} levels; the action schema likely has a "
                    "cyclic type definition",
                    kMaxFieldDepth));
  }
  // Counted before resolution, so the group node itself counts: a group with 9999 leaves makes
  // 10000 nodes and passes, one with 10000 leaves fails.
  if (++counter > kMaxGroupNodes) {
    return fail(
        fmt::format("event-schema field record expands to more than {} fields; the action schema likely has "
                    "a type whose nesting fans out exponentially",
                    kMaxGroupNodes));
  }
  // Alias counting starts at the current depth, so record levels and common-type hops share one
  // budget. With `type T = { a: T }` the type at depth d ends with d + 1 aliases, so the attribute
  // at depth 64 fails the alias check before the depth check is reached.
  Resolved resolved = resolve_to_record(type, ns, depth);
  QUORREL_TRY(resolved);
  if (!resolved->has_value()) {
    // Rendered as written here: a common type standing for a non-record type
    // keeps its name.
    return DerivedFieldNode{DerivedFieldNode::Leaf{cedar::print_schema_type(type)}};
  }
  // `record.ns` is the namespace of the last common type followed, which is where the record's
  // attribute types are written.
  const RecordRef record = **resolved;
  FieldMap fields;
  for (const auto& [name, attribute] : *record.attributes) {
    auto child = QUORREL_TRY(type_to_node(*std::as_const(attribute.type), record.ns, depth + 1, counter));
    fields.emplace(name, std::move(child));
  }
  return DerivedFieldNode{DerivedFieldNode::Record{Box<FieldMap>(std::move(fields))}};
}

// Returns the expanded `input` or `output` attribute of the action's context as a field map. An
// action without `appliesTo`, a context that is no record, a missing attribute, or an attribute
// whose type is no record all give an empty map. Each attribute gets depth 0 and a fresh counter,
// so each group has its own node budget.
[[nodiscard]] std::expected<Box<FieldMap>, EventSchemaError> Deriver::context_subrecord(
    const cedar::ActionDef& definition, const std::string& ns, const std::string& group) {
  // An action declared without `appliesTo` gets an empty group and is not cached.
  if (!definition.applies_to) return Box<FieldMap>(FieldMap{});
  const cedar::SchemaType& context = definition.applies_to->context;
  // A hit returns the cached Box itself, so all events whose actions share namespace and context
  // type hold one shared map.
  for (const CachedGroup& cached : groups_) {
    if (cached.ns == ns && cached.group == group && cached.context == context) return cached.fields;
  }
  Box<FieldMap> fields(FieldMap{});
  // Resolved in the action's namespace with no aliases counted yet; unqualified names are not
  // looked up in the unnamed namespace, so a context `Top` declared there is not found from `App`
  // and the group stays empty.
  Resolved resolved = resolve_to_record(context, ns, 0);
  QUORREL_TRY(resolved);
  if (resolved->has_value()) {
    const RecordRef record = **resolved;
    if (auto attribute = record.attributes->find(group); attribute != record.attributes->end()) {
      std::size_t counter = 0;
      auto node = QUORREL_TRY(type_to_node(*std::as_const(attribute->second.type), record.ns, 0, counter));
      if (const auto* rec = node.get_if<DerivedFieldNode::Record>()) fields = rec->fields;
    }
  }
  // Cached even when empty; a failure returns above and caches nothing.
  groups_.push_back(CachedGroup{ns, group, context, fields});
  return fields;
}

// Builds one level of an event's field tree from the declaration's specs, recursing for nested
// record types. `prefix` is the path of this level from the top, used for pins; `pins` collects
// every pin of the event in source order, depth first. `spread_groups` remembers which names came
// from spreads, so a collision can be reported according to which came first.
[[nodiscard]] std::expected<FieldMap, EventSchemaError> Deriver::derive_fields(
    const std::vector<FieldSpec>& specs, const std::vector<std::string>& prefix, const std::string& action,
    const std::string& kind, const cedar::ActionDef& definition, const std::string& ns, std::vector<Pin>& pins) {
  FieldMap level;
  std::vector<std::string> spread_groups;
  for (const FieldSpec& field_spec : specs) {
    if (const auto* spread = std::get_if<FieldSpec::Spread>(&field_spec.kind)) {
      // Entity-type selectors yield type names, not a field map, so they cannot be spread.
      if (spread->selector == Selector::PrincipalType || spread->selector == Selector::ResourceType) {
        return fail(
            fmt::format("selector `{}` cannot be spread (it yields entity types, not a field record); use it "
                        "as a field type instead",
                        selector_keyword(spread->selector)));
      }
      const std::string group = spread->selector == Selector::Inputs ? "input" : "output";
      auto fields = QUORREL_TRY(context_subrecord(definition, ns, group));
      // Reached by a second spread of the same group or a named field of that name written
      // earlier; a named field written after the spread is caught below instead.
      if (level.contains(group)) {
        return fail(
            fmt::format("the `{0}` field group produced by `...{1}(A)` (on `{2}::{3}`) collides with another "
                        "field named `{0}`; a spread group and a named field may not share a name",
                        group, selector_keyword(spread->selector), action, kind));
      }
      level.emplace(group, DerivedFieldNode{DerivedFieldNode::Record{std::move(fields)}});
      spread_groups.push_back(group);
      continue;
    }
    const auto& field = std::get<FieldSpec::Named>(field_spec.kind);
    std::vector<std::string> path = prefix;
    path.push_back(field.name);
    std::optional<DerivedFieldNode> node;
    if (const auto* record = std::get_if<TypeExpr::Record>(&field.ty.kind)) {
      // The nested level gets its own map, so the same name may occur at different levels; only
      // collisions within one level fail.
      auto nested = QUORREL_TRY(derive_fields(record->fields, path, action, kind, definition, ns, pins));
      node = DerivedFieldNode{DerivedFieldNode::Record{Box<FieldMap>(std::move(nested))}};
    } else if (const auto* concrete = std::get_if<TypeExpr::Concrete>(&field.ty.kind)) {
      std::string text;
      for (std::size_t i = 0; i < concrete->segments.size(); ++i) {
        if (i > 0) text += "::";
        text += concrete->segments[i];
      }
      node = DerivedFieldNode{DerivedFieldNode::Leaf{std::move(text)}};
    } else {
      const Selector selector = std::get<TypeExpr::Selector>(field.ty.kind).selector;
      // `inputs` and `outputs` yield field maps, not a type, so they are refused before any pin on
      // the field is looked at.
      if (selector == Selector::Inputs || selector == Selector::Outputs) {
        return fail(
            fmt::format("selector `{}` cannot be used as a field type (it yields a field record, not a "
                        "type); spread it with `...` instead",
                        selector_keyword(selector)));
      }
      std::vector<std::string> names;
      // An action without `appliesTo` gives an empty list of entity types rather than an error.
      if (definition.applies_to) {
        names = selector == Selector::PrincipalType ? definition.applies_to->principal_types
                                                    : definition.applies_to->resource_types;
      }
      node = DerivedFieldNode{DerivedFieldNode::EntityTypes{std::move(names)}};
    }
    // The pin carries the field's full path from the top level, for example {"r", "inner", "x"},
    // and copies the written source path.
    if (field.pin) pins.push_back(Pin{path, field.pin->path, field.pin->is_context});
    if (level.contains(field.name)) {
      if (std::find(spread_groups.begin(), spread_groups.end(), field.name) != spread_groups.end()) {
        return fail(
            fmt::format("event-schema field `{0}` (injected on `{1}::{2}`) collides with the `{0}` field "
                        "group produced by a spread; a named field may not shadow a spread group",
                        field.name, action, kind));
      }
      return fail(
          fmt::format("event-schema field `{}` is defined more than once on `{}::{}`; field names must be "
                      "unique at each level",
                      field.name, action, kind));
    }
    level.emplace(field.name, std::move(*node));
  }
  return level;
}

}  // namespace

// The Cedar text is parsed first, so a bad Cedar text fails even when the event schema declares
// nothing. A single Deriver is shared by all actions and declarations, so group sharing spans the
// whole result. Each namespace, action and declaration gives one event, with its own pin list; the
// first error ends derivation.
[[nodiscard]] std::expected<DerivedEventSchema, EventSchemaError> derive(const EventSchema& schema,
                                                                         std::string_view cedar_schema) {
  auto parsed = cedar::parse_schema_text(cedar_schema);
  if (!parsed) {
    return fail(fmt::format("parse action schema: {}", parsed.error().message));
  }
  DerivedEventSchema derived;
  // An absent `max_window` falls back to 24 hours.
  derived.max_window = schema.max_window.value_or(Interval{24, TimeUnit::Hours});
  const cedar::SchemaFragment& fragment = parsed->fragment;
  Deriver deriver(fragment);
  // The fragment's map already orders namespaces as derivation walks them.
  for (const auto& [ns, namespace_def] : fragment.namespaces) {
    std::vector<std::string> action_path;
    // The namespace's identifiers followed by "Action"; the unnamed namespace gives just
    // {"Action"}.
    for (std::string_view segment : cedar::split_name(ns)) action_path.emplace_back(segment);
    action_path.emplace_back("Action");
    for (const auto& [action, definition] : namespace_def.actions) {
      for (const EventDecl& decl : schema.events) {
        std::vector<Pin> pins;
        auto fields = deriver.derive_fields(decl.fields, {}, action, decl.kind, definition, ns, pins);
        QUORREL_TRY(fields);
        derived.events.push_back(
            DerivedEvent{action_path, action, decl.kind, std::move(pins), std::move(*fields), decl.decision});
      }
    }
  }
  return derived;
}

}  // namespace quorrel::event_schema
