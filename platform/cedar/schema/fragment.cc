/*
 * Builds schema type values, tests for the empty record, lists a fragment's entity types in
 * declaration order, and splits and orders qualified names. declared_entity_types first collects
 * every qualified name the namespaces declare. It then keeps the declared entries of
 * entity_type_order, each once, and appends the rest. NamespaceOrder compares names through the
 * segments split_name gives.
 */
#include "platform/cedar/schema/fragment.h"
#include "platform/cedar/schema/fragment_internal.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace cedar {

SchemaType make_primitive(SchemaTypeKind kind) {
  SchemaType t;
  t.kind = kind;
  return t;
}

SchemaType make_named(SchemaTypeKind kind, std::string name) {
  SchemaType t;
  t.kind = kind;
  t.name = std::move(name);
  return t;
}

SchemaType make_set(SchemaType element) {
  SchemaType t;
  t.kind = SchemaTypeKind::Set;
  t.element.emplace(std::move(element));
  return t;
}

SchemaType make_record(SchemaAttributes attributes) {
  SchemaType t;
  t.kind = SchemaTypeKind::Record;
  t.attributes = std::move(attributes);
  return t;
}

bool is_empty_record(const SchemaType& type) {
  return type.kind == SchemaTypeKind::Record && type.attributes.empty() && !type.additional_attributes;
}

std::vector<std::string> declared_entity_types(const SchemaFragment& fragment) {
  std::unordered_set<std::string> declared;
  for (const auto& [ns, def] : fragment.namespaces) {
    // A type in the unnamed namespace keeps its bare name; any other becomes "ns::name".
    for (const auto& [name, _] : def.entity_types) declared.insert(ns.empty() ? name : ns + "::" + name);
  }
  std::vector<std::string> out;
  out.reserve(declared.size());
  std::unordered_set<std::string> listed;
  for (const auto& name : fragment.entity_type_order) {
    // Names the fragment no longer declares are skipped, and insert(...).second drops repeats in
    // entity_type_order.
    if (declared.contains(name) && listed.insert(name).second) out.push_back(name);
  }
  for (const auto& [ns, def] : fragment.namespaces) {
    for (const auto& [name, _] : def.entity_types) {
      std::string q = ns.empty() ? name : ns + "::" + name;
      // Unlisted types follow in NamespaceOrder, then in key order within each namespace.
      if (!listed.contains(q)) out.push_back(std::move(q));
    }
  }
  return out;
}

std::vector<std::string_view> split_name(std::string_view name) {
  std::vector<std::string_view> out;
  if (name.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = name.find("::", start);
    if (pos == std::string_view::npos) {
      out.push_back(name.substr(start));
      break;
    }
    out.push_back(name.substr(start, pos - start));
    // Skips the two separator characters; "A::" yields "A" and then "".
    start = pos + 2;
  }
  return out;
}

bool NamespaceOrder::operator()(std::string_view a, std::string_view b) const {
  // The empty name sorts first, and two empty names compare equal.
  if (a.empty() || b.empty()) return a.empty() && !b.empty();
  auto sa = split_name(a);
  auto sb = split_name(b);
  // Last segments decide first: "Z::A" precedes "B". For "B" against "A::B", the leading segments
  // {} and {"A"} compare, so fewer leading segments come first.
  if (sa.back() != sb.back()) return sa.back() < sb.back();
  return std::lexicographical_compare(sa.begin(), sa.end() - 1, sb.begin(), sb.end() - 1);
}

const std::vector<std::string>& sorted_extension_type_names() {
  static const std::vector<std::string> names = {"datetime", "decimal", "duration", "ipaddr"};
  return names;
}

bool is_extension_type_name(std::string_view name) {
  const auto& names = sorted_extension_type_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace cedar
