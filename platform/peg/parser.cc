// The PEG interpreter: a recursive-descent walk over the grammar's expression
// arena with backtracking.
//
// Run state: the position, the context (normal, atomic, compound-atomic), the
// lookahead mode (none, positive, negative), the node arena with the list of
// nodes made so far and not yet adopted by a parent ("pending"), and the
// failure report (report position and the expected/unexpected lists).
//
// Invariant: an expression that fails leaves position and pending list as it
// found them. Sequences and rule calls restore them on failure; lookaheads
// always do. Failed work is also dropped from the node arena, except nodes a
// memo entry refers to (everything below `node_floor_`).
//
// Failure report. Every call of a normal, atomic or compound-atomic rule R at
// position p, with e/u the list lengths noted before the body when the report
// position equals p (else 0), does after its body:
//   candidate = (failed and mode not negative) or (succeeded and mode negative)
//   nothing unless candidate and the caller's context is not atomic;
//   m = total list length if report position == p, else 0;
//   if m == e+u+1: the one inner entry at p stands for R, stop;
//   if report position == p: cut the lists back to e and u;
//   if p > report position: clear both lists, report position = p;
//   if report position == p: append R (expected, or unexpected in negative mode).
// Lists keep duplicates until the end because the counts depend on them.
//
// List representation. Replaying memo entries appends whole lists, so the
// logical lists can grow exponentially with the nesting of memoised calls
// (each level holding several copies of the next). They are therefore kept as
// lists of segments: a segment is one rule, or a reference to the stored list
// of a memo entry. Appending a stored list is one segment, whatever its
// length. The report algorithm needs only three things of the lists, and all
// three work on segments: cutting back to a length noted earlier (a segment
// boundary, because lists only grow between the note and the cut), whether
// exactly one entry was added since a note (one new segment of length one;
// stored lengths are kept saturated at two), and at the end the set of rules
// (a walk over the stored lists that visits each one once).
//
// Memoisation. A memoised call is keyed by (rule, position, caller context,
// lookahead mode). Its body runs against an empty report (position -1; the
// outer lists stay below a base index the body never cuts under), and the
// entry keeps the outcome, the end position, the nodes the call produced and
// that report summary (qmax, expected, unexpected as stored lists). Replaying the summary
// on the real report — adopt it when qmax is further on, append it when equal,
// ignore it when behind — has the same effect as running the body, because
// every step of the report algorithm only compares positions and cuts back to
// lengths noted within the body. R's own step then runs as usual.
//
// Limits. Nesting deeper than `max_nesting` (marked rules, or rule calls in a
// grammar without marks) and more steps than the budget set a sticky abort flag; from then on every expression
// fails at once and the run returns the abort message. A step is one
// expression evaluated, one rule call or one node replayed from a memo entry;
// every other cost of a run (segments stored and walked, nodes built and
// compacted) is bounded by a constant times the steps, so the budget bounds
// the whole run.
//
// Buffers. The node arena, the lists and the memo table live in a per-thread
// workspace that runs reuse, so a parse touches memory that is already mapped;
// a run leaves the workspace empty, and oversized buffers are released.
#include "platform/peg/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_map>

#include "platform/base/assert.h"
#include "platform/peg/tree_builder.h"

namespace peg {
namespace {

using internal::ExprNode;
using internal::Op;
using internal::RuleDef;

enum class Ctx : std::uint8_t { Normal, Atomic, Compound };
enum class La : std::uint8_t { None, Pos, Neg };

struct BuildNode {
  std::uint64_t start;
  std::uint64_t end;
  std::uint32_t kids_begin;
  std::uint32_t kids_count;
  RuleId rule;
};

struct MemoKey {
  std::uint64_t pos;
  RuleId rule;
  Ctx ctx;
  La la;
  friend bool operator==(const MemoKey&, const MemoKey&) = default;
};

struct MemoKeyHash {
  std::size_t operator()(const MemoKey& k) const {
    std::uint64_t x = k.pos * 0x9E3779B97F4A7C15ull;
    x ^= (static_cast<std::uint64_t>(k.rule) << 8 | static_cast<std::uint64_t>(k.ctx) << 4 |
          static_cast<std::uint64_t>(k.la)) *
         0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(x ^ (x >> 29));
  }
};

// A report list segment: a rule, or (kStoredBit set) a stored list's index.
using Segment = std::uint32_t;
constexpr Segment kStoredBit = 0x8000'0000u;
constexpr std::uint32_t kNoList = 0xFFFF'FFFFu;

// A list kept by a memo entry: its segments in the stored-segment pool and its
// length in entries, saturated at 2 (only "exactly one" matters).
struct StoredList {
  std::uint32_t at;
  std::uint32_t count;
  std::uint8_t length;
};

// The lists of an entry live in the workspace's pools so that an entry costs
// no allocation of its own.
struct MemoEntry {
  std::uint64_t end = 0;
  std::int64_t qmax = -1;
  std::uint32_t produced_at = 0;
  std::uint32_t produced_count = 0;
  std::uint32_t exp_list = kNoList;  // kNoList: empty
  std::uint32_t unexp_list = kNoList;
  bool ok = false;
};

struct MemoFrame {
  std::uint64_t pos;
  Ctx ctx;
  La la;
  std::size_t outer_exp_base;
  std::size_t outer_unexp_base;
  std::int64_t outer_rpos;
  std::size_t pending_before;
};

// The effect of a call that fails at its first byte (see call_failing): the
// steps it takes, how much deeper it calls, its report (at the call's
// position) and whether it calls a marked rule.
struct FailingCall {
  std::uint64_t steps = 0;
  std::size_t depth = 0;
  std::uint32_t exp_list = kNoList;
  std::uint32_t unexp_list = kNoList;
  bool seen = false;
  bool nests = false;
  bool reports = false;
};

// A growing array kept in fixed blocks: growing never copies what is stored
// and touches each page once, and the blocks are reused by later runs. Only
// the end moves (push, shrink back to an earlier size).
template <typename T>
class BlockArray {
 public:
  static constexpr std::size_t kBlockShift = 14;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;

  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return blocks_[i >> kBlockShift][i & (kBlockSize - 1)]; }
  const T& operator[](std::size_t i) const { return blocks_[i >> kBlockShift][i & (kBlockSize - 1)]; }

  void push_back(const T& value) {
    if ((size_ & (kBlockSize - 1)) == 0 && (size_ >> kBlockShift) == blocks_.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlockSize));
    }
    (*this)[size_++] = value;
  }
  void append(const T* first, std::size_t count) {
    while (count > 0) {
      const std::size_t room = kBlockSize - (size_ & (kBlockSize - 1));
      const std::size_t n = std::min(room, count);
      if ((size_ & (kBlockSize - 1)) == 0 && (size_ >> kBlockShift) == blocks_.size()) {
        blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlockSize));
      }
      std::copy_n(first, n, &(*this)[size_]);
      size_ += n;
      first += n;
      count -= n;
    }
  }
  // Shrinks back to `n` (at most the size).
  void shrink_to(std::size_t n) { size_ = n; }

  // Empties the array; keeps at most `keep_bytes` of blocks.
  void reset(std::size_t keep_bytes) {
    size_ = 0;
    const std::size_t keep = std::max<std::size_t>(1, keep_bytes / (kBlockSize * sizeof(T)));
    if (blocks_.size() > keep) blocks_.resize(keep);
  }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

// Everything a run allocates besides its result. One per thread, reused by
// the runs on that thread through a ThreadLease.
struct Workspace {
  BlockArray<BuildNode> nodes;
  BlockArray<NodeId> kids;
  std::vector<NodeId> pending;
  std::vector<Segment> exp;
  std::vector<Segment> unexp;
  std::unordered_map<MemoKey, MemoEntry, MemoKeyHash> memo;
  std::vector<NodeId> memo_nodes;
  std::vector<Segment> stored_segments;
  std::vector<StoredList> stored;
  std::vector<MemoFrame> memo_frames;
  std::vector<NodeId> order;
  std::vector<std::uint64_t> nest_starts;
  std::vector<FailingCall> failing;

  // Empties every buffer; keeps their capacity unless it is large, so one
  // huge input does not pin its memory for the life of the thread.
  void reset() {
    constexpr std::size_t kKeepBytes = std::size_t{64} << 20;
    auto reset_vec = [](auto& v) {
      using T = typename std::remove_reference_t<decltype(v)>::value_type;
      if (v.capacity() * sizeof(T) > kKeepBytes) {
        std::remove_reference_t<decltype(v)>().swap(v);
      } else {
        v.clear();
      }
    };
    nodes.reset(kKeepBytes);
    kids.reset(kKeepBytes);
    reset_vec(pending);
    reset_vec(exp);
    reset_vec(unexp);
    reset_vec(memo_nodes);
    reset_vec(stored_segments);
    reset_vec(stored);
    reset_vec(memo_frames);
    reset_vec(order);
    reset_vec(nest_starts);
    failing.clear();
    if (memo.bucket_count() > (std::size_t{1} << 16)) {
      std::unordered_map<MemoKey, MemoEntry, MemoKeyHash>().swap(memo);
    } else {
      memo.clear();
    }
  }
};

// Length of the UTF-8 character at the start of s (s non-empty). An invalid
// or truncated sequence counts as one byte so that ANY always advances.
std::size_t utf8_length(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (len > s.size()) return 1;
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// What a skip that matches nothing costs, so that the run can take it in one
// step where the text cannot start a blank or a comment. `starts` is, for each
// byte, whether an expression may match from it; `fail_steps` is the number of
// steps the failing expression takes (the same at every such byte, and at the
// end of the text, because each part of it then fails at its first byte).
struct FailingStart {
  std::array<bool, 256> starts{};
  std::uint64_t fail_steps = 0;
};

// The bytes `e` may start a match with, and the steps it takes to fail at any
// other byte; false where that is not known from the first byte alone (an
// expression that may match empty, a lookahead, a deep chain of rules).
bool failing_start(const Grammar& g, std::uint32_t e, FailingStart& out, int depth) {
  if (depth > 16) return false;
  const ExprNode& n = g.exprs()[e];
  ++out.fail_steps;
  switch (n.op) {
    case Op::Lit:
      if (n.b == 0) return false;
      out.starts[static_cast<unsigned char>(g.bytes()[n.a])] = true;
      return true;
    case Op::Range:
      for (unsigned c = n.lo; c <= n.hi; ++c) out.starts[c] = true;
      return true;
    case Op::Seq: return n.b > 0 && failing_start(g, g.args()[n.a], out, depth + 1);
    case Op::Choice:
      for (std::uint32_t i = 0; i < n.b; ++i) {
        if (!failing_start(g, g.args()[n.a + i], out, depth + 1)) return false;
      }
      return true;
    case Op::Plus: return false;
    case Op::Ref: {
      const RuleDef& d = g.def(n.rule);
      ++out.fail_steps;  // the call
      return failing_start(g, d.body, out, depth + 1);
    }
    case Op::Any:
    case Op::Soi:
    case Op::Eoi:
    case Op::Opt:
    case Op::Star:
    case Op::PosLook:
    case Op::NegLook: return false;
  }
  return false;
}

// The failing skip of a grammar, when it can be taken in one step: its
// WHITESPACE and COMMENT are silent, not memoised and not nesting, and both
// fail on a byte that starts neither.
std::optional<FailingStart> failing_skip(const Grammar& g, MemoMode memo) {
  if (memo == MemoMode::Off) return std::nullopt;
  FailingStart out;
  for (const int r : {g.whitespace_rule(), g.comment_rule()}) {
    if (r < 0) continue;
    const RuleDef& d = g.def(static_cast<RuleId>(r));
    const bool silent = d.kind == Kind::Silent || d.kind == Kind::SilentAtomic;
    const bool memoised = memo == MemoMode::All || (memo == MemoMode::AsDeclared && d.memo);
    if (!silent || memoised || d.nests) return std::nullopt;
    ++out.fail_steps;  // the call
    if (!failing_start(g, d.body, out, 0)) return std::nullopt;
  }
  return out;
}

// kBuild: whether the run builds the parse tree. A run without it keeps only
// the number of pending nodes (memo replays count their nodes as steps), so it
// takes the same steps and gives the same failure report as a building run.
template <bool kBuild>
class Engine {
 public:
  using Result = std::conditional_t<kBuild, ParseTree, void>;

  Engine(const Grammar& g, std::string_view text, const Options& options)
      : g_(g),
        exprs_(g.exprs().data()),
        args_(g.args().data()),
        bytes_(g.bytes().data()),
        text_(text),
        options_(options),
        max_steps_(std::max(options.max_steps, options.steps_per_byte * text.size())),
        max_depth_(!g.counts_marked_nesting() ? options.max_nesting
                   : options.max_nesting >= SIZE_MAX / (2 * kRuleCallsPerLevel)
                       ? SIZE_MAX
                       : (options.max_nesting + 1) * kRuleCallsPerLevel),
        skip_(failing_skip(g, options.memo)),
        ws_(*lease_),
        nodes_(ws_.nodes),
        kids_(ws_.kids),
        pending_(ws_.pending),
        exp_(ws_.exp),
        unexp_(ws_.unexp),
        memo_(ws_.memo),
        memo_nodes_(ws_.memo_nodes),
        stored_segments_(ws_.stored_segments),
        stored_(ws_.stored),
        memo_frames_(ws_.memo_frames),
        nest_starts_(ws_.nest_starts),
        failing_(ws_.failing) {}

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  [[nodiscard]] std::expected<Result, Failure> run(RuleId start) {
    QUORREL_ASSERT(start < g_.rule_count(), "a peg start rule exists in its grammar");
    const bool ok = call(start);
    if (aborted_) {
      return std::unexpected(Failure{abort_pos_, {}, {}, abort_message_});
    }
    if (!ok && nesting_refused_) {
      abort_pos_ = nesting_refused_at_;
      abort_nesting();
      return std::unexpected(Failure{nesting_refused_at_, {}, {}, abort_message_});
    }
    if (!ok) {
      return std::unexpected(Failure{static_cast<std::uint64_t>(std::max<std::int64_t>(rpos_, 0)), rule_set(exp_),
                                     rule_set(unexp_), std::nullopt});
    }
    if constexpr (kBuild) {
      return ParseTree(text_, compact(), static_cast<std::uint32_t>(pending_.size()));
    } else {
      return {};
    }
  }

 private:
  struct Mark {
    std::uint64_t pos;
    std::size_t pending;
    std::size_t nodes;
    std::size_t kids;
  };

  std::size_t pending_size() const {
    if constexpr (kBuild) {
      return pending_.size();
    } else {
      return pending_count_;
    }
  }

  Mark mark() const {
    if constexpr (kBuild) {
      return Mark{pos_, pending_.size(), nodes_.size(), kids_.size()};
    } else {
      return Mark{pos_, pending_count_, 0, 0};
    }
  }

  void rollback(Mark m) {
    pos_ = m.pos;
    if constexpr (kBuild) {
      rollback_nodes(m);
    } else {
      pending_count_ = m.pending;
    }
  }

  [[gnu::noinline]] void rollback_nodes(Mark m) {
    pending_.resize(m.pending);
    nodes_.shrink_to(std::max(m.nodes, node_floor_));
    kids_.shrink_to(std::max(m.kids, kids_floor_));
  }

  // Kept out of line so that the recursive frames stay small.
  [[gnu::noinline, gnu::cold]] void abort_nesting() {
    if (g_.counts_marked_nesting()) {
      abort(fmt::format("input is nested too deeply (more than {} {})", options_.max_nesting, g_.nesting_unit()));
    } else {
      abort(fmt::format("input is nested too deeply (more than {} levels)", options_.max_nesting));
    }
  }
  [[gnu::noinline, gnu::cold]] void abort_steps() {
    abort(fmt::format("input is too complex to parse (more than {} parsing steps)", max_steps_));
  }
  void abort(std::string message) {
    aborted_ = true;
    abort_pos_ = pos_;
    abort_message_ = std::move(message);
  }

  bool eval(std::uint32_t id) {
    if (aborted_) return false;
    if (++steps_ > max_steps_) {
      abort_steps();
      return false;
    }
    const ExprNode& n = exprs_[id];
    switch (n.op) {
      case Op::Lit: {
        // Literals are a few bytes long and most fail at their first byte.
        if (text_.size() - pos_ < n.b) return false;
        const char* at = text_.data() + pos_;
        const char* lit = bytes_ + n.a;
        for (std::uint32_t i = 0; i < n.b; ++i) {
          if (at[i] != lit[i]) return false;
        }
        pos_ += n.b;
        return true;
      }
      case Op::Range:
        if (pos_ < text_.size()) {
          const auto c = static_cast<unsigned char>(text_[pos_]);
          if (c >= n.lo && c <= n.hi) {
            ++pos_;
            return true;
          }
        }
        return false;
      case Op::Any:
        if (pos_ >= text_.size()) return false;
        pos_ += utf8_length(text_.substr(pos_));
        return true;
      case Op::Soi: return pos_ == 0;
      case Op::Eoi: return pos_ == text_.size();
      case Op::Seq: {
        const Mark m = mark();
        for (std::uint32_t i = 0; i < n.b; ++i) {
          if (i > 0 && ctx_ == Ctx::Normal) skip();
          if (!eval(args_[n.a + i])) {
            rollback(m);
            return false;
          }
        }
        return true;
      }
      case Op::Choice:
        for (std::uint32_t i = 0; i < n.b; ++i) {
          if (eval(args_[n.a + i])) return true;
        }
        return false;
      case Op::Opt: eval(n.a); return !aborted_;
      case Op::Star: repeat(n.a, false); return !aborted_;
      case Op::Plus:
        if (!eval(n.a)) return false;
        repeat(n.a, true);
        return !aborted_;
      case Op::PosLook:
      case Op::NegLook: {
        const Mark m = mark();
        const La outer = la_;
        if (n.op == Op::PosLook) {
          la_ = outer == La::Neg ? La::Neg : La::Pos;
        } else {
          la_ = outer == La::Neg ? La::Pos : La::Neg;
        }
        const bool ok = eval(n.a);
        la_ = outer;
        rollback(m);
        if (aborted_) return false;
        return n.op == Op::PosLook ? ok : !ok;
      }
      case Op::Ref: return call(n.rule);
    }
    return false;
  }

  // The iterations of `e*` (first_done false) or the further iterations of
  // `e+` (first_done true). Every iteration after the first is preceded by the
  // skip, and a failed iteration gives its skip back. The grammar check rules
  // out operands that match empty; the progress test only keeps that a
  // guarantee of termination.
  void repeat(std::uint32_t operand, bool first_done) {
    bool first = !first_done;
    for (;;) {
      const Mark m = mark();
      if (!first && ctx_ == Ctx::Normal) skip();
      if (!eval(operand) || pos_ == m.pos) {
        rollback(m);
        return;
      }
      first = false;
    }
  }

  // The implicit skip `WHITESPACE* (COMMENT WHITESPACE*)*`. Where the text
  // cannot start either rule, the skip fails at once: its steps are counted
  // without running it, unless they would exceed the budget (the run then
  // takes them one by one and stops where it always did).
  void skip() {
    if (skip_ && (pos_ == text_.size() || !skip_->starts[static_cast<unsigned char>(text_[pos_])]) &&
        steps_ + skip_->fail_steps <= max_steps_) {
      if (!aborted_) steps_ += skip_->fail_steps;
      return;
    }
    skip_slow();
  }
  [[gnu::noinline]] void skip_slow() {
    const int ws = g_.whitespace_rule();
    const int cm = g_.comment_rule();
    for (;;) {
      if (ws >= 0) {
        while (call(static_cast<RuleId>(ws))) {
        }
      }
      if (cm < 0 || !call(static_cast<RuleId>(cm))) return;
    }
  }

  bool is_skip_rule(RuleId r) const {
    return static_cast<int>(r) == g_.whitespace_rule() || static_cast<int>(r) == g_.comment_rule();
  }

  static bool records(Kind k) { return k == Kind::Normal || k == Kind::Atomic || k == Kind::CompoundAtomic; }

  // What a rule call needs for its step in the failure report. e and u are
  // segment indices: the list ends when the report position was p at the
  // call, else the bases of the current memo body (the lists' starts).
  struct CallInfo {
    std::uint64_t p;
    std::uint32_t e;
    std::uint32_t u;
    RuleId rule;
    Ctx caller;
    La la;
  };

  // call, call_body, call_memo and eval are the recursive path: everything
  // heavier than a few scalars lives in out-of-line helpers, so that the native
  // stack per nesting level stays small (sanitizer builds included).
  bool call(RuleId r) {
    if (aborted_) return false;
    if (++steps_ > max_steps_) {
      abort_steps();
      return false;
    }
    const RuleDef& d = g_.def(r);
    // The implicit skip is not nesting: WHITESPACE and COMMENT may run one level
    // past the limit, so that blanks never change what the limit accepts.
    if (depth_ >= max_depth_ && !is_skip_rule(r)) {
      abort_nesting();
      return false;
    }
    // Past the written-nesting limit a marked rule simply does not match: an
    // alternative tried at the innermost level must not end the run, and input
    // within the limit parses as it would without it. The run reports the
    // limit when it fails as a whole.
    if (d.nests && opened_levels() >= options_.max_nesting) {
      if (!nesting_refused_) {
        nesting_refused_ = true;
        nesting_refused_at_ = pos_;
      }
      return false;
    }
    CallInfo info{pos_, static_cast<std::uint32_t>(exp_base_), static_cast<std::uint32_t>(unexp_base_), r, ctx_, la_};
    if (rpos_ == static_cast<std::int64_t>(pos_)) {
      info.e = static_cast<std::uint32_t>(exp_.size());
      info.u = static_cast<std::uint32_t>(unexp_.size());
    }
    const bool memo = options_.memo == MemoMode::All || (options_.memo == MemoMode::AsDeclared && d.memo);
    const std::bitset<256>* starts = g_.start_bytes(r);
    const bool fails_at_start = starts != nullptr && options_.memo != MemoMode::Off &&
                                (pos_ == text_.size() || !starts->test(static_cast<unsigned char>(text_[pos_])));
    const bool ok = fails_at_start ? call_failing(r, d, memo) : memo ? call_memo(r, d) : call_body(r, d);
    if (aborted_) return false;
    if (records(d.kind)) track(info, ok);
    return ok;
  }

  // A call of r at a byte r cannot start with: its body fails there, all of
  // it at this position, and its effect on the run (the steps, the failure
  // report) is the same at every such position. The first such call with a
  // given caller context and lookahead mode runs the body like a memoised
  // call and keeps that effect; later ones replay it, unless the body might
  // now meet a limit (the budget, the call depth, a refused nesting level)
  // that it did not meet then.
  [[gnu::noinline]] bool call_failing(RuleId r, const RuleDef& d, bool memo) {
    const std::size_t key =
        (static_cast<std::size_t>(r) * 3 + static_cast<std::size_t>(ctx_)) * 3 + static_cast<std::size_t>(la_);
    if (failing_.size() <= key) failing_.resize(static_cast<std::size_t>(g_.rule_count()) * 9);
    FailingCall& known = failing_[key];
    const bool below_nesting = opened_levels() < options_.max_nesting;
    if (known.seen && steps_ + known.steps <= max_steps_ && depth_ + known.depth < max_depth_ &&
        (below_nesting || !known.nests)) {
      steps_ += known.steps;
      MemoEntry entry;
      entry.qmax = known.reports ? static_cast<std::int64_t>(pos_) : -1;
      entry.exp_list = known.exp_list;
      entry.unexp_list = known.unexp_list;
      replay(entry);
      return false;
    }
    const std::uint64_t steps_before = steps_;
    const std::size_t depth_before = depth_;
    const std::size_t outer_high = depth_high_;
    const std::uint64_t outer_nest_calls = nest_calls_;
    depth_high_ = depth_;
    memo_begin();
    const bool ok = memo ? call_memo(r, d) : call_body(r, d);
    const MemoFrame f = memo_frames_.back();
    memo_frames_.pop_back();
    MemoEntry entry;
    entry.qmax = rpos_;
    entry.exp_list = store_list(exp_, exp_base_);
    entry.unexp_list = store_list(unexp_, unexp_base_);
    exp_base_ = f.outer_exp_base;
    unexp_base_ = f.outer_unexp_base;
    rpos_ = f.outer_rpos;
    const std::size_t high = depth_high_;
    depth_high_ = std::max(outer_high, high);
    const bool nests = nest_calls_ != outer_nest_calls;
    if (aborted_) return false;
    replay(entry);
    if (!ok && below_nesting && (entry.qmax < 0 || entry.qmax == static_cast<std::int64_t>(f.pos))) {
      known = FailingCall{steps_ - steps_before, high - depth_before, entry.exp_list, entry.unexp_list, true, nests,
                          entry.qmax >= 0};
    }
    return ok;
  }

  // R's own step of the failure report, after its body ran.
  [[gnu::noinline]] void track(CallInfo info, bool ok) {
    const bool candidate = ok == (info.la == La::Neg);
    if (!candidate || info.caller == Ctx::Atomic) return;
    const auto p = static_cast<std::int64_t>(info.p);
    if (rpos_ == p && added_exactly_one(info.e, info.u)) return;
    if (rpos_ == p) {
      exp_.resize(info.e);
      unexp_.resize(info.u);
    }
    if (p > rpos_) {
      clear_lists();
      rpos_ = p;
    }
    if (rpos_ == p) (info.la != La::Neg ? exp_ : unexp_).push_back(info.rule);
  }

  std::uint32_t segment_length(Segment s) const { return (s & kStoredBit) != 0 ? stored_[s & ~kStoredBit].length : 1; }

  // Whether the lists hold exactly one entry more than at the noted ends e
  // and u (which, with the report position unchanged, they still extend).
  bool added_exactly_one(std::size_t e, std::size_t u) const {
    if (exp_.size() < e || unexp_.size() < u) return false;
    const std::size_t new_exp = exp_.size() - e;
    const std::size_t new_unexp = unexp_.size() - u;
    if (new_exp + new_unexp != 1) return false;
    return segment_length(new_exp == 1 ? exp_.back() : unexp_.back()) == 1;
  }

  void clear_lists() {
    exp_.resize(exp_base_);
    unexp_.resize(unexp_base_);
  }

  // Moves the segments from `base` on into a stored list; kNoList when empty.
  std::uint32_t store_list(std::vector<Segment>& list, std::size_t base) {
    if (list.size() == base) return kNoList;
    StoredList stored{static_cast<std::uint32_t>(stored_segments_.size()),
                      static_cast<std::uint32_t>(list.size() - base), 0};
    std::uint32_t length = 0;
    for (std::size_t i = base; i < list.size(); ++i) {
      length = std::min<std::uint32_t>(2, length + segment_length(list[i]));
    }
    stored.length = static_cast<std::uint8_t>(length);
    stored_segments_.insert(stored_segments_.end(), list.begin() + static_cast<std::ptrdiff_t>(base), list.end());
    list.resize(base);
    stored_.push_back(stored);
    return static_cast<std::uint32_t>(stored_.size() - 1) | kStoredBit;
  }

  // The rules of a segment list, ascending, without repeats. Each stored list
  // is expanded once, however often it is referred to.
  std::vector<RuleId> rule_set(const std::vector<Segment>& list) const {
    std::vector<bool> seen_rule(g_.rule_count(), false);
    std::vector<bool> seen_list(stored_.size(), false);
    std::vector<Segment> todo(list.begin(), list.end());
    while (!todo.empty()) {
      const Segment s = todo.back();
      todo.pop_back();
      if ((s & kStoredBit) == 0) {
        seen_rule[s] = true;
        continue;
      }
      const std::uint32_t index = s & ~kStoredBit;
      if (seen_list[index]) continue;
      seen_list[index] = true;
      const StoredList& stored = stored_[index];
      const auto first = stored_segments_.begin() + stored.at;
      todo.insert(todo.end(), first, first + stored.count);
    }
    std::vector<RuleId> out;
    for (std::size_t r = 0; r < seen_rule.size(); ++r) {
      if (seen_rule[r]) out.push_back(static_cast<RuleId>(r));
    }
    return out;
  }

  // The nesting levels open at the current position: the distinct start
  // positions of the open calls of marked rules, less the current position
  // (calls that have read nothing yet). Marked rules entered at one token (an
  // aggregation that is a macro call) make one level.
  std::size_t opened_levels() const { return levels_ - (!nest_starts_.empty() && nest_starts_.back() == pos_ ? 1 : 0); }

  // Runs R's body in R's context and makes R's node when it produces one.
  bool call_body(RuleId r, const RuleDef& d) {
    const Ctx caller = ctx_;
    const bool makes_node = records(d.kind) && la_ == La::None && caller != Ctx::Atomic;
    const Mark m = mark();
    if (d.kind == Kind::Atomic || d.kind == Kind::SilentAtomic || is_skip_rule(r)) {
      ctx_ = Ctx::Atomic;
    } else if (d.kind == Kind::CompoundAtomic) {
      ctx_ = Ctx::Compound;
    }
    ++depth_;
    if (depth_ > depth_high_) depth_high_ = depth_;
    bool new_level = false;
    if (d.nests) {
      ++nest_calls_;
      new_level = nest_starts_.empty() || nest_starts_.back() != pos_;
      nest_starts_.push_back(pos_);
      levels_ += new_level;
    }
    const bool ok = eval(d.body);
    if (d.nests) {
      nest_starts_.pop_back();
      levels_ -= new_level;
    }
    --depth_;
    ctx_ = caller;
    if (!ok) {
      rollback(m);
      return false;
    }
    if (makes_node) {
      if constexpr (kBuild) {
        make_node(r, m.pos, m.pending);
      } else {
        pending_count_ = m.pending + 1;
      }
    }
    return true;
  }

  // R's node spans start..pos_ and adopts the pending nodes from `first`.
  [[gnu::noinline]] void make_node(RuleId r, std::uint64_t start, std::size_t first) {
    const auto kids_begin = static_cast<std::uint32_t>(kids_.size());
    kids_.append(pending_.data() + first, pending_.size() - first);
    const auto kids_count = static_cast<std::uint32_t>(pending_.size() - first);
    pending_.resize(first);
    nodes_.push_back(BuildNode{start, pos_, kids_begin, kids_count, r});
    pending_.push_back(static_cast<NodeId>(nodes_.size() - 1));
  }

  bool call_memo(RuleId r, const RuleDef& d) {
    if (memo_hit(r)) return last_hit_ok_;
    memo_begin();
    const bool ok = call_body(r, d);
    memo_end(r, ok);
    return ok && !aborted_;
  }

  // On a hit, replays the entry (report, position, nodes) and keeps its
  // outcome in last_hit_ok_.
  [[gnu::noinline]] bool memo_hit(RuleId r) {
    auto it = memo_.find(MemoKey{pos_, r, ctx_, la_});
    if (it == memo_.end()) return false;
    const MemoEntry& entry = it->second;
    steps_ += entry.produced_count;
    replay(entry);
    if (entry.ok) {
      pos_ = entry.end;
      if constexpr (kBuild) {
        const auto first = memo_nodes_.begin() + entry.produced_at;
        pending_.insert(pending_.end(), first, first + entry.produced_count);
      } else {
        pending_count_ += entry.produced_count;
      }
    }
    last_hit_ok_ = entry.ok;
    return true;
  }

  // Before the body of a memoised call: the outer report waits below the bases
  // while the body runs against an empty one (report position -1).
  [[gnu::noinline]] void memo_begin() {
    memo_frames_.push_back(MemoFrame{pos_, ctx_, la_, exp_base_, unexp_base_, rpos_, pending_size()});
    exp_base_ = exp_.size();
    unexp_base_ = unexp_.size();
    rpos_ = -1;
  }

  // After the body: store the entry, restore the outer report and replay the
  // body's summary onto it.
  [[gnu::noinline]] void memo_end(RuleId r, bool ok) {
    const MemoFrame f = memo_frames_.back();
    memo_frames_.pop_back();
    MemoEntry entry;
    entry.ok = ok;
    entry.end = pos_;
    entry.qmax = rpos_;
    if constexpr (kBuild) {
      entry.produced_at = static_cast<std::uint32_t>(memo_nodes_.size());
      if (ok) {
        memo_nodes_.insert(memo_nodes_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(f.pending_before),
                           pending_.end());
      }
      entry.produced_count = static_cast<std::uint32_t>(memo_nodes_.size() - entry.produced_at);
    } else {
      entry.produced_count = static_cast<std::uint32_t>(ok ? pending_count_ - f.pending_before : 0);
    }
    entry.exp_list = store_list(exp_, exp_base_);
    entry.unexp_list = store_list(unexp_, unexp_base_);
    exp_base_ = f.outer_exp_base;
    unexp_base_ = f.outer_unexp_base;
    rpos_ = f.outer_rpos;
    if (aborted_) return;
    replay(entry);
    // Nodes a memo entry refers to must survive later rollbacks.
    if constexpr (kBuild) {
      node_floor_ = nodes_.size();
      kids_floor_ = kids_.size();
    }
    memo_.emplace(MemoKey{f.pos, r, f.ctx, f.la}, entry);
  }

  void replay(const MemoEntry& entry) {
    if (rpos_ > entry.qmax) return;
    if (rpos_ < entry.qmax) {
      rpos_ = entry.qmax;
      clear_lists();
    }
    if (entry.exp_list != kNoList) exp_.push_back(entry.exp_list);
    if (entry.unexp_list != kNoList) unexp_.push_back(entry.unexp_list);
  }

  // Copies the nodes reachable from the top-level ones into the final flat
  // layout (breadth first, so each node's children are consecutive).
  std::vector<Node> compact() {
    std::vector<NodeId>& order = ws_.order;
    order.assign(pending_.begin(), pending_.end());
    std::vector<Node> out;
    out.reserve(nodes_.size());
    // The walk visits the arena out of order: fetch a node some visits ahead
    // and its children list a few visits ahead.
    constexpr std::size_t kNodeAhead = 16;
    constexpr std::size_t kKidsAhead = 8;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + kNodeAhead < order.size()) __builtin_prefetch(&nodes_[order[i + kNodeAhead]]);
      if (i + kKidsAhead < order.size()) {
        const BuildNode& ahead = nodes_[order[i + kKidsAhead]];
        if (ahead.kids_count > 0) __builtin_prefetch(&kids_[ahead.kids_begin]);
      }
      const BuildNode& b = nodes_[order[i]];
      out.emplace_back(b.start, b.end, static_cast<NodeId>(order.size()), b.kids_count, b.rule);
      for (std::uint32_t k = 0; k < b.kids_count; ++k) order.push_back(kids_[b.kids_begin + k]);
    }
    return out;
  }

  const Grammar& g_;
  const ExprNode* exprs_;
  const std::uint32_t* args_;
  const char* bytes_;
  std::string_view text_;
  const Options& options_;
  const std::uint64_t max_steps_;
  const std::size_t max_depth_;  // of rule calls
  const std::optional<FailingStart> skip_;

  ThreadLease<Workspace> lease_;
  Workspace& ws_;
  std::uint64_t pos_ = 0;
  Ctx ctx_ = Ctx::Normal;
  La la_ = La::None;

  BlockArray<BuildNode>& nodes_;
  BlockArray<NodeId>& kids_;
  std::vector<NodeId>& pending_;
  std::size_t pending_count_ = 0;  // without kBuild, in place of pending_
  std::size_t node_floor_ = 0;
  std::size_t kids_floor_ = 0;

  std::int64_t rpos_ = 0;
  std::vector<Segment>& exp_;
  std::vector<Segment>& unexp_;
  std::size_t exp_base_ = 0;  // start of the current memo body's lists
  std::size_t unexp_base_ = 0;

  std::unordered_map<MemoKey, MemoEntry, MemoKeyHash>& memo_;
  std::vector<NodeId>& memo_nodes_;
  std::vector<Segment>& stored_segments_;
  std::vector<StoredList>& stored_;
  std::vector<MemoFrame>& memo_frames_;
  bool last_hit_ok_ = false;

  std::size_t depth_ = 0;         // rule calls
  std::size_t depth_high_ = 0;    // the deepest depth_ so far
  std::uint64_t nest_calls_ = 0;  // calls of marked rules so far
  std::size_t levels_ = 0;        // distinct values in nest_starts_
  bool nesting_refused_ = false;  // a marked rule was refused past the limit
  std::uint64_t nesting_refused_at_ = 0;
  std::vector<std::uint64_t>& nest_starts_;  // start of each open call of a marked rule
  std::vector<FailingCall>& failing_;        // by rule, caller context, lookahead mode
  std::uint64_t steps_ = 0;
  bool aborted_ = false;
  std::uint64_t abort_pos_ = 0;
  std::string abort_message_;
};

}  // namespace

[[nodiscard]] std::expected<ParseTree, Failure> parse_id(const Grammar& grammar, RuleId start, std::string_view text,
                                                         const Options& options) {
  return Engine<true>(grammar, text, options).run(start);
}

[[nodiscard]] std::expected<void, Failure> recognize_id(const Grammar& grammar, RuleId start, std::string_view text,
                                                        const Options& options) {
  return Engine<false>(grammar, text, options).run(start);
}

std::string render_failure(const Grammar& grammar, std::string_view text, const Failure& failure) {
  const std::size_t pos = std::min<std::uint64_t>(failure.pos, text.size());
  const std::size_t line_start = [&] {
    const std::size_t nl = text.rfind('\n', pos == 0 ? std::string_view::npos : pos - 1);
    return pos == 0 || nl == std::string_view::npos ? std::size_t{0} : nl + 1;
  }();
  const std::size_t line_no = 1 + static_cast<std::size_t>(std::count(
                                      text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  std::size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view line = text.substr(line_start, line_end - line_start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  // Column in characters; the caret line keeps tabs so that it lines up.
  std::size_t column = 1;
  std::string pad;
  for (std::size_t i = line_start; i < pos;) {
    const std::size_t len = utf8_length(text.substr(i));
    pad += text[i] == '\t' ? '\t' : ' ';
    ++column;
    i += len;
  }

  std::string out = fmt::format("error at line {}, column {}:\n{}\n{}^", line_no, column, line, pad);
  auto names = [&](const std::vector<RuleId>& rules) {
    std::string s;
    for (RuleId r : rules) {
      if (!s.empty()) s += ", ";
      s += grammar.name_id(r);
    }
    return s;
  };
  if (failure.message) {
    out += fmt::format("\n{}", *failure.message);
  } else {
    if (!failure.expected.empty()) out += fmt::format("\nexpected: {}", names(failure.expected));
    if (!failure.unexpected.empty()) out += fmt::format("\nunexpected: {}", names(failure.unexpected));
    if (failure.expected.empty() && failure.unexpected.empty()) out += "\nno rule matched here";
  }
  return out;
}

}  // namespace peg
