// The authorization runtime over one lowered policy set: every event is
// recorded in the temporal engine; a decision event is then decided by the
// policy engine with the temporal results, the provider values and the
// event's context and entities. A failing step is a Deny carrying the step's
// one error text; nothing is raised, and the event stays recorded.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/api/lower.h"
#include "src/authorize/runtime/convert.h"
#include "src/engine/engine.h"
#include "src/error/error.h"
#include "src/interpreter/value.h"

namespace quorrel::authorize {

using engine::Decision;

// One determining policy: its Cedar id and its position in the source.
struct QuorrelRuleRef {
  std::string policy_id;
  std::size_t index = 0;
  friend bool operator==(const QuorrelRuleRef&, const QuorrelRuleRef&) = default;
};

struct Response {
  std::vector<QuorrelRuleRef> rules;  // empty on every failure
  std::vector<std::string> errors;    // one text on a failed step
  Decision decision = Decision::Deny;
  friend bool operator==(const Response&, const Response&) = default;
};

class Authorizer;

// Assembles an authorizer; a field left empty takes the built-in default.
struct AuthorizerBuilder {
  api::Lowered lowered;
  std::unique_ptr<engine::PolicyEngine> policy_engine;
  std::unique_ptr<engine::TemporalEngine> temporal_engine;
  std::unique_ptr<engine::ProviderResolver> resolver;
  bool partitioned = false;

  // Prepares the policy engine, then (partitioned, with keys) sets the
  // partition keys, then prepares the temporal engine. The first Error ends
  // the build.
  [[nodiscard]] std::expected<Authorizer, error::Error> build() &&;
};

class Authorizer {
 public:
  // Built-in engines, no resolver, unpartitioned.
  static Authorizer create(api::Lowered lowered);

  // None for an event whose kind is not a decision kind. The event is moved
  // into the log whatever happens.
  std::optional<Response> is_authorized(interpreter::Event event);
  std::optional<Response> is_authorized(std::shared_ptr<const interpreter::Event> event);

  const api::Lowered& lowered() const { return lowered_; }

 private:
  friend struct AuthorizerBuilder;
  Authorizer(api::Lowered lowered, std::unique_ptr<engine::PolicyEngine> policy,
             std::unique_ptr<engine::TemporalEngine> temporal, std::unique_ptr<engine::ProviderResolver> resolver);

  [[nodiscard]] std::expected<Response, DecisionError> decide(const interpreter::Event& event);

  // The position of `id` in lowered_.policy_ids (the first, should an id
  // repeat), or none. `guess` is tried before the map: a decision's
  // determining policies come in policy set order, lowering's order, so the
  // position after the last one found is usually right.
  std::optional<std::size_t> policy_index(const std::string& id, std::size_t guess) const;

  api::Lowered lowered_;
  std::unique_ptr<engine::PolicyEngine> policy_engine_;
  std::unique_ptr<engine::TemporalEngine> temporal_engine_;
  std::unique_ptr<engine::ProviderResolver> resolver_;
  TemporalKeys temporal_keys_;
  // Built once, so that mapping a decision's determining policies back costs
  // time linear in their number, not in the set's size times it.
  std::unordered_map<std::string, std::size_t> policy_index_;
  bool unique_ids_ = true;  // a guessed position is then the first of its id
};

}  // namespace quorrel::authorize
