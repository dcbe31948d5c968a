// The work a program has done, counted: deterministic figures (the same
// case gives the same counts on any machine and under any load) by which a
// test or a tool shows that a call's work stays bounded as the log grows,
// instead of timing it. Each count is a plain increment, of a field or of a
// local added once at the end, on a path that already does the work it
// counts (a timepoint read, a tree block tested, a state looked up); the
// one count kept per thread, the nodes the timestamps' orders visit, is
// added to once per insert, erasure or search, not per node (in the shared
// module each touch of a thread_local is a call). So the counters stay
// compiled in: over bench/fast_eval's clock rows binder/ahead, binder/late
// and count/monotone at 4,000 events, eval_condition took 108.20M
// instructions with every counter but `scanned` removed and 108.62M with
// them (+0.39%, callgrind).
#pragma once

#include <array>
#include <cstdint>

namespace quorrel::engine::fast {

struct Work {
  // Calls of eval_condition.
  std::uint64_t calls = 0;
  // Evaluations of a node not answered by a call's memo (boolean,
  // non-empty, matching).
  std::uint64_t evaluations = 0;
  // Timepoints visited by scans: plain scans, and the new timepoints a kept
  // history, operator scan or aggregate takes in.
  std::uint64_t scanned = 0;
  // Blocks of the timestamp tree, and nodes of the timestamps' orders (the
  // tree's and the aggregates'), visited by their searches and inserts.
  std::uint64_t tree_blocks = 0;
  // Kept states looked up, made, and dropped to the memory budget.
  std::uint64_t kept_touched = 0;
  std::uint64_t kept_made = 0;
  std::uint64_t kept_dropped = 0;
  // Kept states that could not answer (asked behind where they are, or a
  // timepoint they dropped may lie within the window), so that a plain scan
  // went down the log instead, or a window far before what an aggregate
  // keeps was counted apart from it: the scans started.
  std::uint64_t kept_refused = 0;
  // Entries of kept state read by answers (over a log whose timestamps go
  // back, the deciding timepoints gone down; the binding sets tested against
  // a window; the matches a window counts in or out), and entries added to
  // kept lists and sets.
  std::uint64_t entries_read = 0;
  std::uint64_t entries_added = 0;
  // Calls answered by the answer that a field written alike gave at the
  // same timepoint under the same bound request (Program::State::class_of):
  // such a call does none of the work counted above but `calls`.
  std::uint64_t answers_shared = 0;
};

// Every count by name, in the order above: for tools that list them.
struct WorkCount {
  const char* name;
  std::uint64_t Work::*member;
};
inline constexpr std::array<WorkCount, 11> kWorkCounts{{
    {"calls", &Work::calls},
    {"evaluations", &Work::evaluations},
    {"scanned", &Work::scanned},
    {"tree_blocks", &Work::tree_blocks},
    {"kept_touched", &Work::kept_touched},
    {"kept_made", &Work::kept_made},
    {"kept_dropped", &Work::kept_dropped},
    {"kept_refused", &Work::kept_refused},
    {"entries_read", &Work::entries_read},
    {"entries_added", &Work::entries_added},
    {"answers_shared", &Work::answers_shared},
}};
static_assert(sizeof(Work) == kWorkCounts.size() * sizeof(std::uint64_t), "every count of Work is listed by name");

// Visits of edges where an off-by-one or a missed restart changes decisions
// and costs nothing a count of Work would show: counted where the edge is
// met, so that a test that guards one shows that its case reaches it (a seed
// that once did is no guard). Kept by the program's kept stores
// (KeptStores::edges), for the tests of this folder.
struct Edges {
  // Gap histories kept for shorter windows, started again for a node with
  // a longer outer or inner window (gaps.cc).
  std::uint64_t gap_restarts = 0;
  // Keyed gap histories of a shape with a W that reaches over the whole
  // log, that list again what lies within a W that the log's span has
  // outgrown (keyed_gaps.cc, K5); and gap histories over a log whose
  // timestamps go back that do so (gaps.cc, G7).
  std::uint64_t gap_relists = 0;
  // Histories of nodes whose windows all reach over the whole log, brought
  // to where their gaps' history got to when the log stopped being
  // monotone (gaps.cc, G5).
  std::uint64_t gap_handovers = 0;
  // Calls of nodes `formerly W (formerly M (A && ...))` answered from their
  // body's gaps over the range from M before the oldest timepoint within W
  // (gaps.cc, G6).
  std::uint64_t gap_middle_windows = 0;
  // Calls of such nodes whose W + M lies at or past the largest Long
  // answered as nodes whose W reaches over the whole log, while W, or the
  // range from M before the oldest R-timepoint within W, holds the log's
  // first timepoint (gaps.cc, G6).
  std::uint64_t gap_whole_reaches = 0;
  // Answers of gap nodes over a log whose timestamps go back (gaps.cc, G7,
  // G8): by the least timestamp under their inner window, by a walk down
  // the entries below the newest that makes their body hold, and by a scan
  // below the first timepoint kept; and states that took the log in again
  // from a first timepoint kept that moved back.
  std::uint64_t gap_timed_least = 0;
  std::uint64_t gap_timed_least_skips = 0;  // timepoints passed by a search (G8)
  std::uint64_t gap_timed_walks = 0;
  std::uint64_t gap_timed_runs = 0;  // answers by the runs of the window's stretches
  std::uint64_t gap_timed_scans_below = 0;
  std::uint64_t gap_timed_taken_again = 0;
  // Answers of gap nodes that differ in X's literals over a log whose
  // timestamps go back (keyed_gaps.cc, K6 to K8), and the gaps whose X were
  // sought below the first timepoint whose X are kept (K6).
  std::uint64_t gap_keyed_timed = 0;
  std::uint64_t gap_keyed_marks_below = 0;
  // Entries met at the first timepoint kept (LogIndex::keep_from) by the
  // drops of what lies before it, which keep them: in the lists of timed
  // histories (Run::timed_drop) and of relativized operators' timed scans
  // (relativized.cc).
  std::uint64_t history_first_kept = 0;
  std::uint64_t scan_first_kept = 0;
  // Histories of a shape that kept the least entries of saturating windows,
  // started again for a node of a window that does not saturate come to
  // share them (Run::timed_drop), also when another node brought the
  // history up to the same call.
  std::uint64_t history_least_restarts = 0;
  // Held `formerly` and `since` nodes that keep their histories with their
  // copies in the other nodes of their holder's shape (histories.cc).
  std::uint64_t held_shared = 0;
  // Timepoints at which a keyed part holds for every key but the one
  // carried (a literal under negation, keyed.cc).
  std::uint64_t keyed_all_but = 0;
  // Keyed `formerly` histories that kept the least entries of saturating
  // windows, started again for a node of a window that does not saturate
  // come to share them, also when another node brought the history up to
  // the same call (keyed.cc).
  std::uint64_t keyed_least_restarts = 0;
  // Runs of more than one timepoint where a keyed `formerly`'s body holds
  // for every key but the same one, passed at one step by the answer for
  // that key over a log whose timestamps go back (keyed.cc).
  std::uint64_t keyed_runs_passed = 0;
  // Anchors of a keyed `since` met below the newest timepoint where the
  // lhs fails for the node's key, which end its answer over a log whose
  // timestamps go back (keyed.cc).
  std::uint64_t keyed_below_failure = 0;
  // Timepoints that decide a keyed relativized `since` for some of its
  // nodes but not all, past which the scan over a log whose timestamps go
  // back goes on (keyed.cc).
  std::uint64_t keyed_partly_deciding = 0;
  // Projections of shared matches that keep their ids when those left after
  // a cut are numbered afresh (SharedMatches::asked): a later match of one
  // must find it under that id.
  std::uint64_t renumbered_in_place = 0;
  // Timepoints an aggregate's call matched through the where body of
  // another aggregate of its shape (the one met first, Run::windowed).
  std::uint64_t matched_for_shape = 0;
  // Answers of relativized `since` operators (and of root `formerly`
  // nodes over a binder's `since`) from the state they share with those
  // that differ from them only in their windows (since_windows.cc), and
  // failures of an operator's lhs under every window, which leave no
  // anchor before them.
  std::uint64_t since_window_answers = 0;
  std::uint64_t since_window_resets = 0;
  // Timepoints before the first one such a state takes in, made after the
  // log's start, where the X of a `formerly` in its parts held.
  std::uint64_t since_window_earlier_x = 0;
  // Answers of such operators whose lhs window is keyed that a failure made
  // by an X of the node's key at or before its anchor decided.
  std::uint64_t since_window_key_before_anchor = 0;
  // Answers of such operators that differ in the literals of their held
  // part, over a monotone log: from their key's anchors.
  std::uint64_t since_window_held_keys = 0;
  // Answers of root `formerly` nodes over a binder's `since` whose lhs is
  // keyed that passed a timepoint where the body held for other keys only.
  std::uint64_t since_window_blocked_passed = 0;
  // Answers of such a state over a log that is not monotone that went down
  // its entries (the newest under the node's windows did not tell).
  std::uint64_t since_window_timed_walks = 0;
  // Answers of such a state whose window reaches before the first
  // timepoint it keeps (a request that came late), which scan the log
  // there for the node alone.
  std::uint64_t since_window_scans_below = 0;
  // X of a `formerly` in such parts found below a newer one and closer to
  // the timepoint asked (the newer came late), over such a log.
  std::uint64_t since_window_closer_x = 0;
  // Answers of a binder's state whose outer windows all saturate, over such
  // a log: from the least timestamp under each window.
  std::uint64_t since_window_least = 0;
  // Timepoints such a state passed by a search, stamped at or after the
  // least timestamp under every window.
  std::uint64_t since_window_least_skips = 0;
  // Such states taken in again from where the log index now keeps, the
  // log having come later than when they dropped what a window reaches.
  std::uint64_t since_window_taken_again = 0;
  // A binder's state of several blocking keys, over such a log, that left
  // its nodes to their own states: the lhs blocked some keys at another
  // threshold than the others'.
  std::uint64_t since_window_keys_apart = 0;
  // Entries of such a state, over such a log, whose keys stopped apart,
  // read for a node by their own thresholds.
  std::uint64_t since_window_parted_read = 0;
  // Such states kept as for finite outer windows from then on, their
  // outer windows reaching over the log so far but not all saturating.
  std::uint64_t since_window_parted_finite = 0;
};

// The counts of `later` less those of `earlier` (taken from the same
// program before it).
inline Work operator-(Work later, const Work& earlier) {
  for (const WorkCount& count : kWorkCounts) later.*count.member -= earlier.*count.member;
  return later;
}

}  // namespace quorrel::engine::fast
