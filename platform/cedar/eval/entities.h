// Cedar entities and entity sets.
//
// An entity has a uid, attributes, tags and direct parents. An entity set
// maps uids to entities, numbers them, and links every entity to the numbers
// of its parents that are in the set (when entities are added, in time linear
// in the set). Ancestors are the transitive closure of the parent relation;
// it is not stored (a chain of n entities would hold n^2/2 pairs) but walked
// on demand from the entity up, so a query costs the number of ancestors at
// most. A parent that is not itself in the set is still an ancestor, but
// contributes no ancestors of its own.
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
#include <cstdint>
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
#include "platform/cedar/schema/validator_schema.h"
#include "platform/cedar/uid.h"

namespace cedar {

struct UidHash {
  std::size_t operator()(const EntityUID& uid) const;
};

using UidSet = std::unordered_set<EntityUID, UidHash>;

struct Entity {
  EntityUIDRef uid;
  ValueRecord attrs;                  // sorted by key
  ValueRecord tags;                   // sorted by key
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
  std::size_t size() const { return nodes_.size(); }

 private:
  struct Node {
    Entity entity;
    std::vector<std::uint32_t> up;      // numbers of the parents in the set
    std::vector<std::uint32_t> absent;  // positions in `entity.parents` of the others
  };
  void link();
  // The smallest uid of an entity that is its own ancestor, if any.
  const EntityUID* smallest_on_cycle() const;
  // Whether the entity numbered `from` has an ancestor for which `hit`
  // (given a node number) holds, `from` itself included.
  template <class Hit>
  bool reaches(std::uint32_t from, Hit hit) const;

  std::vector<Node> nodes_;
  std::unordered_map<EntityUID, std::uint32_t, UidHash> index_;
};

// The schema's action entities, each with every action group above it
// (transitively) as its parents.
std::vector<Entity> schema_action_entities(const ValidatorSchema& schema);

}  // namespace cedar
