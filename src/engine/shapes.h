// The shape texts that sharing keys on. A text is written from a condition's
// tree (every node a tag and its parts, strings length-prefixed, lists
// count-prefixed, names other than the free ones numbered by first
// appearance, spans left out), so that structurally equal conditions get
// one text and distinct trees distinct texts. Where the keying treats a
// part as a parameter, the text leaves it out: an aggregate's `formerly`
// window (shared_shape), a history's own window and the literals of one
// predicate written as marks (history_text, operator_text), a gap's two windows (gap_text). The
// stores keyed on them: the aggregates' per-timepoint counts (kept_state.h,
// windowed.cc), the shared histories and keyed histories (histories.cc),
// the gaps' histories (gaps.cc), the scans of relativized operators.
//
// Guarded by KeptState.ShapesAreSharedExactlyWhenOnlyWindowsAndBoundNamesDiffer
// (equal texts exactly where only windows and bound names differ),
// KeptState.FieldsThatDifferOnly* and KeptState.AKeyedHistory* (one kept
// history for fields that differ in a window, a literal or an inner window,
// each keeping its own answers), FastEval.CopiesOfARelativizedOperatorKeepOneScan
// and SharingMode.FieldsThatShareCostWhatIdenticalCopiesCost (fields that
// differ in parameters cost what identical copies cost).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "src/engine/fast_eval.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::engine::fast::detail {

// The shape of an aggregate whose where body is `formerly W X`, or none for
// another: `text` stands for everything but W, so that equal texts (under the
// same valuation of the aggregate's free variables, `free`, kept by name,
// and of the request keys, which equal texts read alike) match alike at
// every timepoint. Names other than `free` are numbered by first
// appearance; spans do not count. `disjoint`: no projection at two
// timepoints, as above.
struct Shape {
  std::string text;
  bool disjoint = false;
  friend bool operator==(const Shape&, const Shape&) = default;
};
std::optional<Shape> shared_shape(const temporal::AggExpr& agg, std::span<const std::string> free);
// The text of a condition in the same form, free names `free` (sorted)
// written as themselves: two conditions with equal texts have the same
// meaning under the same values of their free names and request keys (so
// the same kept history), or none when it holds a part that has no text.
std::optional<std::string> shared_text(const temporal::Condition& c, std::span<const std::string> free);
// The same for a `formerly` or `since` node but for its own window, which
// is left out (its history does not depend on it), and marked apart from
// every text of shared_text; `parameters`, literal terms of the node, are
// written as marks that stand for any value, and so are the windows of the
// nodes `windows` below it (since_windows.cc).
std::optional<std::string> history_text(const temporal::Condition& c, std::span<const std::string> free,
                                        std::span<const temporal::Term* const> parameters = {},
                                        std::span<const temporal::Condition* const> windows = {});
// The same for a relativized operator but for its own window, from its
// kind and parts (the node it stands for repeats them, with fresh names),
// marked apart from every other text: equal texts decide at the same
// timepoints (see Run::relativized), whatever their windows; `parameters`
// as for history_text; the windows of the `formerly` nodes `windows` of its
// parts written as marks too (since_windows.cc).
std::optional<std::string> operator_text(const RelativizedOperator& op, std::span<const std::string> free,
                                         std::span<const temporal::Term* const> parameters = {},
                                         std::span<const temporal::Condition* const> windows = {});
// The same for the parts A and X of a `formerly W (A && !(formerly V X))`
// node, which leaves out both windows (see GapShape), marked apart from
// every other text; `parameters` as for history_text.
std::optional<std::string> gap_text(const temporal::Condition& required, const temporal::Condition& marker,
                                    std::span<const std::string> free,
                                    std::span<const temporal::Term* const> parameters = {});

}  // namespace quorrel::engine::fast::detail
