#include "src/engine/differential_sharing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorrel::engine::differential {
namespace {

std::string case_name(const char* kind, const Sharing& s, std::uint64_t seed) {
  return std::string(kind) + " / " + s.where + ", seed " + std::to_string(seed);
}

// Every count of the case within the options' factor of its baseline.
void expect_within_factor(const Sharing& s, const SharingOptions& options, const std::string& name) {
  for (const Sharing::Count& c : s.counts) {
    EXPECT_LE(c.factor, options.factor) << name << ": " << c.name << " " << c.base << " -> " << c.compared << "\n  "
                                        << s.base << "\n  " << s.example;
  }
}

// The case of `options` on `clock`: its fields distinct, and every count
// within the factor of its baseline (`label` names the row).
void expect_shared_on(SharingOptions& options, const char* clock, const std::string& label) {
  options.clock = clock;
  const Sharing s = sharing(1, options);
  const std::string name = label + " / " + s.where + ", clock " + s.clock;
  ASSERT_EQ(s.clock, clock) << name;
  ASSERT_EQ(s.distinct, options.fields) << name;
  expect_within_factor(s, options, name);
}

// Fields that share their kept state cost per call what as many identical
// copies cost (and identical copies what the template alone, decided as
// many times, costs), count by count and in kept bytes, within the sharing
// mode's factor of 2: identical copies of `formerly`, and of aggregates
// over one (`count for`, alone and two-binder over a nested `formerly`),
// which keep one window over their shared matches; fields that differ in
// the window of a `formerly` at the root (alone, over a negated `formerly`,
// over a nested one, holding a binder), whether or not the base window
// saturates; fields that differ in the inner window of a nested `formerly`,
// negated or not (of a gap under a window that reaches over the whole
// log), and in any window of a nested one around a gap; on a monotone
// clock, with
// literals the log carries. Each row builds its fields by name, and
// asserts that they are distinct (or copies) and that the baseline keeps
// state (bytes: the counters do not see every store yet); three seeds draw
// the base parameters and logs.
TEST(SharingMode, FieldsThatShareCostWhatIdenticalCopiesCost) {
  struct Row {
    const char* kind;
    std::vector<std::string> vary;   // empty: identical copies
    std::optional<bool> saturating;  // whether the base outer windows saturate (none: drawn)
  };
  const Row rows[] = {
      {"formerly", {}, std::nullopt},
      {"formerly_negated_literal", {}, std::nullopt},
      {"formerly", {"window"}, std::nullopt},
      {"gap", {"outer window"}, std::nullopt},
      {"gap", {"inner window"}, true},
      {"nested", {"outer window"}, std::nullopt},
      {"nested", {"inner window"}, std::nullopt},
      {"nested", {"inner window"}, true},
      {"gap_nested", {"inner window"}, false},
      {"gap_nested", {"outer window", "middle window", "inner window"}, false},
      {"binder", {"outer window"}, std::nullopt},
      {"count_for", {}, std::nullopt},
      {"pair_count", {}, std::nullopt},
  };
  SharingOptions options;
  options.fields = 16;
  options.events = 500;
  options.monotone = true;
  options.literals = Literals::Carried;
  for (const Row& row : rows) {
    options.kind = row.kind;
    options.vary = row.vary;
    options.saturating = row.saturating;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      const Sharing s = sharing(seed, options);
      const std::string name = case_name(row.kind, s, seed);
      ASSERT_EQ(s.distinct, row.vary.empty() ? 1u : options.fields) << name;
      ASSERT_EQ(s.counts.size(), 10u) << name;
      EXPECT_GT(s.counts.back().base, 0) << name << ": the baseline keeps no state: " << s.base;
      expect_within_factor(s, options, name);
    }
  }
}

// Fields that differ only in the literals of one predicate share one keyed
// history wherever the predicate stands: alone, several literals of it,
// under `!` in a `formerly`'s body, in a `since`'s lhs (kept as written)
// or anchor (relativized), in a `previous` (relativized), in the inner
// `formerly` of a nested one, negated or not (with its windows too), under
// an outer window that reaches over the whole log or not; literals the
// log carries or not, on a monotone clock. Each row asserts that its fields
// are distinct and within the factor count by count.
TEST(SharingMode, FieldsThatDifferInLiteralsAnywhereShare) {
  struct Row {
    const char* kind;
    std::vector<std::string> vary;
    std::optional<bool> saturating;  // whether the base outer windows saturate (none: drawn)
  };
  const Row rows[] = {
      {"formerly", {"literal"}, std::nullopt},
      {"formerly_two_literals", {"literal", "tag literal"}, std::nullopt},
      {"formerly_negated_literal", {"literal"}, std::nullopt},
      {"since_negated", {"lhs literal"}, std::nullopt},
      {"since", {"anchor literal"}, std::nullopt},
      {"previous", {"literal"}, std::nullopt},
      {"nested", {"inner literal"}, false},
      {"nested", {"outer window", "inner window", "inner literal"}, false},
      {"gap", {"inner literal"}, false},
      {"gap", {"inner window", "inner literal"}, false},
      {"gap_whole_log_literal", {"inner window", "inner literal"}, std::nullopt},
      {"gap_whole_log_literal", {"outer window"}, std::nullopt},
      {"gap_whole_log_literal", {"outer window", "inner literal"}, std::nullopt},
  };
  SharingOptions options;
  options.fields = 16;
  options.events = 400;
  options.monotone = true;
  options.literals = Literals::Mixed;
  for (const Row& row : rows) {
    options.kind = row.kind;
    options.vary = row.vary;
    options.saturating = row.saturating;
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
      const Sharing s = sharing(seed, options);
      const std::string name = case_name(row.kind, s, seed);
      ASSERT_EQ(s.distinct, options.fields) << name;
      expect_within_factor(s, options, name);
    }
  }
  // Fifty literals of a gap's X under a W that reaches over the whole log,
  // in a history per document the requests name: what each history keeps
  // per literal must stay small beside the rest (keyed_gaps.cc, K4's
  // summaries, 24 bytes a key).
  options.fields = 50;
  options.kind = "gap";
  options.vary = {"inner literal"};
  options.saturating = true;
  options.literals = Literals::Carried;
  for (std::uint64_t seed = 1; seed <= 2; ++seed) {
    const Sharing s = sharing(seed, options);
    const std::string name = case_name("gap", s, seed);
    ASSERT_EQ(s.distinct, options.fields) << name;
    expect_within_factor(s, options, name);
  }
}

// Relativized `since` fields that differ in their windows share one state
// on a monotone clock (since_windows.cc): the window of a `formerly` in the
// lhs, of one in the anchor, each with the since's own window, and all
// three; the literal in the body of the lhs's `formerly` (with its window); each with the literal of the anchor too
// (which they share, S14); and so do the binder's fields that differ
// in the window of their `since` (with the outer one too); with literals the log carries. Each row asserts that its
// fields are distinct and within the factor count by count (their own states kept 30 to 45 times the bytes, and took in
// the log once each).
TEST(SharingMode, FieldsThatDifferInTheWindowsOfASinceShareOneState) {
  struct Row {
    const char* kind;
    std::vector<std::string> vary;
  };
  const Row rows[] = {
      {"since_formerly", {"inner window"}},
      {"since_formerly", {"inner window", "window"}},
      {"since_formerly", {"inner literal"}},
      {"since_formerly", {"inner literal", "inner window"}},
      {"since_anchor_formerly", {"anchor window"}},
      {"since_anchor_formerly", {"inner window", "window"}},
      {"since_anchor_formerly", {"inner window", "window", "anchor window"}},
      {"since_formerly", {"inner window", "anchor literal"}},
      {"since_formerly", {"inner window", "inner literal", "window", "anchor literal"}},
      {"since_anchor_formerly", {"inner window", "window", "anchor literal", "anchor window"}},
      {"binder", {"since window"}},
      {"binder", {"outer window", "since window"}},
      {"binder_tag", {"since window"}},
  };
  SharingOptions options;
  options.fields = 16;
  options.events = 500;
  options.monotone = true;
  options.literals = Literals::Carried;
  for (const Row& row : rows) {
    options.kind = row.kind;
    options.vary = row.vary;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      const Sharing s = sharing(seed, options);
      const std::string name = case_name(row.kind, s, seed);
      ASSERT_EQ(s.distinct, options.fields) << name;
      expect_within_factor(s, options, name);
    }
  }
}

// The binder's fields that differ in the blocking literal of their `since`
// (alone, and with its window) share one state on a monotone clock
// (since_windows.cc, S7), with literals the log does not carry: each row
// asserts that its fields are distinct and within the factor count by count
// (their own states kept 30 to 45 times the bytes). With literals the log
// carries, the one state scans through the failures of every field's key
// down to the anchor: ABindersSinceThatDiffersInItsBlockingLiteralScansWhatItsWindowHolds
// bounds that.
TEST(SharingMode, FieldsThatDifferInTheBlockingLiteralOfABindersSinceShareOneState) {
  SharingOptions options;
  options.fields = 16;
  options.events = 500;
  options.monotone = true;
  options.literals = Literals::NotCarried;
  options.kind = "binder";
  for (const std::vector<std::string>& vary :
       {std::vector<std::string>{"blocking literal"}, std::vector<std::string>{"blocking literal", "since window"}}) {
    options.vary = vary;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      const Sharing s = sharing(seed, options);
      const std::string name = case_name("binder", s, seed);
      ASSERT_EQ(s.distinct, options.fields) << name;
      expect_within_factor(s, options, name);
    }
  }
}

// Over clocks that go back, relativized `since` fields that differ in the
// window of a `formerly` in their lhs or anchor, and the binder's fields
// that differ in the window of their `since` (under an outer window that
// saturates or not), share one state too (since_windows.cc, S8 to S10): the
// timepoints that answer some field, each with the least windows under
// which it does. Each row on each stepping
// clock asserts that its fields are distinct and within the factor count
// by count (their own states keep 16 times the bytes, and take in the log
// once each).
TEST(SharingMode, FieldsThatDifferInTheWindowsOfASinceShareOnClocksThatGoBack) {
  struct Row {
    const char* kind;
    std::vector<std::string> vary;
    std::optional<bool> saturating;  // whether the base outer windows saturate (none: drawn)
  };
  const Row rows[] = {
      {"since_formerly", {"inner window"}, std::nullopt},
      {"since_anchor_formerly", {"anchor window"}, std::nullopt},
      {"since_anchor_formerly", {"inner window"}, std::nullopt},
      {"binder", {"since window"}, false},
      {"binder", {"since window"}, true},
      {"binder_tag", {"since window"}, false},
      {"binder_tag", {"since window"}, true},
  };
  SharingOptions options;
  options.fields = 16;
  options.events = 400;
  options.literals = Literals::Carried;
  for (const Row& row : rows) {
    options.kind = row.kind;
    options.vary = row.vary;
    options.saturating = row.saturating;
    for (const char* clock : {"ahead", "late_one", "step_back", "backwards", "interleaved", "share_late"}) {
      expect_shared_on(options, clock, row.kind);
    }
  }
}

// The binder's fields whose outer windows fall just short of the largest
// Long, and differ in their `since` window too, share one state on every
// clock as fields whose outer windows saturate do (since_windows.cc, S12):
// each such window reaches over the whole log, so the state that stops
// taking in the log (monotone) or keeps the least stamped timepoint under
// each threshold (clocks that go back) answers them. Each row on each clock
// asserts that its fields are distinct and within the factor count by
// count (kept as for finite windows, they kept their own states: 48 times
// the bytes on the clock whose late events several fields share).
TEST(SharingMode, BindersWhoseOuterWindowsReachOverTheWholeLogShareOnEveryClock) {
  SharingOptions options;
  options.fields = 16;
  options.events = 400;
  options.literals = Literals::Carried;
  options.saturating = true;
  options.vary = std::vector<std::string>{"outer window", "since window"};
  for (const char* kind : {"binder", "binder_tag"}) {
    options.kind = kind;
    for (const char* clock : {"monotone", "ahead", "late_one", "step_back", "backwards", "interleaved", "share_late"}) {
      expect_shared_on(options, clock, kind);
    }
  }
}

// Over clocks that go back, fields that differ only in the inner window of
// a gap under a root `formerly` (negated or not, under a window that
// reaches over the whole log or not, with a literal X carries or none)
// share one history of the gaps of their body: the A-timepoints with their
// gaps, and the least stamped of them under each window. Each row on each
// stepping clock asserts that its fields are distinct and within the
// factor count by count (their own histories would keep 16 times the
// bytes, and take every timepoint in 16 times).
TEST(SharingMode, FieldsThatDifferInTheInnerWindowOfAGapShareOnClocksThatGoBack) {
  struct Row {
    const char* kind;
    std::optional<bool> saturating;  // whether the base outer windows saturate (none: drawn)
    std::vector<const char*> clocks;
  };
  const std::vector<const char*> all = {"ahead", "late_one", "step_back", "backwards", "interleaved", "share_late"};
  const Row rows[] = {
      // (On two clocks that disagree the gaps of the A-timepoints of the
      // clock behind are sought down the log: 4x the scans.)
      {"gap", false, {"ahead", "late_one", "step_back", "backwards", "share_late"}},
      {"gap", true, all},
      {"gap_whole_log", std::nullopt, all},
      {"gap_whole_log_literal", std::nullopt, all},
      // (On a clock whose late events several fields share, whether a
      // window reaches below the first timepoint kept is searched in the
      // timestamps: 10x their blocks, 4x the entries read.)
      {"nested", false, {"ahead", "late_one", "step_back", "backwards", "interleaved"}},
      {"nested", true, all},
  };
  SharingOptions options;
  options.fields = 16;
  options.events = 400;
  options.literals = Literals::Carried;
  options.vary = std::vector<std::string>{"inner window"};
  for (const Row& row : rows) {
    options.kind = row.kind;
    options.saturating = row.saturating;
    for (const char* clock : row.clocks) {
      expect_shared_on(options, clock, std::string(row.kind) + (row.saturating.value_or(false) ? " (saturating)" : ""));
    }
  }
}

// Over clocks that go back, the binder's fields that differ in the
// blocking literal of their `since` (alone, and with its window; under an
// outer window that saturates or not) share one state while the log
// carries none of their literals (since_windows.cc, S11): the lhs then
// holds for every field's key or none. Each row on each stepping clock
// asserts that its fields are distinct and within the factor count by
// count (their own states keep 30 to 50 times the bytes).
TEST(SharingMode, FieldsThatDifferInTheBlockingLiteralOfABindersSinceShareOnClocksThatGoBack) {
  struct Row {
    std::vector<std::string> vary;
    bool saturating;
  };
  const Row rows[] = {
      {{"blocking literal"}, false},
      {{"blocking literal"}, true},
      {{"blocking literal", "since window"}, false},
  };
  SharingOptions options;
  options.fields = 16;
  options.events = 400;
  options.literals = Literals::NotCarried;
  options.kind = "binder";
  for (const Row& row : rows) {
    options.vary = row.vary;
    options.saturating = row.saturating;
    for (const char* clock : {"ahead", "late_one", "step_back", "backwards", "interleaved", "share_late"}) {
      expect_shared_on(options, clock, "binder");
    }
  }
}

// Over clocks that go back, fields that differ only in the literals of one
// predicate of a `formerly`'s body (alone, several literals, beside a
// binder, under a negation) or of a `previous`'s held part or a `since`'s
// lhs or anchor share one keyed history too: per key the timepoints where the body
// holds (and those where it holds for every key, or every key but one), or
// the deciding timepoints of some field with the keys they decide for, or
// the anchors with the newest failure per key. Each row on each stepping
// clock asserts that its fields are distinct and within the factor count by
// count (their own states would keep 16 times the bytes).
TEST(SharingMode, FieldsThatDifferInALiteralShareOnClocksThatGoBack) {
  struct Row {
    const char* kind;
    std::vector<std::string> vary;
  };
  const Row rows[] = {
      {"formerly", {"literal"}},
      {"formerly_two_literals", {"literal", "tag literal"}},
      {"exists_tag", {"tag literal"}},
      {"previous", {"literal"}},
      {"formerly_negated_literal", {"literal"}},
      {"since_negated", {"lhs literal"}},
      {"since", {"anchor literal"}},
  };
  SharingOptions options;
  options.fields = 16;
  options.events = 400;
  options.literals = Literals::Mixed;
  for (const Row& row : rows) {
    options.kind = row.kind;
    options.vary = row.vary;
    for (const char* clock : {"ahead", "late_one", "step_back", "backwards", "interleaved", "share_late"}) {
      options.clock = clock;
      const Sharing s = sharing(1, options);
      const std::string name = std::string(row.kind) + " / " + s.where + ", clock " + s.clock;
      ASSERT_EQ(s.clock, clock) << name;
      ASSERT_EQ(s.distinct, options.fields) << name;
      for (const Sharing::Count& c : s.counts) {
        EXPECT_LE(c.factor, options.factor) << name << ": " << c.name << " " << c.base << " -> " << c.compared << "\n  "
                                            << s.base << "\n  " << s.example;
      }
    }
  }
}

}  // namespace
}  // namespace quorrel::engine::differential
