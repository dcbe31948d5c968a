// Cedar entities and entity sets.
//
// An entity has a uid, attributes, tags and direct parents. An entity set
// maps uids to entities and holds, for every entity, its ancestors: the
// transitive closure of the parent relation, computed when entities are
// added (once per set, never per request). A parent that is not itself in
// the set is still an ancestor, but contributes no ancestors of its own.
//
// The hierarchy must be acyclic; a cycle is refused ("transitive closure
// computation/enforcement error: input graph has a cycle containing vertex
// `...`").
//
// Adding an entity identical to one already in the set (same uid,
// attributes, tags and parents) is allowed; a different entity under a uid
// already present is refused ("duplicate entity entry `User::\"alice\"`").
//
// With a schema, every added entity is checked against it (declared type,
// enumerated ids, attributes, tags, parent types; action entities against
// the schema's actions) before it is added.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/cedar/eval/error.h"
#include "platform/cedar/eval/value.h"
#include "platform/cedar/uid.h"
#include "platform/cedar/schema/validator_schema.h"

namespace cedar {

struct UidHash {
  std::size_t operator()(const EntityUID& uid) const;
};

using UidSet = std::unordered_set<EntityUID, UidHash>;

struct Entity {
  EntityUIDRef uid;
  ValueRecord attrs;  // sorted by key
  ValueRecord tags;   // sorted by key
  std::vector<EntityUIDRef> parents;  // direct parents, sorted, unique

  // From unsorted parts; of repeated keys the last one is kept, repeated
  // parents count once.
  static Entity make(EntityUIDRef uid, ValueRecord attrs, std::vector<EntityUIDRef> parents, ValueRecord tags = {});

  // Same uid, attributes, tags and parents.
  friend bool operator==(const Entity& a, const Entity& b);
};

class Entities {
 public:
  Entities() = default;

  // Adds the entities (checked against the schema when one is given) and
  // recomputes the ancestors. On failure the set is unchanged.
  [[nodiscard]] std::expected<void, EvalError> add_entities(std::vector<Entity> entities,
                                              const ValidatorSchema* schema = nullptr);

  [[nodiscard]] static std::expected<Entities, EvalError> from_entities(std::vector<Entity> entities,
                                                          const ValidatorSchema* schema = nullptr);

  const Entity* find(const EntityUID& uid) const;
  // Whether `ancestor` is a transitive parent of the entity `uid` (which
  // must be in the set).
  bool is_ancestor(const EntityUID& uid, const EntityUID& ancestor) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Entity entity;
    UidSet ancestors;
  };
  void compute_ancestors();
  std::unordered_map<EntityUID, Entry, UidHash> entries_;
};

// The schema's action entities, each with every action group above it
// (transitively) as its parents.
std::vector<Entity> schema_action_entities(const ValidatorSchema& schema);

}  // namespace cedar
