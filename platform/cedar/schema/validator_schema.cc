#include "platform/cedar/schema/validator_schema.h"
#include "platform/cedar/schema/fragment_internal.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/graph.h"
#include "platform/base/limits.h"
#include "platform/base/try.h"
#include "platform/cedar/escape.h"
#include "platform/cedar/schema/resolve.h"
#include "platform/cedar/schema/resolve_internal.h"
#include "platform/cedar/uid.h"

namespace cedar {

ValidatorType ValidatorType::of(ValidatorTypeKind kind) {
  ValidatorType t;
  t.kind = kind;
  return t;
}

ValidatorType ValidatorType::entity(std::vector<std::string> types) {
  ValidatorType t = of(ValidatorTypeKind::Entity);
  t.entity_types = std::move(types);
  return t;
}

ValidatorType ValidatorType::set(std::optional<ValidatorType> element) {
  ValidatorType t = of(ValidatorTypeKind::Set);
  if (element) t.element.emplace(std::move(*element));
  return t;
}

ValidatorType ValidatorType::record(ValidatorAttributes attributes, bool open) {
  ValidatorType t = of(ValidatorTypeKind::Record);
  t.attributes = std::move(attributes);
  t.open = open;
  return t;
}

ValidatorType ValidatorType::extension_type(std::string name) {
  ValidatorType t = of(ValidatorTypeKind::Extension);
  t.extension = std::move(name);
  return t;
}

std::string ActionUid::to_string() const {
  std::string out = type + "::";
  append_quoted(out, id);
  return out;
}

namespace {

SchemaError schema_error(std::string message, std::optional<std::string> help = std::nullopt) {
  return SchemaError{std::move(message), std::move(help), {}};
}

// Turns resolved schema types into validator types, inlining common types.
// `inside_` holds the common types being inlined on the current path: meeting
// one again is a cycle, so inlining never recurses without end. Written out,
// a chain of common types can nest deeper than any text does, so the depth
// of the result is bounded by the system's nesting limit too. Finished common
// types are memoized and shared (Box copies share their pointee), so types
// that repeat a common type many times stay small.
//
// The recursion goes as deep as the nesting limit, so its frames are kept
// small: results travel as shared Boxes, the first error waits in `error_`,
// and sets and records are built in functions of their own.
class Inliner {
 public:
  explicit Inliner(const SchemaFragment& resolved) {
    for (const auto& [ns, def] : resolved.namespaces) {
      for (const auto& [name, ct] : def.common_types) commons_.emplace(qualify(ns, name), &ct.type);
    }
  }

  [[nodiscard]] std::expected<ValidatorType, SchemaError> convert(const SchemaType& t) {
    deepest_ = 0;
    Result r = convert_at(t, 0);
    if (!r) return std::unexpected(*error_);
    return **r;
  }

 private:
  using Result = std::optional<quorrel::Box<ValidatorType>>;

  static Result box(ValidatorType t) { return quorrel::Box<ValidatorType>(std::move(t)); }

  Result fail(std::string message) {
    if (!error_) error_ = schema_error(std::move(message));
    return std::nullopt;
  }

  Result too_deep() {
    return fail(
        fmt::format("schema types nest deeper than {} levels once common types are written out", quorrel::kMaxNesting));
  }

  // `depth` is the nesting of `t` in the type being written out; `deepest_`
  // records the deepest level the result reaches.
  Result convert_at(const SchemaType& t, std::size_t depth) {
    if (depth > quorrel::kMaxNesting) return too_deep();
    deepest_ = std::max(deepest_, depth);
    switch (t.kind) {
      case SchemaTypeKind::Boolean: return box(ValidatorType::of(ValidatorTypeKind::Bool));
      case SchemaTypeKind::Long: return box(ValidatorType::of(ValidatorTypeKind::Long));
      case SchemaTypeKind::String: return box(ValidatorType::of(ValidatorTypeKind::String));
      case SchemaTypeKind::Extension: return box(ValidatorType::extension_type(t.name));
      case SchemaTypeKind::Entity: return box(ValidatorType::entity({t.name}));
      case SchemaTypeKind::Set: return convert_set(t, depth);
      case SchemaTypeKind::Record: return convert_record(t, depth);
      case SchemaTypeKind::EntityOrCommon:
      case SchemaTypeKind::CommonRef: return reference(t.name, depth);
    }
    return box(ValidatorType::of(ValidatorTypeKind::Never));
  }

  [[gnu::noinline]] Result convert_set(const SchemaType& t, std::size_t depth) {
    ValidatorType out = ValidatorType::of(ValidatorTypeKind::Set);
    if (t.element) {
      Result e = convert_at(**t.element, depth + 1);
      if (!e) return e;
      out.element.emplace(std::move(*e));
    }
    return box(std::move(out));
  }

  [[gnu::noinline]] Result convert_record(const SchemaType& t, std::size_t depth) {
    ValidatorType out = ValidatorType::record({}, t.additional_attributes);
    for (const auto& [name, attr] : t.attributes) {
      Result a = convert_at(*attr.type, depth + 1);
      if (!a) return a;
      out.attributes.insert_or_assign(name, ValidatorAttribute{std::move(*a), attr.required});
    }
    return box(std::move(out));
  }

  // A chain of plain aliases (`type A = B; type B = C; ...`) does not nest,
  // so it is followed in a loop rather than by recursion: every alias of the
  // chain stands for the type at its end and is memoized with it.
  [[gnu::noinline]] Result reference(const std::string& name, std::size_t depth) {
    std::vector<const std::string*> chain;  // aliases entered, each in `inside_`
    const std::string* current = &name;
    auto leave = [&] {
      for (const std::string* n : chain) inside_.erase(*n);
    };
    Result t;
    std::size_t reach = 0;  // levels the result reaches below `depth`
    for (;;) {
      auto it = commons_.find(*current);
      if (it == commons_.end()) {
        t = box(builtin(*current));
        break;
      }
      if (auto done = memo_.find(*current); done != memo_.end()) {
        if (depth + done->second.second > quorrel::kMaxNesting) {
          leave();
          return too_deep();
        }
        t = done->second.first;
        reach = done->second.second;
        break;
      }
      if (!inside_.insert(*current).second) {
        leave();
        return fail(fmt::format("cycle in common type references containing `{}`", *current));
      }
      chain.push_back(&it->first);
      const SchemaType& target = *it->second;
      if (target.kind == SchemaTypeKind::CommonRef || target.kind == SchemaTypeKind::EntityOrCommon) {
        current = &target.name;
        continue;
      }
      std::size_t outer = deepest_;
      deepest_ = depth;
      t = convert_at(target, depth);
      reach = deepest_ - depth;
      deepest_ = outer;
      break;
    }
    leave();
    if (!t) return t;
    deepest_ = std::max(deepest_, depth + reach);
    for (const std::string* n : chain) memo_.insert_or_assign(*n, std::make_pair(*t, reach));
    return t;
  }

  static ValidatorType builtin(std::string_view written) {
    std::string_view n = written;
    if (n.substr(0, 9) == "__cedar::") n = n.substr(9);
    if (n == "Long") return ValidatorType::of(ValidatorTypeKind::Long);
    if (n == "String") return ValidatorType::of(ValidatorTypeKind::String);
    if (n == "Bool") return ValidatorType::of(ValidatorTypeKind::Bool);
    return ValidatorType::extension_type(std::string(n));
  }

  std::map<std::string, const SchemaType*> commons_;
  std::map<std::string, std::pair<quorrel::Box<ValidatorType>, std::size_t>> memo_;  // type, levels below its top
  std::set<std::string> inside_;
  std::size_t deepest_ = 0;
  std::optional<SchemaError> error_;
};

// Walks the links from `from`, calling `visit` once for every node reached
// (not `from` itself, unless a cycle leads back to it) until it returns true.
template <class Visit>
bool walk_links(const std::vector<std::vector<std::uint32_t>>& links, std::size_t from, Visit visit) {
  std::vector<bool> seen(links.size());
  std::vector<std::uint32_t> work(links[from].begin(), links[from].end());
  while (!work.empty()) {
    const std::uint32_t t = work.back();
    work.pop_back();
    if (seen[t]) continue;
    seen[t] = true;
    if (visit(t)) return true;
    for (std::uint32_t p : links[t]) {
      if (!seen[p]) work.push_back(p);
    }
  }
  return false;
}

// The smallest node on a cycle of the links, if any.
std::optional<std::size_t> first_on_cycle(const std::vector<std::vector<std::uint32_t>>& links) {
  std::optional<std::size_t> first;
  quorrel::for_each_on_cycle(
      links.size(), [&](std::uint32_t v) -> const auto& { return links[v]; },
      [&](std::uint32_t v) {
        if (!first || v < *first) first = v;
      });
  return first;
}

std::optional<SchemaError> check_shadowing(const SchemaFragment& fragment) {
  auto global = fragment.namespaces.find(std::string());
  if (global == fragment.namespaces.end()) return std::nullopt;
  const NamespaceDef& g = global->second;
  auto shadow = [](const std::string& ns, const std::string& name, const std::string& existing) {
    return schema_error(
        fmt::format("definition of `{}` illegally shadows the existing definition of `{}`", qualify(ns, name),
                    existing),
        fmt::format("try renaming one of the definitions, or moving `{}` to a different namespace", existing));
  };
  for (const auto& [ns, def] : fragment.namespaces) {
    if (ns.empty()) continue;
    for (const auto& [name, _] : def.entity_types) {
      if (g.entity_types.contains(name) || g.common_types.contains(name)) return shadow(ns, name, name);
    }
    for (const auto& [name, _] : def.common_types) {
      if (g.entity_types.contains(name) || g.common_types.contains(name)) return shadow(ns, name, name);
    }
    for (const auto& [id, _] : def.actions) {
      if (g.actions.contains(id)) {
        ActionUid mine{qualify(ns, "Action"), id};
        ActionUid theirs{"Action", id};
        return schema_error(fmt::format("definition of `{}` illegally shadows the existing definition of `{}`",
                                        mine.to_string(), theirs.to_string()),
                            fmt::format("try renaming one of the actions, or moving `{}` to a different namespace",
                                        theirs.to_string()));
      }
    }
  }
  return std::nullopt;
}

// An action type resolves as an entity type (attributes and tags may name
// it), but entity parents and the principals and resources of actions must
// be declared entity types.
std::optional<SchemaError> check_parent_types(const SchemaFragment& resolved) {
  std::set<std::string> declared;
  for (const auto& [ns, def] : resolved.namespaces) {
    for (const auto& [name, _] : def.entity_types) declared.insert(qualify(ns, name));
  }
  std::optional<SchemaError> error;
  auto check = [&](const std::vector<std::string>& types) {
    for (const auto& t : types) {
      if (!error && !declared.contains(t)) {
        error = schema_error(fmt::format("undeclared entity type: {}", t),
                             "any entity types appearing anywhere in a schema need to be declared in `entityTypes`");
      }
    }
  };
  for (const auto& [ns, def] : resolved.namespaces) {
    for (const auto& [name, et] : def.entity_types) check(et.member_of_types);
    for (const auto& [id, act] : def.actions) {
      if (!act.applies_to) continue;
      check(act.applies_to->principal_types);
      check(act.applies_to->resource_types);
    }
  }
  return error;
}

}  // namespace

[[nodiscard]] std::expected<ValidatorSchema, SchemaError> ValidatorSchema::build(const SchemaFragment& fragment) {
  if (auto e = check_shadowing(fragment)) return std::unexpected(*e);
  auto resolved = QUORREL_TRY(resolve_schema(fragment, ResolveErrors::All));
  if (auto e = check_parent_types(resolved)) return std::unexpected(*e);

  ValidatorSchema schema;
  // Cedar's order: undeclared action parents, common-type cycles, entity
  // types, contexts, then cycles in the action hierarchy.
  std::vector<std::pair<std::string, std::string>> undeclared;
  for (const auto& [ns, def] : resolved.namespaces) {
    for (const auto& [id, act] : def.actions) {
      ValidatorAction a;
      a.uid = ActionUid{qualify(ns, "Action"), id};
      if (act.member_of) {
        // Resolution wrote every parent's action type in full.
        std::set<ActionUid> seen;
        for (const auto& ref : *act.member_of) {
          ActionUid parent{*ref.type, ref.id};
          bool declared = false;
          if (parent.type == "Action" || parent.type.ends_with("::Action")) {
            std::string pns = parent.type == "Action" ? std::string() : parent.type.substr(0, parent.type.size() - 8);
            auto it = resolved.namespaces.find(pns);
            declared = it != resolved.namespaces.end() && it->second.actions.contains(parent.id);
          }
          // An action's parents are a set to Cedar: a parent listed twice
          // is named once.
          if (!seen.insert(parent).second) continue;
          if (!declared) undeclared.emplace_back(parent.type, parent.id);
          a.parents.push_back(std::move(parent));
        }
      }
      schema.actions_.emplace(a.uid, std::move(a));
    }
  }
  if (!undeclared.empty()) return std::unexpected(undeclared_actions(undeclared));
  Inliner inliner(resolved);
  // Common types that no declaration uses are still inlined, so a cycle among
  // them is reported too.
  for (const auto& [ns, def] : resolved.namespaces) {
    for (const auto& [name, ct] : def.common_types) {
      QUORREL_TRY(inliner.convert(ct.type));
    }
  }
  // Extension types the JSON form names but Cedar does not declare: in the
  // common types once no cycle is left, then where each declaration is
  // converted (a reference leads to a common type, looked at already).
  for (const auto& [ns, def] : resolved.namespaces) {
    for (const auto& [name, ct] : def.common_types) {
      if (auto e = unknown_extension_type(ct.type)) return std::unexpected(*e);
    }
  }
  for (const auto& [ns, def] : resolved.namespaces) {
    for (const auto& [name, et] : def.entity_types) {
      ValidatorEntityType v;
      v.name = qualify(ns, name);
      v.enum_ids = et.enum_ids;
      if (auto e = unknown_extension_type(et.shape)) return std::unexpected(*e);
      auto shape = QUORREL_TRY(inliner.convert(et.shape));
      if (shape.kind != ValidatorTypeKind::Record) {
        return std::unexpected(
            schema_error(fmt::format("Shape for entity type {} is declared with a type other than `Record`", v.name),
                         "entity type shapes must have type `Record`"));
      }
      v.attributes = shape.attributes;
      if (et.tags) {
        if (auto e = unknown_extension_type(*et.tags)) return std::unexpected(*e);
        auto tags = QUORREL_TRY(inliner.convert(*et.tags));
        v.tags = std::move(tags);
      }
      schema.entity_types_.emplace(v.name, std::move(v));
    }
  }
  schema.declaration_order_ = declared_entity_types(resolved);
  // Parent links, by name and by number.
  for (const auto& [ns, def] : resolved.namespaces) {
    for (const auto& [name, et] : def.entity_types) {
      ValidatorEntityType& v = schema.entity_types_.at(qualify(ns, name));
      v.parents = et.member_of_types;
      std::sort(v.parents.begin(), v.parents.end());
      v.parents.erase(std::unique(v.parents.begin(), v.parents.end()), v.parents.end());
    }
  }
  schema.type_names_.reserve(schema.entity_types_.size());
  for (const auto& [name, _] : schema.entity_types_) schema.type_names_.push_back(name);
  schema.type_parents_.resize(schema.type_names_.size());
  for (std::size_t i = 0; i < schema.type_names_.size(); ++i) {
    for (const auto& p : schema.entity_types_.at(schema.type_names_[i]).parents) {
      // Parents are declared entity types (checked above).
      if (auto j = schema.type_index(p)) schema.type_parents_[i].push_back(static_cast<std::uint32_t>(*j));
    }
  }

  for (const auto& [ns, def] : resolved.namespaces) {
    for (const auto& [id, act] : def.actions) {
      ValidatorAction& a = schema.actions_.at(ActionUid{qualify(ns, "Action"), id});
      if (!act.applies_to) continue;
      a.has_applies_to = true;
      a.principal_types = act.applies_to->principal_types;
      a.resource_types = act.applies_to->resource_types;
      if (auto e = unknown_extension_type(act.applies_to->context)) return std::unexpected(*e);
      auto context = QUORREL_TRY(inliner.convert(act.applies_to->context));
      if (context.kind != ValidatorTypeKind::Record) {
        return std::unexpected(schema_error(
            fmt::format("Context for action {} is declared with a type other than `Record`", a.uid.to_string()),
            "action contexts must have type `Record`"));
      }
      a.context = std::move(context);
    }
  }
  // Action links by number, and cycles: an action among its own descendants
  // (Cedar names the first such action in uid order).
  for (const auto& [uid, _] : schema.actions_) schema.action_uids_.push_back(uid);
  schema.action_parents_.resize(schema.action_uids_.size());
  schema.action_children_.resize(schema.action_uids_.size());
  for (std::size_t i = 0; i < schema.action_uids_.size(); ++i) {
    for (const auto& p : schema.actions_.at(schema.action_uids_[i]).parents) {
      // Parents are declared actions (checked above).
      if (auto j = schema.action_index(p)) {
        schema.action_parents_[i].push_back(static_cast<std::uint32_t>(*j));
        schema.action_children_[*j].push_back(static_cast<std::uint32_t>(i));
      }
    }
  }
  if (auto first = first_on_cycle(schema.action_parents_)) {
    return std::unexpected(schema_error(
        fmt::format("cycle in action hierarchy containing `{}`", schema.action_uids_[*first].to_string())));
  }
  return schema;
}

const ValidatorEntityType* ValidatorSchema::entity_type(std::string_view qualified) const {
  auto it = entity_types_.find(std::string(qualified));
  return it == entity_types_.end() ? nullptr : &it->second;
}

const ValidatorAction* ValidatorSchema::action(const ActionUid& uid) const {
  auto it = actions_.find(uid);
  return it == actions_.end() ? nullptr : &it->second;
}

std::optional<std::size_t> ValidatorSchema::type_index(std::string_view qualified) const {
  auto it = std::lower_bound(type_names_.begin(), type_names_.end(), qualified,
                             [](const std::string& a, std::string_view b) { return a < b; });
  if (it == type_names_.end() || *it != qualified) return std::nullopt;
  return static_cast<std::size_t>(it - type_names_.begin());
}

bool ValidatorSchema::is_descendant(std::string_view member, std::string_view group) const {
  auto m = type_index(member);
  auto g = type_index(group);
  if (!m || !g) return false;
  return walk_links(type_parents_, *m, [&](std::size_t t) { return t == *g; });
}

std::optional<std::size_t> ValidatorSchema::action_index(const ActionUid& uid) const {
  auto it = std::lower_bound(action_uids_.begin(), action_uids_.end(), uid);
  if (it == action_uids_.end() || *it != uid) return std::nullopt;
  return static_cast<std::size_t>(it - action_uids_.begin());
}

bool ValidatorSchema::action_is_descendant(const ActionUid& member, const ActionUid& group) const {
  auto m = action_index(member);
  auto g = action_index(group);
  if (!m || !g) return false;
  return walk_links(action_parents_, *m, [&](std::size_t t) { return t == *g; });
}

namespace {

std::vector<ActionUid> reached(const std::vector<std::vector<std::uint32_t>>& links, const std::vector<ActionUid>& uids,
                               std::optional<std::size_t> from) {
  std::vector<std::size_t> found;
  if (from) {
    walk_links(links, *from, [&](std::size_t t) {
      found.push_back(t);
      return false;
    });
  }
  // Numbers follow uid order.
  std::sort(found.begin(), found.end());
  std::vector<ActionUid> out;
  out.reserve(found.size());
  for (std::size_t t : found) out.push_back(uids[t]);
  return out;
}

}  // namespace

std::vector<ActionUid> ValidatorSchema::action_descendants(const ActionUid& group) const {
  return reached(action_children_, action_uids_, action_index(group));
}

std::vector<ActionUid> ValidatorSchema::action_ancestors(const ActionUid& member) const {
  return reached(action_parents_, action_uids_, action_index(member));
}

bool ValidatorSchema::may_be_member(std::string_view member, std::string_view group) const {
  return member == group || is_descendant(member, group);
}

std::vector<std::string> ValidatorSchema::ancestor_types(std::string_view member) const {
  std::vector<std::size_t> found;
  if (auto m = type_index(member)) {
    walk_links(type_parents_, *m, [&](std::size_t t) {
      found.push_back(t);
      return false;
    });
  }
  // Numbers follow name order.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (std::size_t t : found) out.push_back(type_names_[t]);
  return out;
}

std::vector<std::pair<ActionUid, std::vector<ActionUid>>> ValidatorSchema::action_entities() const {
  std::vector<std::pair<ActionUid, std::vector<ActionUid>>> out;
  for (const auto& [uid, a] : actions_) out.emplace_back(uid, a.parents);
  return out;
}

std::vector<RequestEnv> ValidatorSchema::request_envs(const ScopeFilter& principal, const ActionFilter& action,
                                                      const ScopeFilter& resource) const {
  auto admits = [this](const ScopeFilter& f, const std::string& type) {
    switch (f.kind) {
      case ScopeFilter::Kind::Any: return true;
      case ScopeFilter::Kind::Eq: return type == f.entity_uid_type;
      case ScopeFilter::Kind::In: return may_be_member(type, f.entity_uid_type);
      case ScopeFilter::Kind::Is: return type == f.entity_type;
      case ScopeFilter::Kind::IsIn: return type == f.entity_type && may_be_member(type, f.entity_uid_type);
    }
    return false;
  };
  std::set<ActionUid> wanted;
  std::optional<std::string> listed_type;
  for (const auto& text : action.uids) {
    auto uid = EntityUID::parse(text);
    if (!uid) continue;
    ActionUid a{uid->type().to_string(), std::string(uid->eid().view())};
    // A scope naming an undeclared action, or actions of two action types,
    // never validates: it has no request environment at all.
    if (!this->action(a)) return {};
    if (listed_type && *listed_type != a.type) return {};
    listed_type = a.type;
    wanted.insert(a);
    if (action.kind == ActionFilter::Kind::In) {
      for (auto& d : action_descendants(a)) wanted.insert(std::move(d));
    }
  }
  std::vector<RequestEnv> out;
  for (const auto& [uid, a] : actions_) {
    if (action.kind != ActionFilter::Kind::Any && !wanted.contains(uid)) continue;
    for (const auto& p : a.principal_types) {
      if (!admits(principal, p)) continue;
      for (const auto& r : a.resource_types) {
        if (!admits(resource, r)) continue;
        out.push_back(RequestEnv{p, uid.to_string(), r});
      }
    }
  }
  return out;
}

}  // namespace cedar
