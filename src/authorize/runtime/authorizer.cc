/*
 * Assembles the authorization runtime and decides events. AuthorizerBuilder fills in the built-in
 * engines, prepares the policy engine, optionally hands the partition keys to the temporal engine
 * and prepares it, then constructs the Authorizer, which indexes the lowered policy ids.
 * is_authorized records every event in the temporal engine before checking whether its kind is a
 * decision kind; decide then runs temporal evaluation, provider evaluation, context building, uid
 * parsing and entity building in that order, asks the policy engine, and maps each determining
 * policy id back to its position.
 */
#include "src/authorize/runtime/authorizer.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/base/assert.h"
#include "platform/base/try.h"
#include "src/authorize/runtime/convert.h"
#include "src/authorize/runtime/convert_internal.h"

namespace quorrel::authorize {

std::expected<Authorizer, error::Error> AuthorizerBuilder::build() && {
  if (!policy_engine) policy_engine = std::make_unique<engine::CedarPolicyEngine>();
  if (!temporal_engine) temporal_engine = std::make_unique<engine::InMemoryTemporalEngine>();
  // Runs before any partitioning check, so a policy engine error ends the build with the temporal
  // engine untouched.
  QUORREL_TRY(policy_engine->prepare(lowered.policy_set, lowered.schema));
  const std::vector<api::TemporalField>* fields = &lowered.relativized_fields;
  // Partitioning asked for with no partition keys falls back to the unpartitioned fields.
  if (partitioned && !lowered.partition_keys.empty()) {
    // Checked before the temporal engine is prepared, so an engine that cannot partition is never
    // prepared.
    if (!temporal_engine->supports_partitioning()) {
      return std::unexpected(error::Error{error::Error::PartitioningUnsupported{}});
    }
    temporal_engine->set_partition_keys(lowered.partition_keys);
    fields = &lowered.temporal_fields;
  }
  std::vector<api::EventSignature> signatures = lowered.event_signatures();
  QUORREL_TRY(temporal_engine->prepare(*fields, lowered.schema, signatures));
  return Authorizer(std::move(lowered), std::move(policy_engine), std::move(temporal_engine), std::move(resolver));
}

Authorizer::Authorizer(api::Lowered lowered, std::unique_ptr<engine::PolicyEngine> policy,
                       std::unique_ptr<engine::TemporalEngine> temporal,
                       std::unique_ptr<engine::ProviderResolver> resolver)
    : lowered_(std::move(lowered)),
      policy_engine_(std::move(policy)),
      temporal_engine_(std::move(temporal)),
      resolver_(std::move(resolver)) {
  policy_index_.reserve(lowered_.policy_ids.size());
  // try_emplace keeps the first position of a repeated id: for ids x, y, x the map holds x at 0
  // and y at 1, its size 2 differs from 3, and unique_ids_ becomes false.
  for (std::size_t i = 0; i < lowered_.policy_ids.size(); ++i) policy_index_.try_emplace(lowered_.policy_ids[i], i);
  unique_ids_ = policy_index_.size() == lowered_.policy_ids.size();
}

std::optional<std::size_t> Authorizer::policy_index(const std::string& id, std::size_t guess) const {
  // With repeated ids a matching guess may not be the first position (x at guess 2 when the first
  // is 0), so the map answers instead.
  if (unique_ids_ && guess < lowered_.policy_ids.size() && lowered_.policy_ids[guess] == id) return guess;
  auto it = policy_index_.find(id);
  if (it == policy_index_.end()) return std::nullopt;
  return it->second;
}

Authorizer Authorizer::create(api::Lowered lowered) {
  auto built = AuthorizerBuilder{std::move(lowered), nullptr, nullptr, nullptr, false}.build();
  if (!built) {
    invariant_failed(fmt::format("the built-in backends never fail to prepare: {}", built.error().debug()));
  }
  return std::move(*built);
}

std::optional<Response> Authorizer::is_authorized(interpreter::Event event) {
  // Shared ownership lets the temporal engine hold the event beyond this call.
  return is_authorized(std::make_shared<const interpreter::Event>(std::move(event)));
}

std::optional<Response> Authorizer::is_authorized(std::shared_ptr<const interpreter::Event> event) {
  const interpreter::Event& ev = *event;
  // Observed before the kind check and before deciding, so non-decision events and events whose
  // decision fails still count, and the current event is part of its own temporal evaluation.
  temporal_engine_->observe(event);
  if (std::find(lowered_.decision_kinds.begin(), lowered_.decision_kinds.end(), ev.data.kind()) ==
      lowered_.decision_kinds.end()) {
    return std::nullopt;
  }
  auto decided = decide(ev);
  if (!decided) return Response{{}, {std::move(decided.error().message)}, Decision::Deny};
  return std::move(*decided);
}

namespace {

// Absent or non-entity scope values give none, which decide reports as a missing principal or
// resource.
std::optional<std::string> scope_uid(const std::optional<interpreter::Value>& v) {
  if (!v || !v->as_entity()) return std::nullopt;
  return interpreter::value::value_uid_string(*v);
}

}  // namespace

std::expected<Response, DecisionError> Authorizer::decide(const interpreter::Event& ev) {
  auto temporal = temporal_engine_->evaluate();
  if (!temporal)
    return std::unexpected(DecisionError(fmt::format("temporal evaluation: {}", temporal.error().message)));

  std::optional<interpreter::Value> providers;
  // With no provider fields the resolver is never called and no providers record is passed on.
  if (!lowered_.provider_fields.empty()) {
    interpreter::Fields record;
    for (const api::ProviderField& f : lowered_.provider_fields) {
      auto v = QUORREL_TRY(eval_provider(f, ev.data, resolver_.get()));
      record.insert_or_assign(f.name, std::move(v));
    }
    providers = interpreter::Value::record(std::move(record));
  }

  auto context =
      QUORREL_TRY(build_context(ev.data.request_context, *temporal, temporal_keys_.of(*temporal, lowered_.policy_set),
                                providers ? &*providers : nullptr));

  auto principal_text = scope_uid(ev.scope.principal);
  if (!principal_text) return std::unexpected(DecisionError("decision event has no principal in scope"));
  auto resource_text = scope_uid(ev.scope.resource);
  if (!resource_text) return std::unexpected(DecisionError("decision event has no resource in scope"));
  std::string action_text;
  // Action "view" with no path becomes type Action; with path Photo, Action it becomes type
  // Photo::Action.
  if (ev.data.action_path().empty()) {
    action_text = interpreter::value::uid_string("Action", ev.data.action());
  } else {
    action_text =
        interpreter::value::uid_string(fmt::format("{}", fmt::join(ev.data.action_path(), "::")), ev.data.action());
  }

  auto principal = QUORREL_TRY(parse_uid_checked(*principal_text));
  auto action = QUORREL_TRY(parse_uid_checked(action_text));
  auto resource = QUORREL_TRY(parse_uid_checked(*resource_text));

  cedar::EntityUIDRef p = principal, r = resource;
  auto request =
      QUORREL_TRY(build_request(std::move(principal), std::move(action), std::move(resource), std::move(context)));

  auto entities = QUORREL_TRY(build_entities(ev.data.entities, *p, *r, lowered_.schema));

  engine::PolicyDecision d = policy_engine_->is_authorized(request, entities);
  Response out;
  out.decision = d.decision;
  out.errors = std::move(d.errors);
  out.rules.reserve(d.policy_ids.size());
  std::size_t next = 0;
  for (std::string& id : d.policy_ids) {
    std::optional<std::size_t> index = policy_index(id, next);
    // Ids the lowered set does not hold are dropped from the rules.
    if (!index) continue;
    // E.g. after policy_2 at position 2 the next guess is 3, which a run of consecutive policies
    // matches.
    next = *index + 1;
    out.rules.push_back({std::move(id), *index});
  }
  return out;
}

}  // namespace quorrel::authorize
