// The decision back ends of the authorizer and the built-in ones.
//
// The authorizer reaches its policy engine, its temporal engine and an
// optional provider resolver only through these interfaces. Every engine is
// owned by exactly one authorizer and only called by it, one call at a time
// (observe and set_partition_keys change the engine).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/cedar/eval/authorizer.h"
#include "platform/cedar/eval/entities.h"
#include "platform/cedar/eval/request.h"
#include "platform/cedar/policy_set.h"
#include "platform/cedar/schema/validator_schema.h"
#include "src/api/lower.h"
#include "src/engine/fast_eval.h"
#include "src/error/error.h"
#include "src/interpreter/eval.h"
#include "src/interpreter/value.h"

namespace quorrel::engine {

using error::Error;
using interpreter::Event;
using interpreter::Trace;
using interpreter::Value;

enum class Decision : std::uint8_t { Allow, Deny };

struct PolicyDecision {
  std::vector<std::string> policy_ids;  // the determining policies
  std::vector<std::string> errors;      // policy evaluation errors
  Decision decision = Decision::Deny;
  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

class PolicyEngine {
 public:
  virtual ~PolicyEngine() = default;
  [[nodiscard]] virtual std::expected<void, Error> prepare(const cedar::PolicySet& policies,
                                                           const cedar::ValidatorSchema& schema) = 0;
  // Never fails: problems are reported in the decision's errors.
  virtual PolicyDecision is_authorized(const cedar::Request& request, const cedar::Entities& entities) = 0;
};

// Temporal field name to its truth at the newest timepoint.
using TemporalResults = std::map<std::string, bool, std::less<>>;

// Why a temporal engine gives no results (the in-memory engine: "no event
// observed"); it denies the decision.
struct TemporalEvalError {
  std::string message;

  friend bool operator==(const TemporalEvalError&, const TemporalEvalError&) = default;
};

class TemporalEngine {
 public:
  virtual ~TemporalEngine() = default;
  [[nodiscard]] virtual std::expected<void, Error> prepare(std::span<const api::TemporalField> fields,
                                                           const cedar::ValidatorSchema& schema,
                                                           std::span<const api::EventSignature> signatures) = 0;
  // Records the event; logged events are immutable and shared.
  virtual void observe(std::shared_ptr<const Event> event) = 0;
  [[nodiscard]] virtual std::expected<TemporalResults, TemporalEvalError> evaluate() = 0;
  virtual bool supports_partitioning() const = 0;
  virtual void set_partition_keys(std::span<const api::PartitionKey> keys) = 0;
};

// One provider call as the resolver sees it: the provider's path segments and
// the argument values, already resolved against the event.
struct ProviderCall {
  std::span<const std::string> path;
  std::span<const Value> args;
};

// The resolver's answer: a value, a refusal (the declared script runs), or an
// error text that denies the decision.
struct ResolverRefused {};
struct ResolverError {
  std::string text;
};
using ResolverAnswer = std::variant<Value, ResolverRefused, ResolverError>;

class ProviderResolver {
 public:
  virtual ~ProviderResolver() = default;
  virtual ResolverAnswer resolve(const ProviderCall& call) = 0;
};

// The Cedar authorizer over the policy set stored by prepare.
class CedarPolicyEngine final : public PolicyEngine {
 public:
  [[nodiscard]] std::expected<void, Error> prepare(const cedar::PolicySet& policies,
                                                   const cedar::ValidatorSchema& schema) override;
  PolicyDecision is_authorized(const cedar::Request& request, const cedar::Entities& entities) override;

 private:
  std::optional<cedar::PolicySet> policies_;
};

// Keeps every observed event (never trimmed) and evaluates the prepared
// fields over the whole log, or, once partition keys are set, over the log of
// the partition the newest event belongs to. The fast evaluator decides the
// fields, with indexes over each log kept as events arrive; the reference
// evaluator, which gives the same answers by rescanning the log, can be
// chosen instead (tests compare the two).
class InMemoryTemporalEngine final : public TemporalEngine {
 public:
  enum class Evaluator : std::uint8_t { Fast, Reference };

  explicit InMemoryTemporalEngine(Evaluator evaluator = Evaluator::Fast) : evaluator_(evaluator) {}

  [[nodiscard]] std::expected<void, Error> prepare(std::span<const api::TemporalField> fields,
                                                   const cedar::ValidatorSchema& schema,
                                                   std::span<const api::EventSignature> signatures) override;
  void observe(std::shared_ptr<const Event> event) override;
  [[nodiscard]] std::expected<TemporalResults, TemporalEvalError> evaluate() override;
  bool supports_partitioning() const override { return true; }
  void set_partition_keys(std::span<const api::PartitionKey> keys) override;

  // The partition value of an event: one text per key (the encoding of the
  // value at the key's field path, or "<none>"), joined with 0x1F.
  std::string partition_value_of(const Event& event) const;

 private:
  struct Log {
    Trace trace;
    fast::LogIndex index;
  };
  struct Unpartitioned {
    Log log;
  };
  struct Partitioned {
    std::vector<api::PartitionKey> keys;
    std::optional<std::string> current;
    std::map<std::string, Log> logs;
  };
  Evaluator evaluator_;
  std::vector<api::TemporalField> fields_;
  // The indexes of fields_ in name order, one per name (the last field of
  // that name): the order of the results.
  std::vector<std::size_t> by_name_;
  // What the fast evaluator knows of fields_ (their nodes by address).
  std::unique_ptr<fast::Program> program_ = std::make_unique<fast::Program>();
  // The request entries the fields read (what the fast evaluator is given).
  interpreter::eval::EnvFilter reads_{{}};
  std::variant<Unpartitioned, Partitioned> mode_;
};

}  // namespace quorrel::engine
