// Resolving the type names of a schema fragment (the rules are in resolve.h).
// The names the fragment declares are collected first (SchemaNames), so a
// reference may point forward or into another namespace; then every
// declaration is rewritten with qualified names. Names that resolve to nothing
// are collected rather than failing at the first, because in ResolveErrors::All
// mode the error lists them in Cedar's order and with Cedar's cut-offs (the
// first per common type, shape and tags; an entity's parents once each; an
// action's principals and resources once each per list, and only when its
// context resolved). ResolveErrors::First reports
// the first unresolved name, or the first undeclared action parent met before
// any.
#include "platform/cedar/schema/resolve.h"
#include "platform/cedar/schema/fragment_internal.h"
#include "platform/cedar/schema/resolve_internal.h"

#include <utility>

#include <fmt/format.h>

#include "platform/cedar/escape.h"

namespace cedar {
namespace {

constexpr std::string_view kCedarPrefix = "__cedar::";

bool is_builtin(std::string_view name) {
  return name == "Long" || name == "String" || name == "Bool" || is_extension_type_name(name);
}

struct Unresolved {
  std::string name;
  TypeRefKind kind;
  std::string ns;  // where it is written
};

class Resolver {
 public:
  explicit Resolver(const SchemaNames& names) : names_(names) {}

  SchemaType type(const SchemaType& t, std::string_view ns) {
    switch (t.kind) {
      case SchemaTypeKind::Boolean:
      case SchemaTypeKind::Long:
      case SchemaTypeKind::String:
      case SchemaTypeKind::Extension: return t;
      case SchemaTypeKind::Set: {
        SchemaType out = t;
        if (t.element) out.element.emplace(type(**t.element, ns));
        return out;
      }
      case SchemaTypeKind::Record: {
        SchemaType out = make_record();
        out.additional_attributes = t.additional_attributes;
        for (const auto& [name, attr] : t.attributes) {
          out.attributes.insert_or_assign(
              name, SchemaAttribute{quorrel::Box<SchemaType>(type(*attr.type, ns)), attr.required, attr.annotations});
        }
        return out;
      }
      case SchemaTypeKind::Entity: return named(t.name, ns, TypeRefKind::Entity);
      case SchemaTypeKind::EntityOrCommon: return named(t.name, ns, TypeRefKind::EntityOrCommon);
      case SchemaTypeKind::CommonRef: return named(t.name, ns, TypeRefKind::Common);
    }
    return t;
  }

  std::string entity(const std::string& written, std::string_view ns) {
    auto r = resolve_type_name(names_, ns, written, TypeRefKind::Entity);
    if (!r) {
      unresolved_.push_back({written, TypeRefKind::Entity, std::string(ns)});
      return written;
    }
    return r->name;
  }

  std::vector<Unresolved> unresolved_;

  // Drops repeated names recorded after `mark` (a set of parents lists each
  // once).
  void dedupe_from(std::size_t mark) {
    std::set<std::string> seen;
    std::vector<Unresolved> kept(unresolved_.begin(), unresolved_.begin() + static_cast<std::ptrdiff_t>(mark));
    for (std::size_t i = mark; i < unresolved_.size(); ++i) {
      if (seen.insert(unresolved_[i].name).second) kept.push_back(std::move(unresolved_[i]));
    }
    unresolved_ = std::move(kept);
  }

  // Drops what was recorded past the first `count` entries after `mark`.
  void keep(std::size_t mark, std::size_t count) {
    if (unresolved_.size() > mark + count) unresolved_.resize(mark + count);
  }

 private:
  SchemaType named(const std::string& written, std::string_view ns, TypeRefKind kind) {
    auto r = resolve_type_name(names_, ns, written, kind);
    if (!r) {
      unresolved_.push_back({written, kind, std::string(ns)});
      return make_named(SchemaTypeKind::CommonRef, written);
    }
    switch (r->kind) {
      case ResolvedName::Kind::Common: return make_named(SchemaTypeKind::CommonRef, r->name);
      case ResolvedName::Kind::Entity: return make_named(SchemaTypeKind::Entity, r->name);
      case ResolvedName::Kind::Builtin: break;
    }
    return make_named(SchemaTypeKind::CommonRef, written);
  }

  const SchemaNames& names_;
};

}  // namespace

std::string qualify(std::string_view ns, std::string_view name) {
  if (ns.empty()) return std::string(name);
  return fmt::format("{}::{}", ns, name);
}

SchemaNames SchemaNames::of(const SchemaFragment& fragment) {
  SchemaNames names;
  for (const auto& [ns, def] : fragment.namespaces) {
    for (const auto& [name, _] : def.common_types) names.common_types.insert(qualify(ns, name));
    for (const auto& [name, _] : def.entity_types) names.entity_types.insert(qualify(ns, name));
    for (const auto& [id, _] : def.actions) names.actions.insert({qualify(ns, "Action"), id});
    // A namespace's action type is an entity type too once it has actions.
    if (!def.actions.empty()) names.entity_types.insert(qualify(ns, "Action"));
  }
  return names;
}

std::optional<ResolvedName> resolve_type_name(const SchemaNames& names, std::string_view ns, std::string_view written,
                                              TypeRefKind kind) {
  const bool commons = kind != TypeRefKind::Entity;
  const bool entities = kind != TypeRefKind::Common;
  const bool builtins = kind != TypeRefKind::Entity;
  if (written.find("::") != std::string_view::npos) {
    if (written.substr(0, kCedarPrefix.size()) == kCedarPrefix) {
      std::string_view rest = written.substr(kCedarPrefix.size());
      if (builtins && is_builtin(rest)) return ResolvedName{ResolvedName::Kind::Builtin, std::string(rest)};
      return std::nullopt;
    }
    std::string w(written);
    if (commons && names.common_types.contains(w)) return ResolvedName{ResolvedName::Kind::Common, w};
    if (entities && names.entity_types.contains(w)) return ResolvedName{ResolvedName::Kind::Entity, w};
    return std::nullopt;
  }
  std::string local = qualify(ns, written);
  std::string global(written);
  if (commons && names.common_types.contains(local)) return ResolvedName{ResolvedName::Kind::Common, local};
  if (entities && names.entity_types.contains(local)) return ResolvedName{ResolvedName::Kind::Entity, local};
  if (commons && names.common_types.contains(global)) return ResolvedName{ResolvedName::Kind::Common, global};
  if (entities && names.entity_types.contains(global)) return ResolvedName{ResolvedName::Kind::Entity, global};
  if (builtins && is_builtin(written)) return ResolvedName{ResolvedName::Kind::Builtin, global};
  return std::nullopt;
}

std::string resolve_action_type(const SchemaNames& names, std::string_view ns, const ActionRef& ref) {
  if (ref.type && ref.type->find("::") != std::string::npos) return *ref.type;
  std::string base = ref.type ? *ref.type : std::string("Action");
  std::string local = qualify(ns, base);
  if (names.actions.contains({local, ref.id})) return local;
  if (names.actions.contains({base, ref.id})) return base;
  // Undeclared: the type as written (`Action` when none is), which is how
  // Cedar names the parent in its error.
  return base;
}

SchemaError undeclared_actions(const std::vector<std::pair<std::string, std::string>>& uids) {
  std::string list;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (i) list += uids.size() > 2 ? ", " : " ";
    if (i && i + 1 == uids.size()) list += "and ";
    list += uids[i].first + "::";
    append_quoted(list, uids[i].second);
  }
  return SchemaError{fmt::format("undeclared action{}: {}", uids.size() == 1 ? "" : "s", list),
                     "any actions appearing as parents need to be declared as actions",
                     {}};
}

[[nodiscard]] std::expected<SchemaFragment, SchemaError> resolve_schema(const SchemaFragment& fragment,
                                                                        ResolveErrors mode) {
  SchemaNames names = SchemaNames::of(fragment);
  Resolver r(names);
  const bool all = mode == ResolveErrors::All;
  std::optional<SchemaError> first_undeclared;
  SchemaFragment out;
  out.entity_type_order = fragment.entity_type_order;
  for (const auto& [ns, def] : fragment.namespaces) {
    NamespaceDef nd;
    nd.annotations = def.annotations;
    // Listing every unresolved name, Cedar stops at the first one of a
    // common type, of an entity type's shape and of its tags, and lists an
    // entity type's parents once each (then skipping its shape and tags); an
    // action's context comes first, and when it fails its principals and
    // resources are not listed, otherwise each of the two lists names a
    // type once.
    for (const auto& [name, ct] : def.common_types) {
      const std::size_t mark = r.unresolved_.size();
      nd.common_types.insert_or_assign(name, CommonTypeDef{r.type(ct.type, ns), ct.annotations});
      if (all) r.keep(mark, 1);
    }
    for (const auto& [name, et] : def.entity_types) {
      EntityTypeDef e = et;
      const std::size_t mark = r.unresolved_.size();
      for (auto& p : e.member_of_types) p = r.entity(p, ns);
      const bool parents_failed = r.unresolved_.size() > mark;
      if (all) r.dedupe_from(mark);
      const std::size_t shape_mark = r.unresolved_.size();
      e.shape = r.type(et.shape, ns);
      if (all) r.keep(shape_mark, parents_failed ? 0 : 1);
      const std::size_t tags_mark = r.unresolved_.size();
      if (et.tags) e.tags = r.type(*et.tags, ns);
      if (all) r.keep(tags_mark, parents_failed ? 0 : 1);
      nd.entity_types.insert_or_assign(name, std::move(e));
    }
    for (const auto& [name, act] : def.actions) {
      ActionDef a = act;
      if (a.applies_to && all) {
        const std::size_t mark = r.unresolved_.size();
        a.applies_to->context = r.type(act.applies_to->context, ns);
        const bool context_failed = r.unresolved_.size() > mark;
        r.keep(mark, 1);
        const std::size_t lists_mark = r.unresolved_.size();
        for (auto& p : a.applies_to->principal_types) p = r.entity(p, ns);
        r.dedupe_from(lists_mark);
        const std::size_t resources_mark = r.unresolved_.size();
        for (auto& p : a.applies_to->resource_types) p = r.entity(p, ns);
        r.dedupe_from(resources_mark);
        if (context_failed) r.keep(lists_mark, 0);
      } else if (a.applies_to) {
        for (auto& p : a.applies_to->resource_types) p = r.entity(p, ns);
        for (auto& p : a.applies_to->principal_types) p = r.entity(p, ns);
        a.applies_to->context = r.type(act.applies_to->context, ns);
      }
      if (a.member_of) {
        for (auto& ref : *a.member_of) {
          ref.type = resolve_action_type(names, ns, ref);
          // Cedar walks each action's types, then its parents: an undeclared
          // parent met before any unresolved type is the first error.
          if (!first_undeclared && r.unresolved_.empty() && !names.actions.contains({*ref.type, ref.id})) {
            first_undeclared = undeclared_actions({{*ref.type, ref.id}});
          }
        }
      }
      nd.actions.insert_or_assign(name, std::move(a));
    }
    out.namespaces.insert_or_assign(ns, std::move(nd));
  }
  if (mode == ResolveErrors::First && first_undeclared) return std::unexpected(*first_undeclared);
  if (!r.unresolved_.empty()) {
    std::size_t count = mode == ResolveErrors::All ? r.unresolved_.size() : 1;
    const Unresolved& first = r.unresolved_.front();
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) list += ", ";
      list += r.unresolved_[i].name;
    }
    const char* what = first.kind == TypeRefKind::Entity   ? "an entity type"
                       : first.kind == TypeRefKind::Common ? "a common type"
                                                           : "a common or entity type";
    std::string help = first.ns.empty() || first.name.find("::") != std::string::npos
                           ? fmt::format("`{}` has not been declared as {}", first.name, what)
                           : fmt::format("neither `{}` nor `{}` refers to anything that has been declared as {}",
                                         qualify(first.ns, first.name), first.name, what);
    return std::unexpected(
        SchemaError{fmt::format("failed to resolve type{}: {}", count == 1 ? "" : "s", list), std::move(help), {}});
  }
  return out;
}

}  // namespace cedar
