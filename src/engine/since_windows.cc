// One kept state for the relativized `since` operators at fields' roots
// that differ only in their windows: their own window W, and the window of
// one `formerly` inside their held part (U) and inside their lhs (V), and
// the literals of a predicate of the latter's body (S6) and of the held
// part itself (S14); and for root
// `formerly` nodes over a binder's `since` that differ in both windows and
// in the literals of a predicate of its lhs (S4, S5, S7).
//
// An operator decides at i by the newest deciding timepoint j <= i: for
// true where its held part holds (R), for false where it does not but an
// own timepoint has its lhs (L) fail; true when that j holds R and lies
// within W (relativized.cc). So it holds exactly when the newest j with R
// lies within W and no own timepoint in (j, i] has L fail.
//
// (S1) Let the `formerly U X` inside R stand at a place reached from R's
//      root through `&&`, `||` and `!` only, under an even number of `!`,
//      with X reading no variable. Then R at j is R with that `formerly` as
//      a constant, true or false, as the `formerly` holds at j; R is
//      monotone in it, so R with it false implies R with it true. On a
//      monotone log the `formerly` holds at j exactly when the distance
//      from ts(j) back to the newest timepoint at or before j where X holds
//      is at most U (within_window). So j is an anchor for exactly the U
//      at least a threshold: the least U (every U when R holds with the
//      `formerly` false, none when it fails with it true or no X came).
//      The same for L, under an odd number of `!`: an own timepoint k has
//      L fail for exactly the V at least a threshold.
// (S2) For a node of windows (W, U, V), the newest anchor for U answers
//      (any older one lies farther back and has every failure after the
//      newer one after it too); a failure at k matters only for a node
//      whose newest anchor lies before k (at k itself, k is that anchor or
//      a newer one is, and a failure at the anchor is not after it). So a
//      node holds exactly when its newest anchor for U lies within W and
//      the least threshold of the failures after it is above V.
// (S3) An anchor whose threshold is at least a newer one's is never the
//      newest for any U, and a failure whose threshold is at least a newer
//      one's never the least after any anchor: the kept lists have
//      thresholds increasing from old to new, and each answer is two binary
//      searches. An anchor before the longest W of the shape's nodes is
//      outside the window of every node now and later (monotone log), and
//      a failure before the oldest anchor kept is after none; a failure
//      under every V leaves no anchor before it for any node. So the state
//      holds what the longest windows hold, whatever the number of nodes.
// (S6) Let X be `P(K) && ...`, P a predicate with literal arguments K and
//      no variable, reached through `&&` and `exists` only; K is then a
//      parameter too (P(K) holds exactly where P with wildcards does and
//      the event carries K: keyed.cc). An own timepoint k has L fail for
//      key K under V exactly when L fails there with its `formerly` false
//      (under every V and key: a reset), or with it true only (a failing
//      timepoint) and ts(k) - ts(x) <= V, x the newest X(K) at or before
//      k. For an anchor a, such an x lies after a, and then the first
//      failing timepoint at or after x has the least threshold of those
//      that share it (one failure per X(K), made when that timepoint comes;
//      of several X(K) before it, the newest makes the least); or x is the
//      newest X(K) at or before a, and the least is at a's first failing
//      timepoint after a. So a node fails after its anchor exactly when the
//      least threshold of its key's failures after a, or that one, is at
//      most V: per key S3's list of failures, and the X(K) that are the
//      newest at or before an anchor kept. Each timepoint is taken in once
//      for every key (the X it carries is one key's), and the state grows
//      with the number of the nodes' keys only.
// (S14) Let R have a predicate P with literal arguments K and no variable,
//      reached through `&&` and `exists` only; K is then a parameter too:
//      R(K) holds at j exactly when the event carries K at P's paths and R
//      with wildcards there (R*) holds. So j is an anchor for the key it
//      carries only, under the U at least R*'s threshold (S1). A node's
//      newest anchor for U is the newest of its own key's (S2), and the
//      failures do not depend on K: the state keeps S3's list of anchors
//      per key, and one list of failures (S6's per lhs key) after the
//      oldest anchor of any key. An anchor under every U leaves no anchor
//      of its key before it, but the failures at it stay for the other
//      keys' anchors (one at the anchor is not after it). Each timepoint
//      is taken in once for every node and is an anchor of one key at
//      most; the lists hold, of each node key, what its list would hold
//      alone within the longest windows (the anchors the log carries for
//      that key). Over a log that is not monotone (S8) each entry carries
//      the key of its anchor, so a node passes the anchors of other keys
//      as those that do not decide for it, and the stretch's search reads
//      its key's list.
//
// A shape's nodes use the state once two of them differ in U, V or K (until
// then they keep the states of one text, relativized.cc); asked behind the
// state, they leave it to those. Over a log that is not monotone (S8 to
// S10) the nodes that differ in K keep their own states; those that differ
// in both keys, the state of the nodes of their own held part's K; and
// those that differ in that K only, the states keyed.cc keeps them (which
// keep each node's key apart there).
//
// The same rule serves a `since` as written under a root `formerly`, the
// binder's form `exists p. formerly W0 (A && S)`, A a predicate that binds
// p and S = `L since W R` reading only what A binds:
// (S4) Under A's bindings at j, S binds nothing, so the body holds at j
//      (evaluated or matched) exactly when A matches and S holds under
//      them; on a monotone log S holds exactly when the distance back from
//      ts(j) to the newest anchor after which L has held (the first met
//      going down, before a failure) is at most W: a threshold, found by a
//      scan down from j that stops beyond the longest W.
// (S5) The node holds at i exactly when the newest j whose threshold is at
//      most W lies within W0; S3's list keeps the candidates, and what lies
//      before the longest W0 leaves it.
// (S7) Let the lhs L of S have a predicate with literal arguments K and no
//      variable, reached through `&&`, `||`, `!` and `exists` only; K is
//      then a parameter too. At each timepoint L holds for no key, every
//      key, only the one the event carries or every key but it (keyed.cc).
//      So going down from j (S4), S holds at j under W at least the
//      distance to the anchor for every node key but those for which L
//      failed on the way, B(j): the scan goes on past a key's failure (one
//      node's own stops there), through the failures of the nodes' keys
//      only, and what it passes lies within the longest W before j. A node
//      holds at i exactly when some j within W0 with threshold at most W
//      has its key outside B(j): those with B(j) empty are S3's list; the
//      others are kept beside it where no newer one needs at most as much
//      for at most the same keys, and a node passes, down to the newest of
//      S3's list that answers it, those whose B holds its key. Where L
//      holds for one key only, the nodes keep their own states; of one key,
//      the first node's lhs serves every node.
//
// Over a log that is not monotone the windows no longer end the lists:
// (S8) A `formerly U X` holds at j exactly when some x <= j where X holds
//      has ts(x) <= ts(j) and ts(j) - ts(x) <= U: still a threshold in U,
//      the least such distance (Run::distance_back, a scan down that stops
//      where no timepoint below can come closer). So is S's in W: the least
//      distance back to an anchor after which L has held. An operator
//      decides at i by the newest timepoint j <= i within W that decides
//      for it (held under U, or own with L failing under V), whatever
//      decides outside W. The state keeps every timepoint from
//      LogIndex::keep_from on that decides for some node, with both
//      thresholds, taken in oldest first once for every node, and S3's
//      lists over them; a node goes down the entries, passing those that do
//      not decide for it. Within the monotone stretch that holds i every
//      timepoint from an anchor within W up to i lies within W, so there
//      S2's two searches answer; and when nothing before that stretch lies
//      within W, no anchor for U in it within W answers false.
// (S9) A root `formerly W0 (A && S)` holds at i exactly when some j <= i
//      within W0 has its body's threshold at most W: the newest entry at
//      most W (S3's list) answers when it lies within W0, and otherwise the
//      entries below it are gone down.
//      A window that reaches before the first timepoint kept (a request
//      that came late) has the log there scanned for the node alone,
//      nothing kept, unless the index now keeps from further back (the
//      log came later since it dropped them): then the state takes the log
//      in again from there, once for every node. A state the budget
//      dropped starts again at i + 1 (and is not taken in again).
// (S10) Every W0 saturating, the node holds at i exactly when some j <= i
//      with ts(j) <= ts(i) has its threshold at most W: the least
//      timestamp under each threshold answers, so the state keeps, by
//      ascending threshold, the entries that no entry of at most their
//      threshold and at most their timestamp precedes (their timestamps
//      descending), and drops nothing; the last at most W answers.
//      Some W0 saturating but not all, every timepoint would stay: those
//      nodes keep their own states.
// (S11) Over such a log S7's scan goes down as S8's, past the failures of
//      the nodes' keys: at each timepoint L holds for every node key or
//      none (S8's scan for one node, whose L serves every node's), unless
//      the event carries a node's key and L holds for some of them only.
//      While no scan meets such a timepoint, one threshold serves every
//      node, and S9 and S10 answer as for one key; once one does, the
//      thresholds of the keys part: S13 keeps them apart where some W0 is
//      finite, and otherwise the nodes keep their own states (as S7 leaves
//      them where L holds for one key only).
// (S12) A W0 at least as long as the log's timestamps lie apart
//      (LogIndex::span) holds, asked at any timepoint, every timepoint
//      stamped at most now, as a saturating one does: while every W0 is so,
//      the states kept as for saturating W0 (S5's that stops taking in the
//      log, S10's) answer exactly. The span never shrinks; once it outgrows
//      the shortest W0, such a state is started again as for finite
//      windows (S3, S9), once.
// (S13) With some W0 finite, S11's scan need not stop where L fails for
//      some of the nodes' keys only: each such key's own scan (S8, its L
//      serving every node of that key) would stop there, with the least
//      distance met so far, while the others' go on. So an entry keeps one
//      threshold and, beside it, the keys whose scans stopped apart at
//      another with theirs (kept in `blocked`, found by the entry's place);
//      those answer a node by its key's. A key's threshold is never below
//      the entry's, so an entry newer than the newest of `anchors` under W
//      answers no node of W, and S9 goes down from there as for one key,
//      passing the entries that the node's key does not answer. What a
//      scan passes lies within the longest W, as S7's on a monotone log. Every W0 saturating, S10's least timestamps
//      under each threshold would need a list per key: S11 stands there.
//      A W0 that only reaches over the log so far (S12) is kept as finite
//      from the first such scan on.
// Guarded by FastEval.RelativizedSinceOperatorsThatDifferInTheirWindowsKeepOneState
// (with keyed lhs windows: the failure of an X before the anchor counted),
// FastEval.RelativizedSinceOperatorsThatDifferInTheirHeldLiteralKeepOneState
// (S14: decisions against the reference, answers from a key's list
// counted, work and bytes bounded),
// FastEval.SinceOperatorsThatDifferInTheirHeldLiteralOverALogThatGoesBackReadWhatTheirWindowsHold
// (S8 with S14: scans bounded by what the longest windows hold; with keys
// in both parts, each node's own state bounded by what it costs alone),
// FastEval.SinceOperatorsThatDifferInLiteralsTheLogDoesNotCarryKeepASlotPerKey
// (S14 with S6: bytes bounded by a slot per node key),
// FastEval.ABindersSinceUnderFormerlyThatDiffersInItsWindowsKeepsOneState
// (decisions against the reference, the edges counted),
// FastEval.ABindersSinceThatDiffersInItsBlockingLiteralScansWhatItsWindowHolds
// (the scans bounded by what the longest W holds),
// FastEval.ALateWindowBelowASharedSinceStateScansWhatItHolds (S9's scan
// below the state bounded by what the node's window holds),
// SharingMode.FieldsThatDifferInTheBlockingLiteralOfABindersSinceShareOneState,
// SharingMode.FieldsThatDifferInTheWindowsOfASinceShareOneState (work
// counted), SharingMode.FieldsThatDifferInTheWindowsOfASinceShareOnClocksThatGoBack
// (work counted on each stepping clock),
// SharingMode.FieldsThatDifferInTheBlockingLiteralOfABindersSinceShareOnClocksThatGoBack
// (the same, with blocking literals the log does not carry),
// FastEval.ABindersSinceThatDiffersInItsBlockingLiteralSharesOverALogThatGoesBack
// (S11's, S12's and S13's edges reached and counted, decisions against the
// reference), SharingMode.BindersWhoseOuterWindowsReachOverTheWholeLogShareOnEveryClock
// (S12, work counted on every clock) and the differential's shapes.
#include "src/engine/since_windows.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/assert.h"
#include "src/engine/gaps.h"
#include "src/engine/run.h"
#include "src/engine/shapes.h"

namespace quorrel::engine::fast {

using detail::KeyedPart;
using detail::KeySet;
using detail::NodeData;
using detail::SinceWindowHistory;
using detail::SinceWindowKey;
using detail::SinceWindowShape;
using detail::WindowedPart;
using temporal::Condition;
using temporal::ConditionKind;
using temporal::Term;

namespace {

// The first `formerly` of `part` (depth first) reached from its root
// through `&&`, `||` and `!` only, under an odd number of `!` exactly when
// `odd`, whose window is an interval and whose body reads no variable
// (`reads_none`); the child positions that lead to it. Walked with a
// stack: `&&` chains may be long.
struct Found {
  const Condition* node = nullptr;
  std::vector<std::size_t> steps;
};
template <typename ReadsNone>
Found find_window(const Condition& part, bool odd, ReadsNone&& reads_none) {
  struct Visit {
    const Condition* c;
    std::size_t parent;
    std::size_t child;
    bool odd;
  };
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<Visit> seen{{&part, kNone, 0, false}};
  std::vector<std::size_t> stack{0};
  Found out;
  while (!stack.empty()) {
    const std::size_t at = stack.back();
    stack.pop_back();
    const Visit v = seen[at];
    const ConditionKind& kind = v.c->kind;
    if (const auto* n = kind.get_if<ConditionKind::Formerly>()) {
      if (v.odd != odd || !std::holds_alternative<temporal::Interval>(n->within.v) || !reads_none(*n->body)) continue;
      out.node = v.c;
      for (std::size_t k = at; seen[k].parent != kNone; k = seen[k].parent) out.steps.push_back(seen[k].child);
      std::ranges::reverse(out.steps);
      return out;
    }
    const bool negation = kind.is<ConditionKind::Not>();
    if (!negation && !kind.is<ConditionKind::And>() && !kind.is<ConditionKind::Or>()) continue;
    std::vector<const Condition*> children;
    temporal::for_each_child(*v.c, [&](const Condition& child) { children.push_back(&child); });
    for (std::size_t k = children.size(); k-- > 0;) {
      seen.push_back(Visit{children[k], at, k, v.odd != negation});
      stack.push_back(seen.size() - 1);
    }
  }
  return out;
}

// A copy of `part` with the node at `steps` a constant `value` (the copy
// shares the rest with `part` until written through).
std::unique_ptr<const Condition> with_constant(const Condition& part, std::span<const std::size_t> steps, bool value) {
  auto out = std::make_unique<Condition>(part);
  Condition* at = out.get();
  for (const std::size_t step : steps) {
    std::size_t k = 0;
    Condition* next = nullptr;
    temporal::for_each_child_box(*at, [&](Box<Condition>& child) {
      if (k++ == step) next = child.mut();
    });
    at = next;
  }
  *at = Condition(ConditionKind{ConditionKind::Comparison{Term{Term::Long{0}}, Term{Term::Long{value ? 0 : 1}},
                                                          temporal::CmpOp::Eq}},
                  at->span);
  return out;
}

// The predicate node of `part` that has `mark` among its arguments (one
// keyed_marker found there).
const Condition* predicate_of(const Condition& part, const Term* mark) {
  std::vector<const Condition*> stack{&part};
  while (!stack.empty()) {
    const Condition* c = stack.back();
    stack.pop_back();
    if (const auto* p = c->kind.get_if<temporal::Predicate>()) {
      for (const temporal::NamedArg& arg : p->args) {
        if (&arg.value == mark) return c;
      }
      continue;
    }
    temporal::for_each_child(*c, [&](const Condition& child) { stack.push_back(&child); });
  }
  QUORREL_ASSERT(false, "a held part's marks stand in one of its predicates");
  return nullptr;
}

WindowedPart windowed_part(const Condition& part, const Found& found) {
  WindowedPart out;
  out.x = std::get<ConditionKind::Formerly>(found.node->kind.v).body.get();
  out.when_true = with_constant(part, found.steps, true);
  out.when_false = with_constant(part, found.steps, false);
  return out;
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

void Program::State::make_since_windows(NodeData& d, const RelativizedOperator& op) {
  if (op.kind != RelativizedOperator::Kind::Since || !op.lhs) return;
  auto reads_none = [&](const Condition& x) { return info(x).vars.empty(); };
  const Found held = find_window(*op.held, false, reads_none);
  const Found lhs = find_window(**op.lhs, true, reads_none);
  std::optional<detail::KeyedMarker> held_key = detail::keyed_marker(*op.held);
  if (!held.node && !lhs.node) return;
  std::vector<const Condition*> windows;
  if (held.node) windows.push_back(held.node);
  if (lhs.node) windows.push_back(lhs.node);
  // The literals of a predicate of the lhs window's X are parameters too
  // (S6), and those of the held part's predicate (S14).
  std::optional<detail::KeyedMarker> key;
  auto lhs_x = [](const Found& found) { return std::get<ConditionKind::Formerly>(found.node->kind.v).body.get(); };
  if (lhs.node) key = detail::keyed_marker(*lhs_x(lhs));
  std::vector<const Term*> marks;
  if (key) marks = key->marks;
  const detail::NameSet& vars = operators.uses[*d.op]->vars;
  auto text_of = [&](std::span<const Term* const> with) -> std::optional<std::string> {
    std::optional<std::string> text = detail::operator_text(op, vars, with, windows);
    if (!text) return std::nullopt;
    for (const std::uint32_t number : d.history_numbers) *text += fmt::format(" {}", number);
    return text;
  };
  auto length = [](const Found& found) {
    if (!found.node) return kMax;  // no window: every threshold is kMin
    return interpreter::eval::window_length(std::get<ConditionKind::Formerly>(found.node->kind.v).within);
  };
  // The node in the shape of `text`, its held part keyed by `carried` (of
  // the shape of its own held literals, none).
  auto node_in = [&](std::string&& text, const detail::KeyedMarker* carried) -> detail::SinceWindowNode& {
    auto [at, fresh] = kept.since_window_shapes.try_emplace(std::move(text));
    SinceWindowShape& shape = at->second;
    if (fresh) {
      shape.own = op.own.get();
      shape.held = op.held.get();
      shape.lhs = op.lhs->get();
      if (held.node) shape.held_window = windowed_part(*op.held, held);
      if (lhs.node) shape.lhs_window = windowed_part(**op.lhs, lhs);
      if (key) shape.lhs_window->keyed = std::move(*detail::keyed_marker(*lhs_x(lhs))).part;
      if (carried) {
        // The part with wildcards has the held part's tree, so the held
        // window stands at the same steps in it; the predicate alone tells
        // the key an event carries.
        shape.held_keyed = std::move(*detail::keyed_marker(*op.held)).part;
        if (held.node) shape.held_keyed_window = windowed_part(*shape.held_keyed->body, held);
        shape.held_carried =
            std::move(*detail::keyed_part_marker(*predicate_of(*op.held, carried->marks.front()))).part;
      }
    }
    std::optional<std::uint32_t> lhs_key, held_number;
    if (key) {
      lhs_key = shape.lhs_keys.try_emplace(key->key, static_cast<std::uint32_t>(shape.lhs_keys.size())).first->second;
    }
    if (carried) {
      held_number =
          shape.held_keys.try_emplace(carried->key, static_cast<std::uint32_t>(shape.held_keys.size())).first->second;
    }
    detail::SinceWindowNode& node = kept.since_window_nodes.emplace_back(&shape, length(held), length(lhs), lhs_key);
    node.held_key = held_number;
    shape.longest = std::max(shape.longest, window(d, op.within));
    shape.longest_held = std::max(shape.longest_held, node.held);
    shape.longest_lhs = std::max(shape.longest_lhs, node.lhs);
    if (!shape.nodes) {
      shape.nodes = true;
      shape.first_held = node.held;
      shape.first_lhs = node.lhs;
      shape.first_lhs_key = node.lhs_key;
      shape.first_held_key = node.held_key;
    } else if (node.held != shape.first_held || node.lhs != shape.first_lhs || node.lhs_key != shape.first_lhs_key) {
      shape.distinct = shape.apart = true;
    } else if (node.held_key != shape.first_held_key) {
      shape.distinct = true;
    }
    return node;
  };
  std::optional<std::string> text = text_of(marks);
  if (!text) return;
  detail::SinceWindowNode* node = &node_in(std::move(*text), nullptr);
  if (held_key) {
    marks.insert(marks.end(), held_key->marks.begin(), held_key->marks.end());
    if (std::optional<std::string> keyed_text = text_of(marks)) {
      const detail::SinceWindowNode* literal = node;
      node = &node_in(std::move(*keyed_text), &*held_key);
      node->literal = literal;
    }
  }
  operators.uses[*d.op]->since_windows = node;
}

void Program::State::make_formerly_since(NodeData& d, const Condition& c) {
  const auto& n = std::get<ConditionKind::Formerly>(c.kind.v);
  const auto* body = n.body->kind.get_if<ConditionKind::And>();
  if (!body) return;
  const auto* required = body->lhs->kind.get_if<temporal::Predicate>();
  const auto* since = body->rhs->kind.get_if<ConditionKind::Since>();
  if (!required || !since || !std::holds_alternative<temporal::Interval>(since->within.v)) return;
  // S reads only names A binds (or reads, when bound already): under A's
  // bindings it binds none itself, so it holds or not whether the body is
  // evaluated or matched (S4).
  detail::NameSet bound;
  for (const temporal::NamedArg& arg : required->args) {
    if (const auto* v = arg.value.get_if<Term::Var>()) bound.push_back(v->name);
  }
  detail::normalise(bound);
  for (const std::string& name : info(*body->rhs).vars) {
    if (!std::binary_search(bound.begin(), bound.end(), name)) return;
  }
  const Condition* windows[] = {body->rhs.get()};
  // The literals of a predicate of the lhs are parameters too (S7).
  std::optional<detail::KeyedMarker> key = detail::keyed_part_marker(*since->lhs);
  std::span<const Term* const> marks;
  if (key) marks = key->marks;
  std::optional<std::string> text = detail::history_text(c, info(d, c).vars, marks, windows);
  if (!text) return;
  for (const std::uint32_t number : d.history_numbers) *text += fmt::format(" {}", number);
  auto [at, fresh] = kept.formerly_since_shapes.try_emplace(std::move(*text));
  detail::FormerlySinceShape& shape = at->second;
  if (fresh) {
    shape.required = body->lhs.get();
    shape.since = body->rhs.get();
    if (key) shape.lhs_keyed = std::move(key->part);
  }
  const std::int64_t length = interpreter::eval::window_length(since->within);
  std::optional<std::uint32_t> number;
  if (key) {
    const auto [it, added] = shape.keys.try_emplace(key->key, static_cast<std::uint32_t>(shape.keys.size()));
    if (added) shape.key_lhs.push_back(since->lhs.get());
    number = it->second;
  }
  kept.formerly_since_nodes.insert_or_assign(&c, detail::FormerlySinceNode{&shape, length, number});
  shape.longest = std::max(shape.longest, window(d, n.within));
  shape.longest_since = std::max(shape.longest_since, length);
  shape.shortest = std::min(shape.shortest, window(d, n.within));
  shape.shortest_since = std::min(shape.shortest_since, length);
  if (!shape.nodes) {
    shape.nodes = true;
    shape.first_since = length;
    shape.first_key = number;
  } else if (length != shape.first_since || number != shape.first_key) {
    shape.distinct = true;
  }
  d.since_windows = true;
}

namespace detail {

std::optional<bool> Run::formerly_since(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                        const Frame* f) {
  const FormerlySinceNode& node = p_.kept.formerly_since_nodes.at(&c);
  FormerlySinceShape& shape = *node.shape;
  if (!shape.distinct || shape.uneven) return std::nullopt;
  // Over a log that is not monotone, S7 no longer holds: S9, S10 and S11
  // serve.
  if (!index_.monotone()) return timed_formerly_since(d, c, w, i, f);
  using Entry = SinceWindowHistory::Entry;
  using Blocked = SinceWindowHistory::Blocked;
  // Of one key, the first node's lhs is every node's (and its scan passes
  // only the failures of that key).
  const KeyedPart* const keyed = shape.lhs_keyed && shape.keys.size() > 1 ? &*shape.lhs_keyed : nullptr;
  // S5: the newest timepoint where the body holds under W, within W0.
  auto answer = [&](const SinceWindowHistory& h) {
    ++p_.kept.edges.since_window_answers;
    const auto begin = h.anchors.items.begin() + static_cast<std::ptrdiff_t>(h.anchors.head);
    const auto at = std::upper_bound(begin, h.anchors.items.end(), node.since,
                                     [](std::int64_t u, const Entry& e) { return u < e.threshold; });
    if (keyed) {
      // S7: the newest for every key, and going down to it those for some
      // keys, the first one whose threshold is at most W and whose keys do
      // not hold the node's.
      const std::uint32_t newest = at != begin ? std::prev(at)->at : 0;
      for (std::size_t k = h.blocked.items.size(); k > h.blocked.head; --k) {
        const Blocked& e = h.blocked.items[k - 1];
        if ((at != begin && e.at < newest) || !within(w, e.at)) break;
        if (e.threshold <= node.since && !std::binary_search(e.keys.begin(), e.keys.end(), *node.key)) return true;
        ++p_.work.entries_read;  // passed
        if (e.threshold <= node.since) ++p_.kept.edges.since_window_blocked_passed;
      }
    }
    return at != begin && within(w, std::prev(at)->at);
  };
  // While the node's variables are unbound (the binder's `exists` hides
  // its own), its valuation is the request's: the state the last node
  // brought to i under this request is the one to look up.
  bool unbound = true;
  for (const std::string& name : p_.info(d, c).vars) unbound = unbound && !lookup(env_, f, name);
  SinceWindowShape::LastCall& last = shape.last_call;
  // Whether every W0 reaches over the whole log (S12).
  auto whole_log = [&] { return shape.shortest >= index_.span(); };
  // Whether a state serves the shape's nodes as they are now: kept for
  // their longest windows, and settled (if it is) for their shortest.
  auto fits = [&](const SinceWindowHistory& h) {
    return h.kept_for >= shape.longest && h.held_for >= shape.longest_since && h.keys_for >= shape.keys.size() &&
           (h.settled_for == SinceWindowShape::kMin || (whole_log() && shape.shortest_since >= h.settled_for));
  };
  if (last_call_serves(last, i, unbound) && fits(*last.history)) {
    return answer(*last.history);
  }
  SinceWindowHistory& h = kept_under(p_.kept.since_windows, &shape, d, c, f);
  if (!fits(h)) {
    h = SinceWindowHistory{};
    h.kept_for = shape.longest;
    h.held_for = shape.longest_since;
    h.keys_for = shape.keys.size();
  }
  if (i + 1 < h.upto) return std::nullopt;  // asked behind what it has seen
  const Window keep{w.now, shape.longest};
  if (!h.made) {
    h.cands = cands(*shape.required, f);
    h.made = true;
  }
  const auto& required = std::get<Predicate>(shape.required->kind.v);
  const auto& since = std::get<ConditionKind::Since>(shape.since->kind.v);
  // The least W under which S holds at j under g (S4): the distance back to
  // the newest anchor after which the lhs has held, none beyond the longest.
  // Of a keyed lhs (S7), the numbers of the nodes' keys for which the lhs
  // failed on the way down (`blocked`), the scan going on to the anchor
  // while some key is left.
  std::vector<std::uint32_t> blocked;
  bool uneven = false;
  auto threshold = [&](std::uint32_t j, const Frame* g) -> std::optional<std::int64_t> {
    const Cands steps = shared_since_steps(
        since, keyed ? std::span<const Condition* const>(shape.key_lhs) : std::span<const Condition* const>(), g);
    Down down(steps, j);
    std::uint32_t k;
    while (down.next(k)) {
      ++p_.work.scanned;
      const std::int64_t gap = interpreter::eval::saturating_sub(trace_.at(j).timestamp, trace_.at(k).timestamp);
      if (gap > shape.longest_since) return std::nullopt;
      if (eval(*since.anchor, k, g)) return gap;
      if (k == 0) return std::nullopt;
      if (!keyed) {
        if (!eval(*since.lhs, k, g)) return std::nullopt;
        continue;
      }
      Value key;
      switch (key_set(*keyed, k, g, false, key)) {
        case KeySet::Every: break;
        case KeySet::None: return std::nullopt;
        case KeySet::Only: uneven = true; return std::nullopt;
        case KeySet::AllBut:
          if (const auto it = shape.keys.find(key); it != shape.keys.end()) {
            const auto at = std::lower_bound(blocked.begin(), blocked.end(), it->second);
            if (at == blocked.end() || *at != it->second) blocked.insert(at, it->second);
            if (blocked.size() == shape.keys.size()) return std::nullopt;
          }
          break;
      }
    }
    return std::nullopt;
  };
  // Every W0 reaching over the whole log, the oldest entry kept (the least
  // threshold) answers every node for good once its threshold is at most
  // every W: nothing later can change an answer (as a `formerly`'s
  // history that holds stops taking in the log).
  if (whole_log() && !h.anchors.empty() && h.anchors.items[h.anchors.head].threshold <= shape.shortest_since) {
    h.upto = std::max(h.upto, i + 1);
    h.settled_for = shape.shortest_since;
  }
  // Only what lies within the longest W0 can answer (S3).
  std::uint32_t j = h.upto == 0 ? first_within(keep, 0, i) : h.upto;
  while (const std::optional<std::uint32_t> next = first_from(h.cands, j, i)) {
    ++p_.work.scanned;
    j = *next;
    if (std::optional<NewBindings> bound = match_predicate(required, j, f)) {
      Frame ext{f, Frame::Kind::BindMap, &*bound};
      blocked.clear();
      const std::optional<std::int64_t> t = threshold(j, bound->empty() ? f : &ext);
      if (uneven) {
        // The lhs held for one key only: the nodes keep their own states.
        shape.uneven = true;
        return std::nullopt;
      }
      if (t && keyed) {
        // S7: one that needs at least as much for at least these keys
        // answers no node this one does not.
        auto covers = [&](const Blocked& e) {
          return e.threshold >= *t && std::includes(e.keys.begin(), e.keys.end(), blocked.begin(), blocked.end());
        };
        while (!h.blocked.empty() && covers(h.blocked.items.back())) {
          h.blocked_bytes -= h.blocked.items.back().bytes();
          h.blocked.items.pop_back();
        }
        if (!blocked.empty()) {
          ++p_.work.entries_added;
          h.blocked_bytes += blocked.size() * sizeof(std::uint32_t);
          h.blocked.items.push_back(Blocked{j, *t, std::vector<std::uint32_t>(blocked), {}});
        }
      }
      if (t && (!keyed || blocked.empty())) {
        while (!h.anchors.empty() && h.anchors.items.back().threshold >= *t) h.anchors.items.pop_back();
        ++p_.work.entries_added;
        h.anchors.items.push_back(Entry{j, *t});
      }
    }
    ++j;
  }
  h.upto = std::max(h.upto, i + 1);
  h.anchors.drop_while([&](const Entry& e) { return !within(keep, e.at); });
  h.blocked.drop_while([&](const Blocked& e) {
    if (within(keep, e.at)) return false;
    h.blocked_bytes -= e.bytes();
    return true;
  });
  if (unbound) last = SinceWindowShape::LastCall{&h, index_.id(), p_.requests.serial(), p_.kept.drops, i};
  return answer(h);
}

std::optional<bool> Run::since_windows(NodeData& d, const NameSet& vars, const Window& w, std::uint32_t i,
                                       const Frame* f) {
  const detail::SinceWindowNode& node = *p_.operators.uses[*d.op]->since_windows;
  SinceWindowShape& shape = *node.shape;
  // Over a log that is not monotone the lhs is not keyed (S6 holds on a
  // monotone log only): nodes of several lhs keys keep their own states,
  // or, of several held keys too, the states of their own held literals;
  // nodes that differ in the held key only keep keyed.cc's (S14).
  if (!index_.monotone()) {
    if (shape.held_keys.size() > 1 && !shape.apart) return std::nullopt;
    const detail::SinceWindowNode& timed =
        shape.held_keys.size() > 1 &&
                (shape.lhs_keys.size() > 1 || shape.held_keys.size() > SinceWindowHistory::kTimedHeldKeys)
            ? *node.literal
            : node;
    if (!timed.shape->distinct || timed.shape->lhs_keys.size() > 1) return std::nullopt;
    return timed_since_windows(d, vars, w, i, f);
  }
  using Entry = SinceWindowHistory::Entry;
  // S14: of several held keys, the anchors of each in a list of their own.
  const bool held_keyed = shape.held_keyed && shape.held_keys.size() > 1;
  // S2: the newest anchor for U, within W, and the least failure after it
  // (two searches, which, as a gap history's, count as the lookup of the
  // state rather than as entries read).
  auto answer = [&](const SinceWindowHistory& h) {
    ++p_.kept.edges.since_window_answers;
    if (held_keyed) {
      ++p_.kept.edges.since_window_held_keys;
      if (*node.held_key >= h.held_anchors.size()) return false;
    }
    const TimedList<Entry>& anchors = held_keyed ? h.held_anchors[*node.held_key] : h.anchors;
    const auto anchors_begin = anchors.items.begin() + static_cast<std::ptrdiff_t>(anchors.head);
    const auto anchor = std::upper_bound(anchors_begin, anchors.items.end(), node.held,
                                         [](std::int64_t u, const Entry& e) { return u < e.threshold; });
    if (anchor == anchors_begin || !within(w, std::prev(anchor)->at)) return false;
    if (node.lhs_key) {
      // S6: the least failure of the node's key after the anchor, and the
      // one its newest X at or before the anchor makes at the anchor's
      // first failing timepoint after it.
      const Entry& a = *std::prev(anchor);
      if (*node.lhs_key >= h.keys.size()) return true;  // no X(K) yet
      const SinceWindowKey& k = h.keys[*node.lhs_key];
      const auto begin = k.fails.begin() + k.fails_head;
      const auto fail =
          std::upper_bound(begin, k.fails.end(), a.at, [](std::uint32_t at, const Entry& e) { return at < e.at; });
      if (fail != k.fails.end() && fail->threshold <= node.lhs) return false;
      if (a.next == Entry::kNone) return true;
      const auto xs_begin = k.xs.begin() + k.xs_head;
      const auto x = std::upper_bound(xs_begin, k.xs.end(), a.at);
      if (x == xs_begin || interpreter::eval::saturating_sub(trace_.at(a.next).timestamp,
                                                             trace_.at(*std::prev(x)).timestamp) > node.lhs) {
        return true;
      }
      ++p_.kept.edges.since_window_key_before_anchor;
      return false;
    }
    const auto fails_begin = h.fails.items.begin() + static_cast<std::ptrdiff_t>(h.fails.head);
    const auto fail = std::upper_bound(fails_begin, h.fails.items.end(), std::prev(anchor)->at,
                                       [](std::uint32_t at, const Entry& e) { return at < e.at; });
    return fail == h.fails.items.end() || fail->threshold > node.lhs;
  };
  auto kept_for_shape = [&](const SinceWindowHistory& h) {
    return h.kept_for >= shape.longest && h.held_for >= shape.longest_held && h.lhs_for >= shape.longest_lhs &&
           h.keys_for >= shape.lhs_keys.size() && h.held_keys_for >= shape.held_keys.size();
  };
  SinceWindowShape::LastCall& last = shape.last_call;
  const bool reads_no_variable = vars.empty();
  if (last_call_serves(last, i, reads_no_variable) && kept_for_shape(*last.history)) {
    return answer(*last.history);
  }
  SinceWindowHistory& h = shape_state(p_.kept.since_windows, shape, d, vars, f);
  if (!kept_for_shape(h)) {
    // Started, or kept for shorter windows before a node with a longer one
    // came: what it left out may matter now.
    h = SinceWindowHistory{};
    h.kept_for = shape.longest;
    h.held_for = shape.longest_held;
    h.lhs_for = shape.longest_lhs;
    h.keys_for = shape.lhs_keys.size();
    h.held_keys_for = shape.held_keys.size();
    if (held_keyed) h.held_anchors.resize(shape.held_keys.size());
  }
  if (i + 1 < h.upto) return std::nullopt;  // asked behind what it has seen
  // Whether an anchor is kept, the newest and (at most) the oldest: of
  // several held keys, of any key (S14).
  auto any_anchor = [&] { return held_keyed ? h.newest_anchor.has_value() : !h.anchors.empty(); };
  auto newest_anchor = [&] { return held_keyed ? *h.newest_anchor : h.anchors.items.back().at; };
  auto oldest_anchor = [&] { return held_keyed ? *h.oldest_anchor : h.anchors.items[h.anchors.head].at; };
  auto clear_anchors = [&] {
    if (!held_keyed) return h.anchors.clear();
    for (TimedList<Entry>& list : h.held_anchors) list.clear();
    h.held_waiting.clear();
    h.newest_anchor.reset();
    h.oldest_anchor.reset();
  };
  const Window keep{w.now, shape.longest};
  const KeyedPart* const keyed = shape.lhs_window && shape.lhs_window->keyed ? &*shape.lhs_window->keyed : nullptr;
  // S6: X(K) holds at x, the newest so far: the one before it is kept
  // only where an anchor kept lies at or after it (the newest at or before
  // that anchor), and K waits for the next failing timepoint.
  auto change = [&h](SinceWindowKey& k, auto&& how) {
    h.keys_bytes -= k.bytes();
    how();
    h.keys_bytes += k.bytes();
  };
  auto take_x = [&](const Value& key, std::uint32_t x) {
    const auto number = shape.lhs_keys.find(key);
    if (number == shape.lhs_keys.end()) return;
    if (number->second >= h.keys.size()) {
      h.keys_bytes += (number->second + 1 - h.keys.size()) * sizeof(SinceWindowKey);
      h.keys.resize(number->second + 1);
    }
    SinceWindowKey& k = h.keys[number->second];
    change(k, [&] {
      ++p_.work.entries_added;
      if (k.xs.size() > k.xs_head && (!any_anchor() || newest_anchor() < k.xs.back())) k.xs.pop_back();
      k.xs.push_back(x);
      // The newest at or before the oldest anchor on (with none kept,
      // every later anchor lies at or after x).
      const std::uint32_t oldest = !any_anchor() ? x : oldest_anchor();
      while (k.xs.size() - k.xs_head >= 2 && k.xs[k.xs_head + 1] <= oldest) ++k.xs_head;
      if (k.xs_head > 8 && 2 * k.xs_head > k.xs.size()) {
        k.xs.erase(k.xs.begin(), k.xs.begin() + k.xs_head);
        k.xs_head = 0;
      }
    });
    if (k.pending == Entry::kNone) h.pending.push_back(number->second);
    k.pending = x;
  };
  // S6: at j the lhs fails with its `formerly` true: each waiting key's
  // newest X makes a failure there, and the anchors without a failing
  // timepoint after them have it.
  auto failing = [&](std::uint32_t j) {
    for (const std::uint32_t number : h.pending) {
      SinceWindowKey& k = h.keys[number];
      const std::int64_t t = interpreter::eval::saturating_sub(trace_.at(j).timestamp, trace_.at(k.pending).timestamp);
      k.pending = Entry::kNone;
      // Under no node's V, or before every anchor now and later.
      if (t > shape.longest_lhs || !any_anchor()) continue;
      change(k, [&] {
        while (k.fails.size() > k.fails_head && k.fails.back().threshold >= t) k.fails.pop_back();
        ++p_.work.entries_added;
        k.fails.push_back(Entry{j, t});
        const std::uint32_t oldest = oldest_anchor();
        while (k.fails_head < k.fails.size() && k.fails[k.fails_head].at <= oldest) ++k.fails_head;
        if (k.fails_head > 8 && 2 * k.fails_head > k.fails.size()) {
          k.fails.erase(k.fails.begin(), k.fails.begin() + k.fails_head);
          k.fails_head = 0;
        }
      });
    }
    h.pending.clear();
    auto mark = [j](TimedList<Entry>& anchors) {
      for (std::size_t n = anchors.items.size(); n > anchors.head && anchors.items[n - 1].next == Entry::kNone; --n) {
        anchors.items[n - 1].next = j;
      }
    };
    if (!held_keyed) return mark(h.anchors);
    for (const std::uint32_t number : h.held_waiting) mark(h.held_anchors[number]);
    h.held_waiting.clear();
  };
  if (!h.made) {
    Cands all = cands(*shape.own, f);
    auto add = [&](const Condition* part) {
      if (all.all || !part) return;
      Cands more = cands(*part, f);
      if (more.all) {
        all = Cands{};
      } else {
        all.lists.append(more.lists);
      }
    };
    add(held_keyed ? shape.held_keyed->body.get() : shape.held);
    add(shape.held_window ? shape.held_window->x : nullptr);
    add(!shape.lhs_window         ? nullptr
        : shape.lhs_window->keyed ? shape.lhs_window->keyed->body.get()
                                  : shape.lhs_window->x);
    h.cands = std::move(all);
    h.made = true;
  }
  std::uint32_t j = h.upto;
  if (h.upto == 0) {
    // Nothing before the longest window can be an anchor that answers (S3),
    // but an X before it may make a `formerly` hold within it: the newest
    // one, where it lies within the longest U (V) of the first timepoint
    // taken in (or of i), is found by a scan down.
    j = first_within(keep, 0, i);
    auto newest_x = [&](const std::optional<WindowedPart>& part, std::int64_t longest) -> std::optional<std::uint32_t> {
      if (!part || j == 0) return std::nullopt;
      const Window reach{trace_.at(std::min(j, i)).timestamp, longest};
      Down down(cands(*part->x, f), j - 1);
      std::uint32_t x;
      while (down.next(x)) {
        ++p_.work.scanned;
        if (!within(reach, x)) return std::nullopt;
        if (eval(*part->x, x, f)) {
          ++p_.kept.edges.since_window_earlier_x;
          return x;
        }
      }
      return std::nullopt;
    };
    h.held_x = newest_x(shape.held_window, shape.longest_held);
    if (!keyed) {
      h.lhs_x = newest_x(shape.lhs_window, shape.longest_lhs);
    } else if (j > 0) {
      // Per key, the newest X(K) within the longest V of the first
      // timepoint taken in, oldest first.
      const Window reach{trace_.at(std::min(j, i)).timestamp, shape.longest_lhs};
      std::vector<std::pair<Value, std::uint32_t>> found;
      std::unordered_set<Value, DomHash, DomEq> seen;
      Down down(cands(*keyed->body, f), j - 1);
      std::uint32_t x;
      while (down.next(x)) {
        ++p_.work.scanned;
        if (!within(reach, x)) break;
        Value key;
        if (key_set(*keyed, x, f, false, key) != KeySet::Only || !seen.insert(key).second) continue;
        ++p_.kept.edges.since_window_earlier_x;
        found.emplace_back(std::move(key), x);
      }
      for (auto it = found.rbegin(); it != found.rend(); ++it) take_x(it->first, it->second);
    }
  }
  // The threshold of a windowed part at j (S1): kMin when it decides with
  // its `formerly` false, the distance back to the newest X when only with
  // it true, none when with neither.
  auto threshold = [&](const WindowedPart& part, const std::optional<std::uint32_t>& x, std::uint32_t at,
                       bool decides_when) -> std::optional<std::int64_t> {
    if (eval(*part.when_false, at, f) == decides_when) return kMin;
    if (!x || eval(*part.when_true, at, f) != decides_when) return std::nullopt;
    return interpreter::eval::saturating_sub(trace_.at(at).timestamp, trace_.at(*x).timestamp);
  };
  // Oldest first, each timepoint once for every node of the shape.
  while (const std::optional<std::uint32_t> next = first_from(h.cands, j, i)) {
    ++p_.work.scanned;
    j = *next;
    if (shape.held_window && eval(*shape.held_window->x, j, f)) h.held_x = j;
    if (keyed) {
      Value key;
      if (key_set(*keyed, j, f, false, key) == KeySet::Only) take_x(key, j);
    } else if (shape.lhs_window && eval(*shape.lhs_window->x, j, f)) {
      h.lhs_x = j;
    }
    std::optional<std::int64_t> anchor;
    std::uint32_t held_number = 0;
    if (held_keyed) {
      // S14: an anchor for the key the event carries, when a node's.
      Value carried;
      if (key_set(*shape.held_carried, j, f, false, carried) == KeySet::Only) {
        if (const auto number = shape.held_keys.find(carried); number != shape.held_keys.end()) {
          held_number = number->second;
          if (shape.held_keyed_window) {
            anchor = threshold(*shape.held_keyed_window, h.held_x, j, true);
          } else if (eval(*shape.held_keyed->body, j, f)) {
            anchor = kMin;
          }
        }
      }
    } else if (shape.held_window) {
      anchor = threshold(*shape.held_window, h.held_x, j, true);
    } else if (eval(*shape.held, j, f)) {
      anchor = kMin;
    }
    // An anchor under every U leaves no failure before it for its key, but
    // of several held keys, the others' anchors before it stay (S14).
    if ((held_keyed || anchor != kMin) && eval(*shape.own, j, f)) {
      std::optional<std::int64_t> fail;
      if (keyed) {
        // Failures under some V are kept per key (S6); under every V, as
        // for every key.
        if (!eval(*shape.lhs_window->when_false, j, f)) {
          fail = kMin;
          failing(j);
        } else if (!eval(*shape.lhs_window->when_true, j, f)) {
          failing(j);
        }
      } else if (shape.lhs_window) {
        fail = threshold(*shape.lhs_window, h.lhs_x, j, false);
      } else if (!eval(*shape.lhs, j, f)) {
        fail = kMin;
      }
      if (fail == kMin) {
        // Under every V: no anchor before it answers any node (S3).
        ++p_.kept.edges.since_window_resets;
        clear_anchors();
        h.fails.clear();
      } else if (fail && any_anchor()) {
        while (h.fails.items.size() > h.fails.head && h.fails.items.back().threshold >= *fail) h.fails.items.pop_back();
        ++p_.work.entries_added;
        h.fails.items.push_back(Entry{j, *fail});
      }
    }
    if (anchor && held_keyed) {
      // S14: an anchor for every U of its key leaves none before it of
      // that key; it waits for S6's failing timepoint after it.
      TimedList<Entry>& anchors = h.held_anchors[held_number];
      if (*anchor == kMin) anchors.clear();
      while (!anchors.empty() && anchors.items.back().threshold >= *anchor) anchors.items.pop_back();
      if (keyed && (anchors.empty() || anchors.items.back().next != Entry::kNone)) {
        h.held_waiting.push_back(held_number);
      }
      ++p_.work.entries_added;
      anchors.items.push_back(Entry{j, *anchor});
      if (!h.newest_anchor) h.oldest_anchor = j;
      h.newest_anchor = j;
    } else if (anchor) {
      if (*anchor == kMin) {
        // An anchor for every U: nothing before it answers any node.
        h.anchors.clear();
        h.fails.clear();
      }
      while (!h.anchors.empty() && h.anchors.items.back().threshold >= *anchor) h.anchors.items.pop_back();
      ++p_.work.entries_added;
      h.anchors.items.push_back(Entry{j, *anchor});
    }
    ++j;
  }
  h.upto = std::max(h.upto, i + 1);
  // What has left the longest window, and the failures before the oldest
  // anchor left (S3).
  auto left = [&](const Entry& e) { return !within(keep, e.at); };
  if (held_keyed) {
    // S14: per key; the oldest and the lists' size made exact.
    h.oldest_anchor.reset();
    h.held_bytes = 0;
    if (h.newest_anchor && !within(keep, *h.newest_anchor)) clear_anchors();
    for (TimedList<Entry>& anchors : h.held_anchors) {
      if (h.newest_anchor) anchors.drop_while(left);
      if (anchors.empty()) anchors.clear();
      if (!anchors.empty())
        h.oldest_anchor =
            std::min(h.oldest_anchor.value_or(anchors.items[anchors.head].at), anchors.items[anchors.head].at);
      h.held_bytes += anchors.bytes();
    }
  } else {
    h.anchors.drop_while(left);
  }
  if (!any_anchor()) {
    h.anchors.clear();
    h.fails.clear();
  } else {
    const std::uint32_t oldest = oldest_anchor();
    h.fails.drop_while([&](const Entry& e) { return e.at <= oldest; });
  }
  if (reads_no_variable) last = SinceWindowShape::LastCall{&h, index_.id(), p_.requests.serial(), p_.kept.drops, i};
  return answer(h);
}

Cands Run::shared_since_steps(const ConditionKind::Since& n, std::span<const Condition* const> key_lhs,
                              const Frame* f) {
  if (key_lhs.empty()) return since_steps(n, f);
  Cands steps = cands(*n.anchor, f);
  for (const Condition* lhs : key_lhs) {
    if (steps.all) break;
    const std::optional<Cands> fails = failure_cands(*lhs, f);
    if (!fails || fails->all) {
      steps = Cands{};
    } else {
      steps.lists.append(fails->lists);
    }
  }
  return steps;
}

std::optional<std::int64_t> Run::distance_back(const Condition& x_part, std::uint32_t j, std::int64_t longest,
                                               const Frame* f) {
  const std::int64_t now = trace_.at(j).timestamp;
  std::optional<std::int64_t> best;
  // The timestamps a timepoint must have to come closer than `best`.
  auto lowest = [&] {
    return best ? interpreter::eval::saturating_sub(now, *best - 1) : interpreter::eval::saturating_sub(now, longest);
  };
  Down down(cands(x_part, f), j);
  std::uint32_t x;
  while (down.next(x)) {
    ++p_.work.scanned;
    const std::int64_t then = trace_.at(x).timestamp;
    if (then <= now && then >= lowest() && eval(x_part, x, f)) {
      if (best) ++p_.kept.edges.since_window_closer_x;
      best = interpreter::eval::saturating_sub(now, then);
      if (*best == 0) break;
    }
    if (x == 0) break;
    // Only a timepoint below x stamped from `lowest` to now can come closer:
    // told by the largest timestamps, else found in the tree.
    const std::int64_t lo = lowest();
    const std::optional<bool> none = none_in_upto(x - 1, lo, now);
    if (none.value_or(false)) break;
    if (!none) {
      const std::optional<std::uint32_t> next = index_.timestamps().last_in(lo, now, x - 1);
      if (!next) break;
      down.skip_to(*next);
    }
  }
  return best;
}

bool Run::window_reaches_dropped(const void* shape, const SinceWindowHistory& kept, const Window& w, std::uint32_t i) {
  if (p_.kept.dropped_nodes.contains(shape)) return false;
  std::optional<std::int64_t> low = kept.low_for(w.length, i);
  return !none_within(w, kept.from - 1, i, low);
}

namespace {

// Moves the first timepoint a timed state keeps to `from`
// (LogIndex::keep_from): on, dropping what lies before it; back, when a
// window reaches what it dropped (`reaches`), taking the log in again from
// there, once for every node, rather than scanned below for each (counted
// in `taken_again`). (Each state fills only its own lists: a binder's
// `entries` and `blocked`, the windows' `deciding` and `fails`; the others
// stay empty.)
template <typename Reaches>
void follow_keep_from(SinceWindowHistory& h, std::uint32_t from, const Reaches& reaches, std::uint64_t& taken_again) {
  if (from > h.from) {
    h.from = from;
    auto before = [&](const auto& e) { return e.at < from; };
    h.entries.drop_while(before);
    h.deciding.drop_while(before);
    h.anchors.drop_while(before);
    h.fails.drop_while(before);
    h.blocked.drop_while([&](const SinceWindowHistory::Blocked& e) {
      if (!before(e)) return false;
      h.blocked_bytes -= e.bytes();
      return true;
    });
    for (auto& anchors : h.held_anchors) anchors.drop_while(before);
  } else if (from < h.from && reaches(h)) {
    ++taken_again;
    h.entries.clear();
    h.deciding.clear();
    h.anchors.clear();
    h.fails.clear();
    h.blocked.clear();
    h.blocked_bytes = 0;
    for (auto& anchors : h.held_anchors) anchors.clear();
    h.from = h.upto = from;
  }
}

}  // namespace

std::optional<bool> Run::timed_formerly_since(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                              const Frame* f) {
  const FormerlySinceNode& node = p_.kept.formerly_since_nodes.at(&c);
  FormerlySinceShape& shape = *node.shape;
  // Every W0 saturating, the state keeps the least timestamps (S10); some
  // but not all, it would keep every timepoint: the nodes keep their own.
  const bool ever = shape.shortest == kMax || (shape.shortest >= index_.span() && !shape.parted);  // S12, S13
  if (shape.longest == kMax && !ever) return std::nullopt;
  using Entry = SinceWindowHistory::Entry;
  const auto& required = std::get<Predicate>(shape.required->kind.v);
  const auto& since = std::get<ConditionKind::Since>(shape.since->kind.v);
  // Of a keyed lhs of several keys (S11), its keyed part; of one key, the
  // first node's lhs is every node's.
  const KeyedPart* const keyed = shape.lhs_keyed && shape.keys.size() > 1 ? &*shape.lhs_keyed : nullptr;
  using Blocked = SinceWindowHistory::Blocked;
  // The least W under which S holds at j under g (S8): the least distance
  // back to an anchor after which the lhs has held, met going down until
  // the lhs fails or nothing below can come closer. Of a keyed lhs (S11),
  // the scan passes the failures of the nodes' keys and stops where the lhs
  // fails for every node's key; where it fails for some of them only, those
  // keys' scans stop there: each is listed in `parted` (by number, sorted)
  // with the least distance met so far (S13), the scan going on for the
  // others. Every W0 saturating (S10 keeps no such timepoint), `apart`
  // instead, and no threshold.
  bool apart = false;
  std::vector<std::uint32_t> parted;
  std::vector<std::int64_t> parted_at;
  auto threshold = [&](std::uint32_t j, const Frame* g) -> std::optional<std::int64_t> {
    const std::int64_t now = trace_.at(j).timestamp;
    std::optional<std::int64_t> best;
    parted.clear();
    parted_at.clear();
    auto part = [&](std::uint32_t number) {
      const auto at = std::lower_bound(parted.begin(), parted.end(), number);
      if (at != parted.end() && *at == number) return;
      parted_at.insert(parted_at.begin() + (at - parted.begin()), best.value_or(Blocked::kNoAnchor));
      parted.insert(at, number);
    };
    const Cands steps = shared_since_steps(
        since, keyed ? std::span<const Condition* const>(shape.key_lhs) : std::span<const Condition* const>(), g);
    Down down(steps, j);
    std::uint32_t k;
    while (down.next(k)) {
      ++p_.work.scanned;
      const std::int64_t then = trace_.at(k).timestamp;
      if (then <= now) {
        const std::int64_t gap = interpreter::eval::saturating_sub(now, then);
        if (gap <= shape.longest_since && (!best || gap < *best) && eval(*since.anchor, k, g)) {
          best = gap;
          if (gap == 0) break;
        }
      }
      if (k == 0) break;
      if (!keyed) {
        if (!eval(*since.lhs, k, g)) break;
      } else {
        // The lhs holds for every key, none, only the one carried or every
        // one but it: of the nodes' keys, for all of them or none unless
        // the carried one is a node's.
        Value key;
        KeySet s = key_set(*keyed, k, g, false, key);
        const auto carried = s == KeySet::Only || s == KeySet::AllBut ? shape.keys.find(key) : shape.keys.end();
        if ((s == KeySet::Only || s == KeySet::AllBut) && carried == shape.keys.end()) {
          s = s == KeySet::Only ? KeySet::None : KeySet::Every;
        }
        if (s == KeySet::None) break;
        if (s != KeySet::Every) {
          if (ever) {
            apart = true;
            return std::nullopt;
          }
          // S13: the keys for which it fails stop here.
          if (s == KeySet::AllBut) {
            part(carried->second);
          } else {
            for (std::uint32_t n = 0; n < shape.keys.size(); ++n) {
              if (n != carried->second) part(n);
            }
          }
          if (parted.size() == shape.keys.size()) break;
        }
      }
      const std::int64_t lo = best ? interpreter::eval::saturating_sub(now, *best - 1)
                                   : interpreter::eval::saturating_sub(now, shape.longest_since);
      if (none_in_upto(k - 1, lo, now).value_or(false)) break;
    }
    // A key whose scan stopped at the least distance met at all is not
    // apart.
    std::size_t kept = 0;
    for (std::size_t n = 0; n < parted.size(); ++n) {
      if (best && parted_at[n] == *best) continue;
      parted[kept] = parted[n];
      parted_at[kept++] = parted_at[n];
    }
    parted.resize(kept);
    parted_at.resize(kept);
    return best;
  };
  // Whether an entry answers the node under its W: by the threshold of the
  // node's key, its own where its scan stopped apart (S13), else the
  // entry's.
  auto answers_node = [&](std::int64_t common, std::span<const std::uint32_t> keys, std::span<const std::int64_t> own) {
    if (!keys.empty()) {
      const auto at = std::lower_bound(keys.begin(), keys.end(), *node.key);
      if (at != keys.end() && *at == *node.key) {
        const std::int64_t t = own[static_cast<std::size_t>(at - keys.begin())];
        return t != Blocked::kNoAnchor && t <= node.since;
      }
    }
    return common <= node.since;
  };
  // The threshold of the body at j (A matched, S under its bindings).
  auto body = [&](std::uint32_t j) -> std::optional<std::int64_t> {
    std::optional<NewBindings> bound = match_predicate(required, j, f);
    if (!bound) return std::nullopt;
    Frame ext{f, Frame::Kind::BindMap, &*bound};
    return threshold(j, bound->empty() ? f : &ext);
  };
  // S9: the newest entry under W (the last of `anchors` at most W) answers
  // when it lies within W0; else the older entries are gone down from it,
  // and below `from` the log, for this node alone (nothing kept: a window
  // that reaches there belongs to a request that came late). An entry
  // whose keys stopped apart answers by the node's key (S13); one newer
  // than the newest under W has a threshold above W for every key.
  auto answer_low = [&](const SinceWindowHistory& h, std::optional<std::int64_t>& low) -> std::optional<bool> {
    ++p_.kept.edges.since_window_answers;
    if (h.ever) {
      // S10: the least timestamp under W, at most ts(i); none missing but
      // in a state made again after the budget dropped it.
      ++p_.kept.edges.since_window_least;
      const auto begin = h.anchors.items.begin() + static_cast<std::ptrdiff_t>(h.anchors.head);
      const auto above = std::upper_bound(begin, h.anchors.items.end(), node.since,
                                          [](std::int64_t u, const Entry& e) { return u < e.threshold; });
      if (above != begin && trace_.at(std::prev(above)->at).timestamp <= w.now) return true;
      if (h.from == 0) return false;
      return std::nullopt;
    }
    auto below_from = [&]() -> std::optional<bool> {
      if (h.from == 0 || none_within(w, h.from - 1, i, low)) return false;
      ++p_.kept.edges.since_window_scans_below;
      ++p_.work.kept_refused;
      Down down(h.cands, h.from - 1);
      return first_within(down, w,
                          [&](std::uint32_t j) -> std::optional<bool> {
                            const std::optional<std::int64_t> t = body(j);
                            if (t && answers_node(*t, parted, parted_at)) return true;
                            return std::nullopt;
                          })
          .value_or(false);
    };
    const auto begin = h.anchors.items.begin() + static_cast<std::ptrdiff_t>(h.anchors.head);
    const auto newest = std::upper_bound(begin, h.anchors.items.end(), node.since,
                                         [](std::int64_t u, const Entry& e) { return u < e.threshold; });
    // Whether an entry answers the node by its key (S13); of one whose keys
    // stopped apart, found by its place.
    auto answers_at = [&](const Entry& e) {
      if (e.next == Entry::kNone) return true;
      ++p_.kept.edges.since_window_parted_read;
      const auto b =
          std::lower_bound(h.blocked.items.begin() + static_cast<std::ptrdiff_t>(h.blocked.head), h.blocked.items.end(),
                           e.at, [](const Blocked& x, std::uint32_t a) { return x.at < a; });
      return answers_node(b->threshold, b->keys, b->thresholds);
    };
    if (newest == begin) return below_from();
    const std::uint32_t at = std::prev(newest)->at;
    if (within(w, at) && answers_at(*std::prev(newest))) return true;
    if (none_within(w, at, i, low)) return false;
    ++p_.kept.edges.since_window_timed_walks;
    const auto entries_begin = h.entries.items.begin() + static_cast<std::ptrdiff_t>(h.entries.head);
    auto k = std::lower_bound(entries_begin, h.entries.items.end(), at,
                              [](const Entry& e, std::uint32_t a) { return e.at < a; });
    while (k != entries_begin) {
      --k;
      ++p_.work.entries_read;
      if (k->threshold <= node.since && within(w, k->at) && answers_at(*k)) return true;
      if (none_within(w, k->at, i, low)) return false;
    }
    return below_from();
  };
  auto answer = [&](const SinceWindowHistory& h) {
    std::optional<std::int64_t> low = h.low_for(w.length, i);
    const auto out = answer_low(h, low);
    if (low) h.low = SinceWindowHistory::Low{i, w.length, *low};
    return out;
  };
  bool unbound = true;
  for (const std::string& name : p_.info(d, c).vars) unbound = unbound && !lookup(env_, f, name);
  SinceWindowShape::LastCall& last = shape.last_call;
  auto fits = [&](const SinceWindowHistory& h) {
    return h.timed && h.ever == ever && h.kept_for >= shape.longest && h.held_for >= shape.longest_since &&
           h.keys_for >= shape.keys.size();
  };
  if (last_call_serves(last, i, unbound) && fits(*last.history)) {
    return answer(*last.history);
  }
  SinceWindowHistory& h = kept_under(p_.kept.since_windows, &shape, d, c, f);
  if (!fits(h)) {
    // Kept while the log was monotone, or for shorter windows.
    h = SinceWindowHistory{};
    h.timed = true;
    h.ever = ever;
    h.kept_for = shape.longest;
    h.held_for = shape.longest_since;
    h.keys_for = shape.keys.size();
  }
  if (i + 1 < h.upto) return std::nullopt;  // asked behind what it has seen
  auto reaches_dropped = [&](const SinceWindowHistory& kept) { return window_reaches_dropped(&shape, kept, w, i); };
  if (!h.made) {
    h.cands = cands(*shape.required, f);
    h.made = true;
  }
  if (h.upto == 0 && p_.kept.dropped_nodes.contains(&shape)) {
    // Dropped by the budget once, a state made again may be dropped again:
    // it starts at i + 1, what lies before scanned per node (as a timed
    // keyed `since` starts).
    h.from = h.upto = i + 1;
  }
  if (!ever) {
    const std::uint32_t from =
        index_.keep_from(trace_, i, shape.longest, p_.tuning.keep_from_serves, p_.longest_window);
    follow_keep_from(h, from, reaches_dropped, p_.kept.edges.since_window_taken_again);
  }
  // Oldest first, each timepoint once for every node of the shape.
  std::uint32_t j = std::max(h.upto, h.from);
  while (const std::optional<std::uint32_t> next = first_from(h.cands, j, i)) {
    if (ever) {
      // S10: once an entry of at most every W is kept, a timepoint stamped
      // at or after the least timestamp under that W lowers no node's
      // least (each W's is at most that one): only those stamped before it
      // are taken in, found by a search.
      const std::vector<Entry>& items = h.anchors.items;
      const auto above = std::upper_bound(items.begin(), items.end(), shape.shortest_since,
                                          [](std::int64_t u, const Entry& e) { return u < e.threshold; });
      if (above != items.begin()) {
        const std::int64_t least = trace_.at(std::prev(above)->at).timestamp;
        if (trace_.at(*next).timestamp >= least) {
          ++p_.kept.edges.since_window_least_skips;
          const std::optional<std::uint32_t> below =
              least == kMin ? std::nullopt : index_.timestamps().first_in(kMin, least - 1, *next, i);
          if (!below) break;
          j = *below;
          continue;
        }
      }
    }
    ++p_.work.scanned;
    j = *next;
    const std::optional<std::int64_t> t = body(j);
    if (apart && shape.shortest != kMax) {
      // S13: a W0 that only reaches over the log so far answers as a finite
      // one does, whose state keeps the keys apart.
      ++p_.kept.edges.since_window_parted_finite;
      shape.parted = true;
      return timed_formerly_since(d, c, w, i, f);
    }
    if (apart) {
      // S11: the lhs failed for some of the nodes' keys only: the nodes
      // keep their own states.
      ++p_.kept.edges.since_window_keys_apart;
      shape.uneven = true;
      return std::nullopt;
    }
    if (t && ever) {
      // S10: kept unless an entry of at most its threshold has at most its
      // timestamp; it replaces those of at least its threshold that have
      // at least its timestamp (a run from where it goes).
      std::vector<Entry>& items = h.anchors.items;
      const std::int64_t ts = trace_.at(j).timestamp;
      const auto above = std::upper_bound(items.begin(), items.end(), *t,
                                          [](std::int64_t u, const Entry& e) { return u < e.threshold; });
      if (above == items.begin() || trace_.at(std::prev(above)->at).timestamp > ts) {
        const auto at = std::lower_bound(items.begin(), items.end(), *t,
                                         [](const Entry& e, std::int64_t u) { return e.threshold < u; });
        auto end = at;
        while (end != items.end() && trace_.at(end->at).timestamp >= ts) ++end;
        ++p_.work.entries_added;
        items.insert(items.erase(at, end), Entry{j, *t});
      }
    } else if (t) {
      // S13: the keys apart, if any, kept beside the entry (marked), found
      // by its place.
      const Entry e{j, *t, parted.empty() ? Entry::kNone : 0};
      if (!parted.empty()) {
        Blocked& b = h.blocked.items.emplace_back(Blocked{j, *t, parted, parted_at});
        h.blocked_bytes += b.bytes();
      }
      ++p_.work.entries_added;
      h.entries.items.push_back(e);
      while (!h.anchors.empty() && h.anchors.items.back().threshold >= *t) h.anchors.items.pop_back();
      h.anchors.items.push_back(e);
    }
    ++j;
  }
  h.upto = std::max(h.upto, i + 1);
  if (unbound) last = SinceWindowShape::LastCall{&h, index_.id(), p_.requests.serial(), p_.kept.drops, i};
  return answer(h);
}

std::optional<bool> Run::timed_since_windows(NodeData& d, const NameSet& vars, const Window& w, std::uint32_t i,
                                             const Frame* f) {
  // Of several held keys and lhs keys, the node in the shape of its own
  // held literals (S6 holds on a monotone log only).
  const detail::SinceWindowNode* keyed = p_.operators.uses[*d.op]->since_windows;
  const std::size_t keys = keyed->shape->held_keys.size();
  const detail::SinceWindowNode& node =
      keys > 1 && (keyed->shape->lhs_keys.size() > 1 || keys > SinceWindowHistory::kTimedHeldKeys) ? *keyed->literal
                                                                                                   : *keyed;
  SinceWindowShape& shape = *node.shape;
  // S14: of several held keys, each entry an anchor of one key at most,
  // the anchors of each in a list of their own.
  const bool held_keyed = shape.held_keyed && shape.held_keys.size() > 1;
  using Entry = SinceWindowHistory::Entry;
  using Deciding = SinceWindowHistory::Deciding;
  // The threshold of a windowed part at j (S1, S8): kMin when it decides
  // with its `formerly` false, the least distance back to an X when only
  // with it true, none when with neither.
  auto threshold = [&](const WindowedPart& part, std::int64_t longest, std::uint32_t at,
                       bool decides_when) -> std::optional<std::int64_t> {
    if (eval(*part.when_false, at, f) == decides_when) return kMin;
    if (eval(*part.when_true, at, f) != decides_when) return std::nullopt;
    return distance_back(*part.x, at, longest, f);
  };
  // The thresholds of j: under which U its held part holds, and, own, under
  // which V its lhs fails (not asked where the held part holds under every
  // U).
  auto deciding = [&](std::uint32_t j) {
    std::optional<std::int64_t> held, fails;
    std::uint32_t key = 0;
    if (held_keyed) {
      Value carried;
      if (key_set(*shape.held_carried, j, f, false, carried) == KeySet::Only) {
        if (const auto number = shape.held_keys.find(carried); number != shape.held_keys.end()) {
          key = number->second;
          if (shape.held_keyed_window) {
            held = threshold(*shape.held_keyed_window, shape.longest_held, j, true);
          } else if (eval(*shape.held_keyed->body, j, f)) {
            held = kMin;
          }
        }
      }
    } else if (shape.held_window) {
      held = threshold(*shape.held_window, shape.longest_held, j, true);
    } else if (eval(*shape.held, j, f)) {
      held = kMin;
    }
    // Of several held keys, an anchor under every U decides for its key's
    // nodes only.
    if ((held_keyed || held != kMin) && eval(*shape.own, j, f)) {
      if (shape.lhs_window) {
        fails = threshold(*shape.lhs_window, shape.longest_lhs, j, false);
      } else if (!eval(*shape.lhs, j, f)) {
        fails = kMin;
      }
    }
    return Deciding{
        j, held.has_value(), fails.has_value(), static_cast<std::uint16_t>(key), held.value_or(0), fails.value_or(0)};
  };
  // Whether an entry decides for the node, and whether for true.
  auto decides = [&](const Deciding& e, bool& for_true) {
    for_true = e.anchor && (!held_keyed || e.key == *node.held_key) && e.held <= node.held;
    return for_true || (e.fails_some && e.fails <= node.lhs);
  };
  // S8: the newest entry within W that decides for the node.
  auto answer_low = [&](const SinceWindowHistory& h, std::optional<std::int64_t>& low) {
    ++p_.kept.edges.since_window_answers;
    // Below `from`, the log, for this node alone (nothing kept: a window
    // that reaches there belongs to a request that came late).
    auto below_from = [&] {
      if (h.from == 0 || none_within(w, h.from - 1, i, low)) return false;
      ++p_.kept.edges.since_window_scans_below;
      ++p_.work.kept_refused;
      Down down(h.cands, h.from - 1);
      return first_within(down, w,
                          [&](std::uint32_t j) -> std::optional<bool> {
                            bool for_true;
                            if (decides(deciding(j), for_true)) return for_true;
                            return std::nullopt;
                          })
          .value_or(false);
    };
    // Within the monotone stretch that holds i, as S2 answers: the newest
    // anchor for U there, when it lies within W, answers by the least
    // failure after it (every timepoint from it to i lies within W); and
    // when nothing before the stretch lies within W, no anchor within W
    // answers false (and nothing is missing there when `from` lies at or
    // before the stretch).
    const std::vector<std::uint32_t>& starts = index_.stretches();
    const auto after = std::upper_bound(starts.begin(), starts.end(), i);
    const std::uint32_t stretch = after == starts.begin() ? 0 : *std::prev(after);
    if (held_keyed) ++p_.kept.edges.since_window_held_keys;
    const TimedList<Entry>& anchors = held_keyed ? h.held_anchors[*node.held_key] : h.anchors;
    const auto anchors_begin = anchors.items.begin() + static_cast<std::ptrdiff_t>(anchors.head);
    const auto anchor = std::upper_bound(anchors_begin, anchors.items.end(), node.held,
                                         [](std::int64_t u, const Entry& e) { return u < e.threshold; });
    if (anchor != anchors_begin && std::prev(anchor)->at >= stretch && within(w, std::prev(anchor)->at)) {
      const auto fails_begin = h.fails.items.begin() + static_cast<std::ptrdiff_t>(h.fails.head);
      const auto fail = std::upper_bound(fails_begin, h.fails.items.end(), std::prev(anchor)->at,
                                         [](std::uint32_t at, const Entry& e) { return at < e.at; });
      return fail == h.fails.items.end() || fail->threshold > node.lhs;
    }
    if (h.from <= stretch && (stretch == 0 || none_within(w, stretch - 1, i, low))) return false;
    // Down the entries, passing those that do not decide for the node.
    ++p_.kept.edges.since_window_timed_walks;
    const TimedList<Deciding>& list = h.deciding;
    for (std::size_t k = list.items.size(); k > list.head; --k) {
      ++p_.work.entries_read;
      const Deciding& e = list.items[k - 1];
      bool for_true;
      if (decides(e, for_true) && within(w, e.at)) return for_true;
      if (none_within(w, e.at, i, low)) return false;
    }
    return below_from();
  };
  auto answer = [&](const SinceWindowHistory& h) {
    std::optional<std::int64_t> low = h.low_for(w.length, i);
    const auto out = answer_low(h, low);
    if (low) h.low = SinceWindowHistory::Low{i, w.length, *low};
    return out;
  };
  auto kept_for_shape = [&](const SinceWindowHistory& h) {
    return h.timed && h.kept_for >= shape.longest && h.held_for >= shape.longest_held &&
           h.lhs_for >= shape.longest_lhs && h.held_keys_for >= shape.held_keys.size();
  };
  SinceWindowShape::LastCall& last = shape.last_call;
  const bool reads_no_variable = vars.empty();
  if (last_call_serves(last, i, reads_no_variable) && kept_for_shape(*last.history)) {
    return answer(*last.history);
  }
  SinceWindowHistory& h = shape_state(p_.kept.since_windows, shape, d, vars, f);
  if (!kept_for_shape(h)) {
    // Kept while the log was monotone, or for shorter windows.
    h = SinceWindowHistory{};
    h.timed = true;
    h.kept_for = shape.longest;
    h.held_for = shape.longest_held;
    h.lhs_for = shape.longest_lhs;
    h.held_keys_for = shape.held_keys.size();
    if (held_keyed) h.held_anchors.resize(shape.held_keys.size());
  }
  if (i + 1 < h.upto) return std::nullopt;  // asked behind what it has seen
  auto reaches_dropped = [&](const SinceWindowHistory& kept) { return window_reaches_dropped(&shape, kept, w, i); };
  if (!h.made) {
    Cands all = cands(*shape.own, f);
    if (!all.all) {
      Cands more = cands(held_keyed ? *shape.held_keyed->body : *shape.held, f);
      if (more.all) {
        all = Cands{};
      } else {
        all.lists.append(more.lists);
      }
    }
    h.cands = std::move(all);
    h.made = true;
  }
  if (h.upto == 0 && p_.kept.dropped_nodes.contains(&shape)) {
    // Dropped by the budget once, a state made again may be dropped again:
    // it starts at i + 1, what lies before scanned per node.
    h.from = h.upto = i + 1;
  }
  const std::uint32_t from = index_.keep_from(trace_, i, shape.longest, p_.tuning.keep_from_serves, p_.longest_window);
  follow_keep_from(h, from, reaches_dropped, p_.kept.edges.since_window_taken_again);
  // Oldest first, each timepoint once for every node of the shape.
  std::uint32_t j = std::max(h.upto, h.from);
  while (const std::optional<std::uint32_t> next = first_from(h.cands, j, i)) {
    ++p_.work.scanned;
    j = *next;
    const Deciding e = deciding(j);
    if (e.anchor || e.fails_some) {
      ++p_.work.entries_added;
      h.deciding.items.push_back(e);
      if (e.anchor) {
        TimedList<Entry>& anchors = held_keyed ? h.held_anchors[e.key] : h.anchors;
        if (held_keyed) h.held_bytes -= anchors.bytes();
        while (!anchors.empty() && anchors.items.back().threshold >= e.held) anchors.items.pop_back();
        anchors.items.push_back(Entry{j, e.held});
        if (held_keyed) h.held_bytes += anchors.bytes();
      }
      if (e.fails_some) {
        while (!h.fails.empty() && h.fails.items.back().threshold >= e.fails) h.fails.items.pop_back();
        h.fails.items.push_back(Entry{j, e.fails});
      }
    }
    ++j;
  }
  h.upto = std::max(h.upto, i + 1);
  if (reads_no_variable) last = SinceWindowShape::LastCall{&h, index_.id(), p_.requests.serial(), p_.kept.drops, i};
  return answer(h);
}

}  // namespace detail
}  // namespace quorrel::engine::fast
