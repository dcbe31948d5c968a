// The estimate of the reference evaluator's work on a case that the
// differential tool cuts its cases' logs by (differential.cc, `fit`) and
// reports beside the slowest cases (`reference_work`).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "src/engine/differential.h"
#include "src/engine/differential_internal.h"
#include "src/interpreter/condition_support.h"
#include "src/interpreter/eval.h"

namespace quorrel::engine::differential {

using namespace detail;  // NOLINT: the generators shared with the other modes

namespace {

// An estimate of the reference evaluator's work on a case, in evaluations
// of a leaf. The reference scans the window of every temporal operator at
// every timepoint where it is asked, stops a boolean scan at the first hit,
// materialises every binding set of an `exists` or aggregate body, removes
// duplicates pairwise, and asks a `since`'s lhs at the timepoints after each
// anchor. The estimate follows those rules with the expected number of hits:
// a predicate holds on the share of the log it matches (its action, kind and
// literal arguments, and for an argument read from the request, the
// commonest value of the field), a comparison on a chance of one in four.
class Work {
 public:
  explicit Work(const Trace& trace) : trace_(trace) {}

  // The work of deciding `c` at the newest timepoint of the first `events`
  // events of the trace.
  double at(const Condition& c, std::size_t events) {
    now_ = events - 1;
    return eval(c).work;
  }

 private:
  struct Cost {
    double work = 1;
    double sets = 1;  // expected binding sets returned; as a truth, the chance of holding
  };

  // The events within the window of the newest timepoint: a fair stand-in
  // for every timepoint the scans below it reach.
  double window(const t::WithinClause& w) {
    const std::int64_t length = interpreter::eval::window_length(w);
    std::vector<double>& counts = windows_[length];
    if (counts.empty()) {
      counts.resize(trace_.size());
      for (std::size_t m = 0; m < trace_.size(); ++m) {
        double within = 0;
        for (std::size_t j = 0; j <= m; ++j) {
          within += interpreter::eval::within_window(trace_.at(m).timestamp, trace_.at(j).timestamp, length) ? 1 : 0;
        }
        counts[m] = within;
      }
    }
    return counts[now_];
  }
  double scan() const { return static_cast<double>(now_ + 1); }
  static double chance(double sets) { return std::min(1.0, sets); }
  // A copy of the environment, made for every binding set that extends it.
  static constexpr double kCopy = 10;
  // The timepoints a boolean scan of `w` visits before a hit of chance p.
  static double visited(double w, double p) { return p <= 0 ? w : std::min(w, 1 / p); }

  // The share of the log's events that a predicate matches, arguments read
  // from the request counted as one in four.
  double share(const t::Predicate& p) {
    auto [it, fresh] = shares_.try_emplace(&p, 0.0);
    if (!fresh) return it->second;
    double matched = 0;
    for (const auto& e : trace_.events) {
      if (e->data.action_path() != p.action_path || e->data.action() != p.action || e->data.kind() != p.kind) continue;
      double m = 1;
      for (const t::NamedArg& a : p.args) {
        const Value* field = e->data.field_path(interpreter::eval::split_dots(a.path));
        if (!field) {
          m = 0;
          break;
        }
        switch (a.value.tag()) {
          case Term::Tag::Long:
          case Term::Tag::Decimal:
          case Term::Tag::String:
          case Term::Tag::Bool:
          case Term::Tag::Entity:
          case Term::Tag::Array:
            if (std::optional<Value> v = interpreter::eval::resolve_term({}, a.value); !v || !v->dom_eq(*field)) m = 0;
            break;
          case Term::Tag::ContextField:
          case Term::Tag::ScopeField: m *= commonest(a.path); break;
          case Term::Tag::Var:
          case Term::Tag::Wildcard:
          case Term::Tag::Agg:
          case Term::Tag::Param:
          case Term::Tag::BinderRef: break;
        }
      }
      matched += m;
    }
    it->second = trace_.size() == 0 ? 0 : matched / static_cast<double>(trace_.size());
    return it->second;
  }

  // The share of the log's events that carry the commonest value of a field:
  // the chance that an argument read from the request matches, for the
  // requests of the busiest principal or resource.
  double commonest(const std::string& path) {
    auto [it, fresh] = commonest_.try_emplace(path, 0.0);
    if (!fresh) return it->second;
    std::vector<const Value*> values;
    for (const auto& e : trace_.events) {
      if (const Value* v = e->data.field_path(interpreter::eval::split_dots(path))) values.push_back(v);
    }
    std::size_t most = 0;
    for (const Value* v : values) {
      most = std::max<std::size_t>(most, std::ranges::count_if(values, [&](const Value* w) { return v->dom_eq(*w); }));
    }
    it->second = trace_.size() == 0 ? 0 : static_cast<double>(most) / static_cast<double>(trace_.size());
    return it->second;
  }

  double term(const Term& term) {
    const auto* agg = term.get_if<Term::Agg>();
    if (!agg) return 0;
    const Condition* body = nullptr;
    switch (agg->agg->kind.tag()) {
      case t::AggExprKind::Tag::Sum: body = &*std::get<t::AggExprKind::Sum>(agg->agg->kind.v).body; break;
      case t::AggExprKind::Tag::Count: body = &*std::get<t::AggExprKind::Count>(agg->agg->kind.v).body; break;
      case t::AggExprKind::Tag::Call: return 0;
    }
    const Cost m = match(*body);
    return m.work + m.sets * m.sets;
  }

  // Boolean evaluation: the work, and the chance of holding.
  Cost eval(const Condition& c) {
    using Tag = ConditionKind::Tag;
    const ConditionKind& k = c.kind;
    switch (k.tag()) {
      case Tag::And: {
        const auto& n = std::get<ConditionKind::And>(k.v);
        const Cost l = eval(*n.lhs);
        const Cost r = eval(*n.rhs);
        return Cost{l.work + l.sets * r.work, l.sets * r.sets};
      }
      case Tag::Or: {
        const auto& n = std::get<ConditionKind::Or>(k.v);
        const Cost l = eval(*n.lhs);
        const Cost r = eval(*n.rhs);
        return Cost{l.work + (1 - l.sets) * r.work, 1 - (1 - l.sets) * (1 - r.sets)};
      }
      case Tag::Not: {
        const Cost inner = eval(*std::get<ConditionKind::Not>(k.v).inner);
        return Cost{inner.work, 1 - inner.sets};
      }
      case Tag::Formerly: {
        const auto& n = std::get<ConditionKind::Formerly>(k.v);
        const double w = window(n.within);
        const Cost body = eval(*n.body);
        return Cost{scan() + visited(w, body.sets) * body.work, chance(w * body.sets)};
      }
      case Tag::Previous: {
        const Cost body = eval(*std::get<ConditionKind::Previous>(k.v).body);
        return Cost{1 + body.work, body.sets};
      }
      case Tag::Since: {
        const auto& n = std::get<ConditionKind::Since>(k.v);
        const double w = window(n.within);
        const Cost anchor = eval(*n.anchor);
        const Cost lhs = eval(*n.lhs);
        const double per_anchor = visited(w, 1 - lhs.sets) * lhs.work;
        return Cost{scan() + visited(w, anchor.sets * lhs.sets) * (anchor.work + anchor.sets * per_anchor),
                    chance(anchor.sets * (1 + lhs.sets))};
      }
      case Tag::Comparison: {
        const auto& n = std::get<ConditionKind::Comparison>(k.v);
        return Cost{1 + term(n.lhs) + term(n.rhs), 0.25};
      }
      case Tag::Exists: {
        const Cost m = match(*std::get<ConditionKind::Exists>(k.v).body);
        return Cost{kCopy + m.work + m.sets * m.sets, chance(m.sets)};
      }
      case Tag::Predicate: return Cost{1, share(std::get<t::Predicate>(k.v))};
      case Tag::Tp:
      case Tag::Call:
      case Tag::Param:
      case Tag::Refinement: return Cost{1, 1};
    }
    invariant_failed("a condition kind outside its variant");
  }

  // Occurrence matching: the work, and the binding sets returned.
  Cost match(const Condition& c) {
    using Tag = ConditionKind::Tag;
    const ConditionKind& k = c.kind;
    switch (k.tag()) {
      case Tag::And: {
        const auto& n = std::get<ConditionKind::And>(k.v);
        const Cost l = match(*n.lhs);
        const Cost r = match(*n.rhs);
        return Cost{l.work + l.sets * (kCopy + r.work), l.sets * r.sets};
      }
      case Tag::Or: {
        const auto& n = std::get<ConditionKind::Or>(k.v);
        const Cost l = match(*n.lhs);
        const Cost r = match(*n.rhs);
        return Cost{l.work + r.work + (l.sets + r.sets) * r.sets, l.sets + r.sets};
      }
      case Tag::Formerly: {
        const auto& n = std::get<ConditionKind::Formerly>(k.v);
        const double w = window(n.within);
        const Cost body = match(*n.body);
        return Cost{scan() + w * body.work, w * body.sets};
      }
      case Tag::Previous: {
        const Cost body = match(*std::get<ConditionKind::Previous>(k.v).body);
        return Cost{1 + body.work, body.sets};
      }
      case Tag::Since: {
        const auto& n = std::get<ConditionKind::Since>(k.v);
        const double w = window(n.within);
        const Cost anchor = match(*n.anchor);
        const Cost lhs = eval(*n.lhs);
        const double anchors = w * anchor.sets;
        const double sets = anchors * lhs.sets;
        return Cost{scan() + w * anchor.work + anchors * (kCopy + visited(w, 1 - lhs.sets) * lhs.work) + sets * sets,
                    sets};
      }
      case Tag::Exists: {
        const Cost body = match(*std::get<ConditionKind::Exists>(k.v).body);
        return Cost{kCopy + body.work + body.sets * body.sets, body.sets};
      }
      case Tag::Tp: return Cost{1, 1};
      case Tag::Predicate:
      case Tag::Not:
      case Tag::Comparison:
      case Tag::Call:
      case Tag::Param:
      case Tag::Refinement: return eval(c);
    }
    invariant_failed("a condition kind outside its variant");
  }

  const Trace& trace_;
  std::size_t now_ = 0;
  std::map<std::int64_t, std::vector<double>> windows_;
  std::map<const t::Predicate*, double> shares_;
  std::map<std::string, double> commonest_;
};

}  // namespace

namespace detail {

// Each field's work summed over the steps, from a sample of about eight
// steps.
std::vector<double> field_work(const Case& c) {
  Work work(c.trace);
  std::vector<double> out(1 + c.more.size(), 0.0);
  const std::size_t n = c.trace.size();
  const std::size_t stride = std::max<std::size_t>(1, n / 8);
  for (std::size_t m = n; m >= 1; m = m > stride ? m - stride : 0) {
    const double steps = static_cast<double>(std::min(stride, m));
    out[0] += steps * work.at(c.condition, m);
    for (std::size_t k = 0; k < c.more.size(); ++k) out[k + 1] += steps * work.at(c.more[k].condition, m);
  }
  return out;
}

}  // namespace detail

double reference_work(const Case& c) {
  double total = 0;
  for (double w : field_work(c)) total += w;
  return total;
}
}  // namespace quorrel::engine::differential
