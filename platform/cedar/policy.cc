/*
 * Checks at compile time that the constraint tag enums line up with the variant alternatives,
 * finds a template's first slot, and builds the refusal text that StaticPolicy::from_template
 * returns. first_slot looks at the principal constraint, then the resource constraint, then the
 * condition, so the earliest of those positions that holds a slot decides the message.
 */
#include "platform/cedar/policy.h"

#include <fmt/format.h>

#include "platform/base/tag.h"

namespace cedar {

using EVT = EntityVarConstraintTag;
using AVT = ActionVarConstraintTag;
using quorrel::tag_count;
using quorrel::tag_names;
// Fails the build if the tag order and the variant order drift apart, which is what lets tag_of
// turn a variant index straight into a tag.
static_assert(tag_names<EntityVarConstraint, EVT::Any, scope::Any> &&
              tag_names<EntityVarConstraint, EVT::In, scope::In> &&
              tag_names<EntityVarConstraint, EVT::Eq, scope::Eq> &&
              tag_names<EntityVarConstraint, EVT::Is, scope::Is> &&
              tag_names<EntityVarConstraint, EVT::IsIn, scope::IsIn> && tag_count<EntityVarConstraint, EVT::IsIn>);
static_assert(tag_names<ActionVarConstraint, AVT::Any, scope::Any> &&
              tag_names<ActionVarConstraint, AVT::In, scope::ActionIn> &&
              tag_names<ActionVarConstraint, AVT::Eq, scope::ActionEq> && tag_count<ActionVarConstraint, AVT::Eq>);

namespace {
// Only In, Eq and IsIn carry a reference; Any and Is give nullopt, and so does a reference that
// holds an entity uid rather than a Slot.
std::optional<SlotId> constraint_slot(const EntityVarConstraint& c) {
  const EntityReference* ref = nullptr;
  if (const auto* in = std::get_if<scope::In>(&c)) ref = &in->ref;
  if (const auto* eq = std::get_if<scope::Eq>(&c)) ref = &eq->ref;
  if (const auto* isin = std::get_if<scope::IsIn>(&c)) ref = &isin->ref;
  if (ref) {
    if (const auto* slot = std::get_if<Slot>(ref)) return slot->id;
  }
  return std::nullopt;
}
}  // namespace

// The action constraint is skipped: its alternatives hold only uids, never slots.
std::optional<SlotId> Template::first_slot() const {
  if (auto s = constraint_slot(principal)) return s;
  if (auto s = constraint_slot(resource)) return s;
  return cedar::first_slot(condition);
}

std::string slot_error_text(SlotId slot) {
  return fmt::format("found slot `{}` where slots are not allowed", slot_name(slot));
}

[[nodiscard]] std::expected<StaticPolicy, PolicySetError> StaticPolicy::from_template(Template t) {
  // On refusal the template is dropped and no policy is built.
  if (auto slot = t.first_slot()) return std::unexpected(PolicySetError{slot_error_text(*slot)});
  return StaticPolicy(std::make_shared<const Template>(std::move(t)));
}

}  // namespace cedar
