// The fast evaluator follows the reference evaluator case by case. The leaf
// cases (term values, predicate fields, comparisons, windows, `tp`, binding
// equalities, aggregate totals) are the reference's own, called from
// src/interpreter/condition_support.h; what differs is the search around
// them. Each place where the search takes a shortcut states the fact that
// makes the shortcut exact. The facts it uses throughout:
//
// (F1) Domain equality is an equivalence, and nothing the evaluator does with
//      a value tells two domain-equal values apart: values are only compared
//      with dom_eq, ordered as longs (equal longs are identical), added as
//      longs, or copied into bindings that are compared the same way. So
//      values may be hashed by their domain class (dom_hash).
// (F2) The binding lists of matching are consumed only as sets: `exists`
//      asks for non-emptiness, `count`/`sum` for the distinct projections,
//      `&&` extends the environment by each set, and the positional order
//      inside one set never matters because a set never binds a name twice
//      (a predicate binds only unbound names, a comparison only an unbound
//      variable, `tp` rebinds a bound name only to an equal value, and `&&`
//      drops inconsistent combinations). So binding sets are kept sorted by
//      name, lists are deduplicated hash sets, and where only non-emptiness
//      matters the enumeration stops at the first set.
// (F3) The result at a node depends on the environment only through the
//      variables free in the node and the request keys ("context.*", "@*"),
//      which no binder can shadow (variables are plain identifiers) and which
//      one call never changes. So results are memoised per call by (node,
//      timepoint, values of the free variables), and environments are
//      overlays on the request environment.
// (F4) A timepoint j can satisfy a condition (boolean true, or a non-empty
//      matching) only if the event at j matches every predicate that every
//      way through the condition passes: a predicate; either side of `&&`
//      (both must hold, in both modes); both sides of `||`; the body of
//      `exists`. So scans visit only the timepoints an index lists for those
//      predicates (their action, narrowed by the argument whose known value
//      is rarest: a literal, a request key or a bound variable; every such
//      argument lists a superset of the matches, so any one of them would
//      do).
// (F5) Past-time operators at i read only timepoints <= i, and the window
//      test reads only timestamps. Once a scan that goes down from i meets
//      a timepoint j such that even the largest timestamp up to j lies
//      before the window (at most now, and further from it than its
//      length), every timepoint up to j lies before it too. With monotone
//      timestamps that is every timepoint outside the window (its own
//      timestamp is the largest so far); otherwise the scan skips the
//      others and stops at the first such j (LogIndex::max_timestamp_upto).
// (F6) The truth (or the matching) of a condition at a timepoint j depends
//      only on the events up to j, the values of its free variables and the
//      request keys it reads (F3, F5); the log only grows, so it never
//      changes once j is logged. A `formerly` or `since` node therefore
//      keeps a history for each log and valuation of what it reads (and of
//      what the relativized operators' parts read) and brings it up to the
//      timepoint asked by looking only at the timepoints added since:
//        formerly, boolean or non-empty: the newest timepoint where the body
//          holds;
//        formerly, matching: per binding set of the body, the newest
//          timepoint where the body gives it;
//        since, boolean: the newest anchor after which the lhs has held
//          throughout (the lhs is evaluated without the anchor's bindings,
//          so one failure drops it whichever anchor it is);
//        since, matching: per binding set of the anchor, the newest anchor
//          timepoint after which the lhs, under that set, has held.
//      With monotone timestamps the newest such timepoint is the one closest
//      to the window's edge, so the operator holds (a set belongs) at i
//      exactly when it lies within the window of i; what lies before the
//      window of i lies before the window of every later timepoint, so a
//      history starts at the window and drops what left it. Over a log whose
//      timestamps are not monotone a history keeps every such timepoint,
//      not only the newest, and answers with the newest one within the
//      window (Run::timed_answer); a relativized operator's scan does the
//      same with its deciding timepoints. Asked behind the timepoint it has
//      reached, or where a late request may need a timepoint it has dropped,
//      the node scans as before.
//
// Recursion follows the condition's nesting, as in the reference: `&&` chains
// are walked along their spine with a loop and runs of `!` are counted; every
// other level was bounded by the parser's nesting check (the relativized
// schemes add a constant factor per operator).
#include "src/engine/fast_eval.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/assert.h"
#include "src/engine/kept_state.h"
#include "src/interpreter/condition_support.h"

namespace quorrel::engine::fast {

using detail::BSet;
using detail::bset_hash;
using detail::dom_hash;
using detail::mix;
using detail::same_bindings;

namespace {

using interpreter::EntityUid;
using interpreter::Event;
using interpreter::Fields;
using interpreter::SetItems;
using interpreter::eval::aggregate_parts;
using interpreter::eval::AggregateParts;
using interpreter::eval::and_spine;
using interpreter::eval::EqBinding;
using interpreter::eval::NewBindings;
using interpreter::eval::Spine;
using interpreter::eval::split_dots;
using interpreter::eval::TermSource;
using interpreter::eval::window_length;
using temporal::AggExpr;
using temporal::Condition;
using temporal::ConditionKind;
using temporal::NamedArg;
using temporal::Predicate;
using temporal::Term;
using temporal::TypedBinder;
using temporal::WithinClause;

// The longest `&&` chain whose non-emptiness is decided by recursion.
constexpr std::size_t kChainRecursion = 64;

// ---------------------------------------------------------------------------
// Binding sets (F2): pairs sorted by name, names unique (BSet).

// A list of distinct binding sets (positional equality, as the reference's).
// Most lists hold a set or two: up to kScan sets a scan finds duplicates
// for less than hashing, and the hash index is built past that.
class BList {
 public:
  static constexpr std::size_t kScan = 8;

  bool add(BSet b) {
    if (sets_.size() < kScan) {
      for (const BSet& have : sets_) {
        if (same_bindings(have, b)) return false;
      }
      sets_.push_back(std::move(b));
      return true;
    }
    if (index_.empty()) {
      for (std::size_t k = 0; k < sets_.size(); ++k) index_.emplace(bset_hash(sets_[k]), k);
    }
    const std::size_t h = bset_hash(b);
    auto [lo, hi] = index_.equal_range(h);
    for (auto it = lo; it != hi; ++it) {
      if (same_bindings(sets_[it->second], b)) return false;
    }
    index_.emplace(h, sets_.size());
    sets_.push_back(std::move(b));
    return true;
  }
  const std::vector<BSet>& sets() const { return sets_; }
  // The sets, leaving the list unusable.
  std::vector<BSet> take() && { return std::move(sets_); }
  bool empty() const { return sets_.empty(); }
  std::size_t size() const { return sets_.size(); }

 private:
  std::vector<BSet> sets_;
  std::unordered_multimap<std::size_t, std::size_t> index_;
};

using BListPtr = std::shared_ptr<const BList>;

BListPtr holds_list(bool holds) {
  static const BListPtr kEmpty = std::make_shared<const BList>();
  static const BListPtr kOne = [] {
    auto one = std::make_shared<BList>();
    one->add({});
    return BListPtr(std::move(one));
  }();
  return holds ? kOne : kEmpty;
}

// Combines b with r: a name of r already in b must hold a domain-equal
// value (else none); new names are added in order.
std::optional<BSet> merge(const BSet& b, const BSet& r) {
  BSet out;
  out.reserve(b.size() + r.size());
  std::size_t x = 0, y = 0;
  while (x < b.size() || y < r.size()) {
    if (y == r.size() || (x < b.size() && b[x].first < r[y].first)) {
      out.push_back(b[x++]);
    } else if (x == b.size() || r[y].first < b[x].first) {
      out.push_back(r[y++]);
    } else {
      if (!b[x].second.dom_eq(r[y].second)) return std::nullopt;
      out.push_back(b[x++]);
      ++y;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Overlay environments (F3): a chain of frames over the request environment.

struct Frame {
  enum class Kind : std::uint8_t { Bind, BindMap, Hide, HideBinders };
  const Frame* parent = nullptr;
  Kind kind = Kind::Hide;
  const void* data = nullptr;
};

// The value of `name` seen through the frames, or null when unbound.
const Value* lookup(const Env& base, const Frame* frame, std::string_view name) {
  for (const Frame* f = frame; f; f = f->parent) {
    switch (f->kind) {
      case Frame::Kind::Bind: {
        const BSet& b = *static_cast<const BSet*>(f->data);
        for (const auto& [n, v] : b) {
          if (n == name) return &v;
        }
        break;
      }
      case Frame::Kind::BindMap: {
        const NewBindings& b = *static_cast<const NewBindings*>(f->data);
        if (auto it = b.find(name); it != b.end()) return &it->second;
        break;
      }
      case Frame::Kind::Hide:
        if (*static_cast<const std::string*>(f->data) == name) return nullptr;
        break;
      case Frame::Kind::HideBinders:
        for (const TypedBinder& binder : *static_cast<const std::vector<TypedBinder>*>(f->data)) {
          if (binder.slot.name() == name) return nullptr;
        }
        break;
    }
  }
  auto it = base.find(name);
  return it == base.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Candidate timepoints (F4).

// A few items in place, more on the heap: candidate lists are built on every
// scan and hold one entry per predicate of a disjunction (the relativized
// schemes' own-event tests are disjunctions of six); memo keys hold the
// values of a node's free variables, rarely more than two.
template <typename T, std::size_t N>
class SmallVec {
 public:
  void push_back(T v) {
    if (size_ < N) {
      inline_[size_] = std::move(v);
    } else {
      if (size_ == N) spill_.assign(inline_.begin(), inline_.end());
      spill_.push_back(std::move(v));
    }
    ++size_;
  }
  const T& operator[](std::size_t k) const { return begin()[k]; }
  void append(const SmallVec& other) {
    for (const T& v : other) push_back(v);
  }
  const T* begin() const { return size_ <= N ? inline_.data() : spill_.data(); }
  const T* end() const { return begin() + size_; }
  T* begin() { return size_ <= N ? inline_.data() : spill_.data(); }
  T* end() { return begin() + size_; }
  std::size_t size() const { return size_; }

 private:
  std::array<T, N> inline_{};
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

struct Cands {
  bool all = true;                                 // no restriction known
  SmallVec<const LogIndex::Timepoints*, 8> lists;  // union of these (when !all)
};

Cands none_cands() { return Cands{false, {}}; }
Cands one_cands(const LogIndex::Timepoints* list) {
  Cands out{false, {}};
  out.lists.push_back(list);
  return out;
}

// Walks the union of candidate lists (or every timepoint) downward from
// `start`, each timepoint once.
class Down {
 public:
  Down(const Cands& cands, std::int64_t start) : all_(cands.all), next_(start) {
    if (all_ || start < 0) return;
    const auto top = static_cast<std::uint32_t>(start);
    for (const LogIndex::Timepoints* list : cands.lists) {
      if (!list) continue;
      auto it = std::upper_bound(list->begin(), list->end(), top);
      heads_.push_back(Head{list, static_cast<std::size_t>(it - list->begin())});
    }
  }
  bool next(std::uint32_t& out) {
    if (all_) {
      if (next_ < 0) return false;
      out = static_cast<std::uint32_t>(next_--);
      return true;
    }
    std::int64_t best = -1;
    for (const Head& h : heads_) {
      if (h.pos > 0) best = std::max<std::int64_t>(best, (*h.list)[h.pos - 1]);
    }
    if (best < 0) return false;
    for (Head& h : heads_) {
      if (h.pos > 0 && (*h.list)[h.pos - 1] == best) --h.pos;
    }
    out = static_cast<std::uint32_t>(best);
    return true;
  }

 private:
  struct Head {
    const LogIndex::Timepoints* list = nullptr;
    std::size_t pos = 0;  // entries before pos are still to come
  };
  bool all_;
  std::int64_t next_;
  SmallVec<Head, 8> heads_;
};

// The first timepoint from `from` to `last` in the union of the candidate
// lists (every timepoint when unrestricted), or none.
std::optional<std::uint32_t> first_from(const Cands& cands, std::uint32_t from, std::uint32_t last) {
  if (from > last) return std::nullopt;
  if (cands.all) return from;
  std::optional<std::uint32_t> best;
  for (const LogIndex::Timepoints* list : cands.lists) {
    if (!list) continue;
    auto it = std::lower_bound(list->begin(), list->end(), from);
    if (it != list->end() && *it <= last && (!best || *it < *best)) best = *it;
  }
  return best;
}

// The next timepoint from j to i a kept `since` must look at: the next
// anchor, or an earlier timepoint where the lhs may fail while something
// is kept (`watching`).
std::optional<std::uint32_t> next_since_step(const Cands& anchors, const std::optional<Cands>& fails, bool watching,
                                             std::uint32_t j, std::uint32_t i) {
  std::optional<std::uint32_t> next = first_from(anchors, j, i);
  if (watching) {
    const std::optional<std::uint32_t> fail = first_from(fails ? *fails : Cands{}, j, i);
    if (fail && (!next || *fail < *next)) next = fail;
  }
  return next;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value hashing (F1).

std::size_t detail::dom_hash(const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Null: return 0x51;
    case Value::Tag::Bool: return *value.as_bool() ? 0x52 : 0x53;
    case Value::Tag::Long: return mix(0x54, std::hash<std::int64_t>()(*value.as_long()));
    case Value::Tag::Decimal: {
      // A Cedar decimal compares by its number, any other text by itself.
      if (auto n = interpreter::value::cedar_decimal_value(*value.as_decimal())) {
        return mix(0x55, std::hash<std::int64_t>()(*n));
      }
      return mix(0x56, std::hash<std::string>()(*value.as_decimal()));
    }
    case Value::Tag::String: return mix(0x57, std::hash<std::string>()(*value.as_string()));
    case Value::Tag::Entity: {
      const EntityUid* e = value.as_entity();
      return mix(mix(0x58, std::hash<std::string>()(e->entity_type)), std::hash<std::string>()(e->id));
    }
    case Value::Tag::Set: {
      std::size_t h = 0x59;
      for (const Value& v : *value.as_set()) h = mix(h, dom_hash(v));
      return h;
    }
    case Value::Tag::Record: {
      std::size_t h = 0x5a;
      for (const auto& [k, v] : *value.as_record()) h = mix(mix(h, std::hash<std::string>()(k)), dom_hash(v));
      return h;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Log index.

namespace {
std::atomic<std::uint64_t> next_index_id{1};
}  // namespace

LogIndex::LogIndex() : id_(next_index_id.fetch_add(1, std::memory_order_relaxed)) {}
LogIndex::~LogIndex() = default;
LogIndex::LogIndex(LogIndex&&) noexcept = default;
LogIndex& LogIndex::operator=(LogIndex&&) noexcept = default;

std::string LogIndex::action_key(std::span<const std::string> path, std::string_view action, std::string_view kind) {
  // Length-prefixed parts: distinct (path, action, kind) give distinct keys.
  std::string key;
  auto part = [&](std::string_view s) {
    key += std::to_string(s.size());
    key += ':';
    key += s;
  };
  key += std::to_string(path.size());
  key += '/';
  for (const std::string& segment : path) part(segment);
  part(action);
  part(kind);
  return key;
}

void LogIndex::sync(const Trace& trace) {
  QUORREL_ASSERT(trace.size() >= size_, "a log index follows a log that only grows");
  for (std::size_t i = size_; i < trace.size(); ++i) {
    const Event& event = trace.at(i);
    if (i > 0 && event.timestamp < last_timestamp_ && monotone_) {
      monotone_ = false;
      late_from_ = i;
    }
    if (!monotone_) {
      const std::int64_t before = running_max_.empty() ? last_timestamp_ : running_max_.back();
      if (event.timestamp < before) late_.push_back(static_cast<std::uint32_t>(i));
      running_max_.push_back(std::max(before, event.timestamp));
    }
    last_timestamp_ = event.timestamp;
    std::string key = action_key(event.data.action_path(), event.data.action(), event.data.kind());
    const std::uint32_t at = slot(key);
    Slot& slot = slots_[at];
    const auto tp = static_cast<std::uint32_t>(i);
    for (const auto& index : slot.fields) {
      if (const Value* v = event.data.field_path(index->path)) {
        index->by_value[*v].push_back(tp);
      }
    }
    slot.timepoints.push_back(tp);
    slot_at_.push_back(at);
  }
  size_ = trace.size();
}

std::uint32_t LogIndex::slot(const std::string& key) {
  auto [at, fresh] = slot_of_key_.try_emplace(key, static_cast<std::uint32_t>(slots_.size()));
  if (fresh) slots_.emplace_back();
  return at->second;
}

LogIndex::FieldIndex& LogIndex::field_index(const Trace& trace, std::uint32_t slot, std::span<const std::string> path) {
  Slot& s = slots_[slot];
  for (const auto& candidate : s.fields) {
    if (std::equal(candidate->path.begin(), candidate->path.end(), path.begin(), path.end())) return *candidate;
  }
  s.fields.push_back(std::make_unique<FieldIndex>());
  FieldIndex& index = *s.fields.back();
  index.path.assign(path.begin(), path.end());
  for (std::uint32_t tp : s.timepoints) {
    if (const Value* v = trace.at(tp).data.field_path(index.path)) index.by_value[*v].push_back(tp);
  }
  return index;
}

const LogIndex::Timepoints& LogIndex::by_value(FieldIndex& index, const Value& value) {
  return index.by_value.try_emplace(value).first->second;
}

// ---------------------------------------------------------------------------
// Program: per-node analyses kept between calls.

namespace {

// What a node reads of the environment: its free variables and the request
// keys it (or anything below it) reads, each sorted and unique.
struct NodeInfo {
  std::vector<std::string> vars;
  std::vector<std::string> request;
  // No temporal operator, `exists` or aggregate below: evaluating the node
  // costs less than memoising it.
  bool cheap = false;
};

bool term_is_cheap(const Term& t) {
  if (t.is<Term::Agg>()) return false;
  if (const auto* array = t.get_if<Term::Array>()) {
    for (const Term& item : array->items) {
      if (!term_is_cheap(item)) return false;
    }
  }
  return true;
}

struct PredInfo {
  std::string key;                              // LogIndex::action_key
  std::vector<std::vector<std::string>> paths;  // each argument's path, split
  // What the key and paths stand for in the log asked last (by id), so that
  // a scan finds its candidates without hashing the key: the key's slot (a
  // slot never changes), and each argument's field index once made (null
  // before; its address is stable).
  std::uint64_t log = 0;
  std::uint32_t slot = 0;
  std::vector<LogIndex::FieldIndex*> fields;
  // Per argument: the number of a request term's key (see
  // Program::State::request_number), a literal term's value.
  std::vector<std::optional<std::uint32_t>> request;
  std::vector<std::optional<Value>> literal;
};

using NameSet = std::vector<std::string>;

void add_all(NameSet& out, const NameSet& in) { out.insert(out.end(), in.begin(), in.end()); }
void normalise(NameSet& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}
void remove_name(NameSet& names, const std::string& name) { std::erase(names, name); }

}  // namespace

// Over a log whose timestamps are not monotone, a kept state remembers every
// deciding timepoint (not only the newest): ascending entries, of which
// those before `head` are dropped.
template <typename T>
struct TimedList {
  std::vector<T> items;
  std::size_t head = 0;

  bool empty() const { return head == items.size(); }
  void clear() {
    items.clear();
    head = 0;
  }
  // Drops the leading entries for which `before` holds.
  template <typename Before>
  void drop_while(Before&& before) {
    while (head < items.size() && before(items[head])) ++head;
    if (head > 16 && 2 * head > items.size()) {
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
  std::size_t bytes() const { return items.capacity() * sizeof(T); }
};

// The state of a relativized operator's scan kept between calls, for one
// log and one valuation of the request keys its parts read (see
// Run::relativized for the reading it serves).
struct OperatorScan {
  std::uint32_t upto = 0;             // timepoints below `upto` have been scanned
  std::optional<std::uint32_t> last;  // the newest deciding timepoint below `upto`
  bool last_held = false;             // whether `held` holds there
  // The candidates of `held` and `own` (none made while `made` is false).
  bool made = false;
  Cands cands;
  // Over a log whose timestamps are not monotone (`timed`): the deciding
  // timepoints from `from` on, as timepoint * 4 + 2 * (some below it may be
  // missing) + whether `held` holds there (the earlier ones may be missing;
  // see Run::timed_from and Run::relativized).
  bool timed = false;
  std::uint32_t from = 0;
  TimedList<std::uint64_t> deciding;

  std::size_t bytes() const {
    const std::size_t lists = cands.lists.size();
    return sizeof(OperatorScan) + (lists > 8 ? lists * sizeof(void*) : 0) + deciding.bytes();
  }
};

// The kept history of one `formerly` or `since` node for one log and one
// valuation of what the node reads (F6): how far it has followed the log
// and what it remembers of the timepoints it has seen.
struct BSetHash {
  std::size_t operator()(const BSet& b) const { return detail::bset_hash(b); }
};
struct BSetEq {
  bool operator()(const BSet& a, const BSet& b) const { return detail::same_bindings(a, b); }
};
enum class HistoryKind : std::uint8_t { Holds, NonEmpty, Matches };
// Candidates kept in little room: unrestricted, or up to two lists; more
// lists are not kept (made afresh on every use).
struct KeptCands {
  enum class Kind : std::uint8_t { Wide, All, Lists };
  Kind kind = Kind::Wide;
  std::uint8_t count = 0;
  std::array<const LogIndex::Timepoints*, 2> lists{};

  static KeptCands of(const Cands& c) {
    KeptCands out;
    if (c.all) {
      out.kind = Kind::All;
    } else if (c.lists.size() <= out.lists.size()) {
      out.kind = Kind::Lists;
      for (const LogIndex::Timepoints* list : c.lists) out.lists[out.count++] = list;
    }
    return out;
  }
  Cands cands() const {
    if (kind == Kind::All) return Cands{};
    Cands out = none_cands();
    for (std::uint8_t k = 0; k < count; ++k) out.lists.push_back(lists[k]);
    return out;
  }
};
struct History {
  std::uint32_t upto = 0;  // the timepoints below `upto` have been taken into account
  // Holds, NonEmpty: the newest timepoint that decides for true (see F6).
  std::optional<std::uint32_t> last;
  // Matches: each binding set with the newest timepoint that gives it.
  std::unordered_map<BSet, std::uint32_t, BSetHash, BSetEq> sets;
  // Over a log whose timestamps are not monotone (`timed`), every deciding
  // timepoint from `from` on, ascending, not only the newest (the earlier
  // ones may be missing; see Run::timed_from): Holds, NonEmpty in `kept`,
  // Matches per binding set in `timed_sets`.
  bool timed = false;
  std::uint32_t from = 0;
  TimedList<std::uint32_t> kept;
  std::unordered_map<BSet, TimedList<std::uint32_t>, BSetHash, BSetEq> timed_sets;
  std::size_t timed_bytes = 0;  // of the lists in timed_sets, as last counted
  // The candidates of the node's parts (formerly: the body's; since: the
  // anchor's, then where the lhs may fail), which depend only on what the
  // history is keyed by (the log's lists only grow; see LogIndex): none made
  // while `made` is false.
  bool made = false;
  KeptCands first, second;

  // An estimate of the memory held, for the kept-state budget (a binding
  // set counted at one pair).
  std::size_t bytes() const {
    const std::size_t entries = sets.size() + timed_sets.size();
    return sizeof(History) + (sets.bucket_count() + timed_sets.bucket_count()) * sizeof(void*) +
           entries * (sizeof(BSet) + sizeof(BSet::value_type) + 4 * sizeof(void*)) + kept.bytes() + timed_bytes;
  }
};
namespace {

// The nodes a program has met, numbered in the order it met them: one probe
// of an open-addressed table by address and kind (a predicate or a term may
// share its address with the condition holding it), then per-node data in
// an array. A request visits every field's nodes, so with a big policy set
// what matters is how few cache lines a visit touches, and the table is
// probed at random places. But each call for a field looks its nodes up in
// much the same order as the call before, so that order is kept per field,
// as a path: a call follows its field's path with a cursor, front to back,
// and a lookup that is the path's next step (or the one before, or one of
// the few after it, when a call skips some) needs no probe. A lookup off the
// path is probed and leaves the cursor; after a few in a row the path is
// taken to have changed and is written anew from the cursor on.
enum class NodeKind : std::uintptr_t { Condition = 0, Agg = 1, Predicate = 2, Term = 3 };
class NodeNumbers {
 public:
  struct Step {
    std::uintptr_t key = 0;
    std::uint32_t number = 0;
  };
  using Path = std::vector<Step>;

  // The number of the node, made when the node is new (`fresh` set then).
  std::uint32_t number(const void* node, NodeKind kind, bool& fresh) {
    const auto address = reinterpret_cast<std::uintptr_t>(node);
    QUORREL_ASSERT((address & 3) == 0, "tree nodes are aligned to at least 4 bytes");
    const std::uintptr_t key = address | static_cast<std::uintptr_t>(kind) | kUsed;
    fresh = false;
    if (!path_) return probe(key, fresh);
    Path& path = *path_;
    const std::size_t until = std::min(path.size(), cursor_ + kAhead);
    for (std::size_t k = cursor_ > 0 ? cursor_ - 1 : 0; k < until; ++k) {
      if (path[k].key == key) {
        cursor_ = k + 1;
        misses_ = 0;
        return path[k].number;
      }
    }
    // The path's first step starts it over.
    if (!path.empty() && path.front().key == key) {
      cursor_ = 1;
      misses_ = 0;
      return path.front().number;
    }
    const std::uint32_t n = probe(key, fresh);
    if (cursor_ < path.size() && misses_ < kMissesBeforeRewrite) {
      ++misses_;
      return n;
    }
    // Off the path for a while, or past its end: it is written from here.
    if (cursor_ < path.size()) {
      path[cursor_++] = Step{key, n};
    } else if (path.size() < limit_) {
      path.push_back(Step{key, n});
      ++cursor_;
    }
    return n;
  }
  // Follows `path` from `cursor` (null: none) in the lookups that come.
  // At most `limit` steps are kept.
  void follow(Path* path, std::size_t cursor, std::size_t limit) {
    path_ = path;
    limit_ = limit;
    cursor_ = cursor;
    misses_ = 0;
  }
  std::size_t cursor() const { return cursor_; }
  std::uint32_t count() const { return count_; }

 private:
  // How many steps after the cursor a lookup tries, and how many lookups off
  // the path in a row make it written anew (fewer, so that a path rewritten
  // after them is still found).
  static constexpr std::size_t kAhead = 4;
  static constexpr std::size_t kMissesBeforeRewrite = 2;

  std::uint32_t probe(std::uintptr_t key, bool& fresh) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = spread(key) & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.key == key) return slot.number;
      if (slot.key == 0) {
        slot = Slot{key, count_++};
        fresh = true;
        return slot.number;
      }
    }
  }

  // Set in every used slot's key (no node lies at address 0 anyway).
  static constexpr std::uintptr_t kUsed = std::uintptr_t{1} << (sizeof(std::uintptr_t) * 8 - 1);
  using Slot = Step;
  static std::size_t spread(std::uintptr_t key) {
    std::uint64_t k = key;
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(64, slots_.size() * 2)));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.key == 0) continue;
      std::size_t at = spread(slot.key) & mask;
      while (slots_[at].key != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }
  std::vector<Slot> slots_;
  std::uint32_t count_ = 0;
  Path* path_ = nullptr;
  std::size_t limit_ = 0;
  std::size_t cursor_ = 0;
  std::size_t misses_ = 0;
};

enum class Mode : std::uint8_t { Bool, NonEmpty, Match, Term };

struct MemoKey {
  const void* node;
  std::uint32_t i;
  Mode mode;
  SmallVec<std::optional<Value>, 2> vals;
  std::size_t hash;
};
struct MemoKeyHash {
  std::size_t operator()(const MemoKey& k) const { return mix(k.hash, static_cast<std::size_t>(k.mode)); }
};
struct MemoKeyEq {
  bool operator()(const MemoKey& a, const MemoKey& b) const {
    return a.node == b.node && a.i == b.i && a.mode == b.mode && detail::same_valuation(a.vals, b.vals);
  }
};

template <class T>
using MemoTable = std::unordered_map<MemoKey, T, MemoKeyHash, MemoKeyEq>;

// The memo tables of one evaluation call, and the scratch its window and
// scan lookups use; a program keeps one set and empties it after each call,
// so that a call allocates only for what it memoises.
struct RunScratch {
  MemoTable<bool> bools;
  MemoTable<BListPtr> lists;
  MemoTable<std::optional<Value>> terms;
  std::vector<const Value*> window_vals;
  // After a call. A table that grew large is given back rather than kept:
  // emptying costs as much as its buckets, every call.
  void clear() {
    clear_table(bools);
    clear_table(lists);
    clear_table(terms);
    window_vals.clear();
  }
  template <class T>
  static void clear_table(MemoTable<T>& table) {
    if (table.empty()) return;
    if (table.bucket_count() > kKeptBuckets) {
      table = MemoTable<T>();
    } else {
      table.clear();
    }
  }
  static constexpr std::size_t kKeptBuckets = 64;
};

// A reader of nothing, for the value of a literal term, which reads
// nothing.
struct NoReader {
  const Value* var(std::string_view) const { return nullptr; }
  const Value* request(const Term&) const { return nullptr; }
};

struct ShapeOf {
  const std::string* text;
  bool disjoint;
};

// What the program keeps of one node; which parts are used depends on the
// node's kind.
// What a call reads of a node comes first, in the first two cache lines.
struct NodeData {
  // Conditions and aggregates.
  NodeInfo info;
  bool has_info = false;
  bool has_numbers = false;  // request_numbers made
  bool has_shape = false;
  bool has_reads = false;  // history_numbers made
  // An `exists` that a relativized operator stands for: its index.
  std::optional<std::uint32_t> op;
  // `formerly`, `since` and aggregates over `formerly`: the window's length.
  std::optional<std::int64_t> window;
  // `formerly` and `since`: the numbers of the request keys the node's
  // history is keyed by (see history_numbers), made at operators generation
  // `reads_generation`.
  std::uint64_t reads_generation = 0;
  SmallVec<std::uint32_t, 2> history_numbers;
  // Aggregates: the request keys of `info`, numbered, and the shape, once
  // sought.
  std::vector<std::uint32_t> request_numbers;
  std::optional<ShapeOf> shape;
  // Predicates.
  std::unique_ptr<PredInfo> pred;
  // Terms: a request term's key, a literal term's value.
  std::optional<std::string> term_key;
  std::optional<std::uint32_t> term_number;  // the key's number
  std::optional<Value> literal;
  // A field's root: the order in which a call for the field looks its nodes
  // up.
  NodeNumbers::Path path;
};

// The data of the nodes by number, in chunks: a reference stays valid as
// nodes are added, the nodes of a field (numbered together when first met)
// lie together, and finding a number's data costs one step through a short
// table.
class NodeStore {
 public:
  NodeData& operator[](std::uint32_t n) { return chunks_[n / kChunk][n % kChunk]; }
  void emplace_back() {
    if (size_ % kChunk == 0) chunks_.push_back(std::make_unique<NodeData[]>(kChunk));
    ++size_;
  }

 private:
  static constexpr std::uint32_t kChunk = 64;
  std::vector<std::unique_ptr<NodeData[]>> chunks_;
  std::uint32_t size_ = 0;
};

}  // namespace

struct Program::State {
  NodeNumbers numbers;
  // The memo tables of the call under way (empty between calls).
  RunScratch scratch;
  NodeStore nodes;  // by number
  NodeData& node(const void* at, NodeKind kind) {
    bool fresh = false;
    const std::uint32_t n = numbers.number(at, kind, fresh);
    if (fresh) nodes.emplace_back();
    return nodes[n];
  }
  // The lookups of a call for the field whose root is `root` follow that
  // field's path, until `end_root`. The roots themselves are asked for in
  // the order of the fields, call after call: they have a path of their
  // own, followed across calls.
  NodeNumbers::Path roots;
  std::size_t roots_cursor = 0;
  // The root's data.
  NodeData& begin_root(const Condition& root) {
    // A small table stays in the caches, where a probe costs less than
    // following a path.
    if (numbers.count() < kPathsFrom) return cond(root);
    numbers.follow(&roots, roots_cursor, 2 * std::size_t{numbers.count()} + 64);
    NodeData& d = cond(root);
    roots_cursor = numbers.cursor();
    numbers.follow(&d.path, 0, kFieldPathLimit);
    return d;
  }
  void end_root() { numbers.follow(nullptr, 0, 0); }
  // The most steps of a field's path: a call whose scans look nodes up over
  // and over walks a loop that a longer path would only repeat.
  static constexpr std::size_t kFieldPathLimit = 64;
  // How many nodes a program has before its calls follow paths.
  static constexpr std::uint32_t kPathsFrom = 4096;
  // The state kept between calls for a node (an aggregate's window, an
  // operator's scan), keyed by the node, the log and the values of what the
  // node reads.
  // One clock orders the uses of all of them, for trimming.
  std::uint64_t clock = 0;
  std::size_t budget = Program::kDefaultKeptBytes;
  // The windows of aggregates, each over the matches it shares with the
  // aggregates that differ from it only in their window, and the
  // per-timepoint counts that serve every window of a disjoint shape (see
  // kept_state.h): both keyed by the shape's text (its address in
  // `shape_texts`), the windows by the aggregate.
  detail::StateStore<detail::WindowCursor> windows{clock};
  detail::StateStore<detail::SharedMatches> matches{clock};
  std::uint64_t serials = 0;
  detail::StateStore<OperatorScan> scans{clock};
  detail::StateStore<detail::TimepointCounts> counts{clock};
  std::unordered_set<std::string> shape_texts;
  // The relativized operators of the side table (their indexes are kept
  // with the scheme's outer `exists` and with a field root that copies it),
  // whether each is usable, once found, and the request keys its parts
  // read, sorted, once made.
  std::vector<RelativizedOperator> operators;
  // Per operator: whether the scheme's reading may serve it, and the
  // variables its parts read, sorted.
  struct OperatorUse {
    bool usable = false;
    NameSet vars;
  };
  std::vector<std::optional<OperatorUse>> operator_usable;
  std::vector<std::optional<std::vector<std::uint32_t>>> operator_reads;
  // The kept histories of `formerly` and `since` nodes (F6), one store per
  // HistoryKind. Shared, so that a history being brought up to date
  // outlives a drop made by the nodes below it.
  using HistoryStore = detail::StateStore<std::shared_ptr<History>>;
  std::array<HistoryStore, 3> histories{{HistoryStore(clock), HistoryStore(clock), HistoryStore(clock)}};
  // The request keys the parts of every relativized operator read, sorted
  // and unique: made once for all the fields (none while not made since the
  // last operators were added, which also changes the generation).
  std::optional<NameSet> operators_union;
  std::uint64_t operators_generation = 0;
  const NameSet& operators_reads();
  // What a node's history is keyed by: the request keys the node reads and
  // those the relativized operators' parts read (which may be evaluated in
  // place of nodes below it), sorted and unique.
  const SmallVec<std::uint32_t, 2>& history_numbers(NodeData& d, const Condition& c);

  NodeData& cond(const Condition& c) { return node(&c, NodeKind::Condition); }
  NodeData& agg(const AggExpr& a) { return node(&a, NodeKind::Agg); }
  // A node's data, given `d` (the node's, looked up by the caller) when
  // the caller has it: one lookup serves every use a call makes of a node.
  const NodeInfo& info(const Condition& c) { return info(cond(c), c); }
  const NodeInfo& info(const AggExpr& a) { return info(agg(a), a); }
  const NodeInfo& info(NodeData& d, const Condition& c) { return d.has_info ? d.info : make_info(d, c); }
  const NodeInfo& info(NodeData& d, const AggExpr& a) { return d.has_info ? d.info : make_info(d, a); }
  const NodeInfo& make_info(NodeData& d, const Condition& c);
  const NodeInfo& make_info(NodeData& d, const AggExpr& a);
  // The shape of an aggregate (kept once), or none when it has none.
  const std::optional<ShapeOf>& shape(NodeData& d, const AggExpr& agg);
  // The numbers of an aggregate's request keys.
  const std::vector<std::uint32_t>& request_numbers(NodeData& d, const AggExpr& a) {
    if (!d.has_numbers) {
      d.request_numbers = numbered(info(d, a).request);
      d.has_numbers = true;
    }
    return d.request_numbers;
  }
  // The length of the window of a `formerly` or `since` node, or of an
  // aggregate's `formerly` body (`within`), kept in the node's data.
  std::int64_t window(NodeData& d, const WithinClause& within) {
    if (!d.window) d.window = window_length(within);
    return *d.window;
  }

  // Request keys by number: each key a node reads is numbered once, and a
  // call looks the request's value of a number up once, for every node
  // that reads it (and, while a request is bound, once for all the calls
  // under it). A value is current where its stamp is `request_serial`.
  std::unordered_map<std::string, std::uint32_t> request_numbers_of;
  std::vector<std::string> request_names;
  std::vector<const Value*> request_values;
  std::vector<std::uint64_t> request_stamps;
  std::uint64_t request_serial = 1;
  const Env* bound_request = nullptr;
  std::uint32_t request_number(const std::string& key) {
    auto [it, fresh] = request_numbers_of.try_emplace(key, static_cast<std::uint32_t>(request_names.size()));
    if (fresh) {
      request_names.push_back(key);
      request_values.push_back(nullptr);
      request_stamps.push_back(0);
    }
    return it->second;
  }
  std::vector<std::uint32_t> numbered(const NameSet& keys) {
    std::vector<std::uint32_t> out;
    out.reserve(keys.size());
    for (const std::string& key : keys) out.push_back(request_number(key));
    return out;
  }
  // The value of the request key numbered `number` in `env`, the call's
  // request, or null when it has none.
  const Value* request_value(const Env& env, std::uint32_t number) {
    if (request_stamps[number] != request_serial) {
      auto it = env.find(request_names[number]);
      request_values[number] = it == env.end() ? nullptr : &it->second;
      request_stamps[number] = request_serial;
    }
    return request_values[number];
  }
  // At the start of a call under `env`: the values looked up before stay
  // current only for the bound request.
  void begin_request(const Env& env) {
    if (&env == bound_request) return;
    bound_request = nullptr;
    ++request_serial;
  }
  void bind_request(const Env* env) {
    bound_request = env;
    ++request_serial;
  }
  // Drops kept states, least recently used first, down to the budget.
  void trim() {
    detail::trim_stores(budget, windows, matches, counts, scans, histories[0], histories[1], histories[2]);
  }
  void term_names(const Term& t, NodeInfo& out);
  PredInfo& pred(const Predicate& p);
  const std::string& term_key(const Term& t);
  // The side-table entry of an `exists` node whose scheme's reading may
  // serve it, with the variables its parts read (which must be bound where
  // it is evaluated), or null.
  // `d` is the node's data.
  const RelativizedOperator* operator_of(NodeData& d, const NameSet** vars);
};

const std::optional<ShapeOf>& Program::State::shape(NodeData& d, const AggExpr& agg) {
  if (!d.has_shape) {
    if (std::optional<detail::Shape> shape = detail::shared_shape(agg, info(d, agg).vars)) {
      d.shape = ShapeOf{&*shape_texts.insert(std::move(shape->text)).first, shape->disjoint};
    }
    d.has_shape = true;
  }
  return d.shape;
}

PredInfo& Program::State::pred(const Predicate& p) {
  NodeData& d = node(&p, NodeKind::Predicate);
  if (!d.pred) {
    d.pred = std::make_unique<PredInfo>();
    d.pred->key = LogIndex::action_key(p.action_path, p.action, p.kind);
    for (const NamedArg& arg : p.args) {
      d.pred->paths.push_back(split_dots(arg.path));
      std::optional<std::uint32_t> number;
      std::optional<Value> literal;
      switch (interpreter::eval::term_source(arg.value)) {
        case TermSource::Request: number = request_number(interpreter::eval::request_key(arg.value)); break;
        case TermSource::Literal: literal = interpreter::eval::term_value(NoReader{}, arg.value); break;
        case TermSource::Var:
        case TermSource::Wildcard:
        case TermSource::Array:
        case TermSource::Unresolvable: break;
      }
      d.pred->request.push_back(number);
      d.pred->literal.push_back(std::move(literal));
    }
  }
  return *d.pred;
}

const std::string& Program::State::term_key(const Term& t) {
  NodeData& d = node(&t, NodeKind::Term);
  if (!d.term_key) d.term_key = interpreter::eval::request_key(t);
  return *d.term_key;
}

void Program::State::term_names(const Term& t, NodeInfo& out) {
  if (const auto* var = t.get_if<Term::Var>()) {
    out.vars.push_back(var->name);
  } else if (t.is<Term::ContextField>() || t.is<Term::ScopeField>()) {
    out.request.push_back(term_key(t));
  } else if (const auto* array = t.get_if<Term::Array>()) {
    for (const Term& item : array->items) term_names(item, out);
  } else if (const auto* agg = t.get_if<Term::Agg>()) {
    const NodeInfo& inner = info(*agg->agg);
    add_all(out.vars, inner.vars);
    add_all(out.request, inner.request);
  }
}

const NodeInfo& Program::State::make_info(NodeData& d, const AggExpr& agg) {
  NodeInfo out;
  const AggregateParts parts = aggregate_parts(agg);
  if (parts.body) {
    out = info(*parts.body);
    for (const TypedBinder& b : *parts.binders) {
      if (!b.slot.has_sigil()) remove_name(out.vars, b.slot.name());
    }
  }
  d.info = std::move(out);
  d.has_info = true;
  return d.info;
}

const NodeInfo& Program::State::make_info(NodeData& d, const Condition& c) {
  NodeInfo out;
  const ConditionKind& kind = c.kind;
  auto add_parts = [&](std::initializer_list<const Condition*> parts, bool cheap) {
    out.cheap = cheap;
    for (const Condition* part : parts) {
      const NodeInfo& sub = info(*part);
      add_all(out.vars, sub.vars);
      add_all(out.request, sub.request);
      out.cheap = out.cheap && sub.cheap;
    }
  };
  switch (kind.tag()) {
    case ConditionKind::Tag::And: {
      Spine spine = and_spine(std::get<ConditionKind::And>(kind.v));
      out.cheap = true;
      spine.rights.push_back(spine.first);
      for (const Condition* part : spine.rights) {
        const NodeInfo& sub = info(*part);
        add_all(out.vars, sub.vars);
        add_all(out.request, sub.request);
        out.cheap = out.cheap && sub.cheap;
      }
      break;
    }
    case ConditionKind::Tag::Or: {
      const auto& node = std::get<ConditionKind::Or>(kind.v);
      add_parts({node.lhs.get(), node.rhs.get()}, true);
      break;
    }
    case ConditionKind::Tag::Not: {
      const Condition* inner = &c;
      while (const auto* neg = inner->kind.get_if<ConditionKind::Not>()) inner = neg->inner.get();
      add_parts({inner}, true);
      break;
    }
    case ConditionKind::Tag::Formerly: add_parts({std::get<ConditionKind::Formerly>(kind.v).body.get()}, false); break;
    case ConditionKind::Tag::Previous: add_parts({std::get<ConditionKind::Previous>(kind.v).body.get()}, false); break;
    case ConditionKind::Tag::Since: {
      const auto& node = std::get<ConditionKind::Since>(kind.v);
      add_parts({node.lhs.get(), node.anchor.get()}, false);
      break;
    }
    case ConditionKind::Tag::Predicate:
      for (const NamedArg& arg : std::get<Predicate>(kind.v).args) term_names(arg.value, out);
      out.cheap = true;
      break;
    case ConditionKind::Tag::Comparison: {
      const auto& node = std::get<ConditionKind::Comparison>(kind.v);
      term_names(node.lhs, out);
      term_names(node.rhs, out);
      out.cheap = term_is_cheap(node.lhs) && term_is_cheap(node.rhs);
      break;
    }
    case ConditionKind::Tag::Exists: {
      const auto& node = std::get<ConditionKind::Exists>(kind.v);
      add_parts({node.body.get()}, false);
      if (!node.binder.slot.has_sigil()) remove_name(out.vars, node.binder.slot.name());
      break;
    }
    case ConditionKind::Tag::Tp: {
      const auto& node = std::get<ConditionKind::Tp>(kind.v);
      if (!node.slot.has_sigil()) out.vars.push_back(node.slot.name());
      out.cheap = true;
      break;
    }
    case ConditionKind::Tag::Call:
    case ConditionKind::Tag::Param:
    case ConditionKind::Tag::Refinement: break;
  }
  // Call, Param and Refinement read nothing: reaching them stops the call.
  normalise(out.vars);
  normalise(out.request);
  d.info = std::move(out);
  d.has_info = true;
  return d.info;
}

namespace {

// The names bound anywhere in `root`: `exists` binders and the for-binders
// of aggregates. Shared nodes are visited once, so a scheme that repeats
// its parts costs its size as a graph.
NameSet binder_names(const Condition& root) {
  NameSet out;
  std::unordered_set<const void*> seen;
  std::vector<const Condition*> stack{&root};
  std::vector<const Term*> terms;
  auto visit_term = [&](const Term& t) { terms.push_back(&t); };
  while (!stack.empty() || !terms.empty()) {
    if (!terms.empty()) {
      const Term* t = terms.back();
      terms.pop_back();
      if (const auto* array = t->get_if<Term::Array>()) {
        for (const Term& item : array->items) visit_term(item);
      } else if (const auto* agg = t->get_if<Term::Agg>()) {
        const AggregateParts parts = aggregate_parts(*agg->agg);
        if (parts.binders) {
          for (const TypedBinder& b : *parts.binders) out.push_back(b.slot.name());
        }
        if (parts.body && seen.insert(parts.body).second) stack.push_back(parts.body);
      }
      continue;
    }
    const Condition* c = stack.back();
    stack.pop_back();
    if (const auto* n = c->kind.get_if<ConditionKind::Exists>()) out.push_back(n->binder.slot.name());
    if (const auto* cmp = c->kind.get_if<ConditionKind::Comparison>()) {
      visit_term(cmp->lhs);
      visit_term(cmp->rhs);
    }
    if (const auto* p = c->kind.get_if<Predicate>()) {
      for (const NamedArg& arg : p->args) visit_term(arg.value);
    }
    temporal::for_each_child(*c, [&](const Condition& child) {
      if (seen.insert(&child).second) stack.push_back(&child);
    });
  }
  normalise(out);
  return out;
}

}  // namespace

const RelativizedOperator* Program::State::operator_of(NodeData& d, const NameSet** vars) {
  const std::optional<std::uint32_t> at = d.op;
  if (!at) return nullptr;
  std::optional<OperatorUse>& usable = operator_usable[*at];
  if (!usable) {
    // The scheme's reading holds when every variable its parts read is bound
    // where it is evaluated (the caller checks): then the parts bind no name,
    // so their matching and boolean evaluation agree (F2), and they read the
    // same values at every timepoint of the scheme, provided that no name the
    // scheme binds (its fresh timepoints and counts, or any binder inside
    // it) is one of them.
    const RelativizedOperator& op = operators[*at];
    OperatorUse use;
    use.vars = info(*op.own).vars;
    add_all(use.vars, info(*op.held).vars);
    if (op.lhs) add_all(use.vars, info(**op.lhs).vars);
    normalise(use.vars);
    use.usable = true;
    if (!use.vars.empty()) {
      const NameSet bound = binder_names(*op.node);
      for (const std::string& name : use.vars) {
        if (std::binary_search(bound.begin(), bound.end(), name)) use.usable = false;
      }
    }
    usable = std::move(use);
  }
  if (!usable->usable) return nullptr;
  *vars = &usable->vars;
  return &operators[*at];
}

const SmallVec<std::uint32_t, 2>& Program::State::history_numbers(NodeData& d, const Condition& c) {
  if (!d.has_reads || d.reads_generation != operators_generation) {
    NameSet keys = info(d, c).request;
    add_all(keys, operators_reads());
    normalise(keys);
    d.history_numbers = {};
    for (const std::uint32_t number : numbered(keys)) d.history_numbers.push_back(number);
    d.has_reads = true;
    d.reads_generation = operators_generation;
  }
  return d.history_numbers;
}

const NameSet& Program::State::operators_reads() {
  if (!operators_union) {
    NameSet keys;
    for (const RelativizedOperator& op : operators) {
      add_all(keys, info(*op.own).request);
      add_all(keys, info(*op.held).request);
      if (op.lhs) add_all(keys, info(**op.lhs).request);
    }
    normalise(keys);
    operators_union = std::move(keys);
  }
  return *operators_union;
}

std::vector<std::string> Program::request_keys(const Condition& root) {
  // The relativized operators' parts are evaluated in place of the nodes
  // they stand for; they are counted too, whichever field they belong to.
  std::vector<std::string> keys = state_->info(root).request;
  add_all(keys, state_->operators_reads());
  normalise(keys);
  return keys;
}

Program::Program() : state_(std::make_unique<State>()) {}
Program::~Program() = default;

void Program::bind_request(const Env* env) { state_->bind_request(env); }

void Program::set_kept_bytes(std::size_t budget) {
  state_->budget = budget;
  state_->trim();
}

std::size_t Program::kept_bytes() const {
  std::size_t bytes =
      state_->windows.bytes() + state_->matches.bytes() + state_->counts.bytes() + state_->scans.bytes();
  for (const State::HistoryStore& store : state_->histories) bytes += store.bytes();
  return bytes;
}

void Program::add_operators(const Condition& root, std::span<const RelativizedOperator> operators) {
  // The histories' keys include every operator's reads.
  state_->operators_union.reset();
  ++state_->operators_generation;
  for (const RelativizedOperator& op : operators) {
    const std::size_t at = state_->operators.size();
    state_->operators.push_back(op);
    state_->operator_usable.emplace_back();
    state_->operator_reads.emplace_back();
    std::optional<std::uint32_t>& mark = state_->node(op.node.get(), NodeKind::Condition).op;
    if (!mark) mark = static_cast<std::uint32_t>(at);
    // The field keeps a copy of the rewritten root: the same node when it
    // shares the recorded node's child.
    const auto* mine = root.kind.get_if<ConditionKind::Exists>();
    const auto* theirs = op.node->kind.get_if<ConditionKind::Exists>();
    if (mine && theirs && mine->body.shares_with(theirs->body) && mine->binder == theirs->binder) {
      std::optional<std::uint32_t>& copy = state_->node(&root, NodeKind::Condition).op;
      if (!copy) copy = static_cast<std::uint32_t>(at);
    }
  }
}

// ---------------------------------------------------------------------------
// One evaluation call.

namespace {

struct Window {
  std::int64_t now;
  std::int64_t length;
};

class Run {
 public:
  Run(Program::State& program, const Trace& trace, LogIndex& index, const Env& env)
      : p_(program), trace_(trace), index_(index), env_(env) {}

  bool eval(const Condition& c, std::uint32_t i, const Frame* f);
  // The same for the condition a call asks for, whose data is `root`: its
  // result is not memoised, since nothing else in the call can ask for it
  // again, nor are the terms it compares.
  bool eval_root(const Condition& c, NodeData& root, std::uint32_t i);
  bool nonempty(const Condition& c, std::uint32_t i, const Frame* f);
  BListPtr match(const Condition& c, std::uint32_t i, const Frame* f);

 private:
  // Memo plumbing.
  MemoKey key(const void* node, const NodeInfo& info, std::uint32_t i, Mode mode, const Frame* f) {
    MemoKey k{node, i, mode, {}, mix(std::hash<const void*>()(node), i)};
    for (const std::string& name : info.vars) {
      const Value* v = lookup(env_, f, name);
      k.vals.push_back(v ? std::optional<Value>(*v) : std::nullopt);
      k.hash = mix(k.hash, v ? dom_hash(*v) : 0x77);
    }
    return k;
  }

  // `d`: the node's data when the caller has looked it up, or null.
  bool eval_node(const Condition& c, std::uint32_t i, const Frame* f, NodeData* d = nullptr);
  bool nonempty_node(const Condition& c, std::uint32_t i, const Frame* f, NodeData* d = nullptr);
  BListPtr match_node(const Condition& c, std::uint32_t i, const Frame* f, NodeData* d = nullptr);
  NodeData& data(const Condition& c, NodeData* d) { return d ? *d : p_.cond(c); }

  bool eval_and(const ConditionKind::And& n, std::uint32_t i, const Frame* f);
  bool nonempty_chain(const std::vector<const Condition*>& parts, std::size_t k, std::uint32_t i, const Frame* f);
  bool formerly(const ConditionKind::Formerly& n, std::uint32_t i, const Frame* f, bool need_match);
  bool since(const ConditionKind::Since& n, std::uint32_t i, const Frame* f);
  BListPtr match_since(const ConditionKind::Since& n, std::uint32_t i, const Frame* f);
  // The relativized operator that `c` stands for, when the scheme's reading
  // may serve it under f: every variable its parts read is bound there.
  // `vars` gets those variables.
  const RelativizedOperator* bound_operator(const Condition& c, NodeData* d, const Frame* f, const NameSet*& vars) {
    const RelativizedOperator* op = p_.operator_of(data(c, d), &vars);
    if (!op) return nullptr;
    for (const std::string& name : *vars) {
      if (!lookup(env_, f, name)) return nullptr;
    }
    return op;
  }
  bool relativized(const RelativizedOperator& op, const NameSet& vars, std::uint32_t i, const Frame* f);
  // The operator's scan state for this log, the request's values of what
  // its parts read and the values of their variables under f (made empty on
  // first use).
  OperatorScan& operator_scan(const RelativizedOperator& op, const NameSet& vars, const Frame* f);

  // Kept histories (F6). Each answers at i from the node's history, or
  // gives none (null) when the history cannot serve i.
  // `d` is the node's data.
  std::shared_ptr<History> history(NodeData& d, const Condition& c, HistoryKind kind, const Frame* f);
  // The history brought to the window of i: `start` is the first timepoint
  // still to be taken into account.
  std::shared_ptr<History> open_history(NodeData& d, const Condition& c, HistoryKind kind, const Window& w,
                                        std::uint32_t i, const Frame* f, std::uint32_t& start);
  std::optional<bool> kept_formerly(NodeData& d, const Condition& c, const ConditionKind::Formerly& n, std::uint32_t i,
                                    const Frame* f, bool need_match);
  BListPtr kept_formerly_matches(NodeData& d, const Condition& c, const ConditionKind::Formerly& n, std::uint32_t i,
                                 const Frame* f);
  std::optional<bool> kept_since(NodeData& d, const Condition& c, const ConditionKind::Since& n, std::uint32_t i,
                                 const Frame* f);
  BListPtr kept_since_matches(NodeData& d, const Condition& c, const ConditionKind::Since& n, std::uint32_t i,
                              const Frame* f);
  // The timepoints where `lhs` may fail, or none when that may be anywhere.
  std::optional<Cands> failure_cands(const Condition& lhs, const Frame* f);
  // The candidates of a kept `formerly`'s body, and of a kept `since`'s
  // anchor and of where its lhs may fail, under f, kept in the history.
  Cands formerly_cands(History& h, const ConditionKind::Formerly& n, const Frame* f) {
    if (h.made && h.first.kind != KeptCands::Kind::Wide) return h.first.cands();
    Cands out = cands(*n.body, f);
    h.first = KeptCands::of(out);
    h.made = true;
    return out;
  }
  void since_cands(History& h, const ConditionKind::Since& n, const Frame* f, Cands& anchors,
                   std::optional<Cands>& fails) {
    if (h.made && h.first.kind != KeptCands::Kind::Wide && h.second.kind != KeptCands::Kind::Wide) {
      anchors = h.first.cands();
      // Failures anywhere are kept as unrestricted.
      if (Cands kept = h.second.cands(); !kept.all) fails = std::move(kept);
      return;
    }
    anchors = cands(*n.anchor, f);
    fails = failure_cands(*n.lhs, f);
    h.first = KeptCands::of(anchors);
    h.second = KeptCands::of(fails ? *fails : Cands{});
    h.made = true;
  }
  // The kept sets whose newest timepoint lies within the window; the others
  // have left it for good and are dropped.
  BListPtr sets_within(History& h, const Window& w);

  // Kept state over a log whose timestamps are not monotone. Whether a
  // timepoint lies within the window of i no longer follows from its place,
  // so a kept state remembers every deciding timepoint, drops those that
  // lie before the window of i even by the largest timestamp up to them,
  // from twice the window's length on (see timed_from), and answers by
  // going down its list (see timed_answer).
  //
  // The first timepoint a kept state for window length `length` keeps at
  // i: every earlier timepoint's largest timestamp so far lies more than
  // twice the length before the largest up to i. A timepoint within the
  // window of a later i' is at least as late as the window's start, so only
  // a request later than the largest timestamp by more than the length can
  // want one of those dropped, and then the state cannot answer (the scan
  // does).
  std::uint32_t timed_from(std::uint32_t i, std::int64_t length) const;
  // The answer of a kept list of deciding timepoints (ascending, all at or
  // below the newest timepoint of w, those before `from` possibly missing):
  // the newest one within the window decides; none decides false when the
  // missing ones lie before the window; otherwise none (the state cannot
  // answer). `at` gives an entry's timepoint, `answer` what it decides.
  // `gap`: whether deciding timepoints below an entry may be missing (then
  // passing it, the state cannot answer).
  template <typename T, typename At, typename Answer, typename Gap>
  std::optional<bool> timed_answer(const TimedList<T>& list, std::uint32_t from, const Window& w, At&& at,
                                   Answer&& answer, Gap&& gap) const {
    for (std::size_t k = list.items.size(); k > list.head; --k) {
      const T& entry = list.items[k - 1];
      const std::uint32_t j = at(entry);
      if (within(w, j)) return answer(entry);
      if (before_window(w, j)) return false;
      if (gap(entry)) return std::nullopt;
    }
    if (from == 0 || before_window(w, from - 1)) return false;
    return std::nullopt;
  }
  std::optional<bool> timed_holds(const TimedList<std::uint32_t>& list, std::uint32_t from, const Window& w) const {
    return timed_answer(
        list, from, w, [](std::uint32_t j) { return j; }, [](std::uint32_t) { return true; },
        [](std::uint32_t) { return false; });
  }
  // Brings a timed history's `from` to timed_from and drops what lies before.
  void timed_drop(History& h, std::uint32_t i, std::int64_t length);
  // The kept sets of a timed history that have a timepoint within the
  // window, or null when the missing timepoints could add some.
  BListPtr timed_sets_within(History& h, const Window& w);
  // Whether the lhs of `since` reads no name its anchor can bind: then one
  // test of the lhs serves every anchor set.
  bool lhs_ignores_anchor(const ConditionKind::Since& n) {
    const NodeInfo& lhs_info = p_.info(*n.lhs);
    const NodeInfo& anchor_info = p_.info(*n.anchor);
    for (const std::string& name : lhs_info.vars) {
      if (std::binary_search(anchor_info.vars.begin(), anchor_info.vars.end(), name)) return false;
    }
    return true;
  }
  // Drops the anchor sets of a `since` history under which its lhs fails at
  // j; each set extends f with its own bindings.
  template <typename SetMap>
  void drop_sets_where_lhs_fails(SetMap& sets, const ConditionKind::Since& n, std::uint32_t j, const Frame* f) {
    for (auto it = sets.begin(); it != sets.end();) {
      bool holds;
      if (it->first.empty()) {
        holds = eval(*n.lhs, j, f);
      } else {
        Frame ext{f, Frame::Kind::Bind, &it->first};
        holds = eval(*n.lhs, j, &ext);
      }
      it = holds ? std::next(it) : sets.erase(it);
    }
  }

  // What the shared leaves read (interpreter::eval::EnvReader): variables
  // through the frames, request keys from the request environment, which no
  // binder shadows (F3), and literals made once per program (a literal's
  // value depends on nothing but the term).
  struct Reader {
    Run& run;
    const Frame* f;
    const Value* var(std::string_view name) const { return lookup(run.env_, f, name); }
    const Value* request(const Term& field) const {
      NodeData& d = run.p_.node(&field, NodeKind::Term);
      if (!d.term_number) d.term_number = run.p_.request_number(interpreter::eval::request_key(field));
      return run.p_.request_value(run.env_, *d.term_number);
    }
    const Value* literal(const Term& term) const {
      NodeData& d = run.p_.node(&term, NodeKind::Term);
      if (!d.literal) d.literal = *interpreter::eval::term_value(*this, term);
      return &*d.literal;
    }
  };
  Reader reader(const Frame* f) { return Reader{*this, f}; }

  std::optional<NewBindings> match_predicate(const Predicate& p, std::uint32_t i, const Frame* f);
  // `memo`: whether an aggregate's value is memoised (not for a term the
  // call reads once).
  std::optional<Value> term_at(const Term& t, std::uint32_t i, const Frame* f, bool memo = true);
  // `d` is the aggregate's data.
  std::optional<Value> aggregate(const AggExpr& agg, NodeData& d, std::uint32_t i, const Frame* f);
  std::optional<Value> windowed(const AggExpr& agg, NodeData& d, std::uint32_t i, const Frame* f);
  bool compare(const ConditionKind::Comparison& cmp, std::uint32_t i, const Frame* f, bool memo = true);

  Cands cands(const Condition& c, const Frame* f);
  Cands predicate_cands(const Predicate& p, const Frame* f);
  // The slot of the predicate's action key in this log.
  std::uint32_t slot_of(PredInfo& info, const Predicate& p);

  bool within(const Window& w, std::uint32_t j) const {
    return interpreter::eval::within_window(w.now, trace_.at(j).timestamp, w.length);
  }
  // Whether every timepoint up to j lies before the window (F5).
  bool before_window(const Window& w, std::uint32_t j) const {
    const std::int64_t latest = index_.max_timestamp_upto(trace_, j);
    return w.now >= latest && !interpreter::eval::within_window(w.now, latest, w.length);
  }
  Window window(const WithinClause& within, std::uint32_t i) const {
    return Window{trace_.at(i).timestamp, window_length(within)};
  }
  // The same with the length kept in the node's data `d`.
  Window window(NodeData& d, const WithinClause& within, std::uint32_t i) const {
    return Window{trace_.at(i).timestamp, p_.window(d, within)};
  }

  Program::State& p_;
  const Trace& trace_;
  LogIndex& index_;
  const Env& env_;
  MemoTable<bool>& bools_ = p_.scratch.bools;
  MemoTable<BListPtr>& lists_ = p_.scratch.lists;
  MemoTable<std::optional<Value>>& terms_ = p_.scratch.terms;
  // Scratch for a window's lookup (used before any recursion).
  std::vector<const Value*>& window_vals_ = p_.scratch.window_vals;
};

// --- terms -----------------------------------------------------------------

std::optional<Value> Run::term_at(const Term& term, std::uint32_t i, const Frame* f, bool memo) {
  const Term::Agg* agg = term.get_if<Term::Agg>();
  if (!agg) return interpreter::eval::term_value(reader(f), term);
  const AggExpr& expr = *agg->agg;
  if (const temporal::Call* call = expr.kind.get_if<temporal::Call>())
    interpreter::eval::unexpanded_call("eval", *call);
  NodeData& d = p_.agg(expr);
  if (!memo) return aggregate(expr, d, i, f);
  MemoKey k = key(&expr, p_.info(d, expr), i, Mode::Term, f);
  if (auto it = terms_.find(k); it != terms_.end()) return it->second;
  std::optional<Value> out = aggregate(expr, d, i, f);
  terms_.emplace(std::move(k), out);
  return out;
}

std::optional<Value> Run::aggregate(const AggExpr& expr, NodeData& d, std::uint32_t i, const Frame* f) {
  if (std::optional<Value> v = windowed(expr, d, i, f)) return v;
  const AggregateParts parts = aggregate_parts(expr);
  Frame hidden{f, Frame::Kind::HideBinders, parts.binders};
  BListPtr matches = match(*parts.body, i, &hidden);
  // The distinct projections onto the for-binders (F2: a set binds a name
  // once, so the first pair of a name is its only pair).
  BList projections;
  for (const BSet& m : matches->sets()) projections.add(interpreter::eval::projection(m, *parts.binders));
  return interpreter::eval::aggregate_value(parts, projections.sets());
}

// An aggregate over `formerly W X` from kept state, or none when kept state
// does not apply: another where body or a negative window. The matches of X are kept per shape (detail::shared_shape)
// and valuation, and shared by the aggregates that differ only in W: a disjoint shape keeps per-timepoint counts that
// answer for every window, any other the projections of each timepoint, over which each aggregate keeps the counts of
// its own window.
std::optional<Value> Run::windowed(const AggExpr& expr, NodeData& d, std::uint32_t i, const Frame* f) {
  const AggregateParts parts = aggregate_parts(expr);
  const auto* formerly = parts.body->kind.get_if<ConditionKind::Formerly>();
  if (!formerly) return std::nullopt;
  const Window w = window(d, formerly->within, i);
  if (w.length < 0) return std::nullopt;
  const std::optional<ShapeOf>& shape = p_.shape(d, expr);
  if (!shape) return std::nullopt;

  // The state belongs to this log and to the values of everything the
  // aggregate reads: its free variables and its request keys.
  const NodeInfo& info = p_.info(d, expr);
  // The values are looked up by pointer and copied only into a new key;
  // they are read before any recursion (which reuses the scratch).
  std::vector<const Value*>& vals = window_vals_;
  vals.clear();
  std::size_t valuation = 0;
  for (const std::string& name : info.vars) {
    const Value* v = lookup(env_, f, name);
    vals.push_back(v);
    valuation = mix(valuation, v ? dom_hash(*v) : 0x77);
  }
  for (const std::uint32_t number : p_.request_numbers(d, expr)) {
    const Value* v = p_.request_value(env_, number);
    vals.push_back(v);
    valuation = mix(valuation, v ? dom_hash(*v) : 0x77);
  }
  auto hash_of = [&](const void* node) { return mix(mix(std::hash<const void*>()(node), index_.id()), valuation); };

  const std::string* summed = parts.summed;
  Frame hidden{f, Frame::Kind::HideBinders, parts.binders};
  auto project = [&](const BSet& m) { return interpreter::eval::projection(m, *parts.binders); };
  // Adds the distinct projections of the timepoints from..to with matches,
  // oldest first, to `into`.
  auto add = [&](auto& into, std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> fresh;
    Down down(cands(*formerly->body, &hidden), to);
    std::uint32_t j;
    while (down.next(j) && j >= from) fresh.push_back(j);
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
      const std::uint32_t tp = *it;
      // Each timepoint is matched once per state, so the result is not
      // memoised (the memo would only hold it for this call).
      BListPtr matches = match_node(*formerly->body, tp, &hidden);
      if (matches->empty()) continue;
      if (matches->size() == 1) {
        // One set has one projection: nothing to deduplicate.
        into.enter(project(matches->sets().front()), summed);
      } else {
        BList projections;
        for (const BSet& m : matches->sets()) projections.add(project(m));
        for (BSet& projection : std::move(projections).take()) into.enter(std::move(projection), summed);
      }
      into.close(tp, summed);
    }
  };
  // With monotone timestamps the window of i is the timepoints from the
  // first one within it up to i (F5), found by binary search. Otherwise it
  // is the timepoints first..last give or take the late ones (those below
  // the largest timestamp up to them): every timepoint before `first` lies
  // before the window (F5); every other one up to `last` has the largest
  // timestamp so far, which lies at or after the window's start (as the
  // one at `first` does) and not after now; every other one after `last`
  // lies after now. So the late ones between `first` and i are tested one
  // by one.
  const bool monotone = index_.monotone();
  auto first_where = [&](std::uint32_t lo, auto&& holds) {
    for (std::uint32_t hi = i + 1; lo < hi;) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (!holds(mid))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  const std::uint32_t first = monotone ? first_where(0, [&](std::uint32_t j) { return within(w, j); })
                                       : first_where(0, [&](std::uint32_t j) { return !before_window(w, j); });
  // One past `last`.
  const std::uint32_t end =
      monotone ? i + 1
               : first_where(first, [&](std::uint32_t j) { return index_.max_timestamp_upto(trace_, j) > w.now; });
  // The late timepoints first..i whose place gets the window wrong: before
  // `end` but outside the window, or after it but within.
  SmallVec<std::uint32_t, 8> flipped;
  if (!monotone) {
    const LogIndex::Timepoints& late = index_.late();
    for (auto it = std::lower_bound(late.begin(), late.end(), first); it != late.end() && *it <= i; ++it) {
      if ((*it < end) != within(w, *it)) flipped.push_back(*it);
    }
  }
  // What is kept covers [from, upto) and is extended at either end to cover
  // [first, i]: the matches at a timepoint never change (past-time, and the
  // valuation is part of the key), so it answers for any i it covers.
  auto cover = [&](auto& kept, auto&& front) {
    if (first < kept.from()) front(kept.from());
    if (i >= kept.upto()) {
      add(kept, kept.upto(), i);
      kept.set_upto(i + 1);
    }
  };
  const void* node = shape->text;
  if (shape->disjoint) {
    detail::TimepointCounts& counts = p_.counts.get(node, index_.id(), vals, hash_of(node));
    if (!counts.started()) counts.start(first);
    cover(counts, [&](std::uint32_t from) {
      detail::TimepointCounts earlier;
      earlier.start(first);
      add(earlier, first, from - 1);
      counts.prepend(std::move(earlier));
    });
    auto [n, total] = counts.range(first, end);
    for (const std::uint32_t tp : flipped) {
      const auto [one, value] = counts.range(tp, tp + 1);
      if (tp < end) {
        n -= one;
        total -= value;
      } else {
        n += one;
        total += value;
      }
    }
    if (!summed) return Value::long_value(static_cast<std::int64_t>(n));
    return interpreter::eval::clamped_long(total);
  }
  detail::SharedMatches& matches = p_.matches.get(node, index_.id(), vals, hash_of(node));
  detail::WindowCursor& cursor = p_.windows.get(&expr, index_.id(), vals, hash_of(&expr));
  if (!matches.started()) matches.start(first, ++p_.serials);
  cover(matches, [&](std::uint32_t from) {
    detail::SharedMatches::Front front(matches);
    add(front, first, from - 1);
    front.done(first);
  });
  cursor.move(matches, first, end);
  for (const std::uint32_t tp : flipped) cursor.toggle(matches, tp, tp >= end);
  const std::size_t distinct = cursor.distinct();
  const __int128 sum = cursor.total();
  for (const std::uint32_t tp : flipped) cursor.toggle(matches, tp, tp < end);
  if (!summed) return Value::long_value(static_cast<std::int64_t>(distinct));
  return interpreter::eval::clamped_long(sum);
}

std::optional<NewBindings> Run::match_predicate(const Predicate& p, std::uint32_t i, const Frame* f) {
  const Event& event = trace_.at(i);
  PredInfo& info = p_.pred(p);
  // Equal slots stand for equal (action path, action, kind).
  if (index_.slot_at(i) != slot_of(info, p)) return std::nullopt;
  return interpreter::eval::match_fields(
      reader(f), event, p.args, [&](std::size_t a) -> const std::vector<std::string>& { return info.paths[a]; });
}

bool Run::compare(const ConditionKind::Comparison& cmp, std::uint32_t i, const Frame* f, bool memo) {
  std::optional<Value> left = term_at(cmp.lhs, i, f, memo);
  std::optional<Value> right = term_at(cmp.rhs, i, f, memo);
  return left && right && interpreter::eval::compare_values(*left, *right, cmp.op);
}

// --- candidates (F4) ------------------------------------------------------

std::uint32_t Run::slot_of(PredInfo& info, const Predicate& p) {
  if (info.log != index_.id()) {
    info.log = index_.id();
    info.slot = index_.slot(info.key);
    info.fields.assign(p.args.size(), nullptr);
  }
  return info.slot;
}

Cands Run::predicate_cands(const Predicate& p, const Frame* f) {
  PredInfo& info = p_.pred(p);
  const std::uint32_t slot = slot_of(info, p);
  // Every argument whose expected value is known here narrows on its own:
  // the event must carry a domain-equal value at that path. The shortest of
  // those lists is taken (a pinned principal among many is usually the
  // rarest value, and pins come last in the argument list), and any of them
  // before the slot's own list, which holds them all: the choice is kept
  // while the lists grow.
  const LogIndex::Timepoints* best = nullptr;
  for (std::size_t a = 0; a < p.args.size(); ++a) {
    const Term& t = p.args[a].value;
    const Value* expected = nullptr;
    switch (interpreter::eval::term_source(t)) {
      case TermSource::Literal: expected = &*info.literal[a]; break;
      case TermSource::Request:
        expected = p_.request_value(env_, *info.request[a]);
        // An unknown value never matches.
        if (!expected) return none_cands();
        break;
      case TermSource::Var:
        // An unbound variable matches any.
        expected = lookup(env_, f, std::get<Term::Var>(t.v).name);
        break;
      case TermSource::Wildcard:
      case TermSource::Array:
      case TermSource::Unresolvable: break;
    }
    if (!expected) continue;
    LogIndex::FieldIndex*& field = info.fields[a];
    if (!field) field = &index_.field_index(trace_, slot, info.paths[a]);
    const LogIndex::Timepoints& narrowed = LogIndex::by_value(*field, *expected);
    if (!best || narrowed.size() < best->size()) best = &narrowed;
  }
  return one_cands(best ? best : &index_.by_slot(slot));
}

Cands Run::cands(const Condition& c, const Frame* f) {
  const ConditionKind& kind = c.kind;
  if (const auto* p = kind.get_if<Predicate>()) return predicate_cands(*p, f);
  if (const auto* n = kind.get_if<ConditionKind::And>()) {
    // Bindings made on the way only add names, and a candidate narrowed by a
    // value already known stays valid under any extension.
    Spine spine = and_spine(*n);
    Cands first = cands(*spine.first, f);
    if (!first.all) return first;
    for (const Condition* right : spine.rights) {
      Cands r = cands(*right, f);
      if (!r.all) return r;
    }
    return Cands{};
  }
  if (const auto* n = kind.get_if<ConditionKind::Or>()) {
    Cands l = cands(*n->lhs, f);
    if (l.all) return l;
    Cands r = cands(*n->rhs, f);
    if (r.all) return r;
    l.lists.append(r.lists);
    return l;
  }
  if (const auto* n = kind.get_if<ConditionKind::Exists>()) {
    Frame hidden{f, Frame::Kind::Hide, &n->binder.slot.name()};
    return cands(*n->body, &hidden);
  }
  return Cands{};
}

// --- boolean evaluation ---------------------------------------------------

bool Run::eval(const Condition& c, std::uint32_t i, const Frame* f) {
  QUORREL_ASSERT(i < trace_.size(), "a timepoint is an index of the trace (index out of range)");
  const Condition* node = &c;
  bool negate = false;
  while (const auto* n = node->kind.get_if<ConditionKind::Not>()) {
    negate = !negate;
    node = n->inner.get();
  }
  bool result;
  NodeData& d = p_.cond(*node);
  const NodeInfo& info = p_.info(d, *node);
  if (info.cheap) {
    result = eval_node(*node, i, f, &d);
  } else {
    MemoKey k = key(node, info, i, Mode::Bool, f);
    if (auto it = bools_.find(k); it != bools_.end()) {
      result = it->second;
    } else {
      result = eval_node(*node, i, f, &d);
      bools_.emplace(std::move(k), result);
    }
  }
  return negate ? !result : result;
}

bool Run::eval_root(const Condition& c, NodeData& root, std::uint32_t i) {
  QUORREL_ASSERT(i < trace_.size(), "a timepoint is an index of the trace (index out of range)");
  const Condition* node = &c;
  bool negate = false;
  while (const auto* n = node->kind.get_if<ConditionKind::Not>()) {
    negate = !negate;
    node = n->inner.get();
  }
  bool result;
  if (const auto* cmp = node->kind.get_if<ConditionKind::Comparison>()) {
    result = compare(*cmp, i, nullptr, false);
  } else {
    result = eval_node(*node, i, nullptr, negate ? nullptr : &root);
  }
  return negate ? !result : result;
}

bool Run::eval_and(const ConditionKind::And& n, std::uint32_t i, const Frame* f) {
  Spine spine = and_spine(n);
  const Condition& right = *spine.rights.front();
  // Boolean mode: only a predicate directly on the left of the innermost
  // `&&` passes its bindings to the right.
  if (const Predicate* predicate = spine.first->kind.get_if<Predicate>()) {
    std::optional<NewBindings> bound = match_predicate(*predicate, i, f);
    if (!bound) return false;
    Frame ext{f, Frame::Kind::BindMap, &*bound};
    if (!eval(right, i, bound->empty() ? f : &ext)) return false;
  } else if (!eval(*spine.first, i, f) || !eval(right, i, f)) {
    return false;
  }
  for (std::size_t k = 1; k < spine.rights.size(); ++k) {
    if (!eval(*spine.rights[k], i, f)) return false;
  }
  return true;
}

// formerly: some j <= i within the window where the body holds (boolean) or
// matches (need_match). Visits only the body's candidates, newest first.
bool Run::formerly(const ConditionKind::Formerly& n, std::uint32_t i, const Frame* f, bool need_match) {
  const Window w = window(n.within, i);
  if (w.length < 0) return false;  // a negative window admits nothing
  Down down(cands(*n.body, f), i);
  std::uint32_t j;
  while (down.next(j)) {
    if (!within(w, j)) {
      if (before_window(w, j)) break;  // F5
      continue;
    }
    if (need_match ? nonempty(*n.body, j, f) : eval(*n.body, j, f)) return true;
  }
  return false;
}

// lhs since anchor: scanning j down from i while "lhs holds on (j, i]"; the
// first anchor within the window answers true, the first failure of lhs
// answers false for every smaller j. The lhs range is not restricted to the
// window; only the anchor's timepoint is.
bool Run::since(const ConditionKind::Since& n, std::uint32_t i, const Frame* f) {
  const Window w = window(n.within, i);
  for (std::int64_t j = i; j >= 0; --j) {
    const auto tj = static_cast<std::uint32_t>(j);
    if (within(w, tj)) {
      if (eval(*n.anchor, tj, f)) return true;
    } else if (before_window(w, tj)) {
      return false;  // F5: no earlier anchor can be within the window
    }
    if (j == 0 || !eval(*n.lhs, tj, f)) return false;
  }
  return false;
}

// The relativized schemes (every variable the parts read is bound under f,
// bound_operator checked, so they read the same values at every timepoint,
// and matching them is non-empty exactly when they hold):
//   previous: some j < i within the window holds `held`, with no own
//             timepoint of the window strictly between j and i;
//   since:    some j <= i within the window holds `held`, and every own
//             timepoint k of the window with j < k <= i holds `lhs`.
// Both are decided by the newest "deciding" timepoint j at or below the top
// of the scan (i - 1 for previous, i for since) within the window: j decides
// for true when it holds `held`, and for false when it does not but is own
// (for since: own without `lhs`). Scanning down from the top, the first
// deciding timepoint answers; none within the window answers false.
bool Run::relativized(const RelativizedOperator& op, const NameSet& vars, std::uint32_t i, const Frame* f) {
  const Window w = window(op.within, i);
  if (w.length < 0) return false;
  const bool previous = op.kind == RelativizedOperator::Kind::Previous;
  if (previous && i == 0) return false;
  const std::uint32_t top = previous ? i - 1 : i;
  // Whether j decides, and for what.
  auto decide = [&](std::uint32_t j) -> std::optional<bool> {
    if (eval(*op.held, j, f)) return true;
    if (eval(*op.own, j, f) && (previous || !eval(**op.lhs, j, f))) return false;
    return std::nullopt;
  };
  auto make_cands = [&] {
    Cands c = cands(*op.held, f);
    Cands own = cands(*op.own, f);
    if (c.all || own.all) return Cands{};
    c.lists.append(own.lists);
    return c;
  };
  if (!index_.monotone()) {
    // The same state, remembering every deciding timepoint (a deciding
    // timepoint outside the window no longer hides the ones below it), as
    // timepoint * 4 + 2 * (a gap below it) + whether `held` holds there.
    //
    // The new timepoints are scanned newest first down to the first deciding
    // one that is not late (its timestamp the largest up to it), k; those
    // below k are left unscanned, a gap. A window that holds one of them
    // but not k ends after its own timestamp, at most ts(k), and begins at
    // or before it, so it cannot have left k behind (ts(k) is at least as
    // large): it ends before ts(k), and a request that early is one that
    // came late. The answer for such a window meets k outside the window
    // and not before it, and leaves the request to the scan below.
    OperatorScan& scan = operator_scan(op, vars, f);
    if (top + 1 >= scan.upto) {
      if (!scan.timed) {
        scan = OperatorScan{};
        scan.timed = true;
      }
      if (!scan.made) {
        scan.cands = make_cands();
        scan.made = true;
      }
      const std::uint32_t from = timed_from(i, w.length);
      if (from > scan.from) {
        scan.from = from;
        scan.deciding.drop_while([&](std::uint64_t e) { return (e >> 2) < from; });
      }
      const std::uint32_t lo = std::max(scan.upto, scan.from);
      if (lo <= top) {
        SmallVec<std::uint64_t, 8> found;  // newest first
        Down down(scan.cands, top);
        std::uint32_t j;
        while (down.next(j) && j >= lo) {
          const std::optional<bool> held = decide(j);
          if (!held) continue;
          std::uint64_t entry = (std::uint64_t{j} << 2) | *held;
          const bool late = trace_.at(j).timestamp < index_.max_timestamp_upto(trace_, j);
          if (!late && j > lo && first_from(scan.cands, lo, j - 1)) entry |= 2;
          found.push_back(entry);
          if (!late) break;
        }
        for (auto it = found.end(); it != found.begin();) scan.deciding.items.push_back(*--it);
      }
      scan.upto = top + 1;
      const std::optional<bool> answer = timed_answer(
          scan.deciding, scan.from, w, [](std::uint64_t e) { return static_cast<std::uint32_t>(e >> 2); },
          [](std::uint64_t e) { return (e & 1) != 0; }, [](std::uint64_t e) { return (e & 2) != 0; });
      if (answer) return *answer;
    }
  } else {
    // Whether a timepoint decides depends only on its event, the request
    // keys the parts read and the values of their variables, so it is found
    // once per valuation of those and kept between calls. With monotone
    // timestamps the window of i is a suffix of the timepoints up to i (F5),
    // so the answer is the newest deciding timepoint at or below the top, if
    // it lies in the window. Asked at a top already passed, the scan below
    // answers instead.
    OperatorScan& scan = operator_scan(op, vars, f);
    if (top + 1 >= scan.upto) {
      if (!scan.made) {
        scan.cands = make_cands();
        scan.made = true;
      }
      Down down(scan.cands, top);
      std::uint32_t j;
      while (down.next(j) && j >= scan.upto) {
        if (std::optional<bool> held = decide(j)) {
          scan.last = j;
          scan.last_held = *held;
          break;
        }
      }
      scan.upto = top + 1;
      return scan.last && scan.last_held && within(w, *scan.last);
    }
  }
  Down down(make_cands(), top);
  std::uint32_t j;
  while (down.next(j)) {
    if (!within(w, j)) {
      if (before_window(w, j)) break;
      continue;
    }
    if (std::optional<bool> held = decide(j)) return *held;
  }
  return false;
}

OperatorScan& Run::operator_scan(const RelativizedOperator& op, const NameSet& vars, const Frame* f) {
  // `op` is an element of the program's operators.
  std::optional<std::vector<std::uint32_t>>& reads =
      p_.operator_reads[static_cast<std::size_t>(&op - p_.operators.data())];
  if (!reads) {
    NameSet keys = p_.info(*op.own).request;
    add_all(keys, p_.info(*op.held).request);
    if (op.lhs) add_all(keys, p_.info(**op.lhs).request);
    normalise(keys);
    reads = p_.numbered(keys);
  }
  std::vector<const Value*>& vals = window_vals_;
  vals.clear();
  std::size_t hash = mix(std::hash<const void*>()(&op), index_.id());
  for (const std::uint32_t number : *reads) {
    const Value* v = p_.request_value(env_, number);
    vals.push_back(v);
    hash = mix(hash, v ? dom_hash(*v) : 0x77);
  }
  for (const std::string& name : vars) {
    const Value* v = lookup(env_, f, name);
    vals.push_back(v);
    hash = mix(hash, v ? dom_hash(*v) : 0x77);
  }
  return p_.scans.get(&op, index_.id(), vals, hash);
}

// --- kept histories (F6) ------------------------------------------------------

std::shared_ptr<History> Run::history(NodeData& d, const Condition& c, HistoryKind kind, const Frame* f) {
  const SmallVec<std::uint32_t, 2>& reads = p_.history_numbers(d, c);
  // The values are looked up by pointer and copied only into a new key.
  SmallVec<const Value*, 4> vals;
  std::size_t hash = mix(mix(std::hash<const void*>()(&c), static_cast<std::size_t>(kind)), index_.id());
  for (const std::string& name : p_.info(d, c).vars) {
    const Value* v = lookup(env_, f, name);
    vals.push_back(v);
    hash = mix(hash, v ? dom_hash(*v) : 0x77);
  }
  for (const std::uint32_t number : reads) {
    const Value* v = p_.request_value(env_, number);
    vals.push_back(v);
    hash = mix(hash, v ? dom_hash(*v) : 0x77);
  }
  const std::span<const Value* const> probe(vals.begin(), vals.size());
  std::shared_ptr<History>& kept = p_.histories[static_cast<std::size_t>(kind)].get(&c, index_.id(), probe, hash);
  if (!kept) kept = std::make_shared<History>();
  return kept;
}

std::uint32_t Run::timed_from(std::uint32_t i, std::int64_t length) const {
  const std::int64_t horizon =
      length > std::numeric_limits<std::int64_t>::max() / 2 ? std::numeric_limits<std::int64_t>::max() : 2 * length;
  const Window wide{index_.max_timestamp_upto(trace_, i), horizon};
  // The largest timestamp so far only grows along the log, so the dropped
  // timepoints are a prefix, found by binary search.
  std::uint32_t lo = 0, hi = i;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (before_window(wide, mid))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void Run::timed_drop(History& h, std::uint32_t i, std::int64_t length) {
  const std::uint32_t from = timed_from(i, length);
  if (from <= h.from) return;
  h.from = from;
  auto before = [&](std::uint32_t j) { return j < from; };
  h.kept.drop_while(before);
  std::size_t bytes = 0;
  for (auto it = h.timed_sets.begin(); it != h.timed_sets.end();) {
    it->second.drop_while(before);
    if (it->second.empty()) {
      it = h.timed_sets.erase(it);
    } else {
      bytes += it->second.bytes();
      ++it;
    }
  }
  h.timed_bytes = bytes;
}

BListPtr Run::timed_sets_within(History& h, const Window& w) {
  if (h.from > 0 && !before_window(w, h.from - 1)) return nullptr;
  auto out = std::make_shared<BList>();
  std::size_t bytes = 0;
  for (auto& [set, list] : h.timed_sets) {
    if (timed_holds(list, 0, w).value_or(false)) out->add(set);
    bytes += list.bytes();
  }
  h.timed_bytes = bytes;
  return out;
}

std::shared_ptr<History> Run::open_history(NodeData& d, const Condition& c, HistoryKind kind, const Window& w,
                                           std::uint32_t i, const Frame* f, std::uint32_t& start) {
  std::shared_ptr<History> h = history(d, c, kind, f);
  if (i + 1 < h->upto) return nullptr;  // asked behind what it has seen
  if (!index_.monotone()) {
    // A history kept while the log was monotone remembers only the newest
    // timepoints: it starts again.
    if (!h->timed) {
      *h = History{};
      h->timed = true;
    }
    timed_drop(*h, i, w.length);
    start = std::max(h->upto, h->from);
    return h;
  }
  // With monotone timestamps, whether j lies within the window of i is
  // false and then true as j goes up to i (the saturated gap only shrinks):
  // the window's first timepoint is found by binary search.
  std::uint32_t lo = h->upto, hi = i + 1;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (within(w, mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  start = lo;
  if (start > h->upto) {
    // Everything kept lies before the window of i, so outside the window of
    // every later timepoint too.
    h->last.reset();
    h->sets.clear();
  }
  return h;
}

// formerly (boolean or non-empty): the newest timepoint where the body holds.
// The new timepoints are taken oldest first, so that the histories of the
// nodes below are asked in the order they follow the log (asked behind it,
// they would scan); each is visited once over the life of the history.
std::optional<bool> Run::kept_formerly(NodeData& d, const Condition& c, const ConditionKind::Formerly& n,
                                       std::uint32_t i, const Frame* f, bool need_match) {
  const Window w = window(d, n.within, i);
  if (w.length < 0) return false;  // a negative window admits nothing
  std::uint32_t j = 0;
  std::shared_ptr<History> h = open_history(d, c, need_match ? HistoryKind::NonEmpty : HistoryKind::Holds, w, i, f, j);
  if (!h) return std::nullopt;
  const Cands body = formerly_cands(*h, n, f);
  while (std::optional<std::uint32_t> next = first_from(body, j, i)) {
    j = *next;
    if (need_match ? nonempty(*n.body, j, f) : eval(*n.body, j, f)) {
      if (h->timed)
        h->kept.items.push_back(j);
      else
        h->last = j;
    }
    h->upto = ++j;
  }
  h->upto = i + 1;
  if (h->timed) return timed_holds(h->kept, h->from, w);
  return h->last && within(w, *h->last);
}

// formerly (matching): every set the body matches at a new timepoint, with
// that timepoint; the sets whose newest timepoint has left the window are
// dropped.
BListPtr Run::kept_formerly_matches(NodeData& d, const Condition& c, const ConditionKind::Formerly& n, std::uint32_t i,
                                    const Frame* f) {
  const Window w = window(d, n.within, i);
  if (w.length < 0) return holds_list(false);
  std::uint32_t j = 0;
  std::shared_ptr<History> h = open_history(d, c, HistoryKind::Matches, w, i, f, j);
  if (!h) return nullptr;
  const Cands body = formerly_cands(*h, n, f);
  // Oldest first, so that the nodes below are asked in the order they follow
  // the log.
  while (std::optional<std::uint32_t> next = first_from(body, j, i)) {
    j = *next;
    for (const BSet& b : match(*n.body, j, f)->sets()) {
      if (h->timed)
        h->timed_sets[b].items.push_back(j);
      else
        h->sets.insert_or_assign(b, j);
    }
    h->upto = ++j;
  }
  h->upto = i + 1;
  if (h->timed) return timed_sets_within(*h, w);
  return sets_within(*h, w);
}

BListPtr Run::sets_within(History& h, const Window& w) {
  auto out = std::make_shared<BList>();
  for (auto it = h.sets.begin(); it != h.sets.end();) {
    if (within(w, it->second)) {
      out->add(it->first);
      ++it;
    } else {
      it = h.sets.erase(it);
    }
  }
  return out;
}

std::optional<Cands> Run::failure_cands(const Condition& lhs, const Frame* f) {
  // `!X` fails only where X holds, so only at X's candidates (F4).
  const Condition* node = &lhs;
  bool negated = false;
  while (const auto* n = node->kind.get_if<ConditionKind::Not>()) {
    negated = !negated;
    node = n->inner.get();
  }
  if (!negated) return std::nullopt;
  Cands out = cands(*node, f);
  if (out.all) return std::nullopt;
  return out;
}

// since (boolean): the newest anchor after which the lhs has held
// throughout. The lhs is evaluated without the anchor's bindings, so one
// failure drops the kept anchor whichever it is. The new timepoints are taken
// oldest first (as for formerly): the anchors, and while an anchor is kept
// the timepoints where the lhs may fail.
std::optional<bool> Run::kept_since(NodeData& d, const Condition& c, const ConditionKind::Since& n, std::uint32_t i,
                                    const Frame* f) {
  const Window w = window(d, n.within, i);
  if (w.length < 0) return false;
  std::uint32_t j = 0;
  std::shared_ptr<History> h = open_history(d, c, HistoryKind::Holds, w, i, f, j);
  if (!h) return std::nullopt;
  Cands anchors;
  std::optional<Cands> fails;
  since_cands(*h, n, f, anchors, fails);
  if (h->timed) {
    // Every anchor after the lhs's last failure, and while there are (or
    // may be, before `from`) any, the timepoints where the lhs may fail: a
    // failure drops every earlier anchor, the missing ones too.
    auto watching = [&] { return !h->kept.empty() || h->from > 0; };
    while (std::optional<std::uint32_t> next = next_since_step(anchors, fails, watching(), j, i)) {
      j = *next;
      if (watching() && !eval(*n.lhs, j, f)) {
        h->kept.clear();
        h->from = 0;
      }
      if (eval(*n.anchor, j, f)) h->kept.items.push_back(j);
      h->upto = ++j;
    }
    h->upto = i + 1;
    return timed_holds(h->kept, h->from, w);
  }
  while (std::optional<std::uint32_t> next = next_since_step(anchors, fails, h->last.has_value(), j, i)) {
    j = *next;
    if (eval(*n.anchor, j, f)) {
      h->last = j;
    } else if (h->last && !eval(*n.lhs, j, f)) {
      h->last.reset();
    }
    h->upto = ++j;
  }
  h->upto = i + 1;
  return h->last && within(w, *h->last);
}

// since (matching): per anchor set, the newest anchor timepoint after which
// the lhs, under that set, has held throughout. The new timepoints are taken
// oldest first: at each, the sets whose lhs fails there go, then the anchors
// there come in. While no set is kept only anchors are visited, otherwise
// also the timepoints where the lhs may fail (under any extension of f).
BListPtr Run::kept_since_matches(NodeData& d, const Condition& c, const ConditionKind::Since& n, std::uint32_t i,
                                 const Frame* f) {
  const Window w = window(d, n.within, i);
  if (w.length < 0) return holds_list(false);
  std::uint32_t j = 0;
  std::shared_ptr<History> h = open_history(d, c, HistoryKind::Matches, w, i, f, j);
  if (!h) return nullptr;
  // When the lhs reads no name the anchor can bind, one test serves every set.
  const bool shared = lhs_ignores_anchor(n);
  Cands anchors;
  std::optional<Cands> fails;
  since_cands(*h, n, f, anchors, fails);
  if (h->timed) {
    // As below, with every anchor timepoint of a set kept; with one test for
    // every set, a failure drops the missing ones too.
    auto watching = [&] { return !h->timed_sets.empty() || (shared && h->from > 0); };
    while (std::optional<std::uint32_t> next = next_since_step(anchors, fails, watching(), j, i)) {
      j = *next;
      if (shared) {
        if (watching() && !eval(*n.lhs, j, f)) {
          h->timed_sets.clear();
          h->from = 0;
        }
      } else {
        drop_sets_where_lhs_fails(h->timed_sets, n, j, f);
      }
      for (const BSet& a : match(*n.anchor, j, f)->sets()) h->timed_sets[a].items.push_back(j);
      h->upto = ++j;
    }
    h->upto = i + 1;
    return timed_sets_within(*h, w);
  }
  while (std::optional<std::uint32_t> next = next_since_step(anchors, fails, !h->sets.empty(), j, i)) {
    j = *next;
    if (!h->sets.empty()) {
      if (shared) {
        if (!eval(*n.lhs, j, f)) h->sets.clear();
      } else {
        drop_sets_where_lhs_fails(h->sets, n, j, f);
      }
    }
    for (const BSet& a : match(*n.anchor, j, f)->sets()) h->sets.insert_or_assign(a, j);
    h->upto = ++j;
  }
  h->upto = i + 1;
  return sets_within(*h, w);
}

bool Run::eval_node(const Condition& c, std::uint32_t i, const Frame* f, NodeData* d) {
  const ConditionKind& kind = c.kind;
  switch (kind.tag()) {
    case ConditionKind::Tag::And: return eval_and(std::get<ConditionKind::And>(kind.v), i, f);
    case ConditionKind::Tag::Or: {
      const auto& n = std::get<ConditionKind::Or>(kind.v);
      return eval(*n.lhs, i, f) || eval(*n.rhs, i, f);
    }
    case ConditionKind::Tag::Formerly: {
      const auto& n = std::get<ConditionKind::Formerly>(kind.v);
      if (std::optional<bool> kept = kept_formerly(data(c, d), c, n, i, f, false)) return *kept;
      return formerly(n, i, f, false);
    }
    case ConditionKind::Tag::Previous: {
      const auto& n = std::get<ConditionKind::Previous>(kind.v);
      return i > 0 && within(window(n.within, i), i - 1) && eval(*n.body, i - 1, f);
    }
    case ConditionKind::Tag::Since: {
      const auto& n = std::get<ConditionKind::Since>(kind.v);
      if (std::optional<bool> kept = kept_since(data(c, d), c, n, i, f)) return *kept;
      return since(n, i, f);
    }
    case ConditionKind::Tag::Predicate: return match_predicate(std::get<Predicate>(kind.v), i, f).has_value();
    case ConditionKind::Tag::Comparison: return compare(std::get<ConditionKind::Comparison>(kind.v), i, f);
    case ConditionKind::Tag::Exists: {
      const NameSet* vars = nullptr;
      if (const RelativizedOperator* op = bound_operator(c, d, f, vars)) return relativized(*op, *vars, i, f);
      const auto& n = std::get<ConditionKind::Exists>(kind.v);
      Frame hidden{f, Frame::Kind::Hide, &n.binder.slot.name()};
      return nonempty(*n.body, i, &hidden);
    }
    case ConditionKind::Tag::Tp:
      return interpreter::eval::tp_holds(lookup(env_, f, std::get<ConditionKind::Tp>(kind.v).slot.name()), i);
    case ConditionKind::Tag::Call:
    case ConditionKind::Tag::Param:
    case ConditionKind::Tag::Refinement: interpreter::eval::unexpanded_condition("eval", kind);
    case ConditionKind::Tag::Not: invariant_failed("a run of negations is stripped before the dispatch");
  }
  invariant_failed("a condition kind outside its variant");
}

// --- non-emptiness of matching ---------------------------------------------

bool Run::nonempty(const Condition& c, std::uint32_t i, const Frame* f) {
  QUORREL_ASSERT(i < trace_.size(), "a timepoint is an index of the trace (index out of range)");
  const ConditionKind& kind = c.kind;
  // Matching a negation, a non-binding comparison or a predicate costs no
  // more than its memo entry.
  if (kind.is<ConditionKind::Not>() || kind.is<Predicate>() || kind.is<ConditionKind::Tp>()) {
    return nonempty_node(c, i, f);
  }
  NodeData& d = p_.cond(c);
  MemoKey k = key(&c, p_.info(d, c), i, Mode::NonEmpty, f);
  if (auto it = bools_.find(k); it != bools_.end()) return it->second;
  // A full matching already computed answers too.
  MemoKey full = k;
  full.mode = Mode::Match;
  bool result;
  if (auto it = lists_.find(full); it != lists_.end()) {
    result = !it->second->empty();
  } else {
    result = nonempty_node(c, i, f, &d);
  }
  bools_.emplace(std::move(k), result);
  return result;
}

// Whether the conjunction parts[k..] has a consistent matching under f.
bool Run::nonempty_chain(const std::vector<const Condition*>& parts, std::size_t k, std::uint32_t i, const Frame* f) {
  if (k + 1 == parts.size()) return nonempty(*parts[k], i, f);
  BListPtr left = match(*parts[k], i, f);
  for (const BSet& b : left->sets()) {
    Frame ext{f, Frame::Kind::Bind, &b};
    if (nonempty_chain(parts, k + 1, i, b.empty() ? f : &ext)) return true;
  }
  return false;
}

bool Run::nonempty_node(const Condition& c, std::uint32_t i, const Frame* f, NodeData* d) {
  const ConditionKind& kind = c.kind;
  switch (kind.tag()) {
    case ConditionKind::Tag::And: {
      // Every set the right side matches is consistent with the left's (F2),
      // so the chain is non-empty when, for some left set, the rest is.
      Spine spine = and_spine(std::get<ConditionKind::And>(kind.v));
      // The early exit recurses once per operand: a long chain is matched
      // whole instead, with the loop of full matching.
      if (spine.rights.size() > kChainRecursion) return !match(c, i, f)->empty();
      std::vector<const Condition*> parts{spine.first};
      parts.insert(parts.end(), spine.rights.begin(), spine.rights.end());
      return nonempty_chain(parts, 0, i, f);
    }
    case ConditionKind::Tag::Or: {
      const auto& n = std::get<ConditionKind::Or>(kind.v);
      return nonempty(*n.lhs, i, f) || nonempty(*n.rhs, i, f);
    }
    case ConditionKind::Tag::Formerly: {
      const auto& n = std::get<ConditionKind::Formerly>(kind.v);
      if (std::optional<bool> kept = kept_formerly(data(c, d), c, n, i, f, true)) return *kept;
      return formerly(n, i, f, true);
    }
    case ConditionKind::Tag::Previous: {
      const auto& n = std::get<ConditionKind::Previous>(kind.v);
      return i > 0 && within(window(n.within, i), i - 1) && nonempty(*n.body, i - 1, f);
    }
    case ConditionKind::Tag::Since: return !match(c, i, f)->empty();
    case ConditionKind::Tag::Predicate: return match_predicate(std::get<Predicate>(kind.v), i, f).has_value();
    case ConditionKind::Tag::Comparison: {
      const auto& cmp = std::get<ConditionKind::Comparison>(kind.v);
      if (std::optional<EqBinding> binding = interpreter::eval::binding_equality(reader(f), cmp)) {
        if (term_at(*binding->other, i, f)) return true;
      }
      return eval(c, i, f);
    }
    case ConditionKind::Tag::Exists: {
      const NameSet* vars = nullptr;
      if (const RelativizedOperator* op = bound_operator(c, d, f, vars)) return relativized(*op, *vars, i, f);
      const auto& n = std::get<ConditionKind::Exists>(kind.v);
      Frame hidden{f, Frame::Kind::Hide, &n.binder.slot.name()};
      return nonempty(*n.body, i, &hidden);
    }
    case ConditionKind::Tag::Tp:
      return interpreter::eval::tp_holds(lookup(env_, f, std::get<ConditionKind::Tp>(kind.v).slot.name()), i);
    case ConditionKind::Tag::Not:
    case ConditionKind::Tag::Call:
    case ConditionKind::Tag::Param:
    case ConditionKind::Tag::Refinement: return !match_node(c, i, f)->empty();
  }
  invariant_failed("a condition kind outside its variant");
}

// --- full matching ----------------------------------------------------------

BListPtr Run::match(const Condition& c, std::uint32_t i, const Frame* f) {
  QUORREL_ASSERT(i < trace_.size(), "a timepoint is an index of the trace (index out of range)");
  NodeData& d = p_.cond(c);
  MemoKey k = key(&c, p_.info(d, c), i, Mode::Match, f);
  if (auto it = lists_.find(k); it != lists_.end()) return it->second;
  BListPtr out = match_node(c, i, f, &d);
  lists_.emplace(std::move(k), out);
  return out;
}

BListPtr Run::match_since(const ConditionKind::Since& n, std::uint32_t i, const Frame* f) {
  const Window w = window(n.within, i);
  auto out = std::make_shared<BList>();
  // Each anchor set a at j counts when lhs holds on (j, i] under f extended
  // by a. When lhs reads no name the anchor can bind, that is the same test
  // for every a, so one running flag serves every anchor and the scan stops
  // at its first failure.
  const bool shared = lhs_ignores_anchor(n);
  bool ok = true;  // lhs holds (under f) on (j, i]
  for (std::int64_t j = i; j >= 0; --j) {
    const auto tj = static_cast<std::uint32_t>(j);
    if (within(w, tj)) {
      BListPtr anchors = match(*n.anchor, tj, f);
      for (const BSet& a : anchors->sets()) {
        bool holds;
        if (shared || a.empty()) {
          holds = ok;
        } else {
          Frame ext{f, Frame::Kind::Bind, &a};
          holds = true;
          for (std::uint32_t k = tj + 1; k <= i && holds; ++k) holds = eval(*n.lhs, k, &ext);
        }
        if (holds) out->add(a);
      }
    } else if (before_window(w, tj)) {
      break;
    }
    if (j == 0) break;
    if (ok && !eval(*n.lhs, tj, f)) {
      ok = false;
      if (shared) break;
    }
  }
  return out;
}

BListPtr Run::match_node(const Condition& c, std::uint32_t i, const Frame* f, NodeData* d) {
  const ConditionKind& kind = c.kind;
  switch (kind.tag()) {
    case ConditionKind::Tag::And: {
      Spine spine = and_spine(std::get<ConditionKind::And>(kind.v));
      BListPtr acc = match(*spine.first, i, f);
      for (const Condition* right : spine.rights) {
        if (acc->empty()) break;
        auto next = std::make_shared<BList>();
        for (const BSet& b : acc->sets()) {
          Frame ext{f, Frame::Kind::Bind, &b};
          BListPtr rights = match(*right, i, b.empty() ? f : &ext);
          for (const BSet& r : rights->sets()) {
            if (std::optional<BSet> combined = merge(b, r)) next->add(std::move(*combined));
          }
        }
        acc = std::move(next);
      }
      return acc;
    }
    case ConditionKind::Tag::Or: {
      const auto& n = std::get<ConditionKind::Or>(kind.v);
      BListPtr l = match(*n.lhs, i, f);
      BListPtr r = match(*n.rhs, i, f);
      if (r->empty()) return l;
      if (l->empty()) return r;
      auto out = std::make_shared<BList>(*l);
      for (const BSet& b : r->sets()) out->add(b);
      return out;
    }
    case ConditionKind::Tag::Formerly: {
      const auto& n = std::get<ConditionKind::Formerly>(kind.v);
      if (BListPtr kept = kept_formerly_matches(data(c, d), c, n, i, f)) return kept;
      const Window w = window(n.within, i);
      if (w.length < 0) return holds_list(false);
      auto out = std::make_shared<BList>();
      Down down(cands(*n.body, f), i);
      std::uint32_t j;
      while (down.next(j)) {
        if (!within(w, j)) {
          if (before_window(w, j)) break;
          continue;
        }
        for (const BSet& b : match(*n.body, j, f)->sets()) out->add(b);
      }
      return out;
    }
    case ConditionKind::Tag::Previous: {
      const auto& n = std::get<ConditionKind::Previous>(kind.v);
      if (i == 0 || !within(window(n.within, i), i - 1)) return holds_list(false);
      return match(*n.body, i - 1, f);
    }
    case ConditionKind::Tag::Since: {
      const auto& n = std::get<ConditionKind::Since>(kind.v);
      if (BListPtr kept = kept_since_matches(data(c, d), c, n, i, f)) return kept;
      return match_since(n, i, f);
    }
    case ConditionKind::Tag::Predicate: {
      std::optional<NewBindings> bound = match_predicate(std::get<Predicate>(kind.v), i, f);
      if (!bound) return holds_list(false);
      if (bound->empty()) return holds_list(true);
      auto out = std::make_shared<BList>();
      out->add(BSet(bound->begin(), bound->end()));
      return out;
    }
    case ConditionKind::Tag::Comparison: {
      const auto& cmp = std::get<ConditionKind::Comparison>(kind.v);
      if (std::optional<EqBinding> binding = interpreter::eval::binding_equality(reader(f), cmp)) {
        if (std::optional<Value> v = term_at(*binding->other, i, f)) {
          auto out = std::make_shared<BList>();
          out->add(BSet{{*binding->name, std::move(*v)}});
          return out;
        }
      }
      return holds_list(eval(c, i, f));
    }
    case ConditionKind::Tag::Exists: {
      const NameSet* vars = nullptr;
      if (const RelativizedOperator* op = bound_operator(c, d, f, vars)) {
        // Every name the scheme binds is one of its own `exists` binders,
        // which it removes, and its parts bind none: its matching is one
        // empty set or none.
        return holds_list(relativized(*op, *vars, i, f));
      }
      const auto& n = std::get<ConditionKind::Exists>(kind.v);
      const std::string& name = n.binder.slot.name();
      Frame hidden{f, Frame::Kind::Hide, &name};
      BListPtr inner = match(*n.body, i, &hidden);
      auto out = std::make_shared<BList>();
      for (const BSet& b : inner->sets()) {
        BSet kept;
        for (const auto& pair : b) {
          if (pair.first != name) kept.push_back(pair);
        }
        out->add(std::move(kept));
      }
      return out;
    }
    case ConditionKind::Tag::Tp: {
      const std::string& name = std::get<ConditionKind::Tp>(kind.v).slot.name();
      std::optional<Value> now = interpreter::eval::tp_value(lookup(env_, f, name), i);
      if (!now) return holds_list(false);
      auto out = std::make_shared<BList>();
      out->add(BSet{{name, std::move(*now)}});
      return out;
    }
    case ConditionKind::Tag::Call:
    case ConditionKind::Tag::Param:
    case ConditionKind::Tag::Refinement: interpreter::eval::unexpanded_condition("match_occurrences", kind);
    case ConditionKind::Tag::Not: return holds_list(eval(c, i, f));
  }
  invariant_failed("a condition kind outside its variant");
}

}  // namespace

bool eval_condition(Program& program, const Trace& trace, LogIndex& index, std::size_t i, const Env& env,
                    const Condition& cond) {
  QUORREL_ASSERT(i < trace.size(), "a timepoint is an index of the trace (index out of range)");
  index.sync(trace);
  bool holds = false;
  {
    // Empty already, unless an earlier call was cut short by a broken
    // invariant: memos hold only within one call.
    program.state().scratch.clear();
    program.state().begin_request(env);
    NodeData& root = program.state().begin_root(cond);
    Run run(program.state(), trace, index, env);
    holds = run.eval_root(cond, root, static_cast<std::uint32_t>(i));
    program.state().end_root();
  }
  program.state().scratch.clear();
  // Kept states are dropped only between calls: a call holds references to
  // the ones it works on.
  program.state().trim();
  return holds;
}

bool eval_condition(const Trace& trace, std::size_t i, const Env& env, const Condition& cond) {
  Program program;
  LogIndex index;
  return eval_condition(program, trace, index, i, env, cond);
}

}  // namespace quorrel::engine::fast
