// The sharing mode of the differential tool (differential_sharing.h): a
// template's fields expanded from its parameters, loaded as the shapes are
// (differential::load_policies), and decided by the fast evaluator at every
// event of one log, beside a baseline that shares by construction.
//
// Parameters are written `$0`, `$1`, ... in a template's text. Each has a
// role (where in the condition it sits) and a base value; a field that
// differs at a parameter takes a value of its own there, distinct from every
// other field's and near the base one: windows of the base length and up to
// a quarter more (a saturating one, less by a few seconds), thresholds
// above the base one, literals among the values the log carries or beyond
// them. The baseline is copies of the base template with each window that
// differs at its widest among the fields. So whatever a field's state
// holds, a field that differs holds at most as much as a copy of the
// baseline: a count beyond the factor says that the fields keep or take in
// their states once each.
#include "src/engine/differential_sharing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <random>
#include <set>
#include <string_view>
#include <utility>

#include "platform/base/assert.h"
#include "src/engine/differential.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::engine::differential {
namespace {

using interpreter::Event;
using interpreter::Fields;
using interpreter::Trace;
using interpreter::Value;

constexpr std::int64_t kSaturating = std::numeric_limits<std::int64_t>::max();

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return pick(100) < percent; }
  template <typename T>
  T one_of(std::initializer_list<T> items) {
    return *(items.begin() + pick(static_cast<int>(items.size())));
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// A whole-log window is always the largest Long ("ever"), and the fields
// that differ there take the windows just below it.
enum class Type : std::uint8_t { Window, OuterWindow, WholeLog, Threshold, Long, Tag };

struct Param {
  Type type;
  const char* role;
};

struct Template {
  const char* kind;
  const char* text;  // V: a view request, E: an edit request
  std::vector<Param> params;
};

// The shapes of the differential's families, the `since` forms, the gap
// shape, the binder, nested `formerly` and the aggregates. An outer window
// may saturate (the largest Long: "ever"); the gap shapes also have that
// case as templates of their own, so that every run holds it.
const std::vector<Template>& templates() {
  static const std::vector<Template> all{
      {"formerly",
       "formerly within $0 E{callerResource: resource, input.n: $1}",
       {{Type::OuterWindow, "window"}, {Type::Long, "literal"}}},
      {"formerly_two_literals",
       "formerly within $0 E{callerResource: resource, input.n: $1, input.tag: $2}",
       {{Type::OuterWindow, "window"}, {Type::Long, "literal"}, {Type::Tag, "tag literal"}}},
      {"formerly_negated_literal",
       "formerly within $0 (E{callerResource: resource} && !E{input.n: $1})",
       {{Type::OuterWindow, "window"}, {Type::Long, "literal"}}},
      {"exists_tag",
       "exists (x: Long). formerly within $0 (V{input.n: x} && V{input.tag: $1})",
       {{Type::OuterWindow, "window"}, {Type::Tag, "tag literal"}}},
      {"previous",
       "previous within $0 V{callerResource: resource, input.n: $1}",
       {{Type::Window, "window"}, {Type::Long, "literal"}}},
      {"previous_request",
       "previous within $0 V{callerResource: resource, input.n: context.input.n}",
       {{Type::Window, "window"}}},
      {"since", "V{} since within $0 E{input.n: $1}", {{Type::Window, "window"}, {Type::Long, "anchor literal"}}},
      {"since_negated",
       "!E{input.n: $0} since within $1 V{callerResource: resource}",
       {{Type::Long, "lhs literal"}, {Type::Window, "window"}}},
      {"since_request", "V{} since within $0 E{input.n: context.input.n}", {{Type::Window, "window"}}},
      {"since_formerly",
       "(!(formerly within $0 E{input.n: $1})) since within $2 E{input.n: $3}",
       {{Type::Window, "inner window"},
        {Type::Long, "inner literal"},
        {Type::Window, "window"},
        {Type::Long, "anchor literal"}}},
      {"since_anchor_formerly",
       "(!(formerly within $0 E{input.n: 999})) since within $1 (E{input.n: $2} && formerly within $3 V{})",
       {{Type::Window, "inner window"},
        {Type::Window, "window"},
        {Type::Long, "anchor literal"},
        {Type::Window, "anchor window"}}},
      {"gap",
       "formerly within $0 (V{} && !(formerly within $1 V{callerResource: resource, input.n: $2}))",
       {{Type::OuterWindow, "outer window"}, {Type::Window, "inner window"}, {Type::Long, "inner literal"}}},
      {"gap_whole_log",
       "formerly within $0 (V{} && !(formerly within $1 V{callerResource: resource}))",
       {{Type::WholeLog, "outer window"}, {Type::Window, "inner window"}}},
      {"gap_whole_log_literal",
       "formerly within $0 (V{} && !(formerly within $1 V{callerResource: resource, input.n: $2}))",
       {{Type::WholeLog, "outer window"}, {Type::Window, "inner window"}, {Type::Long, "inner literal"}}},
      {"gap_nested",
       "formerly within $0 (formerly within $1 (V{} && !(formerly within $2 V{callerResource: resource})))",
       {{Type::OuterWindow, "outer window"}, {Type::OuterWindow, "middle window"}, {Type::Window, "inner window"}}},
      {"binder",
       "exists (p: Long). formerly within $0 (V{input.n: p} && (!E{input.n: $1} since within $2 E{input.n: p}))",
       {{Type::OuterWindow, "outer window"}, {Type::Long, "blocking literal"}, {Type::Window, "since window"}}},
      {"binder_tag",
       "exists (x: Long). formerly within $0 (V{input.n: x, input.tag: context.input.tag} && ((!E{input.n: x}) "
       "since within $1 V{input.n: x}))",
       {{Type::OuterWindow, "outer window"}, {Type::Window, "since window"}}},
      {"nested",
       "formerly within $0 (V{} && formerly within $1 E{input.n: $2})",
       {{Type::OuterWindow, "outer window"}, {Type::Window, "inner window"}, {Type::Long, "inner literal"}}},
      {"count_within",
       "count_within($0, V{input.n: $1}) > $2",
       {{Type::Window, "window"}, {Type::Long, "literal"}, {Type::Threshold, "threshold"}}},
      {"count_for",
       "(count for (x: Long). where formerly within $0 V{input.n: x}) > $1",
       {{Type::Window, "window"}, {Type::Threshold, "threshold"}}},
      {"sum",
       "(sum a for (a: Long), (t: Timepoint). where formerly within $0 (V{input.n: a, input.tag: $1} && tp(t))) > $2",
       {{Type::Window, "window"}, {Type::Tag, "tag literal"}, {Type::Threshold, "threshold"}}},
      {"pair_count",
       "(count for (p: Long), (q: Long). where formerly within $0 (V{input.n: p} && formerly within $1 "
       "E{input.n: q})) > $2",
       {{Type::Window, "outer window"}, {Type::Window, "inner window"}, {Type::Threshold, "threshold"}}},
  };
  return all;
}

// The template's text with the parameters' values written in.
std::string expand(const Template& t, const std::vector<std::string>& values) {
  std::string out;
  for (const char* p = t.text; *p != '\0'; ++p) {
    if (*p == '$') {
      out += values.at(static_cast<std::size_t>(*++p - '0'));
    } else if ((*p == 'V' || *p == 'E') && p[1] == '{') {
      out += *p == 'V' ? "Action::\"view\"::request" : "Action::\"edit\"::request";
    } else {
      out += *p;
    }
  }
  return out;
}

// The clocks: steps of up to twice the clock's step, and
//   monotone     every event at or after the one before;
//   ahead        one event far ahead, so that every later one is late to it;
//   late_one     one event late by one to four windows;
//   step_back    the clock goes back by one to four windows once;
//   backwards    every event before the one before it;
//   interleaved  every odd event ahead of the even ones by an offset;
//   share_late   one event in ten late by one to two windows.
// (the growth mode's clocks, the one-off events halfway through the log).
enum class Clock : std::uint8_t { Monotone, Ahead, LateOne, StepBack, Backwards, Interleaved, ShareLate };
constexpr std::array<const char*, 7> kClocks{"monotone",  "ahead",       "late_one",  "step_back",
                                             "backwards", "interleaved", "share_late"};

// Requests of one to three principals on one to three documents, a third of
// them edits (999 on some, the binder's blocking value), with values of
// input.n below `values` and tags t0 .. t<values - 1>, either missing at
// times.
Trace make_trace(Draw& g, std::size_t n, Clock clock, std::int64_t step, std::int64_t window, int values) {
  Trace out;
  const int principals = 1 + g.pick(3);
  const int resources = 1 + g.pick(3);
  const std::size_t once = n / 2 + static_cast<std::size_t>(g.pick(static_cast<int>(n / 4 + 1)));
  const std::int64_t late_by = window * (1 + g.pick(4)) + g.pick(static_cast<int>(window));
  const std::int64_t ahead_by = g.chance(50) ? 100 * window : std::int64_t{1} << 62;
  const std::int64_t offset = std::max<std::int64_t>(1, window * g.one_of<std::int64_t>({1, 2, 10}) / 2);
  std::int64_t ts = clock == Clock::Backwards ? 1000 + 3 * step * static_cast<std::int64_t>(n) : 1000;
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t by = g.pick(static_cast<int>(2 * step + 1));
    std::int64_t at = 0;
    switch (clock) {
      case Clock::Monotone: at = ts += by; break;
      case Clock::Ahead: ts += by, at = k == once ? ts + ahead_by : ts; break;
      case Clock::LateOne: ts += by, at = k == once ? ts - late_by : ts; break;
      case Clock::StepBack: at = ts = k == once ? ts - late_by : ts + by; break;
      case Clock::Backwards: at = ts -= std::max<std::int64_t>(1, by); break;
      case Clock::Interleaved: ts += by, at = k % 2 == 1 ? ts + offset : ts; break;
      case Clock::ShareLate:
        ts += by, at = g.chance(10) ? ts - window * (1 + g.pick(2)) - g.pick(static_cast<int>(window)) : ts;
        break;
    }
    const bool response = g.chance(8);
    const bool edit = g.chance(35);
    Event e = Event::builder(edit ? "Action::edit" : "Action::view", response ? "response" : "request")
                  .principal(fmt::format("User::\"u{}\"", g.pick(principals)))
                  .resource(fmt::format("Doc::\"d{}\"", g.pick(resources)))
                  .build();
    std::vector<std::pair<std::string, Value>> input;
    if (g.chance(85)) input.emplace_back("n", Value::long_value(edit && g.chance(15) ? 999 : g.pick(values)));
    if (g.chance(70)) input.emplace_back("tag", Value::string(fmt::format("t{}", g.pick(values))));
    if (!input.empty() && !response) {
      Value record = Value::record(Fields::from_entries(std::move(input)));
      e.data.fields.insert_or_assign("input", record);
      e.data.request_context.insert_or_assign("input", std::move(record));
    }
    e.timestamp = at;
    out.push(std::move(e));
  }
  return out;
}

// The per-call work of a program deciding `fields` at every event of
// `trace`, each `repeat` times, and the most bytes it kept after an event.
struct Measured {
  fast::Work work;
  std::size_t kept_bytes = 0;
  std::size_t distinct = 0;  // distinct conditions among the fields decided
};
Measured measure(const std::vector<std::string>& fields, std::size_t repeat, const Trace& trace,
                 const SharingOptions& options) {
  Case c{
      0,
      {},
      extension::temporal::Condition(extension::temporal::ConditionKind{extension::temporal::ConditionKind::Tp{}}, {}),
      {},
      {},
      std::nullopt,
      false,
      false,
      true,
      false};
  load_policies(c, fields);
  fast::Program program;
  const interpreter::eval::EnvFilter reads = load_program(program, c, options.tuning);
  // What is compared is the state the fields keep and the work of using
  // it, which a field answered by the answer of a copy would not show.
  fast::Program::Tuning tuning = options.tuning ? *options.tuning : fast::Program::Tuning{};
  tuning.share_answers = false;
  program.set_tuning(tuning);
  std::vector<const extension::temporal::Condition*> conditions{&c.condition};
  for (const Case::Field& f : c.more) conditions.push_back(&f.condition);
  fast::LogIndex index;
  Trace log;
  Measured out;
  std::set<std::string> texts;
  for (const auto* cond : conditions) texts.insert(extension::temporal::debug_string(*cond));
  out.distinct = texts.size();
  for (std::size_t m = 0; m < trace.size(); ++m) {
    log.push(trace.events[m]);
    const interpreter::eval::Env env = interpreter::eval::request_env(log, m, reads);
    program.bind_request(&env);
    for (std::size_t r = 0; r < repeat; ++r) {
      for (const auto* cond : conditions) (void)fast::eval_condition(program, log, index, m, env, *cond);
    }
    out.kept_bytes = std::max(out.kept_bytes, program.kept_bytes());
  }
  out.work = program.work();
  return out;
}

}  // namespace

std::vector<std::string> sharing_templates() {
  std::vector<std::string> out;
  for (const Template& t : templates()) out.emplace_back(t.kind);
  return out;
}

namespace {
Draw draw_of(std::uint64_t seed) { return Draw(seed * 0x9fb21c651e98df25ULL + 31); }
const Template& template_drawn(Draw& g) {
  const std::vector<Template>& all = templates();
  return all[static_cast<std::size_t>(g.pick(static_cast<int>(all.size())))];
}
}  // namespace

std::string sharing_template_of(std::uint64_t seed) {
  Draw g = draw_of(seed);
  return template_drawn(g).kind;
}

Sharing sharing(std::uint64_t seed, const SharingOptions& options) {
  Draw g = draw_of(seed);
  const std::vector<Template>& all = templates();
  const Template* t = &template_drawn(g);
  if (options.kind) {
    const auto named = std::ranges::find_if(all, [&](const Template& x) { return x.kind == *options.kind; });
    if (named == all.end()) invariant_failed(fmt::format("a template chosen by name exists: `{}`", *options.kind));
    t = &*named;
  }
  const std::size_t n = std::max<std::size_t>(2, options.fields);
  const auto params = t->params.size();

  // The parameters where the fields differ: none for a fifth of the seeds,
  // else one, several, or every one.
  std::vector<bool> varies(params, false);
  if (options.vary) {
    for (const std::string& role : *options.vary) {
      const auto at = std::ranges::find_if(t->params, [&](const Param& p) { return role == p.role; });
      if (at == t->params.end())
        invariant_failed(fmt::format("a parameter chosen by role exists: `{}` in `{}`", role, t->kind));
      varies[static_cast<std::size_t>(at - t->params.begin())] = true;
    }
  } else if (!g.chance(20)) {
    const int how = g.pick(10);
    if (how < 4 || params == 1) {
      varies[static_cast<std::size_t>(g.pick(static_cast<int>(params)))] = true;
    } else if (how < 7 && params > 2) {
      std::vector<std::size_t> order(params);
      for (std::size_t k = 0; k < params; ++k) order[k] = k;
      std::ranges::shuffle(order, g.rng());
      const std::size_t several = 2 + static_cast<std::size_t>(g.pick(static_cast<int>(params) - 2));
      for (std::size_t k = 0; k < several; ++k) varies[order[k]] = true;
    } else {
      varies.assign(params, true);
    }
  }
  const bool identical = std::ranges::none_of(varies, [](bool v) { return v; });
  const Literals literals = options.literals
                                ? *options.literals
                                : g.one_of<Literals>({Literals::Carried, Literals::NotCarried, Literals::Mixed});

  // The clock, its step, and the log's values: as many as the fields, so
  // that carried literals are distinct.
  Clock clock = Clock::Monotone;
  if (options.clock) {
    const auto named = std::ranges::find(kClocks, std::string_view(*options.clock));
    QUORREL_ASSERT(named != kClocks.end(), "a clock of the sharing mode is named");
    clock = static_cast<Clock>(named - kClocks.begin());
  } else if (!options.monotone && !g.chance(50)) {
    clock = static_cast<Clock>(1 + g.pick(6));
  }
  const std::int64_t step = g.one_of<std::int64_t>({1, 10, 30});
  const int values = static_cast<int>(std::max<std::size_t>(n, 8));

  // Base values, and each field's own.
  std::vector<std::int64_t> base(params);
  std::int64_t longest = step;
  for (std::size_t k = 0; k < params; ++k) {
    const Param& p = t->params[k];
    switch (p.type) {
      case Type::Window:
      case Type::OuterWindow: {
        const bool saturates = p.type == Type::OuterWindow && g.chance(20);
        base[k] = p.type == Type::OuterWindow && options.saturating.value_or(saturates)
                      ? kSaturating
                      : step * g.one_of<std::int64_t>({10, 30, 100, 300});
        if (base[k] != kSaturating) longest = std::max(longest, base[k]);
        break;
      }
      case Type::WholeLog: base[k] = kSaturating; break;
      case Type::Threshold: base[k] = g.one_of<std::int64_t>({0, 1, 2, 3, 5}); break;
      case Type::Long:
      case Type::Tag: base[k] = g.pick(values); break;
    }
  }
  auto value = [&](std::size_t k, std::size_t field) -> std::string {
    const Param& p = t->params[k];
    const std::int64_t b = base[k];
    const auto f = static_cast<std::int64_t>(varies[k] ? field : 0);
    switch (p.type) {
      case Type::Window:
      case Type::OuterWindow:
      case Type::WholeLog: {
        if (b == kSaturating) return fmt::format("{}s", b - f);
        return fmt::format("{}s", b + f * std::max<std::int64_t>(1, b / (4 * static_cast<std::int64_t>(n))));
      }
      case Type::Threshold: return fmt::format("{}", b + f);
      case Type::Long:
      case Type::Tag: {
        const bool carried =
            literals == Literals::Carried || (literals == Literals::Mixed && (f % 2 == 0 || !varies[k]));
        const std::int64_t v = carried ? (b + f) % values : 1000 + b + f;
        if (p.type == Type::Long) return fmt::format("{}", v);
        return fmt::format("\"{}{}\"", carried ? "t" : "x", v);
      }
    }
    return {};
  };
  auto field = [&](std::size_t at) {
    std::vector<std::string> v;
    for (std::size_t k = 0; k < params; ++k) v.push_back(value(k, at));
    return expand(*t, v);
  };
  // The baseline's field: the base values, but for each window where the
  // fields differ the widest of theirs (the base one where it saturates,
  // the last field's otherwise). A state the fields share keeps what their
  // widest windows hold, which is more than the base windows hold when
  // those are short (a 10 s base window spreads to 59 s over 50 fields, as
  // windows are whole seconds): copies of the widest field hold as much.
  auto widest = [&] {
    std::vector<std::string> v;
    for (std::size_t k = 0; k < params; ++k) {
      const bool window = t->params[k].type == Type::Window || t->params[k].type == Type::OuterWindow ||
                          t->params[k].type == Type::WholeLog;
      v.push_back(value(k, window && base[k] != kSaturating ? n - 1 : 0));
    }
    return expand(*t, v);
  };

  Sharing out;
  out.seed = seed;
  out.kind = t->kind;
  out.clock = kClocks[static_cast<std::size_t>(clock)];
  out.fields = n;
  out.base = identical ? field(0) : widest();
  if (identical) {
    out.where = "identical";
  } else {
    const char* carried = literals == Literals::Carried      ? " (carried)"
                          : literals == Literals::NotCarried ? " (not carried)"
                                                             : " (carried or not)";
    bool literal = false;
    for (std::size_t k = 0; k < params; ++k) {
      if (!varies[k]) continue;
      const bool is_literal = t->params[k].type == Type::Long || t->params[k].type == Type::Tag;
      out.where += fmt::format("{}{}", out.where.empty() ? "" : " + ", t->params[k].role);
      out.positions.push_back(fmt::format("{}{}", t->params[k].role, is_literal ? carried : ""));
      literal = literal || is_literal;
    }
    if (literal) out.where += carried;
  }
  std::vector<std::string> copies(n, out.base), fields;
  for (std::size_t k = 0; k < n; ++k) fields.push_back(field(k));
  out.example = fields[n / 2];

  const Trace trace = make_trace(g, options.events, clock, step, longest, values);
  // Identical copies against the template decided as many times; fields
  // that differ against identical copies.
  Measured base_run;
  if (options.alone) {
    for (const std::string& f : fields) {
      const Measured one = measure({f}, 1, trace, options);
      for (const fast::WorkCount& count : fast::kWorkCounts) base_run.work.*count.member += one.work.*count.member;
      base_run.kept_bytes += one.kept_bytes;
    }
  } else {
    base_run = identical ? measure({out.base}, n, trace, options) : measure(copies, 1, trace, options);
  }
  const Measured compared = measure(fields, 1, trace, options);
  out.distinct = compared.distinct;
  // A floor of one per event (32 tree blocks, 4 KiB) added to both sides:
  // identical copies that share do per call about 1/N of the work of taking
  // in an event, which a floor per call would hide.
  const auto calls = static_cast<double>(compared.work.calls);
  const auto per_event = 1.0 / static_cast<double>(n);
  auto consider = [&](const char* name, double b, double c, double floor) {
    const Sharing::Count count{name, b, c, (c + floor) / (b + floor)};
    out.counts.push_back(count);
    if (count.factor > options.factor) out.beyond.push_back(count);
    out.worst = std::max(out.worst, count.factor);
  };
  for (const fast::WorkCount& count : fast::kWorkCounts) {
    // No call takes a copy's answer here (measure).
    if (count.member == &fast::Work::calls || count.member == &fast::Work::answers_shared) continue;
    consider(count.name, static_cast<double>(base_run.work.*count.member) / calls,
             static_cast<double>(compared.work.*count.member) / calls,
             (count.member == &fast::Work::tree_blocks ? 32 : 1) * per_event);
  }
  consider("kept_bytes", static_cast<double>(base_run.kept_bytes), static_cast<double>(compared.kept_bytes), 4096);
  return out;
}

}  // namespace quorrel::engine::differential
