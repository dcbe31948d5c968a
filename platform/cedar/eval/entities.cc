// Entities are kept in a vector in the order they were added, with a hash
// index from uid to number. Every entity is linked to the numbers of its
// parents that are in the set; ancestor questions walk those links from the
// entity up (a visited set keeps the walk linear on shared ancestors). An
// entity on a cycle of parent links is refused; cycles are found with
// Tarjan's strongly connected components, run without recursion so a long
// chain cannot exhaust the stack.
#include "platform/cedar/eval/entities.h"
#include "platform/base/graph.h"
#include "platform/base/try.h"
#include "platform/cedar/eval/entities_internal.h"
#include "platform/cedar/eval/value_internal.h"

#include <algorithm>

#include <fmt/format.h>

namespace cedar {

// Mixes the type's basename, then each path segment in order, then the eid, and reads nothing else
// of the uid; uids equal in type name and eid therefore land in the same bucket, which the index
// and the duplicate check in `add_entities` rely on.
std::size_t UidHash::operator()(const EntityUID& uid) const {
  std::size_t h = std::hash<std::string_view>{}(uid.type().name().basename().view());
  for (const Id& seg : uid.type().name().path()) h = h * 31 + std::hash<std::string_view>{}(seg.view());
  return h * 1000003 ^ std::hash<std::string_view>{}(uid.eid().view());
}

namespace {

// Compares the uids pointed to, not the pointers, so the sort in `Entity::make` puts equal parents
// side by side for `std::unique`.
bool uid_less(const EntityUIDRef& a, const EntityUIDRef& b) { return *a < *b; }

// Compares entry by entry in position, so it gives key-order-free equality only because both
// records were normalized by `Entity::make`.
bool same_record(const ValueRecord& a, const ValueRecord& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || !(a[i].second == b[i].second)) return false;
  }
  return true;
}

}  // namespace

// Each record is passed through `Value::record` and taken back, which gives the normalized form;
// the parents are sorted by uid and repeats dropped. Two entities built from the same parts in any
// order then compare equal, which the duplicate check in `add_entities` needs.
Entity Entity::make(EntityUIDRef uid, ValueRecord attrs, std::vector<EntityUIDRef> parents, ValueRecord tags) {
  Entity e;
  e.uid = std::move(uid);
  e.attrs = std::move(*Value::record(std::move(attrs)).as_record());
  e.tags = std::move(*Value::record(std::move(tags)).as_record());
  std::sort(parents.begin(), parents.end(), uid_less);
  parents.erase(std::unique(parents.begin(), parents.end(), [](const auto& a, const auto& b) { return *a == *b; }),
                parents.end());
  e.parents = std::move(parents);
  return e;
}

// Parents are compared position by position, which is correct because both lists are sorted and
// unique; the uid and the parent count are checked first as the cheap way out.
bool operator==(const Entity& a, const Entity& b) {
  if (!(*a.uid == *b.uid) || a.parents.size() != b.parents.size()) return false;
  for (std::size_t i = 0; i < a.parents.size(); ++i) {
    if (!(*a.parents[i] == *b.parents[i])) return false;
  }
  return same_record(a.attrs, b.attrs) && same_record(a.tags, b.tags);
}

std::expected<void, EvalError> Entities::add_entities(std::vector<Entity> entities, const ValidatorSchema* schema) {
  // Conformance runs before the duplicate check and before any change, so a nonconforming entity
  // in the batch leaves the set exactly as it was.
  if (schema) {
    for (const Entity& e : entities) {
      QUORREL_TRY(check_entity_conformance(e, *schema));
    }
  }
  // Check every duplicate before changing anything.
  std::unordered_map<EntityUID, const Entity*, UidHash> fresh;
  // A uid met before, in the set or earlier in this batch, is compared with that first occurrence.
  // For example, plain `User::"alice"` added twice passes, but alice with attribute `a` = true
  // after plain alice is refused. `fresh` holds pointers into `entities`, which stay valid until
  // the loop below moves out of it.
  for (const Entity& e : entities) {
    const Entity* prior = nullptr;
    if (auto it = index_.find(*e.uid); it != index_.end()) prior = &nodes_[it->second].entity;
    // A uid already in the set is never put in `fresh`, so at most one of these two lookups finds
    // it.
    if (auto it = fresh.find(*e.uid); it != fresh.end()) prior = it->second;
    if (prior && !(*prior == e)) {
      return std::unexpected(EvalError{fmt::format("duplicate entity entry `{}`", e.uid->to_string()), std::nullopt});
    }
    if (!prior) fresh.emplace(*e.uid, &e);
  }
  // `before` marks where the new nodes start, so a refusal below can drop exactly them.
  const std::size_t before = nodes_.size();
  for (Entity& e : entities) {
    // Skips uids already in the set and later copies from this batch; both are known identical
    // from the check above, and the first copy in the batch is the one kept.
    if (index_.contains(*e.uid)) continue;
    index_.emplace(*e.uid, static_cast<std::uint32_t>(nodes_.size()));
    nodes_.push_back(Node{std::move(e), {}, {}});
  }
  // Every node is relinked, not only the new ones: an old node's parent that was absent may have
  // just been added and must move from `absent` to `up`.
  link();
  // The hierarchy must be acyclic: an entity that is its own ancestor is
  // refused (the smallest such uid is named), and the set is restored.
  if (const EntityUID* cyclic = smallest_on_cycle()) {
    EvalError error{fmt::format("transitive closure computation/enforcement error: input graph has a cycle "
                                "containing vertex `{}`",
                                cyclic->to_string()),
                    std::nullopt};
    // Rollback erases the new nodes' index entries, truncates, then relinks, so old nodes lose any
    // `up` numbers that pointed at removed nodes. In the test, `G::"a"` with parent b is added,
    // then b with parent a is refused, and the set is back to one entity with b not found.
    for (std::size_t i = before; i < nodes_.size(); ++i) index_.erase(*nodes_[i].entity.uid);
    nodes_.resize(before);
    link();
    return std::unexpected(std::move(error));
  }
  return {};
}

// The add's error, conformance, duplicate or cycle, is returned as it came.
std::expected<Entities, EvalError> Entities::from_entities(std::vector<Entity> entities,
                                                           const ValidatorSchema* schema) {
  Entities out;
  QUORREL_TRY(out.add_entities(std::move(entities), schema));
  return out;
}

// Each parent becomes either the node number of its entity or, when not in the set, its position
// in `entity.parents`; the cost is one hash lookup per parent over the whole set.
void Entities::link() {
  for (Node& n : nodes_) {
    n.up.clear();
    n.absent.clear();
    for (std::size_t i = 0; i < n.entity.parents.size(); ++i) {
      if (auto it = index_.find(*n.entity.parents[i]); it != index_.end()) {
        n.up.push_back(it->second);
      } else {
        n.absent.push_back(static_cast<std::uint32_t>(i));
      }
    }
  }
}

// The smallest uid among the reported cycle nodes is kept, so the name in the error is not tied to
// numbering. In the ring test, entities e7 through e20000 form the cycle and `G::"e10"` is named,
// as the test's expected text shows.
const EntityUID* Entities::smallest_on_cycle() const {
  const EntityUID* smallest = nullptr;
  quorrel::for_each_on_cycle(
      nodes_.size(), [&](std::uint32_t v) -> const auto& { return nodes_[v].up; },
      [&](std::uint32_t v) {
        const EntityUID& uid = *nodes_[v].entity.uid;
        if (!smallest || uid < *smallest) smallest = &uid;
      });
  return smallest;
}

template <class Hit>
bool Entities::reaches(std::uint32_t from, Hit hit) const {
  // `from` is tested before anything else, so a node with no linked parents is answered from
  // `hit(from)` alone.
  if (hit(from)) return true;
  const auto& first = nodes_[from].up;
  if (first.empty()) return false;
  // Most hierarchies are shallow: the nodes seen are kept in a short list,
  // and in a bitmap over the set once the walk grows.
  constexpr std::size_t kListed = 32;
  // The visited nodes: a list scanned linearly while it holds at most `kListed` entries, then a
  // bitmap over the whole set, after which the list is no longer consulted.
  std::vector<std::uint32_t> listed;
  std::vector<bool> marked;
  auto visit = [&](std::uint32_t v) {
    if (!marked.empty()) {
      if (marked[v]) return false;
      marked[v] = true;
      return true;
    }
    if (std::find(listed.begin(), listed.end(), v) != listed.end()) return false;
    listed.push_back(v);
    // Switches on the 33rd visited node: the bitmap is filled from the list so nothing seen is
    // forgotten.
    if (listed.size() > kListed) {
      marked.assign(nodes_.size(), false);
      for (std::uint32_t u : listed) marked[u] = true;
    }
    return true;
  };
  // Marks `from` as seen so a path leading back to it is not walked again.
  visit(from);
  std::vector<std::uint32_t> work(first.begin(), first.end());
  while (!work.empty()) {
    const std::uint32_t v = work.back();
    work.pop_back();
    // A node reached along several paths is expanded once; without this the diamond chain in the
    // tests, each entity linked to its parent and grandparent, would be walked an exponential
    // number of times.
    if (!visit(v)) continue;
    if (hit(v)) return true;
    for (std::uint32_t p : nodes_[v].up) work.push_back(p);
  }
  return false;
}

// The pointer refers into `nodes_`, so a later `add_entities` that grows or shrinks the vector can
// leave it dangling.
const Entity* Entities::find(const EntityUID& uid) const {
  auto it = index_.find(uid);
  return it == index_.end() ? nullptr : &nodes_[it->second].entity;
}

bool Entities::is_ancestor(const EntityUID& uid, const EntityUID& ancestor) const {
  auto it = index_.find(uid);
  // A uid not in the set has no ancestors here, even if some entity lists it as a parent.
  if (it == index_.end()) return false;
  if (auto target = index_.find(ancestor); target != index_.end()) {
    // An ancestor in the set is reached through the links; the entity
    // itself counts only when a cycle leads back to it, which the set refuses.
    const std::uint32_t t = target->second;
    // The hit asks whether `t` is a linked parent of the node, so `from` counts only through its
    // own parents; `is_ancestor(e5, e5)` is false in the tests.
    return reaches(it->second, [&](std::uint32_t v) {
      const auto& up = nodes_[v].up;
      return std::find(up.begin(), up.end(), t) != up.end();
    });
  }
  // An ancestor outside the set is a parent that the walk finds unlinked.
  return reaches(it->second, [&](std::uint32_t v) {
    const Node& n = nodes_[v];
    for (std::uint32_t i : n.absent) {
      if (*n.entity.parents[i] == ancestor) return true;
    }
    return false;
  });
}

std::vector<Entity> schema_action_entities(const ValidatorSchema& schema) {
  // Turns a schema action name into a uid; the type text comes from the built schema, hence the
  // assertion rather than an error.
  auto make_uid = [](const ActionUid& a) {
    auto type = EntityType::parse_normalized(a.type);
    QUORREL_ASSERT(type.has_value(), "schema action types are valid names");
    return EntityUID::make(*type, Str(a.id));
  };
  std::vector<Entity> out;
  for (const auto& [uid, action] : schema.actions()) {
    // Every action group above the action, transitively, as Cedar's action
    // entities carry them.
    std::vector<EntityUIDRef> ps;
    for (const ActionUid& group : schema.action_ancestors(uid)) ps.push_back(make_uid(group));
    // Action entities carry no attributes or tags, only their transitive groups as parents,
    // matching what `check_entity_conformance` accepts.
    out.push_back(Entity::make(make_uid(uid), {}, std::move(ps)));
  }
  return out;
}

namespace {

std::string type_display(const ValidatorType& t) {
  // Renders a schema type for error text: `True` and `False` show as `bool`, a single entity type
  // in backticks, a record as `{ "k"? => type, ... }` with `?` on optional attributes.
  switch (t.kind) {
    case ValidatorTypeKind::Never: return "never";
    case ValidatorTypeKind::True:
    case ValidatorTypeKind::False:
    case ValidatorTypeKind::Bool: return "bool";
    case ValidatorTypeKind::Long: return "long";
    case ValidatorTypeKind::String: return "string";
    case ValidatorTypeKind::Entity: return t.entity_types.size() == 1 ? "`" + t.entity_types.front() + "`" : "entity";
    case ValidatorTypeKind::Set: return t.element ? "[" + type_display(**t.element) + "]" : "set";
    case ValidatorTypeKind::Record: {
      std::string out = "{ ";
      bool first = true;
      for (const auto& [k, a] : t.attributes) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("\"{}\"{} => {}", k, a.required ? "" : "?", type_display(*a.type));
      }
      return out + " }";
    }
    case ValidatorTypeKind::Extension: return t.extension;
  }
  return "";
}

std::string_view ext_kind_name(ValueKind k) {
  // Gives the extension name a value's kind is matched against in `conforms`; the kinds that are
  // not extension values give the empty text.
  switch (k) {
    case ValueKind::Decimal: return "decimal";
    case ValueKind::IpAddr: return "ipaddr";
    case ValueKind::Datetime: return "datetime";
    case ValueKind::Duration: return "duration";
    case ValueKind::Bool:
    case ValueKind::Long:
    case ValueKind::String:
    case ValueKind::Entity:
    case ValueKind::Set:
    case ValueKind::Record: return "";
  }
  return "";
}

// Whether the value has the type (Cedar's schema-based value check).
bool conforms(const Value& v, const ValidatorType& t) {
  switch (t.kind) {
    case ValidatorTypeKind::Never: return false;
    case ValidatorTypeKind::True: return v.as_bool() && *v.as_bool();
    case ValidatorTypeKind::False: return v.as_bool() && !*v.as_bool();
    case ValidatorTypeKind::Bool: return v.as_bool() != nullptr;
    case ValidatorTypeKind::Long: return v.as_long() != nullptr;
    case ValidatorTypeKind::String: return v.as_string() != nullptr;
    case ValidatorTypeKind::Entity: {
      const EntityUID* uid = v.as_entity();
      if (!uid) return false;
      // An entity type with no listed entity types accepts any entity; otherwise the value's type
      // text must be one of them.
      if (t.entity_types.empty()) return true;
      const std::string ty = uid->type().to_string();
      return std::find(t.entity_types.begin(), t.entity_types.end(), ty) != t.entity_types.end();
    }
    case ValidatorTypeKind::Set: {
      const ValueSet* s = v.as_set();
      if (!s) return false;
      // A set type without an element type accepts any set.
      if (!t.element) return true;
      for (const Value& e : *s) {
        if (!conforms(e, **t.element)) return false;
      }
      return true;
    }
    case ValidatorTypeKind::Record: {
      const ValueRecord* r = v.as_record();
      if (!r) return false;
      for (const auto& [k, a] : t.attributes) {
        const Value* f = record_find(*r, k);
        if (!f) {
          if (a.required) return false;
          continue;
        }
        if (!conforms(*f, *a.type)) return false;
      }
      // A closed record also refuses any key the type does not declare.
      if (!t.open) {
        for (const auto& [k, e] : *r) {
          if (!t.attributes.contains(k.str())) return false;
        }
      }
      return true;
    }
    case ValidatorTypeKind::Extension: return ext_kind_name(v.kind()) == t.extension;
  }
  return false;
}

// The type of a value in the same display as `type_display`.
std::string value_type_display(const Value& v) {
  // Sets and records are shown as plain `set` and `record`; every other kind takes `type_name_of`.
  switch (v.kind()) {
    case ValueKind::Set: return "set";
    case ValueKind::Record: return "record";
    case ValueKind::Bool:
    case ValueKind::Long:
    case ValueKind::String:
    case ValueKind::Entity:
    case ValueKind::Decimal:
    case ValueKind::IpAddr:
    case ValueKind::Datetime:
    case ValueKind::Duration: break;
  }
  return type_name_of(v);
}

// Describes why the value does not have the type, at the innermost place:
// a set element or a record attribute that does not fit is named itself.
EvalError mismatch(std::string_view what, std::string_view name, const EntityUID& uid, const ValidatorType& t,
                   const Value& v) {
  const std::string where = fmt::format("in {} `{}` on `{}`", what, name, uid.to_string());
  // Descends into the first element or attribute that does not conform, so the text names the
  // innermost mismatch while `where` keeps the outer attribute's name; a missing required
  // attribute or an undeclared one in a closed record is reported before the general type
  // mismatch.
  if (t.kind == ValidatorTypeKind::Set && t.element && v.as_set()) {
    for (const Value& e : *v.as_set()) {
      if (!conforms(e, **t.element)) return mismatch(what, name, uid, **t.element, e);
    }
  }
  if (t.kind == ValidatorTypeKind::Record && v.as_record()) {
    const ValueRecord& r = *v.as_record();
    for (const auto& [k, a] : t.attributes) {
      const Value* f = record_find(r, k);
      if (!f && a.required) {
        return EvalError{fmt::format("{}, expected the record to have an attribute `{}`, but it does not", where, k),
                         std::nullopt};
      }
      if (f && !conforms(*f, *a.type)) return mismatch(what, name, uid, *a.type, *f);
    }
    if (!t.open) {
      for (const auto& [k, e] : r) {
        if (!t.attributes.contains(k.str())) {
          return EvalError{
              fmt::format("{}, record attribute `{}` should not exist according to the schema", where, k.view()),
              std::nullopt};
        }
      }
    }
  }
  return EvalError{fmt::format("{}, type mismatch: value was expected to have type {}, but it actually has type "
                               "{}: `{}`",
                               where, type_display(t), value_type_display(v), value_to_string(v)),
                   std::nullopt};
}

}  // namespace

std::expected<void, EvalError> check_entity_conformance(const Entity& entity, const ValidatorSchema& schema) {
  const EntityUID& uid = *entity.uid;
  const std::string type = uid.type().to_string();
  // An action is looked up by the uid's full type text and its eid.
  const ValidatorAction* action = schema.action(ActionUid{type, uid.eid().str()});
  if (action) {
    // The declared entity holds every action group above it, transitively;
    // the given one is compared before its closure is computed.
    std::vector<std::string> declared, given;
    // Both sides are sorted text, so the comparison ignores order; `given` is already unique
    // because `Entity::make` dropped repeated parents.
    for (const ActionUid& group : schema.action_ancestors(action->uid)) declared.push_back(group.to_string());
    for (const auto& p : entity.parents) given.push_back(p->to_string());
    std::sort(declared.begin(), declared.end());
    declared.erase(std::unique(declared.begin(), declared.end()), declared.end());
    std::sort(given.begin(), given.end());
    // An action entity must match exactly: the same groups, and no attributes or tags.
    if (declared != given || !entity.attrs.empty() || !entity.tags.empty()) {
      return std::unexpected(
          EvalError{fmt::format("definition of action `{}` does not match its schema declaration", uid.to_string()),
                    "to use the schema's definition of the action, remove this action entity from the input"});
    }
    return {};
  }
  // Any basename `Action`, in any namespace, that is not a declared action is refused here, before
  // the entity type lookup.
  if (uid.type().name().basename().view() == "Action") {
    return std::unexpected(EvalError{
        fmt::format("found action entity `{}`, but it was not declared as an action in the schema", uid.to_string()),
        std::nullopt});
  }
  const ValidatorEntityType* et = schema.entity_type(type);
  if (!et) {
    return std::unexpected(
        EvalError{fmt::format("entity `{}` has type `{}` which is not declared in the schema", uid.to_string(), type),
                  std::nullopt});
  }
  // For an enumerated type the eid must be one of the listed ids; the help text lists them all.
  if (et->enum_ids) {
    const auto& ids = *et->enum_ids;
    if (std::find(ids.begin(), ids.end(), uid.eid().str()) == ids.end()) {
      std::string list;
      for (const auto& id : ids) list += (list.empty() ? "" : ", ") + fmt::format("\"{}\"", id);
      return std::unexpected(EvalError{
          fmt::format("entity `{}` is of an enumerated entity type, but `\"{}\"` is not declared as a valid eid",
                      uid.to_string(), uid.eid().str()),
          fmt::format("valid entity eids: [{}]", list)});
    }
  }
  // Declared attributes are checked first, missing required ones, then types; undeclared
  // attributes only afterwards, so a missing one is reported before an extra one.
  for (const auto& [name, attr] : et->attributes) {
    const Value* v = record_find(entity.attrs, name);
    if (!v) {
      if (attr.required) {
        return std::unexpected(EvalError{
            fmt::format("expected entity `{}` to have attribute `{}`, but it does not", uid.to_string(), name),
            std::nullopt});
      }
      continue;
    }
    if (!conforms(*v, *attr.type)) return std::unexpected(mismatch("attribute", name, uid, *attr.type, *v));
  }
  for (const auto& [name, v] : entity.attrs) {
    if (!et->attributes.contains(name.str())) {
      return std::unexpected(EvalError{
          fmt::format("attribute `{}` on `{}` should not exist according to the schema", name.view(), uid.to_string()),
          std::nullopt});
    }
  }
  for (const auto& [name, v] : entity.tags) {
    if (!et->tags) {
      return std::unexpected(
          EvalError{fmt::format("found a tag `{}` on `{}`, but no tags should exist on `{}` according to the schema",
                                name.view(), uid.to_string(), uid.to_string()),
                    std::nullopt});
    }
    if (!conforms(v, *et->tags)) return std::unexpected(mismatch("tag", name.view(), uid, *et->tags, v));
  }
  // Only the parent's type is checked, declared and allowed as an ancestor of this type; whether
  // the parent entity exists is not checked.
  for (const auto& p : entity.parents) {
    const std::string ptype = p->type().to_string();
    const ValidatorEntityType* pt = schema.entity_type(ptype);
    if (!pt || !schema.is_descendant(type, ptype)) {
      return std::unexpected(
          EvalError{fmt::format("`{}` is not allowed to have an ancestor of type `{}` according to the schema",
                                uid.to_string(), ptype),
                    std::nullopt});
    }
  }
  return {};
}

}  // namespace cedar
