#include "platform/cedar/schema/json.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/limits.h"
#include "platform/base/try.h"
#include "platform/cedar/id.h"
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

OrderedJson annotations_json(const SchemaAnnotations& annotations) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, v] : annotations) out[k] = v;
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
        attrs[name] = std::move(a);
      }
      out["attributes"] = std::move(attrs);
      if (type.additional_attributes) out["additionalAttributes"] = true;
      break;
    }
    case SchemaTypeKind::Entity:
    case SchemaTypeKind::EntityOrCommon:
    case SchemaTypeKind::Extension:
      out["name"] = type.name;
      break;
    default:
      break;
  }
}

OrderedJson string_list(const std::vector<std::string>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// ---- reading ----

SchemaError json_error(std::string message) { return SchemaError{std::move(message), std::nullopt, {}}; }

[[nodiscard]] std::expected<void, SchemaError> expect_object(const OrderedJson& j, std::string_view what) {
  if (!j.is_object()) return std::unexpected(json_error(fmt::format("{} must be a JSON object", what)));
  return {};
}

[[nodiscard]] std::expected<SchemaAnnotations, SchemaError> read_annotations(const OrderedJson& j) {
  SchemaAnnotations out;
  if (!j.is_object()) return std::unexpected(json_error("annotations must be a JSON object"));
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) {
      out[k] = "";
    } else if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else {
      return std::unexpected(json_error(fmt::format("annotation `{}` must be a string", k)));
    }
  }
  return out;
}

[[nodiscard]] std::expected<std::vector<std::string>, SchemaError> read_string_list(const OrderedJson& j, std::string_view what) {
  if (!j.is_array()) return std::unexpected(json_error(fmt::format("{} must be a JSON array", what)));
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::unexpected(json_error(fmt::format("{} must hold strings", what)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

[[nodiscard]] std::expected<SchemaType, SchemaError> read_type(const OrderedJson& j, std::size_t depth);

[[nodiscard]] std::expected<SchemaAttribute, SchemaError> read_attribute(const OrderedJson& j, std::size_t depth) {
  auto type = read_type(j, depth);
  QUORREL_TRY(type);
  SchemaAttribute attr{quorrel::Box<SchemaType>(std::move(*type)), true, {}};
  if (auto it = j.find("required"); it != j.end()) {
    if (!it->is_boolean()) return std::unexpected(json_error("`required` must be a boolean"));
    attr.required = it->get<bool>();
  }
  if (auto it = j.find("annotations"); it != j.end()) {
    auto a = read_annotations(*it);
    QUORREL_TRY(a);
    attr.annotations = std::move(*a);
  }
  return attr;
}

[[nodiscard]] std::expected<SchemaType, SchemaError> read_type(const OrderedJson& j, std::size_t depth) {
  if (depth > quorrel::kMaxNesting) {
    return std::unexpected(json_error(fmt::format("schema type nests deeper than {} levels", quorrel::kMaxNesting)));
  }
  QUORREL_TRY(expect_object(j, "a schema type"));
  auto it = j.find("type");
  if (it == j.end() || !it->is_string()) {
    return std::unexpected(json_error("a schema type needs a string member `type`"));
  }
  const std::string tag = it->get<std::string>();
  auto need_name = [&](SchemaTypeKind kind) -> std::expected<SchemaType, SchemaError> {
    auto n = j.find("name");
    if (n == j.end() || !n->is_string()) {
      return std::unexpected(json_error(fmt::format("a schema type `{}` needs a string member `name`", tag)));
    }
    return make_named(kind, n->get<std::string>());
  };
  if (tag == "String") return make_primitive(SchemaTypeKind::String);
  if (tag == "Long") return make_primitive(SchemaTypeKind::Long);
  if (tag == "Boolean") return make_primitive(SchemaTypeKind::Boolean);
  if (tag == "Entity") return need_name(SchemaTypeKind::Entity);
  if (tag == "EntityOrCommon") return need_name(SchemaTypeKind::EntityOrCommon);
  if (tag == "Extension") return need_name(SchemaTypeKind::Extension);
  if (tag == "Set") {
    auto e = j.find("element");
    if (e == j.end()) return std::unexpected(json_error("a schema type `Set` needs a member `element`"));
    auto element = read_type(*e, depth + 1);
    QUORREL_TRY(element);
    return make_set(std::move(*element));
  }
  if (tag == "Record") {
    SchemaType t = make_record();
    if (auto a = j.find("additionalAttributes"); a != j.end()) {
      if (!a->is_boolean()) return std::unexpected(json_error("`additionalAttributes` must be a boolean"));
      if (a->get<bool>()) {
        return std::unexpected(json_error(
            "unsupported feature used in schema: records and entities with `additionalAttributes` are "
            "experimental, but the experimental `partial-validate` feature is not enabled"));
      }
    }
    auto attrs = j.find("attributes");
    if (attrs == j.end()) return std::unexpected(json_error("a schema type `Record` needs a member `attributes`"));
    QUORREL_TRY(expect_object(*attrs, "`attributes`"));
    for (const auto& [name, value] : attrs->items()) {
      QUORREL_TRY(expect_object(value, "an attribute"));
      auto attr = read_attribute(value, depth + 1);
      QUORREL_TRY(attr);
      t.attributes.insert_or_assign(name, std::move(*attr));
    }
    return t;
  }
  return make_named(SchemaTypeKind::CommonRef, tag);
}

[[nodiscard]] std::expected<EntityTypeDef, SchemaError> read_entity_type(const OrderedJson& j) {
  QUORREL_TRY(expect_object(j, "an entity type"));
  EntityTypeDef def;
  if (auto it = j.find("enum"); it != j.end()) {
    auto ids = read_string_list(*it, "`enum`");
    QUORREL_TRY(ids);
    if (ids->empty()) return std::unexpected(json_error("`enum` must not be empty"));
    def.enum_ids = std::move(*ids);
  }
  if (auto it = j.find("memberOfTypes"); it != j.end()) {
    auto m = read_string_list(*it, "`memberOfTypes`");
    QUORREL_TRY(m);
    def.member_of_types = std::move(*m);
  }
  if (auto it = j.find("shape"); it != j.end()) {
    auto s = read_type(*it, 0);
    QUORREL_TRY(s);
    def.shape = std::move(*s);
  }
  if (auto it = j.find("tags"); it != j.end()) {
    auto t = read_type(*it, 0);
    QUORREL_TRY(t);
    def.tags = std::move(*t);
  }
  if (auto it = j.find("annotations"); it != j.end()) {
    auto a = read_annotations(*it);
    QUORREL_TRY(a);
    def.annotations = std::move(*a);
  }
  return def;
}

[[nodiscard]] std::expected<ActionDef, SchemaError> read_action(const OrderedJson& j) {
  QUORREL_TRY(expect_object(j, "an action"));
  ActionDef def;
  if (auto it = j.find("appliesTo"); it != j.end() && !it->is_null()) {
    QUORREL_TRY(expect_object(*it, "`appliesTo`"));
    AppliesTo applies;
    if (auto p = it->find("principalTypes"); p != it->end()) {
      auto l = read_string_list(*p, "`principalTypes`");
      QUORREL_TRY(l);
      applies.principal_types = std::move(*l);
    }
    if (auto r = it->find("resourceTypes"); r != it->end()) {
      auto l = read_string_list(*r, "`resourceTypes`");
      QUORREL_TRY(l);
      applies.resource_types = std::move(*l);
    }
    if (auto c = it->find("context"); c != it->end()) {
      auto t = read_type(*c, 0);
      QUORREL_TRY(t);
      applies.context = std::move(*t);
    }
    def.applies_to = std::move(applies);
  }
  if (auto it = j.find("memberOf"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(json_error("`memberOf` must be a JSON array"));
    std::vector<ActionRef> refs;
    for (const auto& e : *it) {
      QUORREL_TRY(expect_object(e, "a `memberOf` entry"));
      auto id = e.find("id");
      if (id == e.end() || !id->is_string()) {
        return std::unexpected(json_error("a `memberOf` entry needs a string member `id`"));
      }
      ActionRef ref{id->get<std::string>(), std::nullopt};
      if (auto ty = e.find("type"); ty != e.end() && !ty->is_null()) {
        if (!ty->is_string()) return std::unexpected(json_error("the `type` of a `memberOf` entry must be a string"));
        ref.type = ty->get<std::string>();
      }
      refs.push_back(std::move(ref));
    }
    def.member_of = std::move(refs);
  }
  if (auto it = j.find("annotations"); it != j.end()) {
    auto a = read_annotations(*it);
    QUORREL_TRY(a);
    def.annotations = std::move(*a);
  }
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

[[nodiscard]] std::expected<NamespaceDef, SchemaError> read_namespace(const OrderedJson& j) {
  QUORREL_TRY(expect_object(j, "a namespace"));
  NamespaceDef ns;
  if (auto it = j.find("commonTypes"); it != j.end()) {
    QUORREL_TRY(expect_object(*it, "`commonTypes`"));
    for (const auto& [name, value] : it->items()) {
      QUORREL_TRY(check_declared_id(name));
      if (is_reserved_common_basename(name)) {
        return std::unexpected(json_error(
            fmt::format("this is reserved and cannot be the basename of a common-type declaration: {}", name)));
      }
      auto t = read_type(value, 0);
      QUORREL_TRY(t);
      CommonTypeDef def{std::move(*t), {}};
      if (auto a = value.find("annotations"); a != value.end()) {
        auto an = read_annotations(*a);
        QUORREL_TRY(an);
        def.annotations = std::move(*an);
      }
      ns.common_types.insert_or_assign(name, std::move(def));
    }
  }
  auto entities = j.find("entityTypes");
  if (entities == j.end()) return std::unexpected(json_error("a namespace needs a member `entityTypes`"));
  QUORREL_TRY(expect_object(*entities, "`entityTypes`"));
  for (const auto& [name, value] : entities->items()) {
    QUORREL_TRY(check_declared_id(name));
    auto e = read_entity_type(value);
    QUORREL_TRY(e);
    ns.entity_types.insert_or_assign(name, std::move(*e));
  }
  auto actions = j.find("actions");
  if (actions == j.end()) return std::unexpected(json_error("a namespace needs a member `actions`"));
  QUORREL_TRY(expect_object(*actions, "`actions`"));
  for (const auto& [name, value] : actions->items()) {
    auto a = read_action(value);
    QUORREL_TRY(a);
    ns.actions.insert_or_assign(name, std::move(*a));
  }
  if (auto it = j.find("annotations"); it != j.end()) {
    auto a = read_annotations(*it);
    QUORREL_TRY(a);
    ns.annotations = std::move(*a);
  }
  return ns;
}

}  // namespace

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
      OrderedJson cts = OrderedJson::object();
      for (const auto& [name, def] : ns.common_types) {
        OrderedJson t = schema_type_to_json(def.type);
        if (!def.annotations.empty()) t["annotations"] = annotations_json(def.annotations);
        cts[name] = std::move(t);
      }
      n["commonTypes"] = std::move(cts);
    }
    OrderedJson ets = OrderedJson::object();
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
      ets[name] = std::move(e);
    }
    n["entityTypes"] = std::move(ets);
    OrderedJson acts = OrderedJson::object();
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
      acts[name] = std::move(a);
    }
    n["actions"] = std::move(acts);
    if (!ns.annotations.empty()) n["annotations"] = annotations_json(ns.annotations);
    out[key] = std::move(n);
  }
  return out;
}

[[nodiscard]] std::expected<SchemaType, SchemaError> schema_type_from_json(const OrderedJson& json) { return read_type(json, 0); }

[[nodiscard]] std::expected<SchemaFragment, SchemaError> fragment_from_json(const OrderedJson& json) {
  QUORREL_TRY(expect_object(json, "a schema"));
  SchemaFragment fragment;
  for (const auto& [key, value] : json.items()) {
    if (!key.empty()) {
      auto name = Name::parse_normalized(key);
      if (!name) {
        return std::unexpected(json_error(fmt::format("invalid namespace `{}`: {}", key, name.error().message)));
      }
    }
    auto ns = read_namespace(value);
    QUORREL_TRY(ns);
    if (key.empty() && !ns->annotations.empty()) {
      return std::unexpected(json_error("annotations are not allowed on the empty namespace"));
    }
    fragment.namespaces.insert_or_assign(key, std::move(*ns));
  }
  return fragment;
}

[[nodiscard]] std::expected<SchemaFragment, SchemaError> fragment_from_json_text(std::string_view text) {
  // The SAX depth guard keeps the reader from building a tree deeper than the
  // system's limit; type reading then enforces the limit once more.
  std::size_t depth = 0;
  bool too_deep = false;
  auto callback = [&](int d, OrderedJson::parse_event_t event, OrderedJson&) {
    (void)d;
    if (event == OrderedJson::parse_event_t::object_start || event == OrderedJson::parse_event_t::array_start) {
      if (++depth > 2 * quorrel::kMaxNesting + 16) too_deep = true;
    } else if (event == OrderedJson::parse_event_t::object_end || event == OrderedJson::parse_event_t::array_end) {
      --depth;
    }
    return !too_deep;
  };
  OrderedJson json = OrderedJson::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (too_deep) return std::unexpected(json_error("schema JSON nests too deeply"));
  if (json.is_discarded()) return std::unexpected(json_error("schema JSON does not parse"));
  return fragment_from_json(json);
}

}  // namespace cedar
