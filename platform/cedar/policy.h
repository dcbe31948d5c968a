// Cedar policies as trees: scope constraints, annotations, effect and one
// condition. A `Template` may hold slots; a `StaticPolicy` is a template
// checked to hold none (Cedar refuses the conversion with "found slot
// `?principal` where slots are not allowed").
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/cedar/expr.h"
#include "platform/cedar/id.h"
#include "platform/cedar/loc.h"
#include "platform/cedar/str.h"
#include "platform/cedar/uid.h"

namespace cedar {

enum class Effect : std::uint8_t { Permit = 0, Forbid = 1 };

// An entity uid or the template slot of the constraint's position.
using EntityReference = std::variant<EntityUIDRef, Slot>;

namespace scope {
struct Any {};
struct In {
  EntityReference ref;
};
struct Eq {
  EntityReference ref;
};
struct Is {
  std::shared_ptr<const EntityType> type;
};
struct IsIn {
  std::shared_ptr<const EntityType> type;
  EntityReference ref;
};
struct ActionIn {
  std::vector<EntityUIDRef> uids;
};
struct ActionEq {
  EntityUIDRef uid;
};
}  // namespace scope

// The principal or resource constraint, in Cedar's order.
using EntityVarConstraint = std::variant<scope::Any, scope::In, scope::Eq, scope::Is, scope::IsIn>;
// The action constraint, in Cedar's order.
using ActionVarConstraint = std::variant<scope::Any, scope::ActionIn, scope::ActionEq>;
// One name per alternative of each constraint, in its order (pinned in policy.cc).
enum class EntityVarConstraintTag : std::uint8_t { Any, In, Eq, Is, IsIn };
enum class ActionVarConstraintTag : std::uint8_t { Any, In, Eq };
inline EntityVarConstraintTag tag_of(const EntityVarConstraint& c) {
  return static_cast<EntityVarConstraintTag>(c.index());
}
inline ActionVarConstraintTag tag_of(const ActionVarConstraint& c) {
  return static_cast<ActionVarConstraintTag>(c.index());
}

struct Annotation {
  Str value;
  std::optional<Loc> loc;
};
// Ordered by key (byte order).
using Annotations = std::map<AnyId, Annotation>;

struct Template {
  std::string id;
  std::optional<Loc> loc;
  Annotations annotations;
  Effect effect = Effect::Permit;
  EntityVarConstraint principal = scope::Any{};
  ActionVarConstraint action = scope::Any{};
  EntityVarConstraint resource = scope::Any{};
  Expr condition = Expr(expr::Lit{true});

  // The first slot: the principal's, the resource's, then the condition's.
  std::optional<SlotId> first_slot() const;
};

// Cedar's text for a slot where none is allowed.
std::string slot_error_text(SlotId slot);

// The refusal of a policy set or of a static policy: Cedar's display text
// ("duplicate template or policy id `{id}`", `slot_error_text`).
struct PolicySetError {
  std::string message;

  friend bool operator==(const PolicySetError&, const PolicySetError&) = default;
};

class StaticPolicy {
 public:
  // Refused with `slot_error_text` when the template holds a slot.
  [[nodiscard]] static std::expected<StaticPolicy, PolicySetError> from_template(Template t);
  const Template& body() const { return *body_; }
  const std::string& id() const { return body_->id; }

 private:
  explicit StaticPolicy(std::shared_ptr<const Template> body) : body_(std::move(body)) {}
  std::shared_ptr<const Template> body_;
};

}  // namespace cedar
