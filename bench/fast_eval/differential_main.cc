// The differential test of the fast temporal evaluator, run long:
//   fast_eval_differential [-j THREADS] [-r] [--trim] [count [first-seed [crowd|late|shapes|growth|aggregates]]]
// generates `count` cases from consecutive seeds (with "crowd", only cases of
// many principals and fields in one program; with "late", only cases of
// bound variables read by relativized operators over logs with late events;
// with "shapes", only programs of the shapes that made the engine rescan its
// log, loaded from policy text, over logs whose clock steps ahead and back;
// with "aggregates", programs of aggregates that share their matches),
// checks each against the reference evaluator on THREADS threads (1 unless
// given), prints the first disagreements, the cases on which the reference
// spent the most time and a summary, and exits non-zero on any disagreement.
// With -r, each case's fields are decided in a random order at random calls
// instead of all of them after every event (differential::Decide).
// The outcome does not depend on the number of threads: a seed makes the same
// case on any thread. With --trim, kept states trim themselves on every call
// (Program::Tuning's keep_from_serves and aggregate_cut_from at 1), so that
// short logs take the ways that long ones do: the first timepoint kept over
// a log gone back moves on every call, and an aggregate's kept range is cut
// and a window far before it counted apart.
//   fast_eval_differential show SEED [crowd|late|shapes|aggregates]
// prints one case field by field, with each field's time in both evaluators;
//   fast_eval_differential profile COUNT FIRST [crowd|late|shapes]
// prints one line per case (seed, reference ms, estimated reference work,
// events, fields, principals), for tuning the generator's bounds.
//   fast_eval_differential [-j THREADS] growth COUNT FIRST [FACTOR [EVENTS [SETTLE]]]
// runs the growth cases of COUNT seeds (long logs, the fast evaluator only,
// see differential::growth) and prints each case whose work per call, or
// kept bytes, grows beyond FACTOR (4 unless given) from around the 1,000th
// event to the last eighth of the log (16,000 events unless given), then the
// cases grown per program, clock and count; it exits non-zero when a clock
// not marked as known grows. With SETTLE, each case that grew runs again
// with SETTLE more events on the same clock, and the line gives each grown
// count per call halfway through them and at the end, and says whether the
// counts settled back, stayed (where they were, or where they were halfway)
// or grew further by the end of the longer log (see Growth::settle). With "growth" as the family of the first form,
// the same programs and clocks over short logs are checked against the
// reference.
//   fast_eval_differential growth-show SEED [EVENTS]
// prints one growth case's work per call, bucket by bucket.
//   fast_eval_differential [-j THREADS] sharing COUNT FIRST [FACTOR [FIELDS [EVENTS]]]
// runs the sharing cases of COUNT seeds (the fast evaluator only, see
// differential::sharing): each a template of the shapes (`since`, the gap
// shape, the binder, nested `formerly`, aggregates among them) expanded into
// FIELDS fields (50 unless given) that are identical copies, or differ in
// windows, thresholds or literals at one of its parameters, several or
// every one, decided at every event of a log of EVENTS requests (2,000
// unless given) on a monotone or a stepping clock. It prints, by seed, each
// case whose work per call (any count) or kept bytes is beyond FACTOR (2
// unless given) times that of as many identical copies (for identical
// copies: the template alone, decided as many times), then the classes
// (template and where its fields differ) with the cases run and beyond, an
// example seed, and the largest factor of each count; it exits non-zero when
// any case is beyond. The outcome does not depend on the number of threads.
// With `--only T1,T2,...` before `sharing`, only the seeds that draw one of
// those templates are run (each as in a run over every template).
//   fast_eval_differential sharing-show SEED [FIELDS [EVENTS]]
// prints one sharing case: its fields and every count.
//   fast_eval_differential sharing-alone SEED [FIELDS [EVENTS]]
// prints the same with the fields' counts compared with the sums of what each
// field costs in a program of its own (the "base" line still names the
// copies' field).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/engine/differential.h"
#include "src/engine/differential_sharing.h"

namespace {

namespace d = quorrel::engine::differential;

double ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

d::Family family_named(std::string_view name) {
  return name == "crowd"        ? d::Family::Crowd
         : name == "late"       ? d::Family::LateBound
         : name == "shapes"     ? d::Family::Shapes
         : name == "growth"     ? d::Family::Growth
         : name == "aggregates" ? d::Family::Aggregates
                                : d::Family::Any;
}

// One case shown field by field, with each field's time in the reference and
// in the fast evaluator when it is checked alone.
int show(std::uint64_t seed, d::Family family) {
  const d::Case c = d::generate(seed, family);
  const d::Shape dims = d::shape(c);
  fmt::print("seed {}: {} events, {} fields, {} principals, {} resources, budget {}\n", seed, dims.events, dims.fields,
             dims.principals, dims.resources, c.kept_bytes ? fmt::format("{}", *c.kept_bytes) : "default");
  for (std::size_t k = 0; k <= c.more.size(); ++k) {
    d::Case one{c.seed,
                c.trace,
                k == 0 ? c.condition : c.more[k - 1].condition,
                k == 0 ? c.operators : c.more[k - 1].operators,
                {},
                c.kept_bytes,
                c.crowd,
                c.late_bound,
                c.shapes,
                c.cut};
    fmt::print("field {}:\n  {}\n", k, quorrel::extension::temporal::debug_string(one.condition));
    std::fflush(stdout);
    d::Cost cost;
    const auto failure = d::check(one, nullptr, &cost);
    fmt::print("  reference {:.1f} ms, fast {:.1f} ms{}\n", ms(cost.reference_ns), ms(cost.fast_ns),
               failure ? fmt::format(" DISAGREE: {}", *failure) : "");
  }
  return 0;
}

const std::map<d::Growth::Settle, const char*> kSettled{{d::Growth::Settle::Unmeasured, "unmeasured"},
                                                        {d::Growth::Settle::Settles, "settles"},
                                                        {d::Growth::Settle::Stays, "stays"},
                                                        {d::Growth::Settle::Grows, "grows further"}};

// The growth cases of seeds first .. first + count - 1 on `threads` threads.
int growth(unsigned threads, std::uint64_t count, std::uint64_t first, const d::GrowthOptions& options,
           std::size_t more) {
  d::GrowthOptions settle = options;
  settle.settle = more;
  std::map<d::Growth::Settle, std::uint64_t> settled;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> next{first};
  std::mutex mutex;
  std::vector<d::Growth> grown;
  std::uint64_t cases = 0, events = 0;
  auto work = [&] {
    for (;;) {
      const std::uint64_t seed = next.fetch_add(1);
      if (seed >= first + count) return;
      d::Growth g = d::growth(seed, options);
      if (g.grew && settle.settle > 0) g = d::growth(seed, settle);
      const std::lock_guard lock(mutex);
      ++cases;
      events += g.events;
      if (cases % 1000 == 0) fmt::print(stderr, "{} cases...\n", cases);
      if (!g.grew) continue;
      std::string counts;
      for (const d::Growth::Count& k : g.grown) {
        counts += fmt::format("{}{} {:.2f} -> {:.2f} ({:.1f}x)", counts.empty() ? "" : ", ", k.name, k.early, k.late,
                              k.factor);
        if (more > 0) counts += fmt::format(" -> {:.2f} -> {:.2f}", k.middle, k.after);
      }
      ++settled[g.settle];
      fmt::print("seed {}: {} ({} fields), clock {}{}; {}; at event {}: {}{}\n", g.seed, g.program, g.fields, g.clock,
                 g.known ? " (known)" : "", g.mix, g.at, counts,
                 more > 0 ? fmt::format("; {}", kSettled.at(g.settle)) : "");
      std::fflush(stdout);
      grown.push_back(std::move(g));
    }
  };
  std::vector<std::thread> pool;
  for (unsigned k = 1; k < threads; ++k) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();

  // The classes: program, clock and count, with the first seed and the
  // largest factor.
  struct Class {
    std::uint64_t cases = 0, first_seed = 0;
    double factor = 0;
    bool known = false;
  };
  std::map<std::string, Class> classes;
  std::uint64_t unknown = 0;
  for (const d::Growth& g : grown) {
    Class& k = classes[fmt::format("{} / {} / {}", g.program, g.clock, g.grown.front().name)];
    if (k.cases++ == 0 || g.seed < k.first_seed) k.first_seed = g.seed;
    k.factor = std::max(k.factor, g.factor);
    k.known = g.known;
    if (!g.known) ++unknown;
  }
  fmt::print("classes (program / clock / first count grown: cases, first seed, largest factor):\n");
  for (const auto& [name, k] : classes) {
    fmt::print("  {}: {}, {}, {:.1f}x{}\n", name, k.cases, k.first_seed, k.factor, k.known ? " (known)" : "");
  }
  if (more > 0) {
    fmt::print("after {} more events: {} settle, {} stay, {} grow further\n", more, settled[d::Growth::Settle::Settles],
               settled[d::Growth::Settle::Stays], settled[d::Growth::Settle::Grows]);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{} cases, {} events; {} grew beyond {}x ({} on clocks not known to grow); {:.1f} s wall on {} threads\n",
             cases, events, grown.size(), options.factor, unknown, wall, threads);
  return unknown == 0 ? 0 : 1;
}

void print_sharing(const d::Sharing& c) {
  fmt::print("seed {}: {} / {}, clock {}, {} fields ({} distinct)\n  base:   {}\n  {}: {}\n", c.seed, c.kind, c.where,
             c.clock, c.fields, c.distinct, c.base, c.where == "identical" ? "copies" : "differ", c.example);
  for (const d::Sharing::Count& k : c.counts) {
    fmt::print("  {:<14} {:>12.2f} -> {:>12.2f} ({:.2f}x)\n", k.name, k.base, k.compared, k.factor);
  }
}

// The sharing cases of seeds first .. first + count - 1 on `threads`
// threads, printed in the order of their seeds.
int sharing(unsigned threads, std::uint64_t count, std::uint64_t first, const d::SharingOptions& options,
            const std::vector<std::string>& only) {
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> next{first};
  std::mutex mutex;
  std::vector<d::Sharing> cases;
  auto work = [&] {
    for (;;) {
      const std::uint64_t seed = next.fetch_add(1);
      if (seed >= first + count) return;
      if (!only.empty() && std::ranges::find(only, d::sharing_template_of(seed)) == only.end()) continue;
      d::Sharing c = d::sharing(seed, options);
      c.counts.clear();
      const std::lock_guard lock(mutex);
      cases.push_back(std::move(c));
      if (cases.size() % 500 == 0) fmt::print(stderr, "{} cases...\n", cases.size());
    }
  };
  std::vector<std::thread> pool;
  for (unsigned k = 1; k < threads; ++k) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  std::ranges::sort(cases, {}, &d::Sharing::seed);

  // The classes: template and where the fields differ; per count, the
  // cases beyond the factor, the largest factor and its seed. A class of
  // several positions is explained by one of them when that position alone
  // has cases beyond the factor.
  struct Worst {
    std::uint64_t cases = 0, seed = 0;
    double factor = 0;
  };
  struct Class {
    std::uint64_t cases = 0, beyond = 0, first_seed = 0;
    std::uint64_t monotone = 0, monotone_beyond = 0;  // on the monotone clock
    std::vector<std::string> positions;
    std::map<std::string, Worst> counts;
  };
  std::map<std::string, std::map<std::string, Class>> classes;  // by template, then where
  std::uint64_t beyond = 0;
  for (const d::Sharing& c : cases) {
    Class& k = classes[c.kind][c.where];
    k.positions = c.positions;
    ++k.cases;
    const bool monotone = c.clock == "monotone";
    if (monotone) ++k.monotone;
    if (c.beyond.empty()) continue;
    ++beyond;
    if (monotone) ++k.monotone_beyond;
    if (k.beyond++ == 0) k.first_seed = c.seed;
    std::string counts;
    for (const d::Sharing::Count& b : c.beyond) {
      counts += fmt::format("{}{} {:.2f} -> {:.2f} ({:.1f}x)", counts.empty() ? "" : ", ", b.name, b.base, b.compared,
                            b.factor);
      Worst& w = k.counts[b.name];
      ++w.cases;
      if (b.factor > w.factor) w = {w.cases, c.seed, b.factor};
    }
    fmt::print("seed {}: {} / {}, clock {}: {}\n", c.seed, c.kind, c.where, c.clock, counts);
  }
  auto line = [](const std::string& where, const Class& k) {
    std::vector<std::pair<std::string, Worst>> worst(k.counts.begin(), k.counts.end());
    std::ranges::sort(worst, [](const auto& a, const auto& b) { return a.second.factor > b.second.factor; });
    std::string counts;
    for (const auto& [counter, w] : worst) {
      counts += fmt::format("{}{} {} ({:.1f}x at {})", counts.empty() ? "" : ", ", counter, w.cases, w.factor, w.seed);
    }
    fmt::print("    {}: {} of {} ({} of {} on the monotone clock){}\n", where, k.beyond, k.cases, k.monotone_beyond,
               k.monotone, k.beyond == 0 ? "" : fmt::format(", seed {}; {}", k.first_seed, counts));
  };
  fmt::print(
      "classes by template (where the fields differ: cases beyond the factor of those run, and of those on the "
      "monotone clock, first seed; per count beyond: cases, largest factor at seed); of several positions, those no "
      "position alone explains:\n");
  std::uint64_t unexplained = 0, classes_beyond = 0, class_count = 0;
  for (const auto& [kind, wheres] : classes) {
    fmt::print("  {}:\n", kind);
    std::uint64_t several = 0, several_beyond = 0, explained = 0;
    for (const auto& [where, k] : wheres) {
      ++class_count;
      if (k.beyond > 0) ++classes_beyond;
      if (k.positions.size() <= 1) {
        line(where, k);
        continue;
      }
      several += k.cases;
      several_beyond += k.beyond;
      const bool alone = std::ranges::any_of(k.positions, [&](const std::string& p) {
        const auto one = wheres.find(p);
        return one != wheres.end() && one->second.beyond > 0;
      });
      if (k.beyond > 0 && alone) {
        explained += k.beyond;
      } else if (k.beyond > 0) {
        unexplained += k.beyond;
        line(where, k);
      }
    }
    fmt::print("    several positions: {} of {}, {} explained by one position\n", several_beyond, several, explained);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print(
      "{} cases of {} fields over {} events; {} beyond {}x ({} of several positions no position alone explains) in {} "
      "classes of {}; {:.1f} s wall on {} threads\n",
      cases.size(), options.fields, options.events, beyond, options.factor, unexplained, classes_beyond, class_count,
      wall, threads);
  return beyond == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "profile") {
    // Per case: seed, reference ms, estimated work, events, fields,
    // principals; for tuning the generator.
    const std::uint64_t n = std::strtoull(std::string(args[1]).c_str(), nullptr, 10);
    const std::uint64_t from = std::strtoull(std::string(args[2]).c_str(), nullptr, 10);
    for (std::uint64_t seed = from; seed < from + n; ++seed) {
      const d::Case c = d::generate(seed, family_named(args.size() > 3 ? args[3] : ""));
      d::Cost cost;
      d::check(c, nullptr, &cost);
      const d::Shape dims = d::shape(c);
      fmt::print("{} {:.3f} {:.6g} {} {} {}\n", seed, ms(cost.reference_ns), d::reference_work(c), dims.events,
                 dims.fields, dims.principals);
    }
    return 0;
  }
  if (args.size() >= 2 && args[0] == "show") {
    return show(std::strtoull(std::string(args[1]).c_str(), nullptr, 10), family_named(args.size() > 2 ? args[2] : ""));
  }
  unsigned threads = 1;
  if (args.size() >= 2 && args[0] == "-j") {
    threads = static_cast<unsigned>(std::max(1UL, std::strtoul(std::string(args[1]).c_str(), nullptr, 10)));
    args.erase(args.begin(), args.begin() + 2);
  }
  d::Decide decide = d::Decide::EveryEvent;
  std::optional<quorrel::engine::fast::Program::Tuning> tuning;
  for (; !args.empty() && (args[0] == "-r" || args[0] == "--trim"); args.erase(args.begin())) {
    if (args[0] == "-r") {
      decide = d::Decide::RandomOrder;
      continue;
    }
    tuning.emplace();
    tuning->keep_from_serves = 1;
    tuning->aggregate_cut_from = 1;
  }
  if (args.size() >= 2 && args[0] == "growth-show") {
    // One growth case, bucket by bucket: the work per call of each count.
    std::vector<d::GrowthOptions::Bucket> buckets;
    d::GrowthOptions options;
    options.buckets = &buckets;
    if (args.size() > 2) options.events = std::strtoull(std::string(args[2]).c_str(), nullptr, 10);
    const d::Growth g = d::growth(std::strtoull(std::string(args[1]).c_str(), nullptr, 10), options);
    fmt::print("seed {}: {} ({} fields), clock {}; {}\nevent", g.seed, g.program, g.fields, g.clock, g.mix);
    for (const auto& count : quorrel::engine::fast::kWorkCounts) fmt::print(" {}", count.name);
    fmt::print(" kept_bytes\n");
    for (std::size_t k = 0; k < buckets.size(); ++k) {
      const double calls = static_cast<double>(buckets[k].work.calls);
      fmt::print("{}", (k + 1) * options.bucket);
      for (const auto& count : quorrel::engine::fast::kWorkCounts)
        fmt::print(" {:.2f}", static_cast<double>(buckets[k].work.*count.member) / calls);
      fmt::print(" {}\n", buckets[k].kept_bytes);
    }
    return 0;
  }
  if (args.size() >= 2 && (args[0] == "sharing-show" || args[0] == "sharing-alone")) {
    d::SharingOptions options;
    options.alone = args[0] == "sharing-alone";
    if (args.size() > 2) options.fields = std::strtoull(std::string(args[2]).c_str(), nullptr, 10);
    if (args.size() > 3) options.events = std::strtoull(std::string(args[3]).c_str(), nullptr, 10);
    print_sharing(d::sharing(std::strtoull(std::string(args[1]).c_str(), nullptr, 10), options));
    return 0;
  }
  std::vector<std::string> only;
  if (args.size() >= 2 && args[0] == "--only") {
    for (std::string_view rest = args[1]; !rest.empty();) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      only.emplace_back(rest.substr(0, comma));
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() >= 3 && args[0] == "sharing") {
    d::SharingOptions options;
    if (args.size() > 3) options.factor = std::strtod(std::string(args[3]).c_str(), nullptr);
    if (args.size() > 4) options.fields = std::strtoull(std::string(args[4]).c_str(), nullptr, 10);
    if (args.size() > 5) options.events = std::strtoull(std::string(args[5]).c_str(), nullptr, 10);
    return sharing(threads, std::strtoull(std::string(args[1]).c_str(), nullptr, 10),
                   std::strtoull(std::string(args[2]).c_str(), nullptr, 10), options, only);
  }
  if (args.size() >= 3 && args[0] == "growth") {
    d::GrowthOptions options;
    if (args.size() > 3) options.factor = std::strtod(std::string(args[3]).c_str(), nullptr);
    if (args.size() > 4) options.events = std::strtoull(std::string(args[4]).c_str(), nullptr, 10);
    const std::size_t more = args.size() > 5 ? std::strtoull(std::string(args[5]).c_str(), nullptr, 10) : 0;
    return growth(threads, std::strtoull(std::string(args[1]).c_str(), nullptr, 10),
                  std::strtoull(std::string(args[2]).c_str(), nullptr, 10), options, more);
  }
  const std::uint64_t count = !args.empty() ? std::strtoull(std::string(args[0]).c_str(), nullptr, 10) : 20000;
  const std::uint64_t first = args.size() > 1 ? std::strtoull(std::string(args[1]).c_str(), nullptr, 10) : 1;
  const d::Family family = family_named(args.size() > 2 ? args[2] : "");
  const auto start = std::chrono::steady_clock::now();

  // The seeds are handed out in small chunks, so that the threads finish
  // together; progress is shown every 10,000 cases.
  const std::uint64_t chunk = 200;
  std::atomic<std::uint64_t> next{first};
  std::mutex mutex;
  d::Summary s;
  std::uint64_t shown = 0;
  auto work = [&] {
    for (;;) {
      const std::uint64_t at = next.fetch_add(chunk);
      if (at >= first + count) return;
      d::Summary part = d::run(at, std::min(chunk, first + count - at), family, tuning ? &*tuning : nullptr, decide);
      const std::lock_guard lock(mutex);
      for (const std::string& f : part.failures) fmt::print("{}\n\n", f);
      s.merge(std::move(part));
      if (s.failures.size() > 20) s.failures.resize(20);
      if (count > 10000 && s.cases / 10000 > shown) {
        shown = s.cases / 10000;
        fmt::print(stderr, "{} cases...\n", s.cases);
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned k = 1; k < threads; ++k) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();

  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print(
      "slowest cases for the reference (seed: reference ms, fast ms; events, fields, principals, resources; estimated work):\n");
  for (const d::Summary::Slow& slow : s.slowest) {
    fmt::print("  {}: {:.1f}, {:.1f}; {}, {}, {}, {}; {:.3g}\n", slow.seed, ms(slow.cost.reference_ns),
               ms(slow.cost.fast_ns), slow.shape.events, slow.shape.fields, slow.shape.principals, slow.shape.resources,
               slow.work);
  }
  fmt::print(
      "{} cases ({} relativized, {} crowds, {} late-bound, {} of the shapes, {} under a small kept-state budget, {} cut to bound the "
      "reference's work; up to {} principals in one log), {} decisions compared ({} true): {}\n",
      s.cases, s.relativized, s.crowds, s.late_bound, s.shapes, s.small_budget, s.cut, s.most_principals, s.decisions,
      s.held, s.failures.empty() ? "all agree" : "DISAGREEMENTS");
  fmt::print("time: reference {:.1f} s, fast {:.1f} s (summed over threads); {:.1f} s wall on {} threads\n",
             ms(s.cost.reference_ns) / 1e3, ms(s.cost.fast_ns) / 1e3, wall, threads);
  return s.failures.empty() ? 0 : 1;
}
