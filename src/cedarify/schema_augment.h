// Schema augmentation: declaring the generated context attributes in the
// protected service's Cedar schema, so that Cedar validation accepts the
// lowered policies' reads of them.
//
// Each hoisted field gets target actions, worked out from its policy's action
// scope (an `in` scope reaches the members of the listed actions, through
// `memberOf`, transitively; actions without principal or resource types are
// dropped). Every temporal field adds a required Boolean attribute to the
// context of each of its target actions; every provider field is merged into
// the `providers` record of the context of every action with an `appliesTo`.
// Before either adds anything, action contexts given as a reference to a
// common type are written out in full (`inline_context_references`).
//
// Everything here works in place on the schema fragment; a failure is an
// AugmentError whose message the driver wraps.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cedar/schema/fragment.h"
#include "src/cedarify/lower_ctx.h"

namespace quorrel::cedarify::schema_augment {

// Why the schema cannot take the generated attributes (an action that is
// missing or has no record context, a clash with an existing attribute, a
// cyclic context type); the driver wraps the message.
struct AugmentError {
  std::string message;

  friend bool operator==(const AugmentError&, const AugmentError&) = default;
};

using Augmented = std::expected<void, AugmentError>;

// The target actions of a scope: sorted by namespace text, then id, without
// duplicates. Never fails.
std::vector<ActionPair> scope_target_actions(const ScopedAction& scope, const cedar::SchemaFragment& fragment);

[[nodiscard]] Augmented add_bool_context_fields(cedar::SchemaFragment& fragment,
                                                const std::vector<ContextField>& fields);
[[nodiscard]] Augmented add_provider_context_fields(cedar::SchemaFragment& fragment,
                                                    const std::vector<HoistedProviderField>& fields);

}  // namespace quorrel::cedarify::schema_augment
