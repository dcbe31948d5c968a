// The case generators the modes of the differential tool share, for the
// files of the one tool only (differential.cc, differential_growth.cc and
// differential_work.cc): the draws of random cases (Gen), the shapes of the
// slow cases written as policy text over the shapes' schema, and the
// estimate of the reference's work. A seed's case is a fixed sequence of
// draws from one Gen, so a change of the order of any draw here changes
// every seed's case (fast_eval_differential growth-show, shapes and
// aggregates print them, to compare before and after).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/base/box.h"
#include "src/engine/differential.h"
#include "src/extension/temporal/ast.h"
#include "src/interpreter/value.h"

namespace quorrel::engine::differential::detail {

namespace t = extension::temporal;
using interpreter::Event;
using interpreter::Fields;
using interpreter::SetItems;
using interpreter::Trace;
using interpreter::Value;
using t::CmpOp;
using t::Condition;
using t::ConditionKind;
using t::Term;

// Random traces and conditions, drawn from one stream (defined in
// differential.cc).
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return pick(100) < percent; }
  std::mt19937_64& rng() { return rng_; }
  template <typename T>
  const T& one_of(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))];
  }
  Value decimal();
  Value small_value();
  Event event(int principals);
  Trace trace(int max_events);
  std::string var();
  t::WithinClause window();
  static Condition node(ConditionKind kind);
  static Box<Condition> box(Condition c);
  Term field_term(const std::string& path);
  Condition predicate(bool pinned);
  Term term(int depth);
  t::TypedBinder binder(const std::string& name);
  Term aggregate(int depth);
  Condition condition(int depth);
  Condition nested_shape();
  Condition temporal_shape(int depth);
  Trace crowd_trace(int max_events);
  Condition crowd_predicate(bool pinned);
  Condition crowd_condition();
  Trace scale_trace(int max_events);
  Condition pinned(std::vector<t::NamedArg> args);
  t::NamedArg arg(const char* path, Term value);
  Term resource();
  t::WithinClause scale_window();
  Condition request_test();
  Condition scale_shape();

 private:
  std::mt19937_64 rng_;
};

// The windows of one program: of seconds, over clock steps of seconds; or of
// hours, over steps of minutes. Each draw is one field's window, so that the
// fields of a program see different spans of the same log.
class ShapeWindows {
 public:
  ShapeWindows(Gen& g, bool hours) : g_(g), hours_(hours) {}
  // Windows of a number of clock steps of `step` seconds each (for long
  // logs: every window but the saturating one holds at most a few hundred
  // steps), the longest drawn kept in `longest`.
  ShapeWindows(Gen& g, std::int64_t step) : g_(g), hours_(false), step_(step) {}
  // Where the shapes are written with 1h, 24h, 1s and 3s.
  std::string hour() { return pick({"1s", "2s", "3s", "5s"}, {"1h", "1h", "30m"}, {30, 100, 360}); }
  std::string day() { return pick({"5s", "10s", "30s"}, {"24h", "2h"}, {200, 600}); }
  std::string one() { return pick({"1s", "1s", "2s"}, {"1s", "10m", "1h"}, {1, 2, 30}); }
  std::string three() { return pick({"3s", "3s", "5s"}, {"3s", "30m", "1h"}, {3, 10, 100}); }
  std::int64_t longest() const { return longest_; }

 private:
  std::string pick(std::vector<std::string> seconds, std::vector<std::string> hours, std::vector<std::int64_t> steps) {
    if (step_ == 0) return g_.one_of(hours_ ? hours : seconds);
    const std::int64_t length = step_ * g_.one_of(steps);
    longest_ = std::max(longest_, length);
    return fmt::format("{}s", length);
  }
  Gen& g_;
  bool hours_;
  std::int64_t step_ = 0;
  std::int64_t longest_ = 0;
};

constexpr int kShapeFields = 15;

// One field of the shapes, numbered 0 to kShapeFields - 1.
std::string shape_field(Gen& g, ShapeWindows& w, int which);

// A request of one of `principals` principals on one of `resources`
// documents (see differential.cc).
Event shapes_event(Gen& g, int principals, int resources, int edits = 35, int values = 3);

// The fields of the shapes, loaded into `out` as the engine loads a policy
// set.
void load_shapes(Case& out, const std::vector<std::string>& fields);

// A case of Family::Growth over a short log of `events` events (defined in
// differential_growth.cc).
Case growth_short_case(std::uint64_t seed, std::size_t events);

// The estimated reference work of each field of a case, the first field
// first (defined in differential_work.cc).
std::vector<double> field_work(const Case& c);

}  // namespace quorrel::engine::differential::detail
