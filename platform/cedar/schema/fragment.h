// The schema fragment: the structure behind the published Cedar JSON schema
// format, with names kept exactly as the schema writes them. A fragment is
// what the Cedar schema text parser produces, what the JSON form reads and
// writes, what the printer renders and what schema augmentation edits in
// place; the validator schema (validator_schema.h) is built from it.
//
// Maps are ordered the way Cedar orders them, so walks over a fragment and its
// JSON form follow Cedar's key order: namespaces by `namespace_order` (the
// unnamed namespace first, then by last identifier, then by the leading
// identifiers), everything else by bytewise key order.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/box.h"

namespace cedar {

// Annotation key to value; a key without a value holds "".
using SchemaAnnotations = std::map<std::string, std::string>;

// The type variants of the JSON form, in its tag order. `CommonRef` is a
// `{"type": "<name>"}` whose "type" is not a keyword: a reference to a common
// type (or, in resolved fragments, a builtin name as written).
enum class SchemaTypeKind {
  Boolean,
  Long,
  String,
  Set,
  Record,
  Entity,
  EntityOrCommon,
  Extension,
  CommonRef,
};

struct SchemaType;

struct SchemaAttribute {
  quorrel::Box<SchemaType> type;
  bool required = true;
  SchemaAnnotations annotations;

  friend bool operator==(const SchemaAttribute&, const SchemaAttribute&) = default;
};

using SchemaAttributes = std::map<std::string, SchemaAttribute>;

struct SchemaType {
  SchemaTypeKind kind = SchemaTypeKind::Record;
  // Entity, EntityOrCommon, Extension and CommonRef: the name as written.
  std::string name;
  // Set: the element type (always present for a Set).
  std::optional<quorrel::Box<SchemaType>> element;
  // Record: attributes by name, and whether other attributes are allowed.
  SchemaAttributes attributes;
  bool additional_attributes = false;

  friend bool operator==(const SchemaType&, const SchemaType&) = default;
};

SchemaType make_primitive(SchemaTypeKind kind);
SchemaType make_named(SchemaTypeKind kind, std::string name);
SchemaType make_set(SchemaType element);
SchemaType make_record(SchemaAttributes attributes = {});

struct CommonTypeDef {
  SchemaType type;
  SchemaAnnotations annotations;

  friend bool operator==(const CommonTypeDef&, const CommonTypeDef&) = default;
};

struct EntityTypeDef {
  // Standard entity types; `enum_ids` set makes it an enumerated one, whose
  // other fields are unused.
  std::vector<std::string> member_of_types;
  SchemaType shape = make_record();
  std::optional<SchemaType> tags;
  std::optional<std::vector<std::string>> enum_ids;
  SchemaAnnotations annotations;

  friend bool operator==(const EntityTypeDef&, const EntityTypeDef&) = default;
};

// A parent of an action: `id` and the action entity type as written
// (`Action`, `NS::Action`), absent when the schema gave none.
struct ActionRef {
  std::string id;
  std::optional<std::string> type;

  friend bool operator==(const ActionRef&, const ActionRef&) = default;
};

struct AppliesTo {
  std::vector<std::string> principal_types;
  std::vector<std::string> resource_types;
  // Absent in the JSON form means the empty record.
  SchemaType context = make_record();

  friend bool operator==(const AppliesTo&, const AppliesTo&) = default;
};

struct ActionDef {
  std::optional<AppliesTo> applies_to;
  std::optional<std::vector<ActionRef>> member_of;
  SchemaAnnotations annotations;

  friend bool operator==(const ActionDef&, const ActionDef&) = default;
};

struct NamespaceDef {
  std::map<std::string, CommonTypeDef> common_types;
  std::map<std::string, EntityTypeDef> entity_types;
  std::map<std::string, ActionDef> actions;
  SchemaAnnotations annotations;

  friend bool operator==(const NamespaceDef&, const NamespaceDef&) = default;
};

// Orders namespace keys as Cedar orders its optional names: "" (the unnamed
// namespace) first, then by the last identifier, then by the leading
// identifiers one by one, fewer leading identifiers first.
struct NamespaceOrder {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// Namespaces keyed by their name as Cedar displays it ("A::B"), "" for the
// unnamed namespace.
//
// `entity_type_order` remembers the order in which the source (schema text or
// JSON) declared its entity types, by qualified name, for messages that list
// them; the maps cannot keep it. It is provenance, not content: equality
// ignores it, the writers use Cedar's key order, and a type missing from it
// (a fragment built or edited in code) counts as declared after the listed
// ones, in key order (see `declared_entity_types`).
struct SchemaFragment {
  std::map<std::string, NamespaceDef, NamespaceOrder> namespaces;
  std::vector<std::string> entity_type_order;

  friend bool operator==(const SchemaFragment& a, const SchemaFragment& b) { return a.namespaces == b.namespaces; }
};

// The qualified names of the fragment's entity types in declaration order:
// those of `entity_type_order` that the fragment declares, each once, then the
// remaining ones in namespace and key order.
std::vector<std::string> declared_entity_types(const SchemaFragment& fragment);

// A problem found in a schema: the display text, Cedar's optional help and
// the labelled byte ranges of the text it concerns (empty for JSON input).
struct SchemaLabel {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::string> label;

  friend bool operator==(const SchemaLabel&, const SchemaLabel&) = default;
};

struct SchemaError {
  std::string message;
  std::optional<std::string> help;
  std::vector<SchemaLabel> labels;

  friend bool operator==(const SchemaError&, const SchemaError&) = default;
};

// Splits "A::B::C" into its segments; "" gives no segments.
std::vector<std::string_view> split_name(std::string_view name);

// The extension types Cedar declares, by their unqualified names, sorted.
const std::vector<std::string>& sorted_extension_type_names();

}  // namespace cedar
