#include "platform/cedar/schema/json.h"
#include "platform/cedar/schema/fragment_internal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/limits.h"
#include "platform/base/try.h"
#include "platform/cedar/id.h"
#include "platform/cedar/lexer.h"
#include "platform/cedar/name.h"

namespace cedar {
namespace {

const char* kind_keyword(SchemaTypeKind kind) {
  switch (kind) {
    case SchemaTypeKind::Boolean: return "Boolean";
    case SchemaTypeKind::Long: return "Long";
    case SchemaTypeKind::String: return "String";
    case SchemaTypeKind::Set: return "Set";
    case SchemaTypeKind::Record: return "Record";
    case SchemaTypeKind::Entity: return "Entity";
    case SchemaTypeKind::EntityOrCommon: return "EntityOrCommon";
    case SchemaTypeKind::Extension: return "Extension";
    case SchemaTypeKind::CommonRef: return nullptr;
  }
  return nullptr;
}

// Appends a member whose key the object does not hold yet. The ordered
// object is a vector of members searched linearly, so filling a large object
// through operator[] costs quadratic time (a schema of thousands of types);
// the keys written here come from the fragment's maps, distinct by
// construction, so the search can be skipped and the member appended.
void append_member(OrderedJson& object, const std::string& key, OrderedJson value) {
  object.get_ref<OrderedJson::object_t&>().emplace_back(key, std::move(value));
}

// An empty object with room for `members` members, so that the maps of
// thousands of types are not moved member by member as they grow.
OrderedJson object_for(std::size_t members) {
  OrderedJson out = OrderedJson::object();
  out.get_ref<OrderedJson::object_t&>().reserve(members);
  return out;
}

OrderedJson annotations_json(const SchemaAnnotations& annotations) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, v] : annotations) append_member(out, k, v);
  return out;
}

// Writes the members of a type into `out` (an object that may already hold
// nothing); shared by plain types, attributes and common-type definitions.
void write_type_members(const SchemaType& type, OrderedJson& out) {
  if (type.kind == SchemaTypeKind::CommonRef) {
    out["type"] = type.name;
    return;
  }
  out["type"] = kind_keyword(type.kind);
  switch (type.kind) {
    case SchemaTypeKind::Set:
      out["element"] = type.element ? schema_type_to_json(**type.element) : OrderedJson::object();
      break;
    case SchemaTypeKind::Record: {
      OrderedJson attrs = OrderedJson::object();
      for (const auto& [name, attr] : type.attributes) {
        OrderedJson a = OrderedJson::object();
        write_type_members(*attr.type, a);
        if (!attr.annotations.empty()) a["annotations"] = annotations_json(attr.annotations);
        if (!attr.required) a["required"] = false;
        append_member(attrs, name, std::move(a));
      }
      out["attributes"] = std::move(attrs);
      if (type.additional_attributes) out["additionalAttributes"] = true;
      break;
    }
    case SchemaTypeKind::Entity:
    case SchemaTypeKind::EntityOrCommon:
    case SchemaTypeKind::Extension: out["name"] = type.name; break;
    default: break;
  }
}

OrderedJson string_list(const std::vector<std::string>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// ---- reading ----
//
// Reading follows Cedar's deserializer: an object's members are read in
// document order, so the first problem in the text is the one reported, with
// the deserializer's texts ("unknown field ...", "missing field ...",
// "invalid type: ..."). A type object is the exception: Cedar collects its
// members first (refusing unknown ones), then checks them for the kind that
// `type` names. Names are checked as Cedar parses them.

SchemaError json_error(std::string message) { return SchemaError{std::move(message), std::nullopt, {}}; }

using Fields = std::initializer_list<std::string_view>;

// How the deserializer describes a JSON value it did not expect.
std::string unexpected_value(const OrderedJson& j) {
  switch (j.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case OrderedJson::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case OrderedJson::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case OrderedJson::value_t::number_float: return fmt::format("floating point `{}`", j.get<double>());
    case OrderedJson::value_t::string: return fmt::format("string {}", j.dump());
    case OrderedJson::value_t::array: return "sequence";
    default: return "map";
  }
}

SchemaError invalid_type(const OrderedJson& j, std::string_view expected) {
  return json_error(fmt::format("invalid type: {}, expected {}", unexpected_value(j), expected));
}

SchemaError unknown_field(std::string_view key, Fields expected) {
  std::string list;
  std::size_t i = 0;
  for (std::string_view f : expected) {
    if (i) list += expected.size() == 2 ? " or " : ", ";
    list += fmt::format("`{}`", f);
    ++i;
  }
  if (expected.size() == 0) return json_error(fmt::format("unknown field `{}`, there are no fields", key));
  if (expected.size() <= 2) return json_error(fmt::format("unknown field `{}`, expected {}", key, list));
  return json_error(fmt::format("unknown field `{}`, expected one of {}", key, list));
}

SchemaError missing_field(std::string_view name) { return json_error(fmt::format("missing field `{}`", name)); }

bool among(std::string_view key, Fields fields) { return std::find(fields.begin(), fields.end(), key) != fields.end(); }

// `expected` is how the deserializer names what belongs there: "a map" for a
// plain map, the structure's name otherwise.
[[nodiscard]] std::expected<void, SchemaError> expect_object(const OrderedJson& j,
                                                             std::string_view expected = "a map") {
  if (!j.is_object()) return std::unexpected(invalid_type(j, expected));
  return {};
}

[[nodiscard]] std::expected<std::string, SchemaError> read_string(const OrderedJson& j) {
  if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
  return j.get<std::string>();
}

// A name as Cedar reads a type or parent name: `Ident (:: Ident)*`, written
// in normal form, no reserved word in it (the basename is checked first);
// `__cedar` is allowed (it names the builtin types). `what` says what the
// name is for, as in Cedar's "invalid <what> `<text>`: ..." texts.
[[nodiscard]] std::expected<std::string, SchemaError> read_name(const OrderedJson& j, std::string_view what) {
  if (!j.is_string()) {
    return std::unexpected(
        invalid_type(j, what == "name" ? "a name consisting of an optional namespace and id" : "a string"));
  }
  auto text = read_string(j);
  auto refusal = [&](const ParseError& e) {
    return std::unexpected(json_error(fmt::format("invalid {} `{}`: {}", what, *text, e.message)));
  };
  detail::Lexer lexer(*text);
  detail::Token after{detail::TokenKind::End, {}, 0};
  auto segments = detail::read_name_segments(lexer, after, false);
  if (!segments) return refusal(segments.error());
  if (after.kind != detail::TokenKind::End) return refusal(detail::unexpected(after));
  if (is_reserved_id(segments->back())) return refusal(detail::reserved_id_error(segments->back()));
  std::string joined;
  for (std::string_view seg : *segments) {
    if (is_reserved_id(seg)) return refusal(detail::reserved_id_error(seg));
    if (!joined.empty()) joined += "::";
    joined += seg;
  }
  if (joined != *text) return refusal(detail::not_normalized("internal name", *text));
  return text;
}

[[nodiscard]] std::expected<SchemaAnnotations, SchemaError> read_annotations(const OrderedJson& j) {
  SchemaAnnotations out;
  QUORREL_TRY(expect_object(j));
  for (const auto& [k, v] : j.items()) {
    // Any identifier, reserved words included, in normal form.
    auto id = AnyId::parse(k);
    if (!id) return std::unexpected(json_error(fmt::format("invalid id `{}`: {}", k, id.error().message)));
    if (id->view() != k) {
      return std::unexpected(
          json_error(fmt::format("invalid id `{}`: {}", k, detail::not_normalized("AnyId", k).message)));
    }
    if (v.is_null()) {
      out[k] = "";
    } else if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else {
      return std::unexpected(invalid_type(v, "a string"));
    }
  }
  return out;
}

[[nodiscard]] std::expected<std::vector<std::string>, SchemaError> read_name_list(const OrderedJson& j) {
  if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : j) {
    auto n = QUORREL_TRY(read_name(e, "name"));
    out.push_back(std::move(n));
  }
  return out;
}

// The extension type Cedar suggests for an unknown one: the nearest by edit
// distance, ties going to the earlier in Cedar's list.
std::string nearest_extension(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kCandidates = {"ipaddr", "decimal", "datetime", "duration"};
  auto distance = [](std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        std::size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  std::string_view best = kCandidates[0];
  std::size_t best_distance = distance(name, best);
  for (std::string_view c : kCandidates) {
    std::size_t d = distance(name, c);
    if (d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return std::string(best);
}

// Where a type object stands: a plain type (a shape, an element, a
// context, tags), an attribute (which adds `required` and `annotations`) or a
// common-type declaration (which adds `annotations`).
enum class TypeSite { Plain, Attribute, CommonType };

[[nodiscard]] std::expected<SchemaType, SchemaError> read_type(const OrderedJson& j, std::size_t depth, TypeSite site);

// An attribute: Cedar reads `required` and `annotations` as it meets them,
// and the type from the other members after.
[[nodiscard]] std::expected<SchemaAttribute, SchemaError> read_attribute(const OrderedJson& j, std::size_t depth) {
  SchemaAttribute attr{quorrel::Box<SchemaType>(make_record()), true, {}};
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      if (key == "required") {
        if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
        attr.required = value.get<bool>();
      } else if (key == "annotations") {
        attr.annotations = QUORREL_TRY(read_annotations(value));
      }
    }
  }
  attr.type = quorrel::Box<SchemaType>(QUORREL_TRY(read_type(j, depth, TypeSite::Attribute)));
  return attr;
}

// A type object; the caller reads the members its site adds. Like
// every other object, its members are read in document order (an element or
// the attributes as they come); whether they suit the kind that `type` names
// is checked after.
[[nodiscard]] std::expected<SchemaType, SchemaError> read_type(const OrderedJson& j, std::size_t depth, TypeSite site) {
  if (depth > quorrel::kMaxNesting) {
    return std::unexpected(json_error(fmt::format("schema type nests deeper than {} levels", quorrel::kMaxNesting)));
  }
  const Fields kTypeFields = {"type", "element", "attributes", "additionalAttributes", "name"};
  const auto is_extra = [site](std::string_view key) {
    if (site == TypeSite::Attribute) return key == "required" || key == "annotations";
    return site == TypeSite::CommonType && key == "annotations";
  };
  const char* expected = site == TypeSite::Attribute    ? "struct TypeOfAttribute"
                         : site == TypeSite::CommonType ? "struct CommonType"
                                                        : "builtin type or reference to type defined in commonTypes";
  QUORREL_TRY(expect_object(j, expected));
  std::optional<std::string> tag;
  std::optional<SchemaType> element;
  SchemaType record = make_record();
  for (const auto& [key, value] : j.items()) {
    if (key == "type") {
      auto t = QUORREL_TRY(read_string(value));
      tag = std::move(t);
    } else if (key == "element") {
      auto e = QUORREL_TRY(read_type(value, depth + 1, TypeSite::Plain));
      element = std::move(e);
    } else if (key == "attributes") {
      QUORREL_TRY(expect_object(value));
      for (const auto& [name, attr_json] : value.items()) {
        auto attr = QUORREL_TRY(read_attribute(attr_json, depth + 1));
        record.attributes.insert_or_assign(name, std::move(attr));
      }
    } else if (key == "additionalAttributes") {
      if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    } else if (key == "name") {
      QUORREL_TRY(read_string(value));
    } else if (!is_extra(key)) {
      return std::unexpected(unknown_field(key, kTypeFields));
    }
  }
  if (!tag) return std::unexpected(missing_field("type"));
  // The members the kind takes besides `type`.
  auto only = [&](Fields allowed) -> std::expected<void, SchemaError> {
    for (const auto& [key, _] : j.items()) {
      if (key != "type" && among(key, kTypeFields) && !among(key, allowed)) {
        return std::unexpected(unknown_field(key, allowed));
      }
    }
    return {};
  };
  auto named = [&](SchemaTypeKind kind, std::string_view what) -> std::expected<SchemaType, SchemaError> {
    QUORREL_TRY(only({"name"}));
    auto n = j.find("name");
    if (n == j.end()) return std::unexpected(missing_field("name"));
    if (kind == SchemaTypeKind::Extension) {
      auto text = QUORREL_TRY(read_string(*n));
      auto id = Id::parse_normalized(text);
      if (!id) {
        return std::unexpected(json_error(fmt::format("invalid {} `{}`: {}", what, text, id.error().message)));
      }
      // A name that is no extension type is refused when the validator
      // schema is built (`unknown_extension_type`), where Cedar looks.
      return make_named(kind, std::move(text));
    }
    auto name = QUORREL_TRY(read_name(*n, what));
    return make_named(kind, std::move(name));
  };
  if (*tag == "String" || *tag == "Long" || *tag == "Boolean") {
    QUORREL_TRY(only({}));
    return make_primitive(*tag == "String" ? SchemaTypeKind::String
                          : *tag == "Long" ? SchemaTypeKind::Long
                                           : SchemaTypeKind::Boolean);
  }
  if (*tag == "Entity") return named(SchemaTypeKind::Entity, "entity type");
  if (*tag == "EntityOrCommon") return named(SchemaTypeKind::EntityOrCommon, "entity or common type");
  if (*tag == "Extension") return named(SchemaTypeKind::Extension, "extension type");
  if (*tag == "Set") {
    QUORREL_TRY(only({"element"}));
    if (!element) return std::unexpected(missing_field("element"));
    return make_set(std::move(*element));
  }
  if (*tag == "Record") {
    QUORREL_TRY(only({"attributes", "additionalAttributes"}));
    if (!j.contains("attributes")) return std::unexpected(missing_field("attributes"));
    if (auto a = j.find("additionalAttributes"); a != j.end() && a->get<bool>()) {
      return std::unexpected(
          json_error("unsupported feature used in schema: records and entities with `additionalAttributes` are "
                     "experimental, but the experimental `partial-validate` feature is not enabled"));
    }
    return record;
  }
  // Any other `type` is a common-type reference.
  QUORREL_TRY(only({}));
  auto name = QUORREL_TRY(read_name(OrderedJson(*tag), "common type"));
  return make_named(SchemaTypeKind::CommonRef, std::move(name));
}

// The deserializer also takes a structure written as a JSON array of its
// members in declaration order: such an array becomes the object of those
// members. An array that stops before a member without default, or holds
// more elements than the structure has members, is refused once the
// elements it has are read: the refusal goes to `length_error`, for the
// reader to give after its members and before its own checks.
struct Sequence {
  std::string_view name;  // how the deserializer names the structure
  Fields fields;
  Fields required;  // the members without default
};

OrderedJson members_of_sequence(const OrderedJson& j, const Sequence& form, std::optional<SchemaError>& length_error) {
  if (!j.is_array()) return j;
  OrderedJson out = OrderedJson::object();
  std::size_t i = 0;
  for (std::string_view field : form.fields) {
    if (i < j.size()) {
      out[std::string(field)] = j[i];
    } else if (among(field, form.required)) {
      length_error =
          json_error(fmt::format("invalid length {}, expected {} with {} elements", i, form.name, form.fields.size()));
      return out;
    }
    ++i;
  }
  if (j.size() > form.fields.size()) {
    length_error = json_error(fmt::format("invalid length {}, expected fewer elements in array", j.size()));
  }
  return out;
}

const Sequence kEntityTypeForm{"struct Everything", {"memberOfTypes", "shape", "tags", "enum", "annotations"}, {}};
const Sequence kActionForm{"struct ActionType", {"attributes", "appliesTo", "memberOf", "annotations"}, {}};
const Sequence kAppliesToForm{
    "struct ApplySpec", {"resourceTypes", "principalTypes", "context"}, {"resourceTypes", "principalTypes"}};
const Sequence kActionRefForm{"struct ActionEntityUID", {"id", "type"}, {"id"}};
const Sequence kNamespaceForm{
    "struct NamespaceDefinition", {"commonTypes", "entityTypes", "actions", "annotations"}, {"entityTypes", "actions"}};

[[nodiscard]] std::expected<EntityTypeDef, SchemaError> read_entity_type(const OrderedJson& json) {
  std::optional<SchemaError> length_error;
  const OrderedJson j = members_of_sequence(json, kEntityTypeForm, length_error);
  QUORREL_TRY(expect_object(j, kEntityTypeForm.name));
  EntityTypeDef def;
  for (const auto& [key, value] : j.items()) {
    if (key == "memberOfTypes") {
      auto m = QUORREL_TRY(read_name_list(value));
      def.member_of_types = std::move(m);
    } else if (key == "shape") {
      auto t = QUORREL_TRY(read_type(value, 0, TypeSite::Plain));
      def.shape = std::move(t);
    } else if (key == "tags") {
      auto t = QUORREL_TRY(read_type(value, 0, TypeSite::Plain));
      def.tags = std::move(t);
    } else if (key == "enum") {
      if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
      std::vector<std::string> ids;
      for (const auto& e : value) {
        auto id = QUORREL_TRY(read_string(e));
        ids.push_back(std::move(id));
      }
      if (ids.empty()) {
        return std::unexpected(json_error("the vector provided was empty, NonEmpty needs at least one element"));
      }
      def.enum_ids = std::move(ids);
    } else if (key == "annotations") {
      auto a = QUORREL_TRY(read_annotations(value));
      def.annotations = std::move(a);
    } else {
      return std::unexpected(unknown_field(key, {"memberOfTypes", "shape", "tags", "enum", "annotations"}));
    }
  }
  if (length_error) return std::unexpected(*length_error);
  // An enumerated entity type has no parents, attributes or tags.
  if (def.enum_ids) {
    for (std::string_view other : {"memberOfTypes", "shape", "tags"}) {
      if (auto it = j.find(other); it != j.end() && !it->is_null()) {
        return std::unexpected(json_error(fmt::format("unexpected field: {}", other)));
      }
    }
  }
  return def;
}

[[nodiscard]] std::expected<AppliesTo, SchemaError> read_applies_to(const OrderedJson& json) {
  std::optional<SchemaError> length_error;
  const OrderedJson j = members_of_sequence(json, kAppliesToForm, length_error);
  QUORREL_TRY(expect_object(j, kAppliesToForm.name));
  AppliesTo applies;
  bool principals = false;
  bool resources = false;
  for (const auto& [key, value] : j.items()) {
    if (key == "principalTypes" || key == "resourceTypes") {
      auto l = QUORREL_TRY(read_name_list(value));
      (key == "principalTypes" ? applies.principal_types : applies.resource_types) = std::move(l);
      (key == "principalTypes" ? principals : resources) = true;
    } else if (key == "context") {
      auto t = QUORREL_TRY(read_type(value, 0, TypeSite::Plain));
      applies.context = std::move(t);
    } else {
      return std::unexpected(unknown_field(key, {"resourceTypes", "principalTypes", "context"}));
    }
  }
  if (length_error) return std::unexpected(*length_error);
  if (!resources) return std::unexpected(missing_field("resourceTypes"));
  if (!principals) return std::unexpected(missing_field("principalTypes"));
  return applies;
}

[[nodiscard]] std::expected<ActionRef, SchemaError> read_action_ref(const OrderedJson& json) {
  std::optional<SchemaError> length_error;
  const OrderedJson j = members_of_sequence(json, kActionRefForm, length_error);
  QUORREL_TRY(expect_object(j, kActionRefForm.name));
  std::optional<std::string> id;
  ActionRef ref;
  for (const auto& [key, value] : j.items()) {
    if (key == "id") {
      auto s = QUORREL_TRY(read_string(value));
      id = std::move(s);
    } else if (key == "type") {
      if (value.is_null()) continue;
      auto t = QUORREL_TRY(read_name(value, "name"));
      ref.type = std::move(t);
    } else {
      return std::unexpected(unknown_field(key, {"id", "type"}));
    }
  }
  if (length_error) return std::unexpected(*length_error);
  if (!id) return std::unexpected(missing_field("id"));
  ref.id = std::move(*id);
  return ref;
}

// An action; `with_attributes` is set when it declares attributes (which
// Cedar refuses once the namespace is read).
[[nodiscard]] std::expected<ActionDef, SchemaError> read_action(const OrderedJson& json, bool& with_attributes) {
  std::optional<SchemaError> length_error;
  const OrderedJson j = members_of_sequence(json, kActionForm, length_error);
  QUORREL_TRY(expect_object(j, kActionForm.name));
  ActionDef def;
  for (const auto& [key, value] : j.items()) {
    if (key == "attributes") {
      if (!value.is_null()) {
        QUORREL_TRY(expect_object(value));
        with_attributes = true;
      }
    } else if (key == "appliesTo") {
      if (value.is_null()) continue;
      auto a = QUORREL_TRY(read_applies_to(value));
      def.applies_to = std::move(a);
    } else if (key == "memberOf") {
      if (value.is_null()) continue;
      if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
      std::vector<ActionRef> refs;
      for (const auto& e : value) {
        auto r = QUORREL_TRY(read_action_ref(e));
        refs.push_back(std::move(r));
      }
      def.member_of = std::move(refs);
    } else if (key == "annotations") {
      auto a = QUORREL_TRY(read_annotations(value));
      def.annotations = std::move(a);
    } else {
      return std::unexpected(unknown_field(key, {"attributes", "appliesTo", "memberOf", "annotations"}));
    }
  }
  if (length_error) return std::unexpected(*length_error);
  return def;
}

// A declared entity or common type name: a normalized identifier that is not
// `__cedar`, with Cedar's refusal texts.
[[nodiscard]] std::expected<void, SchemaError> check_declared_id(const std::string& name) {
  auto id = Id::parse_normalized(name);
  if (!id) return std::unexpected(json_error(fmt::format("invalid id `{}`: {}", name, id.error().message)));
  auto as_name = Name::from_ids({}, *id);
  if (!as_name) return std::unexpected(json_error(as_name.error().message));
  return {};
}

bool is_reserved_common_basename(std::string_view name) {
  for (std::string_view k : {"Bool", "Boolean", "Entity", "Extension", "Long", "Record", "Set", "String"}) {
    if (name == k) return true;
  }
  return false;
}

// `declared` receives the entity type names in document order, and
// `with_attributes` the actions that declare attributes (which Cedar refuses
// once the whole document is read).
[[nodiscard]] std::expected<NamespaceDef, SchemaError> read_namespace(const OrderedJson& json,
                                                                      std::vector<std::string>& declared,
                                                                      std::vector<std::string>& with_attributes) {
  std::optional<SchemaError> length_error;
  const OrderedJson j = members_of_sequence(json, kNamespaceForm, length_error);
  QUORREL_TRY(expect_object(j, kNamespaceForm.name));
  NamespaceDef ns;
  bool entities = false;
  bool actions = false;
  for (const auto& [key, value] : j.items()) {
    if (key == "commonTypes") {
      QUORREL_TRY(expect_object(value));
      for (const auto& [name, type] : value.items()) {
        QUORREL_TRY(check_declared_id(name));
        if (is_reserved_common_basename(name)) {
          return std::unexpected(json_error(
              fmt::format("this is reserved and cannot be the basename of a common-type declaration: {}", name)));
        }
        // As for an attribute: the annotations first, then the type.
        CommonTypeDef def{make_record(), {}};
        if (auto a = type.is_object() ? type.find("annotations") : type.end(); a != type.end()) {
          def.annotations = QUORREL_TRY(read_annotations(*a));
        }
        def.type = QUORREL_TRY(read_type(type, 0, TypeSite::CommonType));
        ns.common_types.insert_or_assign(name, std::move(def));
      }
    } else if (key == "entityTypes") {
      entities = true;
      QUORREL_TRY(expect_object(value));
      for (const auto& [name, e] : value.items()) {
        QUORREL_TRY(check_declared_id(name));
        auto def = QUORREL_TRY(read_entity_type(e));
        ns.entity_types.insert_or_assign(name, std::move(def));
        declared.push_back(name);
      }
    } else if (key == "actions") {
      actions = true;
      QUORREL_TRY(expect_object(value));
      for (const auto& [name, a] : value.items()) {
        bool attributes = false;
        auto def = QUORREL_TRY(read_action(a, attributes));
        if (attributes) with_attributes.push_back(name);
        ns.actions.insert_or_assign(name, std::move(def));
      }
    } else if (key == "annotations") {
      auto a = QUORREL_TRY(read_annotations(value));
      ns.annotations = std::move(a);
    } else {
      return std::unexpected(unknown_field(key, {"commonTypes", "entityTypes", "actions", "annotations"}));
    }
  }
  if (length_error) return std::unexpected(*length_error);
  if (!entities) return std::unexpected(missing_field("entityTypes"));
  if (!actions) return std::unexpected(missing_field("actions"));
  return ns;
}

// Builds the document tree from the JSON reader's events the way the
// library's own tree builder does (a repeated key keeps its first position and
// takes its last value), and stops at nesting deeper than `max_depth`. It
// exists for speed: the library's builder finds every key by a linear search
// of the ordered object, and scans the parent object once more after each
// nested value, so reading an object of thousands of types took quadratic
// time. Here an object that grows past a few members gets a hash index from
// key to position, and nothing is rescanned.
class TreeBuilder {
 public:
  TreeBuilder(OrderedJson& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool too_deep() const { return too_deep_; }

  bool null() { return put(OrderedJson(nullptr)); }
  bool boolean(bool v) { return put(OrderedJson(v)); }
  bool number_integer(OrderedJson::number_integer_t v) { return put(OrderedJson(v)); }
  bool number_unsigned(OrderedJson::number_unsigned_t v) { return put(OrderedJson(v)); }
  bool number_float(OrderedJson::number_float_t v, const std::string&) { return put(OrderedJson(v)); }
  bool string(std::string& v) { return put(OrderedJson(std::move(v))); }
  bool binary(OrderedJson::binary_t& v) { return put(OrderedJson(std::move(v))); }
  bool start_object(std::size_t) { return open(OrderedJson::object()); }
  bool start_array(std::size_t) { return open(OrderedJson::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    Open& top = open_.back();
    // The members as the vector they are (the object's operator[] looks keys up).
    OrderedJson::object_t::Container& members = top.node->get_ref<OrderedJson::object_t&>();
    // Small objects (most of a schema: type objects, attributes) are searched
    // directly; the index pays only for the large maps of types and actions.
    static constexpr std::size_t kIndexFrom = 8;
    if (top.index.empty() && members.size() >= kIndexFrom) {
      for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
    }
    std::optional<std::size_t> found;
    if (!top.index.empty()) {
      if (auto it = top.index.find(key); it != top.index.end()) found = it->second;
    } else {
      for (std::size_t i = 0; i < members.size() && !found; ++i) {
        if (members[i].first == key) found = i;
      }
    }
    if (!found) {
      found = members.size();
      if (!top.index.empty()) top.index.emplace(key, *found);
      members.emplace_back(std::move(key), nullptr);
    }
    pending_ = &members[*found].second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  struct Open {
    OrderedJson* node;
    std::unordered_map<std::string, std::size_t> index;
  };

  // Where the next value goes: the root, the end of the open array, or the
  // member whose key was just read. A member's address stays valid while its
  // value is built, since its container gains nothing until that value ends.
  OrderedJson* slot() {
    if (open_.empty()) return &root_;
    if (open_.back().node->is_array()) return &open_.back().node->get_ref<OrderedJson::array_t&>().emplace_back();
    return pending_;
  }
  bool put(OrderedJson value) {
    *slot() = std::move(value);
    return true;
  }
  bool open(OrderedJson container) {
    if (open_.size() >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    OrderedJson* node = slot();
    *node = std::move(container);
    open_.push_back(Open{node, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  OrderedJson& root_;
  std::size_t max_depth_;
  std::vector<Open> open_;
  OrderedJson* pending_ = nullptr;
  bool too_deep_ = false;
};

}  // namespace

std::optional<SchemaError> unknown_extension_type(const SchemaType& type) {
  // Depth first, attributes in the order of their names, without recursion.
  std::vector<const SchemaType*> work = {&type};
  while (!work.empty()) {
    const SchemaType& t = *work.back();
    work.pop_back();
    switch (t.kind) {
      case SchemaTypeKind::Extension:
        if (!is_extension_type_name(t.name)) {
          return SchemaError{fmt::format("unknown extension type `{}`", t.name),
                             fmt::format("did you mean `{}`?", nearest_extension(t.name)),
                             {}};
        }
        break;
      case SchemaTypeKind::Set:
        if (t.element) work.push_back(&**t.element);
        break;
      case SchemaTypeKind::Record:
        for (auto it = t.attributes.rbegin(); it != t.attributes.rend(); ++it) work.push_back(&*it->second.type);
        break;
      case SchemaTypeKind::Boolean:
      case SchemaTypeKind::Long:
      case SchemaTypeKind::String:
      case SchemaTypeKind::Entity:
      case SchemaTypeKind::EntityOrCommon:
      case SchemaTypeKind::CommonRef: break;
    }
  }
  return std::nullopt;
}

OrderedJson schema_type_to_json(const SchemaType& type) {
  OrderedJson out = OrderedJson::object();
  write_type_members(type, out);
  return out;
}

OrderedJson fragment_to_json(const SchemaFragment& fragment) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, ns] : fragment.namespaces) {
    OrderedJson n = OrderedJson::object();
    if (!ns.common_types.empty()) {
      OrderedJson cts = object_for(ns.common_types.size());
      for (const auto& [name, def] : ns.common_types) {
        OrderedJson t = schema_type_to_json(def.type);
        if (!def.annotations.empty()) t["annotations"] = annotations_json(def.annotations);
        append_member(cts, name, std::move(t));
      }
      n["commonTypes"] = std::move(cts);
    }
    OrderedJson ets = object_for(ns.entity_types.size());
    for (const auto& [name, def] : ns.entity_types) {
      OrderedJson e = OrderedJson::object();
      if (def.enum_ids) {
        e["enum"] = string_list(*def.enum_ids);
      } else {
        if (!def.member_of_types.empty()) e["memberOfTypes"] = string_list(def.member_of_types);
        if (!is_empty_record(def.shape)) e["shape"] = schema_type_to_json(def.shape);
        if (def.tags) e["tags"] = schema_type_to_json(*def.tags);
      }
      if (!def.annotations.empty()) e["annotations"] = annotations_json(def.annotations);
      append_member(ets, name, std::move(e));
    }
    n["entityTypes"] = std::move(ets);
    OrderedJson acts = object_for(ns.actions.size());
    for (const auto& [name, def] : ns.actions) {
      OrderedJson a = OrderedJson::object();
      if (def.applies_to) {
        OrderedJson ap = OrderedJson::object();
        ap["resourceTypes"] = string_list(def.applies_to->resource_types);
        ap["principalTypes"] = string_list(def.applies_to->principal_types);
        if (!is_empty_record(def.applies_to->context)) ap["context"] = schema_type_to_json(def.applies_to->context);
        a["appliesTo"] = std::move(ap);
      }
      if (def.member_of) {
        OrderedJson m = OrderedJson::array();
        for (const auto& ref : *def.member_of) {
          OrderedJson r = OrderedJson::object();
          r["id"] = ref.id;
          if (ref.type) r["type"] = *ref.type;
          m.push_back(std::move(r));
        }
        a["memberOf"] = std::move(m);
      }
      if (!def.annotations.empty()) a["annotations"] = annotations_json(def.annotations);
      append_member(acts, name, std::move(a));
    }
    n["actions"] = std::move(acts);
    if (!ns.annotations.empty()) n["annotations"] = annotations_json(ns.annotations);
    append_member(out, key, std::move(n));
  }
  return out;
}

[[nodiscard]] std::expected<SchemaType, SchemaError> schema_type_from_json(const OrderedJson& json) {
  return read_type(json, 0, TypeSite::Attribute);
}

[[nodiscard]] std::expected<SchemaFragment, SchemaError> fragment_from_json(const OrderedJson& json) {
  QUORREL_TRY(expect_object(json));
  // Cedar reads the whole document before it checks the namespaces: first
  // annotations on the unnamed one, then the names (in the order of their
  // text), then entity types named `Action`, then actions with attributes
  // (namespaces in the order of their names).
  SchemaFragment fragment;
  std::map<std::string, std::vector<std::string>> with_attributes;
  for (const auto& [key, value] : json.items()) {
    std::vector<std::string> declared;
    auto ns = QUORREL_TRY(read_namespace(value, declared, with_attributes[key]));
    for (auto& name : declared) fragment.entity_type_order.push_back(key.empty() ? std::move(name) : key + "::" + name);
    fragment.namespaces.insert_or_assign(key, std::move(ns));
  }
  if (auto it = fragment.namespaces.find(""); it != fragment.namespaces.end() && !it->second.annotations.empty()) {
    return std::unexpected(json_error("annotations are not allowed on the empty namespace"));
  }
  for (const auto& [key, names] : with_attributes) {
    if (key.empty()) continue;
    auto name = Name::parse_normalized(key);
    if (!name) {
      return std::unexpected(json_error(fmt::format("invalid namespace `{}`: {}", key, name.error().message)));
    }
  }
  for (const auto& [key, ns] : fragment.namespaces) {
    if (ns.entity_types.contains("Action")) {
      return std::unexpected(json_error("entity type `Action` declared in `entityTypes` list"));
    }
  }
  for (auto& [key, names] : with_attributes) {
    if (names.empty()) continue;
    std::sort(names.begin(), names.end());
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    return std::unexpected(
        json_error(fmt::format("unsupported feature used in schema: action declared with attributes: [{}]", list)));
  }
  return fragment;
}

[[nodiscard]] std::expected<SchemaFragment, SchemaError> fragment_from_json_text(std::string_view text) {
  // The builder's depth guard keeps the reader from building a tree deeper
  // than the system's limit; type reading then enforces the limit once more.
  OrderedJson json;
  TreeBuilder builder(json, 2 * quorrel::kMaxNesting + 16);
  const bool parsed = OrderedJson::sax_parse(text.begin(), text.end(), &builder);
  if (builder.too_deep()) return std::unexpected(json_error("schema JSON nests too deeply"));
  if (!parsed) return std::unexpected(json_error("schema JSON does not parse"));
  return fragment_from_json(json);
}

}  // namespace cedar
