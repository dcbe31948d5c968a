// The decision back ends of the authorizer and the built-in ones.
//
// The authorizer reaches its policy engine, its temporal engine and an
// optional provider resolver only through these interfaces. Every engine is
// owned by exactly one authorizer and only called by it, one call at a time
// (observe and set_partition_keys change the engine).
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/assert.h"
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

// Temporal field name to its truth at the newest timepoint, in name order,
// each name once. The names are shared, immutable, by every result an engine
// gives between two prepares, so a call only makes the truths.
class TemporalResults {
 public:
  using Names = std::vector<std::string>;
  using value_type = std::pair<const std::string&, bool>;

  TemporalResults() = default;
  // `names` sorted and unique; one truth per name.
  TemporalResults(std::shared_ptr<const Names> names, std::vector<bool> truths)
      : names_(std::move(names)), truths_(std::move(truths)) {
    QUORREL_ASSERT(names_ && names_->size() == truths_.size(), "temporal results have one truth per name");
  }

  std::size_t size() const { return truths_.size(); }
  bool empty() const { return truths_.empty(); }

  class const_iterator {
   public:
    using value_type = TemporalResults::value_type;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const TemporalResults* of, std::size_t at) : of_(of), at_(at) {}
    value_type operator*() const { return {(*of_->names_)[at_], of_->truths_[at_]}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++at_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    const TemporalResults* of_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, truths_.size()}; }

  friend bool operator==(const TemporalResults& a, const TemporalResults& b) {
    if (a.truths_ != b.truths_) return false;
    if (a.empty() || a.names_ == b.names_) return true;
    return *a.names_ == *b.names_;
  }

 private:
  std::shared_ptr<const Names> names_;
  std::vector<bool> truths_;
};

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

  // What the fast evaluator keeps between calls, in bytes (see
  // fast::Program::kept_bytes).
  std::size_t kept_bytes() const { return program_->kept_bytes(); }
  // The fast evaluator's work so far (see fast::Program::work).
  fast::Work work() const { return program_->work(); }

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
  // that name): the order of the results, whose names are `names_`.
  std::vector<std::size_t> by_name_;
  std::shared_ptr<const TemporalResults::Names> names_ = std::make_shared<const TemporalResults::Names>();
  // Each field's truth at the newest timepoint, by field (reused by calls).
  std::vector<bool> held_;
  // What the fast evaluator knows of fields_ (their nodes by address).
  std::unique_ptr<fast::Program> program_ = std::make_unique<fast::Program>();
  // The request entries the fields read (what the fast evaluator is given).
  interpreter::eval::EnvFilter reads_{{}};
  std::variant<Unpartitioned, Partitioned> mode_;
};

}  // namespace quorrel::engine
