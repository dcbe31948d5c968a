/*
 * Answers schema questions for the temporal dialect by reading a borrowed cedar::ValidatorSchema,
 * returning values and variants rather than errors. SchemaInfo normalizes a namespace and name
 * through Cedar's entity-type parser before any lookup, and hands out handles that point into the
 * schema. The ActionHandle queries all build on admits, which filters an action's principal or
 * resource types by a scope constraint. Attribute paths are walked record by record, and the type
 * reached is named by rich_type, so every answer uses one type vocabulary.
 */
#include "src/extension/temporal/dialect/schema_info.h"
#include "src/extension/temporal/dialect/schema_info_internal.h"

#include <algorithm>

#include "platform/cedar/escape.h"
#include "platform/cedar/name.h"

namespace quorrel::extension::temporal {
namespace {

// The text after the last "::", or the whole name when there is none, so "A::B::User" gives
// "User".
std::string_view base_name(std::string_view name) {
  const std::size_t pos = name.rfind("::");
  return pos == std::string_view::npos ? name : name.substr(pos + 2);
}

// The display form of an entity type text, or nothing when it does not parse.
std::optional<std::string> display_entity_type(const std::string& text) {
  // Parsing and printing again yields the text the lookups below use as a key, and rejects text
  // such as "not a name" before any lookup.
  auto parsed = cedar::EntityType::parse(text);
  if (!parsed) return std::nullopt;
  return parsed->to_string();
}

// Returns a pointer into the map, valid while the map lives, or nullptr when the name is absent.
const cedar::ValidatorAttribute* find_attr(const cedar::ValidatorAttributes& attrs, const std::string& name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? nullptr : &it->second;
}

}  // namespace

// Walks down nested sets in a loop and wraps the final name in one "array<...>" per level. For
// Set<Set<Long>> the Set case runs twice, giving prefix "array<array<" and suffix ">>", and Long
// then yields "array<array<int>>". True and False fold into "boolean". An entity shows its base
// name only when exactly one entity type is possible. Extensions other than decimal, such as
// ipaddr, are named "string".
std::string rich_type(const cedar::ValidatorType& type) {
  // Sets nest as deeply as the schema allows; the schema builder bounds that.
  std::string prefix;
  std::string suffix;
  const cedar::ValidatorType* t = &type;
  for (;;) {
    switch (t->kind) {
      case cedar::ValidatorTypeKind::Never: return prefix + "never" + suffix;
      case cedar::ValidatorTypeKind::True:
      case cedar::ValidatorTypeKind::False:
      case cedar::ValidatorTypeKind::Bool: return prefix + "boolean" + suffix;
      case cedar::ValidatorTypeKind::Long: return prefix + "int" + suffix;
      case cedar::ValidatorTypeKind::String: return prefix + "string" + suffix;
      case cedar::ValidatorTypeKind::Entity:
        if (t->entity_types.size() == 1)
          return prefix + "entity:" + std::string(base_name(t->entity_types[0])) + suffix;
        return prefix + "entity" + suffix;
      case cedar::ValidatorTypeKind::Set:
        // A set with no known element type has nothing to descend into, so it stops at a bare
        // "array".
        if (!t->element) return prefix + "array" + suffix;
        prefix += "array<";
        suffix += ">";
        t = &**t->element;
        continue;
      case cedar::ValidatorTypeKind::Record: return prefix + "object" + suffix;
      case cedar::ValidatorTypeKind::Extension:
        return prefix + (base_name(t->extension) == "decimal" ? "decimal" : "string") + suffix;
    }
    return prefix + "never" + suffix;
  }
}

std::optional<std::vector<std::string>> EntityTypeHandle::enum_eids() const { return entity_type_->enum_ids; }

// None admits any text, and Is needs exact equality. An Entity constraint admits its own type;
// with is_in it also admits declared types the schema places beneath it. An undeclared type is
// admitted only by equal text, so in("Ghost") admits "Ghost" but in("Group") rejects it.
bool ActionHandle::admits(const ScopeConstraint& constraint, std::string_view entity_type) const {
  switch (constraint.tag()) {
    case ScopeConstraint::Tag::None: return true;
    case ScopeConstraint::Tag::Is: return entity_type == std::get<ScopeConstraint::Is>(constraint.v).entity_type;
    case ScopeConstraint::Tag::Entity: {
      const auto& c = std::get<ScopeConstraint::Entity>(constraint.v);
      if (entity_type == c.entity_type) return true;
      if (!c.is_in) return false;
      const cedar::ValidatorSchema& schema = schema_->schema();
      if (schema.entity_type(entity_type) == nullptr) return false;
      return schema.is_descendant(entity_type, c.entity_type);
    }
  }
  return false;
}

// Both sides must pass. A side passes when its constraint is null or admits at least one of the
// action's types. any_of over an empty list is false, so an action with no principal types fails
// any present constraint, even None.
bool ActionHandle::admits_any_env(const ScopeConstraint* principal, const ScopeConstraint* resource) const {
  auto any = [&](const std::vector<std::string>& types, const ScopeConstraint* c) {
    if (c == nullptr) return true;
    return std::any_of(types.begin(), types.end(), [&](const std::string& t) { return admits(*c, t); });
  };
  return any(action_->principal_types, principal) && any(action_->resource_types, resource);
}

// Counts the admitted types and remembers the first. No type gives nullopt, one gives "entity:"
// plus its base name, and more give "entity". For read's User and Admin, is("User") leaves one and
// yields "entity:User".
std::optional<std::string> ActionHandle::scope_entity_type(const std::vector<std::string>& types,
                                                           const ScopeConstraint* constraint) const {
  const std::string* only = nullptr;
  std::size_t count = 0;
  for (const std::string& t : types) {
    if (constraint != nullptr && !admits(*constraint, t)) continue;
    if (count++ == 0) only = &t;
  }
  if (count == 0) return std::nullopt;
  if (count == 1) return "entity:" + std::string(base_name(*only));
  return "entity";
}

std::optional<std::string> ActionHandle::principal_type_narrowed(const ScopeConstraint* constraint) const {
  return scope_entity_type(action_->principal_types, constraint);
}

std::optional<std::string> ActionHandle::resource_type_narrowed(const ScopeConstraint* constraint) const {
  return scope_entity_type(action_->resource_types, constraint);
}

ScopePath ActionHandle::resolve_scope_path(std::string_view root, const std::vector<std::string>& segments,
                                           const ScopeConstraint* constraint) const {
  // Only principal and resource have scope types, and an empty path has nothing to resolve.
  if (segments.empty() || (root != "principal" && root != "resource")) return ScopePath{ScopePath::NotApplicable{}};
  const std::vector<std::string>& types = root == "principal" ? action_->principal_types : action_->resource_types;
  std::vector<const std::string*> candidates;
  for (const std::string& t : types) {
    if (constraint == nullptr || admits(*constraint, t)) candidates.push_back(&t);
  }
  if (candidates.empty()) return ScopePath{ScopePath::NotApplicable{}};

  // One entry per candidate whose walk stopped. non_record marks a step into a non-record value;
  // otherwise segment is the attribute that was not found.
  struct Failure {
    std::string entity_type;
    bool non_record;
    std::string segment;
  };
  std::vector<Failure> failures;
  std::vector<std::string> resolved;
  for (const std::string* t : candidates) {
    const cedar::ValidatorEntityType* et = schema_->schema().entity_type(*t);
    // One undeclared candidate makes the whole path inapplicable, whatever the other candidates
    // give.
    if (et == nullptr) return ScopePath{ScopePath::NotApplicable{}};
    const cedar::ValidatorAttribute* attr = find_attr(et->attributes, segments[0]);
    if (attr == nullptr) {
      // An undeclared id or type resolves to string. A declared attribute of that name wins, so
      // User's Long id gives "int". A segment past id or type counts as a step into a non-record.
      if (segments[0] == "id" || segments[0] == "type") {
        if (segments.size() == 1) {
          resolved.push_back("string");
        } else {
          failures.push_back({*t, true, segments[1]});
        }
      } else {
        failures.push_back({*t, false, segments[0]});
      }
      continue;
    }
    const cedar::ValidatorType* reached = &*attr->type;
    bool failed = false;
    for (std::size_t k = 1; k < segments.size(); ++k) {
      if (reached->kind != cedar::ValidatorTypeKind::Record) {
        failures.push_back({*t, true, segments[k]});
        failed = true;
        break;
      }
      const cedar::ValidatorAttribute* next = find_attr(reached->attributes, segments[k]);
      if (next == nullptr) {
        failures.push_back({*t, false, segments[k]});
        failed = true;
        break;
      }
      reached = &*next->type;
    }
    if (!failed) resolved.push_back(rich_type(*reached));
  }
  // Sorting by type text makes the reported failure the one from the alphabetically first failing
  // type.
  std::stable_sort(failures.begin(), failures.end(),
                   [](const Failure& a, const Failure& b) { return a.entity_type < b.entity_type; });
  // Duplicates collapse, so String and Long departments give DifferentTypes{"int","string"}.
  // resolved cannot be empty here, because each candidate that did not fail pushed one entry.
  if (failures.empty()) {
    std::sort(resolved.begin(), resolved.end());
    resolved.erase(std::unique(resolved.begin(), resolved.end()), resolved.end());
    if (resolved.size() >= 2) return ScopePath{ScopePath::DifferentTypes{std::move(resolved)}};
    return ScopePath{ScopePath::Resolved{resolved.front()}};
  }
  // Any failure outranks successful candidates. A non-record failure is reported alone. Otherwise
  // every type missing the same segment is listed, already sorted, so {"info","team"} gives
  // MissingAttribute{{"Admin"},"info"}.
  const Failure& first = failures.front();
  if (first.non_record) return ScopePath{ScopePath::NonRecord{first.segment}};
  ScopePath::MissingAttribute missing{{}, first.segment};
  for (const Failure& f : failures) {
    if (!f.non_record && f.segment == first.segment) missing.entity_types.push_back(f.entity_type);
  }
  return ScopePath{std::move(missing)};
}

std::optional<std::string> ActionHandle::scope_attribute_type(std::string_view root,
                                                              const std::vector<std::string>& segments,
                                                              const ScopeConstraint* constraint) const {
  // Every outcome other than Resolved, DifferentTypes included, becomes nullopt.
  ScopePath path = resolve_scope_path(root, segments, constraint);
  if (auto* r = std::get_if<ScopePath::Resolved>(&path.v)) return r->type;
  return std::nullopt;
}

// A missing first segment, or a context that is not a record, gives NotApplicable. Only deeper
// segments report MissingAttribute or NonRecord.
ContextPath ActionHandle::resolve_context_path(const std::vector<std::string>& segments) const {
  const cedar::ValidatorType& context = action_->context;
  if (segments.empty() || context.kind != cedar::ValidatorTypeKind::Record)
    return ContextPath{ContextPath::NotApplicable{}};
  const cedar::ValidatorAttribute* attr = find_attr(context.attributes, segments[0]);
  if (attr == nullptr) return ContextPath{ContextPath::NotApplicable{}};
  const cedar::ValidatorType* reached = &*attr->type;
  for (std::size_t k = 1; k < segments.size(); ++k) {
    if (reached->kind != cedar::ValidatorTypeKind::Record) return ContextPath{ContextPath::NonRecord{segments[k]}};
    const cedar::ValidatorAttribute* next = find_attr(reached->attributes, segments[k]);
    if (next == nullptr) return ContextPath{ContextPath::MissingAttribute{segments[k]}};
    reached = &*next->type;
  }
  return ContextPath{ContextPath::Resolved{rich_type(*reached)}};
}

std::string ActionHandle::predicate_ref() const {
  const std::string& a = action_->uid.type;
  std::string e = cedar::escape_debug(action_->uid.id);
  constexpr std::string_view kSuffix = "::Action";
  // "::Action" is eight characters, so the size test needs a namespace before it. "Bank::Action"
  // gives "Bank::" plus the escaped id, and plain "Action" gives the escaped id alone.
  if (a.size() > 8 && a.ends_with(kSuffix)) return a.substr(0, a.size() - kSuffix.size()) + "::" + e;
  return e;
}

std::vector<std::pair<std::string, const cedar::ValidatorType*>> ActionHandle::input_fields() const {
  std::vector<std::pair<std::string, const cedar::ValidatorType*>> out;
  const cedar::ValidatorType& context = action_->context;
  if (context.kind != cedar::ValidatorTypeKind::Record) return out;
  const cedar::ValidatorAttribute* input = find_attr(context.attributes, "input");
  // An input of another type, such as String, yields no fields. The returned type pointers point
  // into the schema.
  if (input == nullptr || input->type->kind != cedar::ValidatorTypeKind::Record) return out;
  for (const auto& [name, attr] : input->type->attributes) out.emplace_back(name, &*attr.type);
  return out;  // the attribute map is in ascending byte order
}

std::vector<std::string> ActionHandle::input_field_names() const {
  std::vector<std::string> out;
  for (auto& [name, type] : input_fields()) out.push_back(name);
  return out;
}

std::optional<EntityTypeHandle> SchemaInfo::entity_type(const std::optional<std::string>& namespace_,
                                                        std::string_view name) const {
  // An empty namespace is treated as absent, so no leading "::" is produced.
  std::string text = namespace_ && !namespace_->empty() ? *namespace_ + "::" + std::string(name) : std::string(name);
  auto display = display_entity_type(text);
  if (!display) return std::nullopt;
  const cedar::ValidatorEntityType* et = schema_->entity_type(*display);
  if (et == nullptr) return std::nullopt;
  return EntityTypeHandle(*et);
}

std::optional<ActionHandle> SchemaInfo::action(const std::optional<std::string>& namespace_,
                                               std::string_view id) const {
  std::string type_text = namespace_ && !namespace_->empty() ? *namespace_ + "::Action" : "Action";
  auto display = display_entity_type(type_text);
  if (!display) return std::nullopt;
  // The id is passed raw and must match the schema's stored id byte for byte.
  const cedar::ValidatorAction* action = schema_->action(cedar::ActionUid{*display, std::string(id)});
  if (action == nullptr) return std::nullopt;
  return ActionHandle(*action, *this);
}

std::vector<std::string> SchemaInfo::known_entity_refs() const { return schema_->entity_types_in_declaration_order(); }

}  // namespace quorrel::extension::temporal
