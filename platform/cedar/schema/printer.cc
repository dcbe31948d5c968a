/*
 * Turns a SchemaFragment back into Cedar schema text. print_schema first scans every namespace for
 * entity names that clash with common types in a named namespace, and for non-enum entities whose
 * shape is not a record; either problem returns a sorted error before anything is written.
 * Otherwise namespaces print in map order, the empty-key one without a namespace block.
 * print_namespace_body emits common types, then entity types, then actions, as separate
 * declarations, and print_type recurses through Set and Record types, carrying the indentation
 * used for attributes and closing braces.
 */
#include "platform/cedar/schema/printer.h"
#include "platform/cedar/schema/fragment_internal.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/cedar/escape.h"
#include "platform/cedar/id.h"

namespace cedar {
namespace {

void indent(std::string& out, std::size_t n) { out.append(n, ' '); }

// Writes one @key(value) line per annotation, in map order, at the declaration's indentation, with
// the value passed through append_quoted.
void print_annotations(std::string& out, const SchemaAnnotations& annotations, std::size_t ind) {
  for (const auto& [key, value] : annotations) {
    indent(out, ind);
    out += '@';
    out += key;
    out += '(';
    append_quoted(out, value);
    out += ")\n";
  }
}

// Records nest at most as deep as the parser and JSON reader allow, so this
// recursion is bounded by the system's nesting limit.
void print_type(std::string& out, const SchemaType& type, std::size_t ind) {
  // Builtin and extension types get the __cedar:: prefix, so they still resolve when a user type
  // shadows the builtin name; named references print exactly as stored.
  switch (type.kind) {
    case SchemaTypeKind::Boolean: out += "__cedar::Bool"; return;
    case SchemaTypeKind::Long: out += "__cedar::Long"; return;
    case SchemaTypeKind::String: out += "__cedar::String"; return;
    case SchemaTypeKind::Extension:
      out += "__cedar::";
      out += type.name;
      return;
    case SchemaTypeKind::Entity:
    case SchemaTypeKind::EntityOrCommon:
    case SchemaTypeKind::CommonRef: out += type.name; return;
    case SchemaTypeKind::Set:
      out += "Set<";
      // A Set with no element prints as `Set<>` rather than failing.
      if (type.element) print_type(out, **type.element, ind);
      out += '>';
      return;
    case SchemaTypeKind::Record: {
      out += '{';
      if (!type.attributes.empty()) {
        out += '\n';
        std::size_t i = 0;
        for (const auto& [name, attr] : type.attributes) {
          // Attributes and their annotations sit two spaces deeper than the record's base, and a
          // nested record takes that deeper base.
          print_annotations(out, attr.annotations, ind + 2);
          indent(out, ind + 2);
          out += print_attribute_name(name);
          if (!attr.required) out += '?';
          out += ": ";
          print_type(out, *attr.type, ind + 2);
          // The counter leaves the comma off the last attribute: with two attributes, only the
          // first gets one.
          if (++i < type.attributes.size()) out += ',';
          out += '\n';
        }
      }
      // Cedar closes a record at the base indentation even when it is empty,
      // so an empty record nested in an attribute prints as `{  }`.
      indent(out, ind);
      out += '}';
      return;
    }
  }
}

// Joins with ", " inside brackets; {"A", "B"} gives "[A, B]", and an empty list gives "[]".
std::string join_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  out += ']';
  return out;
}

// Names in the empty-key namespace stay bare; others get the prefix, so ("N", "U") gives "N::U".
std::string qualified(const std::string& ns, const std::string& name) { return ns.empty() ? name : ns + "::" + name; }

void print_namespace_body(std::string& out, const NamespaceDef& ns, std::size_t ind) {
  // Each declaration is built in its own string, so they can be joined with a blank line between
  // them and none after the last.
  std::vector<std::string> decls;
  for (const auto& [name, def] : ns.common_types) {
    std::string d;
    print_annotations(d, def.annotations, ind);
    indent(d, ind);
    d += "type " + name + " = ";
    print_type(d, def.type, ind);
    d += ";\n";
    decls.push_back(std::move(d));
  }
  for (const auto& [name, def] : ns.entity_types) {
    std::string d;
    print_annotations(d, def.annotations, ind);
    indent(d, ind);
    d += "entity " + name;
    // An enum entity prints only its ids; its memberOf, shape and tags are not printed.
    if (def.enum_ids) {
      d += " enum [";
      for (std::size_t i = 0; i < def.enum_ids->size(); ++i) {
        if (i) d += ", ";
        append_quoted(d, (*def.enum_ids)[i]);
      }
      d += ']';
    } else {
      if (!def.member_of_types.empty()) d += " in " + join_list(def.member_of_types);
      // An empty-record shape is left out, so `entity U;` and `entity U = {};` print the same.
      if (!is_empty_record(def.shape)) {
        d += " = ";
        print_type(d, def.shape, ind);
      }
      if (def.tags) {
        d += " tags ";
        // Cedar prints the tag type at indentation 0 whatever the nesting.
        print_type(d, *def.tags, 0);
      }
    }
    d += ";\n";
    decls.push_back(std::move(d));
  }
  for (const auto& [name, def] : ns.actions) {
    std::string d;
    print_annotations(d, def.annotations, ind);
    indent(d, ind);
    d += "action ";
    append_quoted(d, name);
    // A memberOf list that is present but empty prints nothing, just like an absent one.
    if (def.member_of && !def.member_of->empty()) {
      d += " in [";
      for (std::size_t i = 0; i < def.member_of->size(); ++i) {
        const ActionRef& ref = (*def.member_of)[i];
        if (i) d += ", ";
        // A parent with no type prints as Action::, so a bare "all" comes back as Action::"all".
        d += ref.type ? *ref.type : std::string("Action");
        d += "::";
        append_quoted(d, ref.id);
      }
      d += ']';
    }
    // appliesTo is printed only when both lists are nonempty; an action parsed without appliesTo
    // gets two empty lists, so it prints without one.
    if (def.applies_to && !def.applies_to->principal_types.empty() && !def.applies_to->resource_types.empty()) {
      d += " appliesTo {\n";
      indent(d, ind + 2);
      d += "principal: " + join_list(def.applies_to->principal_types) + ",\n";
      indent(d, ind + 2);
      d += "resource: " + join_list(def.applies_to->resource_types) + ",\n";
      indent(d, ind + 2);
      d += "context: ";
      // An empty context prints `{}` whatever the indentation.
      if (is_empty_record(def.applies_to->context)) {
        d += "{}";
      } else {
        print_type(d, def.applies_to->context, ind + 2);
      }
      d += '\n';
      indent(d, ind);
      d += '}';
    }
    d += ";\n";
    decls.push_back(std::move(d));
  }
  for (std::size_t i = 0; i < decls.size(); ++i) {
    if (i) out += '\n';
    out += decls[i];
  }
}

}  // namespace

// Prints the name bare when needs_quoting_as_attr allows it, and otherwise quoted through
// append_quoted.
std::string print_attribute_name(const std::string& name) {
  if (!needs_quoting_as_attr(name)) return name;
  std::string out;
  append_quoted(out, name);
  return out;
}

std::string print_schema_type(const SchemaType& type) {
  std::string out;
  print_type(out, type, 0);
  return out;
}

[[nodiscard]] std::expected<std::string, SchemaError> print_schema(const SchemaFragment& fragment) {
  std::vector<std::string> collisions;
  std::vector<std::string> bad_shapes;
  for (const auto& [key, ns] : fragment.namespaces) {
    for (const auto& [name, def] : ns.entity_types) {
      // Only named namespaces are checked for a name shared by an entity and a common type; in the
      // empty-key namespace such a pair prints both declarations.
      if (!key.empty() && ns.common_types.contains(name)) collisions.push_back(qualified(key, name));
      // Enum entities are skipped because their shape is never printed; any other non-record
      // shape, such as a common-type reference, has no form in this syntax.
      if (!def.enum_ids && def.shape.kind != SchemaTypeKind::Record) bad_shapes.push_back(qualified(key, name));
    }
  }
  // Collisions are reported before bad shapes, and each list is sorted so the message does not
  // depend on map order.
  if (!collisions.empty()) {
    std::sort(collisions.begin(), collisions.end());
    return std::unexpected(
        SchemaError{fmt::format("There are name collisions: {}", join_list(collisions)), std::nullopt, {}});
  }
  if (!bad_shapes.empty()) {
    std::sort(bad_shapes.begin(), bad_shapes.end());
    return std::unexpected(SchemaError{
        fmt::format("The following entities have shapes that cannot be converted to Cedar schema syntax: {}",
                    join_list(bad_shapes)),
        "Entity shapes may only be record types. In the Cedar schema syntax, they additionally may not reference "
        "common type definitions.",
        {}});
  }
  std::string out;
  bool first = true;
  for (const auto& [key, ns] : fragment.namespaces) {
    // A blank line separates namespaces, with none before the first.
    if (!first) out += '\n';
    first = false;
    if (key.empty()) {
      print_namespace_body(out, ns, 0);
      continue;
    }
    print_annotations(out, ns.annotations, 0);
    out += "namespace " + key + " {\n";
    print_namespace_body(out, ns, 2);
    out += "}\n";
  }
  return out;
}

}  // namespace cedar
