// The validator schema: a schema fragment built into the form that
// validation, the temporal dialect and authorization query.
//
// Building (Cedar 4.13's checks, in its order): no definition of a named
// namespace may shadow one of the unnamed namespace; every type reference
// must resolve (resolve.h); common types are inlined, and a common
// type that reaches itself is a cycle error (the inlining keeps the set of
// common types it is inside, so no walk recurses without end); every action
// parent must be declared, the action hierarchy must be acyclic, and every
// context must be a record. Errors carry Cedar's display text and help.
//
// The built schema holds entity types (attributes with validator types and
// required flags, parent types, enum ids, tags) and actions (applies-to
// types, context record, parents), all with qualified names. Transitive
// membership (of entity types and of actions) is not stored, as a chain of n
// links would hold n^2/2 pairs: it is walked on demand over the direct links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/box.h"
#include "platform/cedar/schema/fragment.h"

namespace cedar {

// Types of the validator, in its variant order. `True` and `False` are the
// singleton Boolean types; an Entity with no entity types is "any entity"; a
// Set without element type is a set of unknown elements.
enum class ValidatorTypeKind { Never, True, False, Bool, Long, String, Entity, Set, Record, Extension };

struct ValidatorType;

struct ValidatorAttribute {
  quorrel::Box<ValidatorType> type;
  bool required = true;

  friend bool operator==(const ValidatorAttribute&, const ValidatorAttribute&) = default;
};

using ValidatorAttributes = std::map<std::string, ValidatorAttribute>;

struct ValidatorType {
  ValidatorTypeKind kind = ValidatorTypeKind::Never;
  // Entity: the qualified entity types of a union (empty: any entity type).
  std::vector<std::string> entity_types;
  // Set: the element type, when known.
  std::optional<quorrel::Box<ValidatorType>> element;
  // Record: the attributes, and whether others may be present.
  ValidatorAttributes attributes;
  bool open = false;
  // Extension: the extension type's name (`decimal`, `ipaddr`, ...).
  std::string extension;

  static ValidatorType of(ValidatorTypeKind kind);
  static ValidatorType entity(std::vector<std::string> types);
  static ValidatorType set(std::optional<ValidatorType> element);
  static ValidatorType record(ValidatorAttributes attributes, bool open = false);
  static ValidatorType extension_type(std::string name);

  friend bool operator==(const ValidatorType&, const ValidatorType&) = default;
};

struct ValidatorEntityType {
  std::string name;  // qualified, as Cedar displays it
  ValidatorAttributes attributes;
  // The entity types that entities of this one may have as parents, as
  // declared (sorted, each once). The transitive relation is not stored: a
  // chain of n types would hold n^2/2 pairs; the schema answers it on demand.
  std::vector<std::string> parents;
  std::optional<std::vector<std::string>> enum_ids;
  std::optional<ValidatorType> tags;
};

// An action entity uid: the qualified action type and the id (unescaped).
struct ActionUid {
  std::string type;
  std::string id;

  // `Type::"id"` with the id escaped as Cedar displays it.
  std::string to_string() const;
  friend auto operator<=>(const ActionUid&, const ActionUid&) = default;
};

struct ValidatorAction {
  ActionUid uid;
  // Whether the schema gave an `appliesTo` (possibly with empty lists).
  bool has_applies_to = false;
  std::vector<std::string> principal_types;  // qualified, in schema order
  std::vector<std::string> resource_types;
  ValidatorType context = ValidatorType::record({});
  std::vector<ActionUid> parents;  // direct, in schema order; the transitive
                                   // relation is answered by the schema
};

// One request environment: the entity types of principal and resource and
// the action, as display texts.
struct RequestEnv {
  std::string principal;
  std::string action;
  std::string resource;
};

// A principal or resource scope constraint, as far as request environments
// care: `==` or `in` an entity of type `entity_uid_type`, `is` a type, or
// `is` a type `in` an entity.
struct ScopeFilter {
  enum class Kind { Any, Eq, In, Is, IsIn } kind = Kind::Any;
  std::string entity_type;      // Is, IsIn
  std::string entity_uid_type;  // Eq, In, IsIn: the type of the entity
};

// The action scope: any action, `==` one uid, or `in` a list of uids (texts
// `Type::"id"`, as Cedar parses them).
struct ActionFilter {
  enum class Kind { Any, Eq, In } kind = Kind::Any;
  std::vector<std::string> uids;
};

class ValidatorSchema {
 public:
  [[nodiscard]] static std::expected<ValidatorSchema, SchemaError> build(const SchemaFragment& fragment);

  // Keyed by qualified name.
  const std::map<std::string, ValidatorEntityType>& entity_types() const { return entity_types_; }
  // The qualified names of the entity types in the order the schema declared
  // them (see `declared_entity_types` of the fragment), for messages that
  // list them.
  const std::vector<std::string>& entity_types_in_declaration_order() const { return declaration_order_; }
  const ValidatorEntityType* entity_type(std::string_view qualified) const;

  const std::map<ActionUid, ValidatorAction>& actions() const { return actions_; }
  const ValidatorAction* action(const ActionUid& uid) const;
  // Whether the action `member` is in the action group `group`, through one
  // or more parent links (never for equal uids: the hierarchy is acyclic).
  bool action_is_descendant(const ActionUid& member, const ActionUid& group) const;
  // The actions in the group `group`, transitively, in uid order.
  std::vector<ActionUid> action_descendants(const ActionUid& group) const;
  // The action groups `member` is in, transitively, in uid order.
  std::vector<ActionUid> action_ancestors(const ActionUid& member) const;

  // Whether an entity of type `member` may be in an entity of type
  // `group` (equal types, or `member` is a descendant of `group`).
  bool may_be_member(std::string_view member, std::string_view group) const;
  // Whether `group` is reachable from `member` through one or more declared
  // parent links (Cedar's "`member` is among the descendants of `group`"):
  // a type is its own descendant only on a cycle of parent links.
  bool is_descendant(std::string_view member, std::string_view group) const;
  // The declared entity types of which `member` is a descendant, in byte
  // order of their names.
  std::vector<std::string> ancestor_types(std::string_view member) const;

  // The action entities: each action with its direct parents.
  std::vector<std::pair<ActionUid, std::vector<ActionUid>>> action_entities() const;

  // The request environments a policy with this scope (and no condition)
  // applies to, in schema order; none when the action scope names an
  // undeclared action or actions of two action types.
  std::vector<RequestEnv> request_envs(const ScopeFilter& principal, const ActionFilter& action,
                                       const ScopeFilter& resource) const;

 private:
  // Entity types and actions are numbered by their rank in their maps; the
  // links by number let the walks above avoid lookups by name.
  using Links = std::vector<std::vector<std::uint32_t>>;
  std::optional<std::size_t> type_index(std::string_view qualified) const;
  std::optional<std::size_t> action_index(const ActionUid& uid) const;

  std::map<std::string, ValidatorEntityType> entity_types_;
  std::vector<std::string> type_names_;  // by number
  Links type_parents_;
  std::vector<std::string> declaration_order_;
  std::map<ActionUid, ValidatorAction> actions_;
  std::vector<ActionUid> action_uids_;  // by number
  Links action_parents_;
  Links action_children_;
};

}  // namespace cedar
