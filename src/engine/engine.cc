/*
 * Implements two back ends: a policy engine that keeps a copy of a Cedar policy set and forwards
 * each request to the Cedar authorizer, and an in-memory temporal engine that logs events and
 * decides the prepared temporal fields at the newest event. In the temporal engine, prepare copies
 * the fields, rebuilds the fast program over those copies, gathers the request keys they read and
 * fixes the name order of the results. observe appends each event either to the single log or to
 * the log of its partition value, and records that partition as current. evaluate uses the current
 * log with the fast or reference evaluator. set_partition_keys discards every earlier log.
 */
#include "src/engine/engine.h"
#include "src/engine/engine_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "src/interpreter/eval.h"

namespace quorrel::engine {

// The schema is not used and the call always succeeds; a second call replaces the stored set.
std::expected<void, Error> CedarPolicyEngine::prepare(const cedar::PolicySet& policies, const cedar::ValidatorSchema&) {
  policies_ = policies;
  return {};
}

PolicyDecision CedarPolicyEngine::is_authorized(const cedar::Request& request, const cedar::Entities& entities) {
  PolicyDecision out;
  // Called before prepare, this gives Deny with one error and no policy ids.
  if (!policies_) {
    out.errors.push_back("policy engine was not prepared");
    return out;
  }
  cedar::Response r = cedar::is_authorized(request, *policies_, entities);
  out.policy_ids = std::move(r.reason);
  for (const cedar::PolicyError& e : r.errors) out.errors.push_back(e.to_string());
  // Every Cedar decision other than Allow becomes Deny.
  out.decision = r.decision == cedar::Decision::Allow ? Decision::Allow : Decision::Deny;
  return out;
}

namespace {

// The length prefix counts bytes, so a payload may contain ':' or tag letters without ambiguity:
// tagged('s', "hello") gives "s5:hello".
std::string tagged(char tag, std::string_view payload) { return fmt::format("{}{}:{}", tag, payload.size(), payload); }

// Only trailing zeros after the dot are dropped, and the dot goes too if nothing remains: "2.50"
// gives "2.5", "2.000" and "2." give "2", and "20" stays unchanged.
std::string normalised_decimal(const std::string& text) {
  auto dot = text.find('.');
  if (dot == std::string::npos) return text;
  std::string_view frac = std::string_view(text).substr(dot + 1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  if (frac.empty()) return text.substr(0, dot);
  return fmt::format("{}.{}", text.substr(0, dot), frac);
}

}  // namespace

// Recursion follows the value's nesting, which every reader bounds.
std::string encode_partition_value(const Value& value) {
  // Set and record payloads are their elements' encodings concatenated in container order, and a
  // record key is written as length, ':' and the key: {a: 1} gives payload "1:ai1:1".
  switch (value.tag()) {
    case Value::Tag::Null: return "n0:";
    case Value::Tag::Bool: return tagged('b', *value.as_bool() ? "true" : "false");
    case Value::Tag::Long: return tagged('i', std::to_string(*value.as_long()));
    case Value::Tag::Decimal: return tagged('d', normalised_decimal(*value.as_decimal()));
    case Value::Tag::String: return tagged('s', *value.as_string());
    case Value::Tag::Entity: {
      const auto* e = value.as_entity();
      return tagged('e', fmt::format("{}::\"{}\"", e->entity_type, e->id));
    }
    case Value::Tag::Set: {
      std::string payload;
      for (const Value& v : *value.as_set()) payload += encode_partition_value(v);
      return tagged('a', payload);
    }
    case Value::Tag::Record: {
      std::string payload;
      for (const auto& [k, v] : *value.as_record())
        payload += fmt::format("{}:{}{}", k.size(), k, encode_partition_value(v));
      return tagged('o', payload);
    }
  }
  return "n0:";
}

std::expected<void, Error> InMemoryTemporalEngine::prepare(std::span<const api::TemporalField> fields,
                                                           const cedar::ValidatorSchema&,
                                                           std::span<const api::EventSignature>) {
  fields_.assign(fields.begin(), fields.end());
  // The program identifies nodes by address: it is rebuilt over the copies
  // just made, which stay in place until the next prepare.
  program_ = std::make_unique<fast::Program>();
  for (const api::TemporalField& f : fields_) {
    program_->add_operators(f.temporal.condition, f.relativized_operators);
  }
  // The fast evaluator gets only the request entries the fields read.
  std::vector<std::string> keys;
  for (const api::TemporalField& f : fields_) {
    std::vector<std::string> more = program_->request_keys(f.temporal.condition);
    keys.insert(keys.end(), more.begin(), more.end());
  }
  // reads_ covers the keys of every field, so one filtered environment serves all fields in
  // evaluate.
  reads_ = interpreter::eval::EnvFilter(std::move(keys));
  // The results are a map by name: the fields in name order (of two fields
  // with one name the later one), so that it is built from front to back.
  by_name_.resize(fields_.size());
  // With field names [b, a, b], iota gives [0,1,2] and the stable sort gives [1,0,2]. The loop
  // then pushes 1 and 0, pops 0 because 2 has the same name, and pushes 2, leaving [1,2]. The
  // stable sort keeps equal names in index order, so the later field wins.
  std::iota(by_name_.begin(), by_name_.end(), std::size_t{0});
  std::stable_sort(by_name_.begin(), by_name_.end(),
                   [&](std::size_t a, std::size_t b) { return fields_[a].name < fields_[b].name; });
  std::vector<std::size_t> last;
  for (std::size_t k : by_name_) {
    if (!last.empty() && fields_[last.back()].name == fields_[k].name) last.pop_back();
    last.push_back(k);
  }
  by_name_ = std::move(last);
  // A fresh vector is shared by every result until the next prepare, so result comparison can
  // usually stop at the pointer.
  auto names = std::make_shared<TemporalResults::Names>();
  names->reserve(by_name_.size());
  for (std::size_t k : by_name_) names->push_back(fields_[k].name);
  names_ = std::move(names);
  return {};
}

std::string InMemoryTemporalEngine::partition_value_of(const Event& event) const {
  const auto* p = std::get_if<Partitioned>(&mode_);
  std::string out;
  // When unpartitioned, the value is the empty string.
  if (!p) return out;
  bool first = true;
  for (const api::PartitionKey& key : p->keys) {
    if (!first) out += '\x1f';
    first = false;
    const Value* v = event.data.field_path(key.field_path);
    out += v ? encode_partition_value(*v) : "<none>";
  }
  return out;
}

void InMemoryTemporalEngine::observe(std::shared_ptr<const Event> event) {
  Log* log;
  if (auto* u = std::get_if<Unpartitioned>(&mode_)) {
    log = &u->log;
  } else {
    std::string key = partition_value_of(*event);
    auto& p = std::get<Partitioned>(mode_);
    // operator[] creates the partition's log on its first event; current always names the newest
    // event's partition.
    log = &p.logs[key];
    p.current = std::move(key);
  }
  log->trace.push(std::move(event));
  // The indexes follow the log as it grows (the reference evaluator needs
  // none, so they are only kept for the fast one).
  if (evaluator_ == Evaluator::Fast) log->index.sync(log->trace);
}

std::expected<TemporalResults, TemporalEvalError> InMemoryTemporalEngine::evaluate() {
  Log* log = nullptr;
  if (auto* u = std::get_if<Unpartitioned>(&mode_)) {
    log = &u->log;
  } else {
    auto& p = std::get<Partitioned>(mode_);
    if (p.current) {
      auto it = p.logs.find(*p.current);
      if (it != p.logs.end()) log = &it->second;
    }
  }
  // This error occurs when nothing has been logged, or in partitioned mode when no event has
  // arrived since set_partition_keys.
  if (!log || log->trace.empty()) return std::unexpected(TemporalEvalError{"no event observed"});
  const Trace& trace = log->trace;
  // n is the newest timepoint, where every field is decided.
  std::size_t n = trace.size() - 1;
  const bool fast = evaluator_ == Evaluator::Fast;
  interpreter::eval::Env env =
      fast ? interpreter::eval::request_env(trace, n, reads_) : interpreter::eval::request_env(trace, n);
  held_.resize(fields_.size());
  {
    // Every field is evaluated under the one environment: the fast evaluator
    // looks its values up once for all of them.
    struct Bound {
      fast::Program* program;
      ~Bound() {
        if (program) program->bind_request(nullptr);
      }
    } bound{fast ? program_.get() : nullptr};
    if (fast) program_->bind_request(&env);
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      const extension::temporal::Condition& cond = fields_[k].temporal.condition;
      held_[k] = fast ? fast::eval_condition(*program_, trace, log->index, n, env, cond)
                      : interpreter::eval::eval_condition(trace, n, env, cond);
    }
  }
  std::vector<bool> truths(by_name_.size());
  // held_ is reordered through by_name_. Fields whose name is repeated by a later field are
  // evaluated but not reported.
  for (std::size_t k = 0; k < by_name_.size(); ++k) truths[k] = held_[by_name_[k]];
  return TemporalResults(names_, std::move(truths));
}

void InMemoryTemporalEngine::set_partition_keys(std::span<const api::PartitionKey> keys) {
  // This replaces the whole mode, dropping every logged event and leaving no current partition.
  mode_ = Partitioned{{keys.begin(), keys.end()}, std::nullopt, {}};
}

}  // namespace quorrel::engine
