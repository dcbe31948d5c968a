// Kept states keyed by literal values: the nodes that differ only in their
// windows and in the literal arguments of one predicate P of a part keep one
// history, in which the carried values are keys and each node looks up its
// own (KeyedShape, in histories.h, says why that is exact).
//
// The part's value as a function of P(K) at j is one of four (false, true,
// P(K), !P(K)): P binds nothing and is asked at j only. So at each
// timepoint the part holds for no key, every key, only the key the event
// carries at P's paths, or every key but it (KeySet), told by evaluating P
// with wildcards (P*) and the part with P as a constant true and false; a
// history keeps per key the newest timepoint whose set holds it
// (NewestByKey). The same rule serves a `formerly`'s body (the newest
// timepoint where it holds with the node's key, F6), an operator's held
// part (the newest that decides for true) and its lhs (an own timepoint
// decides for false where the lhs fails, the complement of its set): the
// positions of the literals (one or several, under `!` or not, in a
// `since`'s anchor or lhs) are parameters of one rule. A part whose P lies
// under a temporal operator is not keyed (P would be asked at other
// timepoints than j); it keeps the states of nodes of the same text, or
// those of since_windows.cc (a P in the body of a `formerly` in a `since`'s
// lhs, or in the lhs of a binder's `since`, keyed_part_marker).
//
// Over a log whose timestamps are not monotone, a `formerly` keeps per key
// every timepoint where the body holds with that key only (TimedKeys), and
// in one more list those where it holds for every key or every key but the
// one carried, taken in once for every node, dropped before
// LogIndex::keep_from (or, while every window saturates or reaches as far
// back as the log's timestamps lie apart (Run::saturates_all), the one of least
// timestamp per key, and in the other list the least and the least of
// another key than its), and each node answers from its key's list and the
// other as a History's timed list answers (Run::timed_holds): the body
// holds for its key exactly where one of the two has a timepoint for it,
// and a node passes the runs of its own key in the other at one step each.
// A `since` keeps its anchors so, and per key the newest timepoint where
// its lhs fails: a failure drops every anchor before it (the one at it
// stays), so each node answers from the anchors at or after its key's
// failure; what was dropped before `from` is missing only where that
// failure lies before `from`. A `previous` whose held part is keyed where
// positive, and holds only at its own timepoints, keeps the deciding
// timepoints of every node (each own timepoint decides for every key) with
// the key carried where the held part holds; a relativized `since` keeps
// the timepoints that decide for some node, each with the keys it decides
// for and what for, and its scan stops only at one that decides for every
// node (the gap it leaves lies below a timepoint that decides for each).
// The other keyed shapes (a `previous` whose held part holds elsewhere, a
// `since` whose window saturates) keep the states of nodes of the same
// text there.
//
// Guarded by KeptState.FieldsThatDifferOnly* and KeptState.AKeyedHistory*
// (one kept history, each node its own answers), by
// KeptState.FieldsThatDifferInALiteralShareAKeyedHistoryOverALogThatGoesBack
// and KeptState.FieldsThatDifferInANegatedOrSinceLiteralShare* (one state
// per shape, kept bytes flat, counted, the runs passed and the failures met
// counted), KeptState.KeyedHistoriesOverALogThatGoesBackAnswerAtTheirEdges,
// KeptState.HistoriesOfWindowsThatReachOverTheWholeLogKeepTheirLeastTimestamp
// (least entries while the log's span is within every window, bytes flat;
// every entry again once an event far behind outgrows them),
// FastEval.KeyedRelativizedSinceOperatorsShareOverALogThatGoesBack, and by
// the sharing mode's slices SharingMode.FieldsThatShareCostWhatIdentical-
// CopiesCost, SharingMode.FieldsThatDifferInLiteralsAnywhereShare and
// SharingMode.FieldsThatDifferInALiteralShareOnClocksThatGoBack (work
// counted).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/engine/gaps.h"
#include "src/engine/run.h"
#include "src/engine/since_windows.h"

namespace quorrel::engine::fast {

using detail::KeyedBut;
using detail::KeyedPart;
using detail::KeyedSinceDeciding;
using detail::KeySet;
using detail::NodeData;
using temporal::Condition;
using temporal::ConditionKind;
using temporal::Predicate;
using temporal::Term;

namespace {

// Moves where a list of deciding timepoints starts up to `from`, dropping
// the entries before it (an entry's timepoint is its `entry` but for the
// two low flag bits).
// The timed state of a keyed history that a relativized operator's scan
// reads, kept for `length`. One kept while the log was monotone starts
// again, and so does one that dropped what lies before the window it was
// kept for, when a node with a longer window has come to share it (as an
// operator's own scan does). Null, and `refused`, when asked behind what it
// has seen.
detail::TimedKeys* timed_for_scan(detail::KeyedHistory& h, std::int64_t length, std::uint32_t top, bool& refused) {
  if (!h.timed || h.kept_for < length) {
    h = detail::KeyedHistory{};
    h.kept_for = length;
    h.timed = std::make_unique<detail::TimedKeys>();
  }
  if (top + 1 < h.upto) {
    refused = true;
    return nullptr;
  }
  return h.timed.get();
}

template <class List>
void drop_deciding_before(std::uint32_t& kept_from, List& list, std::uint32_t from) {
  if (from <= kept_from) return;
  kept_from = from;
  list.drop_while([&](const auto& e) { return (e.entry >> 2) < from; });
}

// The P of a part: the first predicate, depth first, reached through `&&`,
// `||`, `!` and `exists` only, with a literal argument and no variable;
// the child positions that lead to it, and whether only `&&` and `exists`
// do. Walked with a stack: `&&` chains may be long.
struct Found {
  const Predicate* p = nullptr;
  std::vector<std::size_t> steps;
  bool positive = true;
};
Found find_keyed(const Condition& part) {
  struct Visit {
    const Condition* c;
    std::size_t parent;
    std::size_t child;
    bool positive;
  };
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<Visit> seen{{&part, kNone, 0, true}};
  std::vector<std::size_t> stack{0};
  Found out;
  while (!stack.empty()) {
    const std::size_t at = stack.back();
    stack.pop_back();
    const Visit v = seen[at];
    const ConditionKind& kind = v.c->kind;
    if (const auto* p = kind.get_if<Predicate>()) {
      bool literal = false, binds = false;
      for (const temporal::NamedArg& arg : p->args) {
        const auto source = interpreter::eval::term_source(arg.value);
        literal = literal || source == interpreter::eval::TermSource::Literal;
        binds = binds || source == interpreter::eval::TermSource::Var;
      }
      if (!literal || binds) continue;
      out.p = p;
      out.positive = v.positive;
      for (std::size_t k = at; seen[k].parent != kNone; k = seen[k].parent) out.steps.push_back(seen[k].child);
      std::ranges::reverse(out.steps);
      return out;
    }
    const bool positive = kind.is<ConditionKind::And>() || kind.is<ConditionKind::Exists>();
    if (!positive && !kind.is<ConditionKind::Or>() && !kind.is<ConditionKind::Not>()) continue;
    std::vector<const Condition*> children;
    temporal::for_each_child(*v.c, [&](const Condition& child) { children.push_back(&child); });
    for (std::size_t k = children.size(); k-- > 0;) {
      seen.push_back(Visit{children[k], at, k, v.positive && positive});
      stack.push_back(seen.size() - 1);
    }
  }
  return out;
}

// A copy of `part` (sharing what it leaves as it is) with `place` applied
// to the node at `steps`; that node's address in the copy.
template <typename Place>
std::unique_ptr<Condition> copy_with(const Condition& part, std::span<const std::size_t> steps, Place&& place,
                                     const Condition** at_out = nullptr) {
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
  place(*at);
  if (at_out) *at_out = at;
  return out;
}

// Appends to `out` a text that two values share exactly when they are
// domain-equal (F1), for the scalars a literal can be; a set or a record
// (which an event may carry where a literal stands, and which equals no
// literal) is written as `?`, which no scalar's text is.
void write_key(const Value& v, std::string& out) {
  auto text = [&](char tag, std::string_view s) { out += fmt::format("{}{}:{}", tag, s.size(), s); };
  switch (v.tag()) {
    case Value::Tag::Null: out += 'n'; return;
    case Value::Tag::Bool: out += *v.as_bool() ? "b1" : "b0"; return;
    case Value::Tag::Long: out += fmt::format("l{};", *v.as_long()); return;
    case Value::Tag::Decimal:
      // A Cedar decimal compares by its number, any other text by itself.
      if (const auto n = interpreter::value::cedar_decimal_value(*v.as_decimal())) {
        out += fmt::format("d{};", *n);
      } else {
        text('t', *v.as_decimal());
      }
      return;
    case Value::Tag::String: text('s', *v.as_string()); return;
    case Value::Tag::Entity:
      text('e', v.as_entity()->entity_type);
      text('i', v.as_entity()->id);
      return;
    case Value::Tag::Set:
    case Value::Tag::Record: out += '?'; return;
  }
}

// The key of a tuple of values: the value itself, or one string of their
// texts (write_key), hashed and compared as one value.
Value key_of(std::vector<Value>&& values) {
  if (values.size() == 1) return std::move(values[0]);
  std::string out;
  for (const Value& v : values) write_key(v, out);
  return Value::string(std::move(out));
}

// The part whose P is `found.p` (found by find_keyed), made once per shape.
KeyedPart keyed_part(const Condition& part, const Found& found) {
  KeyedPart out;
  std::vector<std::size_t> literal;
  for (std::size_t a = 0; a < found.p->args.size(); ++a) {
    if (interpreter::eval::term_source(found.p->args[a].value) != interpreter::eval::TermSource::Literal) continue;
    literal.push_back(a);
    out.paths.push_back(interpreter::eval::split_dots(found.p->args[a].path));
  }
  out.positive = found.positive;
  out.body = copy_with(
      part, found.steps,
      [&](Condition& at) {
        auto& wild = std::get<Predicate>(at.kind.v);
        QUORREL_ASSERT(wild == *found.p, "the copy's predicate stands where the part's does");
        for (const std::size_t a : literal) wild.args[a].value = Term{Term::Wildcard{}};
      },
      &out.predicate);
  if (!out.positive) {
    auto constant = [](bool value) {
      return [value](Condition& at) {
        at = Condition(ConditionKind{ConditionKind::Comparison{Term{Term::Long{0}}, Term{Term::Long{value ? 0 : 1}},
                                                               temporal::CmpOp::Eq}},
                       at.span);
      };
    };
    out.when_true = copy_with(part, found.steps, constant(true));
    out.when_false = copy_with(part, found.steps, constant(false));
  }
  return out;
}

}  // namespace

bool Program::State::make_keyed(
    NodeData& d, const Condition& c, std::span<const Condition* const> parts, const temporal::WithinClause& within,
    const std::function<std::optional<std::string>(std::span<const Term* const>)>& text_of) {
  std::vector<Found> found;
  std::vector<const Term*> marks;
  std::vector<std::vector<Value>> keys(parts.size());
  for (std::size_t k = 0; k < parts.size(); ++k) {
    found.push_back(parts[k] ? find_keyed(*parts[k]) : Found{});
    if (!found.back().p) continue;
    for (const temporal::NamedArg& arg : found.back().p->args) {
      if (interpreter::eval::term_source(arg.value) != interpreter::eval::TermSource::Literal) continue;
      std::optional<Value> value = interpreter::eval::term_value(detail::NoReader{}, arg.value);
      if (!value) return false;
      marks.push_back(&arg.value);
      keys[k].push_back(std::move(*value));
    }
  }
  if (marks.empty()) return false;
  std::optional<std::string> text = text_of(marks);
  if (!text) return false;
  for (const std::uint32_t number : d.history_numbers) *text += fmt::format(" {}", number);
  auto [at, fresh] = kept.keyed_shapes.try_emplace(std::move(*text));
  detail::KeyedShape& shape = at->second;
  if (fresh) {
    if (found[0].p) shape.held = keyed_part(*parts[0], found[0]);
    if (found.size() > 1 && found[1].p) shape.lhs = keyed_part(*parts[1], found[1]);
  }
  shape.longest = std::max(shape.longest, window(d, within));
  shape.shortest = std::min(shape.shortest, window(d, within));
  // The first keyed part's key in the node's data, a second one beside the
  // shape (rare: literals in both sides of a `since`).
  d.literal.reset();
  for (std::vector<Value>& key : keys) {
    if (key.empty()) continue;
    if (!d.literal) {
      d.literal = key_of(std::move(key));
    } else {
      shape.second_keys.insert_or_assign(&c, key_of(std::move(key)));
    }
  }
  d.keyed = &shape;
  return true;
}

namespace detail {

std::optional<KeyedMarker> keyed_marker(const Condition& x) {
  const Found found = find_keyed(x);
  if (!found.positive) return std::nullopt;
  return keyed_part_marker(x);
}

std::optional<KeyedMarker> keyed_part_marker(const Condition& x) {
  const Found found = find_keyed(x);
  if (!found.p) return std::nullopt;
  KeyedMarker out;
  std::vector<Value> values;
  for (const temporal::NamedArg& arg : found.p->args) {
    if (interpreter::eval::term_source(arg.value) != interpreter::eval::TermSource::Literal) continue;
    std::optional<Value> value = interpreter::eval::term_value(detail::NoReader{}, arg.value);
    if (!value) return std::nullopt;
    out.marks.push_back(&arg.value);
    values.push_back(std::move(*value));
  }
  out.part = keyed_part(x, found);
  out.key = key_of(std::move(values));
  return out;
}

KeySet Run::key_set(const KeyedPart& part, std::uint32_t j, const Frame* f, bool need_match, Value& key) {
  auto holds = [&](const Condition& c) { return need_match ? nonempty(c, j, f) : eval(c, j, f); };
  auto carried = [&](KeySet s) {
    std::vector<Value> values;
    for (const std::vector<std::string>& path : part.paths) {
      const Value* v = trace_.at(j).data.field_path(path);
      QUORREL_ASSERT(v, "a wildcard argument matches only where the event carries a value at its path");
      values.push_back(*v);
    }
    key = key_of(std::move(values));
    return s;
  };
  if (part.positive) return holds(*part.body) ? carried(KeySet::Only) : KeySet::None;
  if (!eval(*part.predicate, j, f)) return holds(*part.when_false) ? KeySet::Every : KeySet::None;
  const bool when_true = holds(*part.when_true);
  if (when_true == holds(*part.when_false)) return when_true ? KeySet::Every : KeySet::None;
  if (!when_true) ++p_.kept.edges.keyed_all_but;
  return carried(when_true ? KeySet::Only : KeySet::AllBut);
}

namespace {

// Sweeps out the entries for only a key that have left the longest window
// (`kept`: whether a timepoint lies within it).
template <typename Kept>
void sweep(KeyedHistory& h, Kept&& kept) {
  const std::size_t size = h.holds.only.size() + h.fails.only.size();
  if (size < 2 * h.swept + 64) return;
  auto gone = [&](const auto& entry) { return !kept(entry.second); };
  std::erase_if(h.holds.only, gone);
  std::erase_if(h.fails.only, gone);
  h.swept = h.holds.only.size() + h.fails.only.size();
}

}  // namespace

// formerly (boolean or non-empty) from the history of its KeyedShape: the
// newest timepoint where the shape's body holds with the node's key.
std::optional<bool> Run::keyed_formerly(NodeData& d, const Condition& c, const ConditionKind::Formerly& n,
                                        const Window& w, std::uint32_t i, const Frame* f, bool need_match) {
  // While the node's own body has held nowhere, its value (or another
  // argument's) has not been carried yet: nothing to look up.
  if (guard(d, *n.body)) return false;
  if (!index_.monotone()) return timed_keyed_formerly(d, c, w, i, f, need_match);
  KeyedShape& shape = *d.keyed;
  const KeyedPart& part = *shape.held;
  const Value* key = d.literal ? &*d.literal : nullptr;
  auto answer = [&](const KeyedHistory& h) {
    const std::optional<std::uint32_t> newest = h.holds.newest(key);
    return newest && within(w, *newest);
  };
  KeyedShape::LastCall& last = shape.last_call;
  const bool reads_no_variable = p_.info(d, c).vars.empty();
  if (last_call_serves(last, i, reads_no_variable) && last.history->kept_for >= shape.longest) {
    return answer(*last.history);
  }
  KeyedHistory& h = kept_under(p_.kept.keyed, &shape, d, c, f);
  if (i + 1 < h.upto) return std::nullopt;  // asked behind what it has seen
  const Window keep{w.now, shape.longest};
  if (h.kept_for < keep.length || h.timed) {
    // Kept for a shorter window, before a node with a longer one came.
    h = KeyedHistory{};
    h.kept_for = keep.length;
  }
  std::uint32_t j = first_within(keep, h.upto, i);
  // Everything kept lies before the window of i, so of every later one too.
  if (j > h.upto) h.holds.clear();
  const Cands body = kept_cands(h.cands, h.made, [&] { return cands(*part.body, f); });
  // Oldest first, as for every history.
  while (std::optional<std::uint32_t> next = first_from(body, j, i)) {
    ++p_.work.scanned;
    j = *next;
    Value carried;
    const KeySet s = key_set(part, j, f, need_match, carried);
    if (s == KeySet::Only || s == KeySet::AllBut) ++p_.work.entries_added;
    h.holds.add(s, std::move(carried), j);
    h.upto = ++j;
  }
  h.upto = i + 1;
  if (reads_no_variable) last = KeyedShape::LastCall{&h, index_.id(), p_.requests.serial(), p_.kept.drops, i};
  sweep(h, [&](std::uint32_t at) { return within(keep, at); });
  return answer(h);
}

// formerly over a log that is not monotone: per key, every timepoint where
// the body holds with it, kept, dropped and answered as a History does for
// one node (histories.cc, open_history and kept_formerly), so that each
// node's answer is the one its own history would give, or none where that
// one would leave the call to a scan.
std::optional<bool> Run::timed_keyed_formerly(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                              const Frame* f, bool need_match) {
  KeyedShape& shape = *d.keyed;
  const KeyedPart& part = *shape.held;
  const Value& key = *d.literal;
  const Window keep{w.now, shape.longest};
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Every window holds every timepoint at or before its now: the longest
  // saturates, and the shortest too or it reaches as far back as the log's
  // timestamps lie apart (Run::saturates_all).
  const bool saturating = keep.length == kMax && (shape.shortest == kMax || shape.shortest >= index_.span());
  // The history another node brought up to i under this request answers,
  // unless it keeps least entries and a node of a window that does not
  // saturate has joined the shape since (nodes join as they are first
  // asked), or the log's span has outgrown a window: those entries do not
  // answer for it, and it starts again below.
  KeyedShape::LastCall& last = shape.last_call;
  const bool reads_no_variable = p_.info(d, c).vars.empty();
  if (last_call_serves(last, i, reads_no_variable) && last.history->timed && last.history->timed->least == saturating &&
      last.history->kept_for >= shape.longest) {
    return timed_keyed_answer(*last.history, &key, w, i);
  }
  KeyedHistory& h = kept_under(p_.kept.keyed, &shape, d, c, f);
  // One kept while the log was monotone remembers only the newest
  // timepoints, and least entries do not answer for a shorter window come
  // to share them: either starts again, before it is asked whether it is
  // behind.
  if (!h.timed || h.timed->least != saturating) {
    if (h.timed && h.timed->least && h.upto > 0) ++p_.kept.edges.keyed_least_restarts;
    const std::int64_t kept_for = h.kept_for;
    h = KeyedHistory{};
    h.kept_for = kept_for;
    h.timed = std::make_unique<TimedKeys>();
    h.timed->least = saturating;
  }
  if (i + 1 < h.upto) return std::nullopt;  // asked behind what it has seen
  // Kept for a shorter window, it has only dropped more than it must, which
  // the answers take into account (`from`).
  h.kept_for = std::max(h.kept_for, keep.length);
  TimedKeys& t = *h.timed;
  std::optional<std::int64_t> low;
  if (saturating && t.from > 0 && !none_within(keep, t.from - 1, i, low)) {
    // What it left out before `from` has come within the window: made whole.
    h.upto = 0;
    t = TimedKeys{};
    t.least = true;
  }
  if (h.upto == 0 && p_.kept.dropped_nodes.contains(&shape) &&
      (!saturating || (i > 0 && none_within(keep, i - 1, i, low)))) {
    // Dropped by the budget once, a history made again may be dropped again:
    // it starts at i + 1, and the nodes scan until what lies before has left
    // their windows (as open_history does).
    t.from = h.upto = i + 1;
    return std::nullopt;
  }
  if (!saturating) {
    t.from = std::max(t.from, index_.keep_from(trace_, i, keep.length, p_.tuning.keep_from_serves, p_.longest_window));
  }
  std::uint32_t j = std::max(h.upto, t.from);
  const Cands body = kept_cands(h.cands, h.made, [&] { return cands(*part.body, f); });
  // Oldest first, each timepoint once for every node of the shape.
  while (std::optional<std::uint32_t> next = first_from(body, j, i)) {
    ++p_.work.scanned;
    j = *next;
    Value carried;
    switch (key_set(part, j, f, need_match, carried)) {
      case KeySet::None: break;
      case KeySet::Only: timed_keyed_add(t, std::move(carried), j); break;
      case KeySet::Every: timed_but_add(t, true, Value{}, j); break;
      case KeySet::AllBut: timed_but_add(t, false, std::move(carried), j); break;
    }
    h.upto = ++j;
  }
  h.upto = std::max(h.upto, i + 1);
  timed_keyed_sweep(t);
  if (reads_no_variable) last = KeyedShape::LastCall{&h, index_.id(), p_.requests.serial(), p_.kept.drops, i};
  return timed_keyed_answer(h, &key, w, i);
}

void Run::timed_keyed_sweep(TimedKeys& t) {
  t.but.drop_while([&](const KeyedBut& e) { return e.at < t.from; });
  if (t.entries < 2 * t.swept + 64) return;
  // What lies before `from` goes from every list, the lists left empty
  // with it, once they have grown by half (at least 64) since last time.
  t.entries = 0;
  for (auto it = t.lists.begin(); it != t.lists.end();) {
    ++p_.work.entries_read;
    it->second.drop_while([&](std::uint32_t at) { return at < t.from; });
    if (it->second.empty()) {
      it = t.lists.erase(it);
    } else {
      t.entries += it->second.items.size() - it->second.head;
      ++it;
    }
  }
  t.swept = t.entries;
}

std::optional<bool> Run::timed_keyed_answer(KeyedHistory& h, const Value* key, const Window& w, std::uint32_t i,
                                            std::optional<std::uint32_t> floor) {
  TimedKeys& t = *h.timed;
  // Below a floor nothing counts (no entry, kept or missing): what is
  // missing is what lies before `from` and not below the floor.
  std::uint32_t from = t.from;
  if (floor && *floor >= from) from = 0;
  const std::uint32_t lo = floor.value_or(0);
  std::optional<std::int64_t> low;
  std::optional<bool> only;
  const auto it = key ? t.lists.find(*key) : t.lists.end();
  if (it == t.lists.end()) {
    // No timepoint kept: as an empty list answers.
    static const TimedList<std::uint32_t> kNone;
    only = timed_holds(kNone, from, w, i, low);
  } else {
    it->second.drop_while([&](std::uint32_t at) { return at < t.from; });
    only = lo == 0 ? timed_holds(it->second, from, w, i, low) : timed_answer_from(it->second, lo, from, w, i, low);
  }
  // The part holds for the key where either list has a timepoint of its:
  // one within the window in either answers true, and the two miss the
  // same timepoints (those before `from`). An empty `but` list answers as
  // an empty key's list does.
  if (only.value_or(false) || t.but.empty()) return only;
  const std::optional<bool> but = timed_but_answer(t.but, key, lo, from, w, i, low);
  if (but.value_or(false)) return true;
  if (!only || !but) return std::nullopt;
  return false;
}

std::optional<bool> Run::timed_answer_from(const TimedList<std::uint32_t>& list, std::uint32_t lo, std::uint32_t from,
                                           const Window& w, std::uint32_t i, std::optional<std::int64_t>& low) {
  for (std::size_t k = list.items.size(); k > list.head; --k) {
    ++p_.work.entries_read;
    const std::uint32_t j = list.items[k - 1];
    if (j < lo) {
      ++p_.kept.edges.keyed_below_failure;
      break;
    }
    if (within(w, j)) return true;
    if (none_within(w, j, i, low)) return false;
  }
  if (from == 0 || none_within(w, from - 1, i, low)) return false;
  return std::nullopt;
}

std::optional<bool> Run::timed_but_answer(const TimedList<KeyedBut>& list, const Value* key, std::uint32_t lo,
                                          std::uint32_t from, const Window& w, std::uint32_t i,
                                          std::optional<std::int64_t>& low) {
  auto past_end = [&]() -> std::optional<bool> {
    if (from == 0 || none_within(w, from - 1, i, low)) return false;
    return std::nullopt;
  };
  if (list.most < bounds(w).lo || list.least > w.now) {
    ++p_.work.entries_read;
    return past_end();
  }
  // Newest first, as timed_answer goes down a list, passing the entries of
  // the node's own key (for which the part does not hold there) a run at a
  // time.
  for (std::size_t k = list.items.size(); k > list.head;) {
    ++p_.work.entries_read;
    const KeyedBut& e = list.items[k - 1];
    if (e.at < lo) {
      ++p_.kept.edges.keyed_below_failure;
      break;
    }
    if (!e.every && key && e.key.dom_eq(*key)) {
      if (e.run > 1) ++p_.kept.edges.keyed_runs_passed;
      k -= std::min<std::size_t>(e.run, k - list.head);
      continue;
    }
    if (within(w, e.at)) return true;
    if (none_within(w, e.at, i, low)) return false;
    --k;
  }
  return past_end();
}

void Run::timed_but_add(TimedKeys& t, bool every, Value&& key, std::uint32_t j) {
  ++p_.work.entries_added;
  TimedList<KeyedBut>& list = t.but;
  const std::int64_t ts = trace_.at(j).timestamp;
  if (list.empty()) {
    list.least = list.most = ts;
  } else {
    list.least = std::min(list.least, ts);
    list.most = std::max(list.most, ts);
  }
  auto same = [](const KeyedBut& a, const KeyedBut& b) {
    return a.every == b.every && (a.every || a.key.dom_eq(b.key));
  };
  KeyedBut e{j, 1, every, std::move(key)};
  if (!t.least) {
    if (!every && !list.empty() && same(list.items.back(), e)) e.run = list.items.back().run + 1;
    list.items.push_back(std::move(e));
    return;
  }
  // Every window saturates: of the entries kept and j, the one of least
  // timestamp, and the least of another key than its (none past one for
  // every key, which answers every node), in the order of their timepoints.
  std::vector<KeyedBut> all;
  for (std::size_t k = list.head; k < list.items.size(); ++k) all.push_back(std::move(list.items[k]));
  all.push_back(std::move(e));
  auto stamp = [&](const KeyedBut& x) { return trace_.at(x.at).timestamp; };
  std::size_t first = 0;
  for (std::size_t k = 1; k < all.size(); ++k)
    if (stamp(all[k]) < stamp(all[first])) first = k;
  std::optional<std::size_t> second;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (k == first || all[first].every || same(all[k], all[first])) continue;
    if (!second || stamp(all[k]) < stamp(all[*second])) second = k;
  }
  list.clear();
  if (second && all[*second].at < all[first].at) list.items.push_back(std::move(all[*second]));
  list.items.push_back(std::move(all[first]));
  if (second && all[*second].at > all[first].at) list.items.push_back(std::move(all[*second]));
  for (KeyedBut& kept : list.items) kept.run = 1;
}

void Run::timed_keyed_add(TimedKeys& t, Value&& key, std::uint32_t j) {
  TimedList<std::uint32_t>& list = t.lists[std::move(key)];
  // Where every window saturates, the entry of least timestamp answers for
  // every other (History::least) and takes the place of the one kept.
  if (!t.least || list.empty()) ++t.entries;
  timed_add(t.least, list, j);
}

std::optional<bool> Run::keyed_operator(NodeData& d, const Condition& c, const NameSet& vars, const Window& w,
                                        std::uint32_t top, std::uint32_t i, const Frame* f, bool& refused) {
  // While the node's own held part has held nowhere, no timepoint decides
  // for it for true.
  if (guard(d, *p_.operators.list[*d.op].held)) return false;
  const RelativizedOperator& op = *d.keyed->scheme;
  const bool previous = op.kind == RelativizedOperator::Kind::Previous;
  if (!index_.monotone()) {
    if (!previous) return timed_keyed_since_operator(d, c, vars, w, top, i, f, refused);
    return timed_keyed_previous(d, vars, w, top, i, f, refused);
  }
  const Decider decider{*op.held, op.own.get(), previous ? nullptr : op.lhs->get(), &c};
  return keyed_decide(d, decider, vars, w, top, i, f);
}

// previous over a log that is not monotone: the deciding timepoints of
// every node of the shape (own timepoints, where its held part holds only),
// scanned, kept, dropped and answered as a relativized operator's own scan
// does (Run::relativized), each node testing the key carried at the one
// that decides for it.
std::optional<bool> Run::timed_keyed_previous(NodeData& d, const NameSet& vars, const Window& w, std::uint32_t top,
                                              std::uint32_t i, const Frame* f, bool& refused) {
  KeyedShape& shape = *d.keyed;
  if (shape.uneven || !shape.held || !shape.held->positive || shape.lhs || !d.literal) return std::nullopt;
  const RelativizedOperator& op = *shape.scheme;
  const Value& key = *d.literal;
  KeyedHistory& h = keyed_history(shape, d, vars, f);
  const Window keep{w.now, shape.longest};
  TimedKeys* const timed = timed_for_scan(h, keep.length, top, refused);
  if (!timed) return std::nullopt;
  TimedKeys& t = *timed;
  const Cands cands = kept_cands(h.cands, h.made, [&] { return cands_of_either(*shape.held->body, *op.own, f); });
  const std::uint32_t from = index_.keep_from(trace_, i, keep.length, p_.tuning.keep_from_serves, p_.longest_window);
  drop_deciding_before(t.from, t.deciding, from);
  const std::uint32_t lo = std::max(h.upto, t.from);
  if (lo <= top) {
    // Newest first down to the first deciding timepoint that is not late,
    // as Run::relativized scans (which says why).
    std::vector<KeyedDeciding> found;  // newest first
    Down down(cands, top);
    std::uint32_t j;
    while (down.next(j) && j >= lo) {
      ++p_.work.scanned;
      Value carried;
      const bool held = key_set(*shape.held, j, f, false, carried) == KeySet::Only;
      const bool own = eval(*op.own, j, f);
      if (held && !own) {
        // It decides for the carried key only: the nodes keep their own.
        shape.uneven = true;
        return std::nullopt;
      }
      if (!own) continue;
      std::uint64_t entry = (std::uint64_t{j} << 2) | held;
      const std::optional<std::uint32_t> above = index_.last_above(j);
      const bool late = above && *above >= lo;
      if (!late && j > lo && first_from(cands, lo, j - 1)) entry |= 2;
      ++p_.work.entries_added;
      found.push_back(KeyedDeciding{entry, held ? std::move(carried) : Value{}});
      if (!late) break;
    }
    for (auto it = found.end(); it != found.begin();) t.deciding.items.push_back(std::move(*--it));
  }
  h.upto = top + 1;
  std::optional<std::int64_t> low;
  const std::optional<bool> answer = timed_answer(
      t.deciding, t.from, w, top, low, [](const KeyedDeciding& e) { return static_cast<std::uint32_t>(e.entry >> 2); },
      [&](const KeyedDeciding& e) { return (e.entry & 1) != 0 && e.key.dom_eq(key); },
      [](const KeyedDeciding& e) { return (e.entry & 2) != 0; });
  if (!answer) refused = true;
  return answer;
}

namespace {

// Whether a key set holds `key` (none: the part has no key, and the set is
// none or every key).
bool holds_key(KeySet s, const Value& carried, const Value* key) {
  switch (s) {
    case KeySet::None: return false;
    case KeySet::Every: return true;
    case KeySet::Only: return key && carried.dom_eq(*key);
    case KeySet::AllBut: return !key || !carried.dom_eq(*key);
  }
  return false;
}

}  // namespace

// A relativized `since` over a log that is not monotone: the timepoints
// that decide for some node of the shape (where the held part holds for
// some key, or, own, the lhs fails for some), scanned, kept, dropped and
// answered as a relativized operator's own scan does (Run::relativized),
// except that a scan stops only at a timepoint that decides for every node
// (so that what it leaves unscanned, a gap, lies below a timepoint that
// decides for each) and that each node passes those that do not decide for
// it.
std::optional<bool> Run::timed_keyed_since_operator(NodeData& d, const Condition& c, const NameSet& vars,
                                                    const Window& w, std::uint32_t top, std::uint32_t i, const Frame* f,
                                                    bool& refused) {
  KeyedShape& shape = *d.keyed;
  const RelativizedOperator& op = *shape.scheme;
  const Value* held_key = shape.held ? &*d.literal : nullptr;
  const Value* lhs_key = !shape.lhs ? nullptr : shape.held ? &shape.second_keys.at(&c) : &*d.literal;
  KeyedHistory& h = keyed_history(shape, d, vars, f);
  const Window keep{w.now, shape.longest};
  TimedKeys* const timed = timed_for_scan(h, keep.length, top, refused);
  if (!timed) return std::nullopt;
  TimedKeys& t = *timed;
  const Condition& held = shape.held ? *shape.held->body : *op.held;
  const Cands cands = kept_cands(h.cands, h.made, [&] { return cands_of_either(held, *op.own, f); });
  const std::uint32_t from = index_.keep_from(trace_, i, keep.length, p_.tuning.keep_from_serves, p_.longest_window);
  drop_deciding_before(t.from, t.since_deciding, from);
  const std::uint32_t lo = std::max(h.upto, t.from);
  if (lo <= top) {
    // Newest first down to the first timepoint that decides for every node
    // and is not late, as Run::relativized scans (which says why).
    std::vector<KeyedSinceDeciding> found;  // newest first
    Down down(cands, top);
    std::uint32_t j;
    while (down.next(j) && j >= lo) {
      ++p_.work.scanned;
      KeyedSinceDeciding e;
      e.held = shape.held ? key_set(*shape.held, j, f, false, e.held_key)
                          : (eval(held, j, f) ? KeySet::Every : KeySet::None);
      if (e.held != KeySet::Every && eval(*op.own, j, f)) {
        e.fails = shape.lhs ? complement(key_set(*shape.lhs, j, f, false, e.fail_key))
                            : (eval(**op.lhs, j, f) ? KeySet::None : KeySet::Every);
      }
      if (e.held == KeySet::None && e.fails == KeySet::None) continue;
      // Keys of two parts make pairs that one set of each need not cover.
      const bool every = e.held == KeySet::Every || e.fails == KeySet::Every;
      e.entry = std::uint64_t{j} << 2;
      const std::optional<std::uint32_t> above = index_.last_above(j);
      const bool late = above && *above >= lo;
      if (every && !late && j > lo && first_from(cands, lo, j - 1)) e.entry |= 2;
      if (!every) ++p_.kept.edges.keyed_partly_deciding;
      ++p_.work.entries_added;
      found.push_back(std::move(e));
      if (every && !late) break;
    }
    for (auto it = found.end(); it != found.begin();) t.since_deciding.items.push_back(std::move(*--it));
  }
  h.upto = top + 1;
  // As timed_answer goes down a list, passing what does not decide for the
  // node.
  std::optional<std::int64_t> low;
  const TimedList<KeyedSinceDeciding>& list = t.since_deciding;
  for (std::size_t k = list.items.size(); k > list.head; --k) {
    ++p_.work.entries_read;
    const KeyedSinceDeciding& e = list.items[k - 1];
    const bool for_true = holds_key(e.held, e.held_key, held_key);
    if (!for_true && !holds_key(e.fails, e.fail_key, lhs_key)) continue;
    const auto j = static_cast<std::uint32_t>(e.entry >> 2);
    if (within(w, j)) return for_true;
    if (none_within(w, j, top, low)) return false;
    if ((e.entry & 2) != 0) {
      refused = true;
      return std::nullopt;
    }
  }
  if (t.from == 0 || none_within(w, t.from - 1, top, low)) return false;
  refused = true;
  return std::nullopt;
}

std::optional<bool> Run::keyed_since(NodeData& d, const Condition& c, const ConditionKind::Since& n, const Window& w,
                                     std::uint32_t i, const Frame* f) {
  if (guard(d, *n.anchor)) return false;
  // The parts of the shape's first node, so that the nodes below are asked
  // in the order they follow the log whichever node brings the history on.
  const auto& first = std::get<ConditionKind::Since>(d.keyed->since->kind.v);
  const Decider decider{*first.anchor, nullptr, first.lhs.get(), &c};
  return keyed_decide(d, decider, p_.info(d, c).vars, w, i, i, f);
}

// since over a log that is not monotone: the anchors as a timed keyed
// `formerly` keeps its body's timepoints (TimedKeys, the anchor in place of
// the body), and per key the newest timepoint where the lhs fails
// (`fails`, as while the log is monotone), taken in once for every node of
// the shape. Each node answers as its own timed history would: from the
// anchors of its key at or after its lhs key's newest failure (a failure
// drops every anchor before it; the one at it stays); what was dropped
// before `from` is missing only where that failure lies before `from`.
// A window that saturates keeps the nodes' own states.
std::optional<bool> Run::timed_keyed_since(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                           const Frame* f) {
  KeyedShape& shape = *d.keyed;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (shape.longest == kMax) return std::nullopt;
  const auto& first = std::get<ConditionKind::Since>(shape.since->kind.v);
  const Value* held_key = shape.held ? &*d.literal : nullptr;
  const Value* lhs_key = !shape.lhs ? nullptr : shape.held ? &shape.second_keys.at(&c) : &*d.literal;
  auto answer = [&](KeyedHistory& h) { return timed_keyed_answer(h, held_key, w, i, h.fails.newest(lhs_key)); };
  const NameSet& vars = p_.info(d, c).vars;
  KeyedShape::LastCall& last = shape.last_call;
  if (last_call_serves(last, i, vars.empty()) && last.history->timed && last.history->kept_for >= shape.longest) {
    return answer(*last.history);
  }
  KeyedHistory& h = keyed_history(shape, d, vars, f);
  const Window keep{w.now, shape.longest};
  // One kept while the log was monotone remembers only the newest
  // timepoints: it starts again, before it is asked whether it is behind.
  if (!h.timed) {
    const std::int64_t kept_for = h.kept_for;
    h = KeyedHistory{};
    h.kept_for = kept_for;
    h.timed = std::make_unique<TimedKeys>();
  }
  if (i + 1 < h.upto) return std::nullopt;  // asked behind what it has seen
  // Kept for a shorter window, it has only dropped more than it must, which
  // the answers take into account (`from`).
  h.kept_for = std::max(h.kept_for, keep.length);
  TimedKeys& t = *h.timed;
  if (h.upto == 0 && p_.kept.dropped_nodes.contains(&shape)) {
    // Dropped by the budget once: as timed_keyed_formerly.
    t.from = h.upto = i + 1;
    return std::nullopt;
  }
  t.from = std::max(t.from, index_.keep_from(trace_, i, keep.length, p_.tuning.keep_from_serves, p_.longest_window));
  const Condition& anchor = shape.held ? *shape.held->body : *first.anchor;
  const Condition& lhs = shape.lhs ? *shape.lhs->body : *first.lhs;
  const Cands parts = kept_cands(h.cands, h.made, [&] {
    // Where an anchor may hold, and where the lhs may fail for some key.
    Cands out = cands(anchor, f);
    const std::optional<Cands> fails = failure_cands(lhs, f);
    if (out.all || !fails || fails->all) return Cands{};
    out.lists.append(fails->lists);
    return out;
  });
  std::uint32_t j = std::max(h.upto, t.from);
  // Oldest first, each timepoint once for every node of the shape: where
  // the lhs fails first, then the anchor there.
  while (std::optional<std::uint32_t> next = first_from(parts, j, i)) {
    ++p_.work.scanned;
    j = *next;
    Value failing;
    KeySet s = shape.lhs ? complement(key_set(*shape.lhs, j, f, false, failing))
                         : (eval(lhs, j, f) ? KeySet::None : KeySet::Every);
    if (s == KeySet::Only || s == KeySet::AllBut) ++p_.work.entries_added;
    h.fails.add(s, std::move(failing), j);
    Value carried;
    s = shape.held ? key_set(*shape.held, j, f, false, carried) : (eval(anchor, j, f) ? KeySet::Every : KeySet::None);
    switch (s) {
      case KeySet::None: break;
      case KeySet::Only: timed_keyed_add(t, std::move(carried), j); break;
      case KeySet::Every: timed_but_add(t, true, Value{}, j); break;
      case KeySet::AllBut: timed_but_add(t, false, std::move(carried), j); break;
    }
    h.upto = ++j;
  }
  h.upto = std::max(h.upto, i + 1);
  timed_keyed_sweep(t);
  // A failure before `from` answers as none (the anchors it would drop are
  // missing all the same): swept out with the lists.
  if (h.fails.only.size() >= 2 * h.swept + 64) {
    std::erase_if(h.fails.only, [&](const auto& entry) { return entry.second < t.from; });
    h.swept = h.fails.only.size();
  }
  if (vars.empty()) last = KeyedShape::LastCall{&h, index_.id(), p_.requests.serial(), p_.kept.drops, i};
  return answer(h);
}

std::optional<bool> Run::keyed_decide(NodeData& d, const Decider& decider, const NameSet& vars, const Window& w,
                                      std::uint32_t top, std::uint32_t i, const Frame* f) {
  KeyedShape& shape = *d.keyed;
  // The keys: the first keyed part's in the node's data, a second one
  // beside the shape.
  const Value* held_key = shape.held ? &*d.literal : nullptr;
  const Value* lhs_key = !shape.lhs ? nullptr : shape.held ? &shape.second_keys.at(decider.node) : &*d.literal;
  auto answer = [&](const KeyedHistory& h) {
    // The newest timepoint that decides for the node: where its held part
    // holds, unless one that decides for false came after it.
    const std::optional<std::uint32_t> held = h.holds.newest(held_key);
    const std::optional<std::uint32_t> fails = h.fails.newest(lhs_key);
    return held && (!fails || *held >= *fails) && within(w, *held);
  };
  KeyedShape::LastCall& last = shape.last_call;
  if (last_call_serves(last, i, vars.empty()) && last.history->kept_for >= shape.longest) {
    return answer(*last.history);
  }
  KeyedHistory& h = keyed_history(shape, d, vars, f);
  if (top + 1 < h.upto) return std::nullopt;  // asked behind what it has seen
  const Window keep{w.now, shape.longest};
  if (h.kept_for < keep.length) {
    // Kept for a shorter window, before a node with a longer one came.
    h = KeyedHistory{};
    h.kept_for = keep.length;
  }
  if (h.upto <= top) {
    std::uint32_t j = first_within(keep, h.upto, top);
    // Everything kept lies before the window of top, so of every later one
    // too; a timepoint deciding for false there comes before every one kept
    // after.
    if (j > h.upto) {
      h.holds.clear();
      h.fails.clear();
    }
    const Condition& held = shape.held ? *shape.held->body : decider.held;
    const Condition* lhs = shape.lhs ? shape.lhs->body.get() : decider.lhs;
    Cands parts;
    if (h.made && h.cands.kind != KeptCands::Kind::Wide) {
      parts = h.cands.cands();
    } else {
      // Where the held part may hold, and where a timepoint may decide for
      // false: own ones, or (of a plain `since`) those where the lhs may
      // fail, for some key.
      Cands held_cands = cands(held, f);
      std::optional<Cands> deciding;
      if (decider.own) {
        deciding = cands(*decider.own, f);
      } else {
        deciding = failure_cands(*lhs, f);
      }
      if (held_cands.all || !deciding || deciding->all) {
        parts = Cands{};
      } else {
        held_cands.lists.append(deciding->lists);
        parts = std::move(held_cands);
      }
      h.cands = KeptCands::of(parts);
      h.made = true;
    }
    // Oldest first, each timepoint once for every node of the shape.
    while (std::optional<std::uint32_t> next = first_from(parts, j, top)) {
      ++p_.work.scanned;
      j = *next;
      Value carried;
      KeySet s =
          shape.held ? key_set(*shape.held, j, f, false, carried) : (eval(held, j, f) ? KeySet::Every : KeySet::None);
      if (s == KeySet::Only || s == KeySet::AllBut) ++p_.work.entries_added;
      h.holds.add(s, std::move(carried), j);
      if (!decider.own || eval(*decider.own, j, f)) {
        // It decides for false where the lhs fails (every key for
        // `previous`, which has none).
        Value failing;
        s = !lhs        ? KeySet::Every
            : shape.lhs ? complement(key_set(*shape.lhs, j, f, false, failing))
                        : (eval(*lhs, j, f) ? KeySet::None : KeySet::Every);
        if (s == KeySet::Only || s == KeySet::AllBut) ++p_.work.entries_added;
        h.fails.add(s, std::move(failing), j);
      }
      h.upto = ++j;
    }
    h.upto = top + 1;
    sweep(h, [&](std::uint32_t at) { return within(keep, at); });
  }
  if (vars.empty()) last = KeyedShape::LastCall{&h, index_.id(), p_.requests.serial(), p_.kept.drops, i};
  return answer(h);
}

}  // namespace detail
}  // namespace quorrel::engine::fast
