/*
 * Turns a parsed policy set into Cedar. It first checks the optional distincter and derives the
 * concrete events. It then emits each policy into one Cedar policy set, while the LowerCtx gathers
 * the hoisted temporal and provider fields. Next it adds context attributes for those fields to
 * the base Cedar schema, injects event pins into the temporal conditions and builds a relativized
 * copy of each. The universal pins also become partition keys. LoweredPolicySet wraps the result:
 * from_str parses, rejects temporal arrays and lowers, and its printers render the policy set and
 * the augmented fragment.
 */
#include "src/api/lower.h"
#include "src/api/lower_internal.h"

#include <utility>

#include <fmt/format.h>

#include "platform/base/try.h"
#include "platform/cedar/id.h"
#include "platform/cedar/printer.h"
#include "platform/cedar/schema/parser.h"
#include "platform/cedar/schema/printer.h"
#include "src/cedarify/emit.h"
#include "src/cedarify/schema_augment.h"
#include "src/event_schema/pin.h"
#include "src/event_schema/relativize.h"

namespace quorrel::api {
namespace {

using cedarify::ActionPair;

// An empty first member stands for the default namespace, so {"", "read"} becomes {nullopt,
// "read"}.
ActionRef action_ref(const ActionPair& pair) {
  return ActionRef{pair.first.empty() ? std::nullopt : std::optional<std::string>(pair.first), pair.second};
}

std::vector<ActionRef> action_refs(const std::vector<ActionPair>& pairs) {
  std::vector<ActionRef> out;
  out.reserve(pairs.size());
  for (const ActionPair& p : pairs) out.push_back(action_ref(p));
  return out;
}

// Has no source location, because it is used for schema failures that occur after emission and
// have no policy span.
Error cedarify_error(std::string message) { return Error{error::CedarifyError{std::move(message), std::nullopt}}; }

}  // namespace

// Maps cedarify's scoped action to the public ActionScope tag by tag. The final return is reached
// only for a tag outside the three enumerators.
ActionScope action_scope(const cedarify::ScopedAction& scope) {
  switch (scope.tag()) {
    case cedarify::ScopedAction::Tag::Any: return ActionScope{ActionScope::Any{}};
    case cedarify::ScopedAction::Tag::One:
      return ActionScope{ActionScope::One{action_ref(std::get<cedarify::ScopedAction::One>(scope.v).action)}};
    case cedarify::ScopedAction::Tag::List:
      return ActionScope{ActionScope::List{action_refs(std::get<cedarify::ScopedAction::List>(scope.v).actions)}};
  }
  return ActionScope{ActionScope::Any{}};
}

// Fields come from each event's leaf_fields and pins are copied as they are, so the signatures
// follow the order of events.events.
std::vector<EventSignature> Lowered::event_signatures() const {
  std::vector<EventSignature> out;
  for (const event_schema::DerivedEvent& e : events.events) {
    EventSignature sig{e.action_path, e.action, e.kind, {}, {}, e.decision};
    for (auto& [path, type] : e.leaf_fields()) sig.fields.push_back(EventFieldPath{path, type});
    for (const auto& pin : e.pins) sig.pins.push_back(EventPin{pin.field_path, pin.source_path, pin.is_context});
    out.push_back(std::move(sig));
  }
  return out;
}

std::expected<Lowered, Error> lower(const ParsedPolicySet& parsed, std::string_view policy_schema,
                                    const std::optional<std::string>& distincter) {
  // 1. Distincter.
  if (distincter) {
    auto id = cedar::AnyId::parse(*distincter);
    // The round trip rejects text that fails to parse and also text whose parsed id prints
    // differently from what was given.
    if (!id || id->str() != *distincter) return std::unexpected(Error{Error::InvalidDistincter{*distincter}});
  }
  // 2. Derivation, before any policy: a schema it refuses is reported first.
  auto derived = event_schema::derive(parsed.schema.event_schema, policy_schema);
  // Derivation runs before any policy is emitted, so a refused event schema wins over any policy
  // error.
  if (!derived) return std::unexpected(Error{Error::EventSchema{std::move(derived.error().message)}});

  // 3. Emission.
  cedarify::LowerCtx ctx;
  // The context shares the provider declarations and the source text with the emitter, which
  // records hoisted fields back into it.
  ctx.providers = parsed.schema.providers;
  ctx.src = parsed.source;
  Lowered out;
  const auto& policies = parsed.policies.policies;
  for (std::size_t i = 0; i < policies.size(); ++i) {
    // Ids follow the policy index: with distincter "d" the policies get "d_0", "d_1"; without one
    // they get "policy_0", "policy_1".
    std::string id = distincter ? fmt::format("{}_{}", *distincter, i) : fmt::format("policy_{}", i);
    auto emitted = cedarify::emit_policy(policies[i], id, ctx, out.policy_set);
    // The first policy that fails stops the lowering, and its error is located in the policy
    // source.
    if (!emitted) return std::unexpected(Error{error::locate(std::move(emitted.error()), parsed.source)});
    // policy_ids and policy_spans stay parallel to the emitted policies by index.
    out.policy_ids.push_back(std::move(id));
    out.policy_spans.push_back(policies[i].span);
  }

  // 4. Base schema; its warnings are dropped.
  auto base = cedar::parse_schema_text(policy_schema);
  // The base schema is parsed only after emission, so a policy error is reported before a
  // base-schema parse error.
  if (!base) return std::unexpected(cedarify_error("parse base schema: " + base.error().message));
  cedar::SchemaFragment fragment = std::move(base->fragment);

  // 5. Temporal targets and attributes.
  if (!ctx.temporal_fields.empty()) {
    for (cedarify::ContextField& field : ctx.temporal_fields) {
      // Target actions are resolved against the base fragment before the augmentation below
      // changes that fragment.
      field.actions = cedarify::schema_augment::scope_target_actions(field.scope, fragment);
    }
    if (auto r = cedarify::schema_augment::add_bool_context_fields(fragment, ctx.temporal_fields); !r) {
      return std::unexpected(cedarify_error("schema augmentation failed: " + r.error().message));
    }
  }
  // 6. Provider targets and attributes.
  if (!ctx.provider_fields.empty()) {
    for (cedarify::HoistedProviderField& field : ctx.provider_fields) {
      field.actions = cedarify::schema_augment::scope_target_actions(field.scope, fragment);
    }
    // Provider attributes are added after the temporal ones, to the same fragment.
    if (auto r = cedarify::schema_augment::add_provider_context_fields(fragment, ctx.provider_fields); !r) {
      return std::unexpected(cedarify_error("provider schema augmentation failed: " + r.error().message));
    }
  }

  // 8. The hoisted lists leave the lowering state.
  cedarify::HoistedLeaves leaves;
  // The hoisted vectors are moved out of ctx through HoistedLeaves and taken back by type; ctx's
  // lists are not read after this.
  leaves.insert(std::move(ctx.temporal_fields));
  leaves.insert(std::move(ctx.provider_fields));
  std::vector<cedarify::ContextField> context_fields = leaves.take<cedarify::ContextField>();
  std::vector<cedarify::HoistedProviderField> provider_fields = leaves.take<cedarify::HoistedProviderField>();

  // 9. Pins.
  for (cedarify::ContextField& field : context_fields) {
    // Pins are injected in place before the fields are copied out, so both temporal_fields and
    // relativized_fields carry them.
    event_schema::pin::inject_pins(field.temporal.condition, *derived);
  }
  // 11. Temporal fields as written.
  for (cedarify::ContextField& field : context_fields) {
    // Each context field is moved from here and not used again. relativized_operators stays empty
    // for a field as written.
    out.temporal_fields.push_back(TemporalField{std::move(field.name),
                                                action_refs(field.actions),
                                                action_scope(field.scope),
                                                std::move(field.principal),
                                                std::move(field.resource),
                                                std::move(field.temporal),
                                                {}});
  }
  // 12-14. Universal pins, relativized fields, partition keys.
  std::vector<event_schema::relativize::UniversalPin> pins;
  // With no derived events, pins stays empty, and each relativized field is an unchanged copy with
  // no operators.
  if (!derived->events.empty()) pins = event_schema::relativize::universal_pins(derived->events);
  for (const TemporalField& field : out.temporal_fields) {
    TemporalField copy = field;
    if (!pins.empty()) {
      // A fresh Cx per field keeps operators() limited to that one field's rewrite.
      event_schema::relativize::Cx cx(derived->events, pins);
      copy.temporal.condition = cx.rewrite(field.temporal.condition);
      copy.relativized_operators = cx.operators();
    }
    out.relativized_fields.push_back(std::move(copy));
  }
  // There is one partition key per universal pin, in the same order as the pins.
  for (const auto& pin : pins)
    out.partition_keys.push_back(PartitionKey{pin.field_path, pin.source_path, pin.is_context});

  // 15. Provider fields.
  for (cedarify::HoistedProviderField& field : provider_fields) {
    // decl stays empty when the service declares no providers or when the invocation's name is not
    // among them.
    std::optional<extension::provider::ProviderDecl> decl;
    if (parsed.schema.providers) {
      auto it = parsed.schema.providers->find(field.invocation.name());
      if (it != parsed.schema.providers->end()) decl = it->second;
    }
    out.provider_fields.push_back(ProviderField{std::move(field.name), action_refs(field.actions),
                                                std::move(field.invocation), std::move(field.methods), std::move(decl),
                                                action_scope(field.scope), field.span_offset});
  }

  // 16. Schema.
  auto schema = cedar::ValidatorSchema::build(fragment);
  // The validator schema is built from the fully augmented fragment; a failure here becomes
  // Error::CedarSchema.
  if (!schema) return std::unexpected(Error{Error::CedarSchema{schema.error().message}});
  out.schema = std::move(*schema);
  // The fragment is moved into out only after the schema has been built from it.
  out.fragment = std::move(fragment);
  // 17-18.
  out.decision_kinds = derived->decision_kinds();
  out.events = std::move(*derived);
  out.source = parsed.source;
  return out;
}

std::expected<LoweredPolicySet, Error> LoweredPolicySet::from_str(std::string_view text, const ServiceSchema& service,
                                                                  const PolicySchema& policy_schema) {
  // Each QUORREL_TRY returns the first error. Arrays are rejected before lowering, so emission
  // never meets an array constant.
  auto parsed = QUORREL_TRY(ParsedPolicySet::parse(text, service));
  QUORREL_TRY(parsed.reject_temporal_arrays());
  // No distincter is passed here, so the ids are policy_0, policy_1 and so on.
  auto lowered = QUORREL_TRY(lower(parsed, policy_schema.cedar_schema));
  return LoweredPolicySet(std::move(lowered));
}

std::string LoweredPolicySet::cedar_policies_str() const { return cedar::print_policy_set(lowered_.policy_set); }

std::expected<std::string, Error> LoweredPolicySet::cedar_schema_str() const {
  auto text = cedar::print_schema(lowered_.fragment);
  // A fragment that cannot be printed becomes Error::SchemaSerialize.
  if (!text) return std::unexpected(Error{Error::SchemaSerialize{text.error().message}});
  return std::move(*text);
}

}  // namespace quorrel::api
