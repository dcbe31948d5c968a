/*
 * Declares generated context attributes in a Cedar schema fragment, in place. scope_target_actions
 * turns a policy's action scope into the actions to change, following `memberOf` links for list
 * scopes. The two add functions then write a required Boolean per temporal field, or merge
 * provider fields into a `providers` record, into those actions' contexts. Both first call
 * inline_context_references, which resolves the fragment, follows each referenced context through
 * the common types and rewrites it through JSON with normalize_value, so every context they touch
 * is an inline record. Errors are AugmentError values carried in std::expected.
 */
#include "src/cedarify/schema_augment.h"
#include "src/cedarify/schema_augment_internal.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/base/limits.h"
#include "platform/base/try.h"
#include "platform/cedar/name.h"
#include "platform/cedar/schema/json.h"
#include "platform/cedar/schema/resolve.h"

namespace quorrel::cedarify::schema_augment {
namespace {

// Every failure in this file is built here, so callers can return it directly from a function
// whose result is std::expected.
std::unexpected<AugmentError> fail(std::string message) { return std::unexpected(AugmentError{std::move(message)}); }

using cedar::SchemaFragment;
using cedar::SchemaType;
using cedar::SchemaTypeKind;
using Json = nlohmann::ordered_json;

// How deep definitions may be written out inside one another: each level is
// a common type met inside the one before.
constexpr std::size_t kMaxDefinitionDepth = 64;
// Shared by the three ways Normalizer::run refuses an expansion (a name repeated in one chain, a
// name already being expanded around the value, or the depth cap), so callers see one message for
// all three.
constexpr const char* kCyclicChain = "context type reference chain is cyclic and cannot be resolved";

// The namespace text is turned into its fragment key first; text that ns_key rejects counts as not
// declared rather than as an error.
const cedar::ActionDef* find_action(const SchemaFragment& fragment, const std::string& ns, const std::string& id) {
  auto key = ns_key(ns);
  if (!key) return nullptr;
  auto nit = fragment.namespaces.find(*key);
  if (nit == fragment.namespaces.end()) return nullptr;
  auto ait = nit->second.actions.find(id);
  return ait == nit->second.actions.end() ? nullptr : &ait->second;
}

// The namespace text a `memberOf` entry names, written in namespace `ns`.
std::string member_of_namespace(const cedar::ActionRef& ref, const std::string& ns) {
  // A reference without a type names an action of the same namespace.
  if (!ref.type) return ns;
  // The namespace is the text before the last `::`: type `Other::Action` gives `Other`, while a
  // type with no `::` stays in `ns`.
  const std::size_t last = ref.type->rfind("::");
  if (last == std::string::npos) return ns;
  return ref.type->substr(0, last);
}

// Appends root and every action that lists an already collected action in its memberOf, however
// many links away; with B in [A] and C in [B], root A gives A, B, C.
void collect_action_and_descendants(const SchemaFragment& fragment, const ActionPair& root,
                                    std::vector<ActionPair>& out) {
  // The root is appended without a duplicate check; scope_target_actions sorts and deduplicates
  // afterwards.
  out.push_back(root);
  std::vector<ActionPair> work{root};
  while (!work.empty()) {
    const ActionPair current = work.back();
    work.pop_back();
    for (const auto& [ns, def] : fragment.namespaces) {
      for (const auto& [name, action] : def.actions) {
        if (!action.member_of) continue;
        bool member = false;
        for (const cedar::ActionRef& ref : *action.member_of) {
          // Membership is matched on the id and on the namespace text the entry resolves to,
          // compared as plain text.
          if (ref.id == current.second && member_of_namespace(ref, ns) == current.first) member = true;
        }
        if (!member) continue;
        ActionPair pair{ns, name};
        // An action already in out is neither added nor searched again, which ends member cycles
        // such as Cy1 in [Cy2], Cy2 in [Cy1].
        if (std::find(out.begin(), out.end(), pair) != out.end()) continue;
        out.push_back(pair);
        work.push_back(std::move(pair));
      }
    }
  }
}

// A context counts as a reference when its kind is EntityOrCommon or CommonRef; the name is
// returned so callers can follow it, and nullopt means the type is written inline.
std::optional<std::string> context_reference_name(const SchemaType& type) {
  if (type.kind == SchemaTypeKind::EntityOrCommon || type.kind == SchemaTypeKind::CommonRef) return type.name;
  return std::nullopt;
}

// Holds the definitions and extension names for one normalize_value call; path is the stack of
// definition names expanded around the value being visited, pushed as a chain is followed and cut
// back when run leaves that level.
struct Normalizer {
  const std::map<std::string, Json>& defs;
  const std::set<std::string>& ext;
  std::vector<std::string> path;  // definitions written out around the current value

  // Expands the value's own chain of references, then recurses into attributes and element with
  // depth + 1; a non-object, such as the number 5, comes back unchanged.
  [[nodiscard]] std::expected<Json, AugmentError> run(Json value, std::size_t depth) {
    if (!value.is_object()) return value;
    // kMaxNesting bounds recursion over nested attributes and elements, apart from how many
    // definitions get expanded.
    if (depth > kMaxNesting) {
      return fail(fmt::format("context type is nested too deeply (more than {} levels)", kMaxNesting));
    }
    Json kept = Json::object();
    // required and annotations belong to the place the type is used, not to the definition it
    // names, so they are saved before value is replaced and written back afterwards.
    if (value.contains("required")) kept["required"] = value["required"];
    if (value.contains("annotations")) kept["annotations"] = value["annotations"];
    // chain holds only the names met at this level; path_mark is where this level's names start in
    // path.
    std::set<std::string> chain;
    const std::size_t path_mark = path.size();
    bool replaced = false;
    // Follows name after name while the type names a definition: {"type":"A"} with A =
    // {"type":"B"} and B a record becomes B's record, and path gains A, then B.
    while (value.is_object() && value.contains("type") && value["type"].is_string()) {
      const std::string name = value["type"].get<std::string>();
      auto it = defs.find(name);
      // A name that is not a definition, such as Long, Record or an extension type, ends the
      // chain.
      if (it == defs.end()) break;
      const bool on_path = std::find(path.begin(), path.end(), name) != path.end();
      // Refuses a name seen twice in this chain (C1 to C2 to C1), a name an enclosing level is
      // already expanding (A = { a: A }), or a 65th nested expansion; path is cut back first.
      if (!chain.insert(name).second || on_path || path.size() >= kMaxDefinitionDepth) {
        path.resize(path_mark);
        return fail(kCyclicChain);
      }
      path.push_back(name);
      value = it->second;
      replaced = true;
    }
    // A bare extension name left after the chain gets the `__cedar::` prefix, so decimal becomes
    // __cedar::decimal, unless a definition has that name.
    if (value.is_object() && value.contains("type") && value["type"].is_string()) {
      const std::string name = value["type"].get<std::string>();
      if (!defs.contains(name) && ext.contains(name)) value["type"] = "__cedar::" + name;
    }
    // Only a replaced value takes the saved keys back; a value that was not replaced still has its
    // own.
    if (replaced && value.is_object()) {
      for (auto& [k, v] : kept.items()) value[k] = v;
    }
    // Every exit from here on goes through done, which pops the names this level pushed, so
    // sibling attributes may each use the same definition without being taken for a cycle.
    auto done = [&](std::expected<Json, AugmentError> r) {
      path.resize(path_mark);
      return r;
    };
    if (value.is_object() && value.contains("attributes") && value["attributes"].is_object()) {
      // Names are copied first because each attribute is moved out and reassigned inside the loop.
      std::vector<std::string> names;
      for (auto& [k, v] : value["attributes"].items()) names.push_back(k);
      for (const std::string& name : names) {
        auto r = run(std::move(value["attributes"][name]), depth + 1);
        if (!r) return done(std::unexpected(std::move(r.error())));
        value["attributes"][name] = std::move(*r);
      }
    }
    if (value.is_object() && value.contains("element")) {
      auto r = run(std::move(value["element"]), depth + 1);
      if (!r) return done(std::unexpected(std::move(r.error())));
      value["element"] = std::move(*r);
    }
    return done(std::move(value));
  }
};

// The attribute is marked required and carries no annotations.
cedar::SchemaAttribute required_attr(SchemaType type) {
  return cedar::SchemaAttribute{quorrel::Box<SchemaType>(std::move(type)), true, {}};
}

}  // namespace

// Empty text is the unnamed namespace and keys as the empty string; other text must parse as a
// Cedar name, so "A::B" keys as "A::B" while "A :: B" fails.
std::expected<std::string, AugmentError> ns_key(const std::string& ns) {
  if (ns.empty()) return std::string();
  auto name = cedar::Name::parse_normalized(ns);
  if (!name) return fail(fmt::format("bad namespace `{}`: {}", ns, name.error().message));
  return name->to_string();
}

bool action_is_declared(const SchemaFragment& fragment, const std::string& ns, const std::string& id) {
  return find_action(fragment, ns, id) != nullptr;
}

// Needs an appliesTo whose principal and resource type lists are both non-empty; an undeclared
// action is not appliable.
bool action_is_appliable(const SchemaFragment& fragment, const std::string& ns, const std::string& id) {
  const cedar::ActionDef* action = find_action(fragment, ns, id);
  return action != nullptr && action->applies_to && !action->applies_to->principal_types.empty() &&
         !action->applies_to->resource_types.empty();
}

// Any gives every declared action, One only the named action, and List each listed action together
// with its transitive members.
std::vector<ActionPair> scope_target_actions(const ScopedAction& scope, const SchemaFragment& fragment) {
  std::vector<ActionPair> out;
  switch (scope.tag()) {
    case ScopedAction::Tag::Any:
      for (const auto& [ns, def] : fragment.namespaces) {
        for (const auto& [name, action] : def.actions) out.emplace_back(ns, name);
      }
      break;
    case ScopedAction::Tag::One: out.push_back(std::get<ScopedAction::One>(scope.v).action); break;
    case ScopedAction::Tag::List:
      for (const ActionPair& pair : std::get<ScopedAction::List>(scope.v).actions) {
        collect_action_and_descendants(fragment, pair, out);
      }
      break;
  }
  // Drops only actions that are declared but not appliable, such as a group without appliesTo;
  // undeclared actions stay so the add step reports them by name.
  std::erase_if(out, [&](const ActionPair& p) {
    return action_is_declared(fragment, p.first, p.second) && !action_is_appliable(fragment, p.first, p.second);
  });
  // The sort orders by namespace text, then id, and unique removes repeats that come from
  // overlapping roots.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Augmented add_bool_context_fields(SchemaFragment& fragment, const std::vector<ContextField>& fields) {
  // With no fields the schema is left untouched, not even inlined.
  if (fields.empty()) return {};
  // Runs first so that a context given as a common-type reference is an inline record before
  // attributes are added.
  QUORREL_TRY(inline_context_references(fragment));
  // Changes are made action by action, so a failure leaves in the fragment any attributes already
  // added.
  for (const ContextField& field : fields) {
    for (const auto& [ns, id] : scope_target_actions(field.scope, fragment)) {
      // Target pairs carry namespace text as written in the scope, so it is keyed again before the
      // lookup.
      auto key = QUORREL_TRY(ns_key(ns));
      auto nit = fragment.namespaces.find(key);
      if (nit == fragment.namespaces.end()) return fail(fmt::format("namespace `{}` not found in schema", ns));
      auto ait = nit->second.actions.find(id);
      if (ait == nit->second.actions.end()) return fail(fmt::format("action `{}` not found in schema", id));
      if (!ait->second.applies_to) return fail(fmt::format("action `{}` has no appliesTo", id));
      SchemaType& context = ait->second.applies_to->context;
      if (context.kind == SchemaTypeKind::Record) {
        // insert_or_assign replaces an attribute with the same name, so an existing f: Long
        // becomes a required Boolean.
        context.attributes.insert_or_assign(field.name, required_attr(cedar::make_primitive(SchemaTypeKind::Boolean)));
      } else if (context_reference_name(context)) {
        return fail(fmt::format(
            "action `{}` context does not resolve to a record type (an action's context must be a record)", id));
      } else {
        return fail(fmt::format("action `{}` context is not a record type", id));
      }
    }
  }
  return {};
}

// Maps integer and long to Long, decimal to decimal, bool and boolean to Bool, set to a Set of its
// item type (String when it has none), and record to a record whose attributes are required as the
// type says; any other name, such as string, gives String.
SchemaType provider_schema_type(const extension::provider::ParamType& type) {
  const std::string& n = type.type_name;
  if (n == "integer" || n == "long") return cedar::make_named(SchemaTypeKind::EntityOrCommon, "Long");
  if (n == "decimal") return cedar::make_named(SchemaTypeKind::EntityOrCommon, "decimal");
  if (n == "bool" || n == "boolean") return cedar::make_named(SchemaTypeKind::EntityOrCommon, "Bool");
  if (n == "set") {
    return cedar::make_set(type.items ? provider_schema_type(**type.items)
                                      : cedar::make_named(SchemaTypeKind::EntityOrCommon, "String"));
  }
  if (n == "record") {
    cedar::SchemaAttributes attrs;
    for (const auto& [name, prop] : type.properties) {
      attrs.insert_or_assign(
          name,
          cedar::SchemaAttribute{quorrel::Box<SchemaType>(provider_schema_type(*prop)), type.is_required(name), {}});
    }
    return cedar::make_record(std::move(attrs));
  }
  return cedar::make_named(SchemaTypeKind::EntityOrCommon, "String");
}

// Every action with an appliesTo gets the same record of all the fields under `providers`,
// whatever the field's scope.
Augmented add_provider_context_fields(SchemaFragment& fragment, const std::vector<HoistedProviderField>& fields) {
  if (fields.empty()) return {};
  QUORREL_TRY(inline_context_references(fragment));
  // Action names are gathered before any context is changed.
  std::vector<ActionPair> actions;
  for (const auto& [ns, def] : fragment.namespaces) {
    for (const auto& [name, action] : def.actions) {
      if (action.applies_to) actions.emplace_back(ns, name);
    }
  }
  // The record of every hoisted field, each required; an undeclared type is
  // String.
  cedar::SchemaAttributes synthesized;
  for (const HoistedProviderField& field : fields) {
    SchemaType type = field.result_type ? provider_schema_type(*field.result_type)
                                        : cedar::make_named(SchemaTypeKind::EntityOrCommon, "String");
    // A later field with the same name replaces an earlier one in the record.
    synthesized.insert_or_assign(field.name, required_attr(std::move(type)));
  }
  for (const auto& [ns, id] : actions) {
    auto key = QUORREL_TRY(ns_key(ns));
    auto nit = fragment.namespaces.find(key);
    if (nit == fragment.namespaces.end()) return fail(fmt::format("namespace `{}` not found", ns));
    auto ait = nit->second.actions.find(id);
    if (ait == nit->second.actions.end()) return fail(fmt::format("action `{}` not found", id));
    if (!ait->second.applies_to) return fail(fmt::format("action `{}` has no appliesTo", id));
    SchemaType& context = ait->second.applies_to->context;
    if (context_reference_name(context)) {
      return fail(fmt::format(
          "action `{}` context does not resolve to a record type (an action's context must be a record)", id));
    }
    if (context.kind != SchemaTypeKind::Record) {
      return fail(fmt::format("action `{}` context is not a record", id));
    }
    auto pit = context.attributes.find("providers");
    // Without a providers attribute, the whole synthesized record is added as one required
    // attribute.
    if (pit == context.attributes.end()) {
      context.attributes.emplace("providers", required_attr(cedar::make_record(synthesized)));
      continue;
    }
    SchemaType& existing = *pit->second.type.mut();
    if (existing.kind != SchemaTypeKind::Record) {
      return fail(fmt::format(
          "action `{}` already has a `providers` attribute that is not an inline record; cannot merge hoisted "
          "provider fields into it",
          id));
    }
    // Fields merge into an existing inline record: a same-named attribute is replaced (p_0: Long
    // becomes String), and others such as keep stay.
    for (const auto& [name, attr] : synthesized) existing.attributes.insert_or_assign(name, attr);
  }
  return {};
}

std::expected<Json, AugmentError> normalize_value(Json value, const std::map<std::string, Json>& defs,
                                                  const std::set<std::string>& extension_names) {
  Normalizer n{defs, extension_names, {}};
  // Starts at depth 1 with an empty path.
  return n.run(std::move(value), 1);
}

Augmented inline_context_references(SchemaFragment& fragment) {
  bool any = false;
  for (const auto& [ns, def] : fragment.namespaces) {
    for (const auto& [name, action] : def.actions) {
      if (action.applies_to && context_reference_name(action.applies_to->context)) any = true;
    }
  }
  // With no referenced context the fragment is not resolved at all.
  if (!any) return {};
  auto resolved = cedar::resolve_schema(fragment);
  if (!resolved) return fail("resolve schema type references: " + resolved.error().message);
  std::map<std::string, SchemaType> defs;
  for (const auto& [ns, def] : resolved->namespaces) {
    // Common types are keyed by their namespace-qualified name.
    for (const auto& [id, common] : def.common_types) defs.emplace(cedar::qualify(ns, id), common.type);
  }
  std::map<std::string, Json> json_defs;
  for (const auto& [name, type] : defs) json_defs.emplace(name, cedar::schema_type_to_json(type));
  // n, the number of common types, bounds the chain walk below: a walk through distinct
  // definitions takes at most n steps, so more than n + 1 means it loops.
  const std::size_t n = defs.size();
  std::set<std::string> ext(cedar::sorted_extension_type_names().begin(), cedar::sorted_extension_type_names().end());

  struct Update {
    std::string ns;
    std::string action;
    SchemaType type;
  };
  // Replacement contexts are gathered first and written only after every action has succeeded, so
  // any failure returns with the fragment unchanged.
  std::vector<Update> updates;
  for (const auto& [ns, def] : resolved->namespaces) {
    auto given_ns = fragment.namespaces.find(ns);
    for (const auto& [name, action] : def.actions) {
      if (!action.applies_to || given_ns == fragment.namespaces.end()) continue;
      auto given = given_ns->second.actions.find(name);
      // Only contexts that the given fragment writes as a reference are replaced; inline records
      // keep their own form.
      if (given == given_ns->second.actions.end() || !given->second.applies_to ||
          !context_reference_name(given->second.applies_to->context)) {
        continue;
      }
      SchemaType current = action.applies_to->context;
      std::size_t steps = 0;
      // Follows the top-level reference through common types, so context Ctx with Ctx = { a: Long
      // } becomes that record; a name that is not a common type stops the walk.
      while (auto ref = context_reference_name(current)) {
        if (++steps > n + 1) {
          return fail(fmt::format("action `{}` context reference is cyclic and cannot be resolved", name));
        }
        auto it = defs.find(*ref);
        if (it == defs.end()) break;
        current = it->second;
      }
      // The walk only unwraps the outer reference; normalize_value then writes out references
      // nested in attributes and elements and refuses cycles.
      auto normalized = normalize_value(cedar::schema_type_to_json(current), json_defs, ext);
      if (!normalized) return fail(fmt::format("action `{}`: {}", name, normalized.error().message));
      auto back = cedar::schema_type_from_json(*normalized);
      if (!back) return fail("convert resolved context type: " + back.error().message);
      updates.push_back(Update{ns, name, std::move(*back)});
    }
  }
  // The second phase looks each action up again by the same key; the internal errors cover an
  // action missing here although phase one found it.
  for (Update& u : updates) {
    auto nit = fragment.namespaces.find(u.ns);
    if (nit == fragment.namespaces.end()) return fail("internal: action vanished between phases");
    auto ait = nit->second.actions.find(u.action);
    if (ait == nit->second.actions.end()) return fail("internal: action vanished between phases");
    if (!ait->second.applies_to) return fail("internal: appliesTo vanished between phases");
    ait->second.applies_to->context = std::move(u.type);
  }
  return {};
}

}  // namespace quorrel::cedarify::schema_augment
