// The nodes a program has met, numbered, with what it keeps of each, and the
// lookup paths that let a call find them without probing a table; for the
// files of this folder only.
//
// The nodes are numbered in the order the program met them: one probe of an
// open-addressed table by address and kind (a predicate or a term may share
// its address with the condition holding it), then per-node data in an
// array. A request visits every field's nodes, so with a big policy set
// what matters is how few cache lines a visit touches, and the table is
// probed at random places. But each call for a field looks its nodes up in
// much the same order as the call before, so that order is kept per field,
// as a path: a call follows its field's path with a cursor, front to back,
// and a lookup that is the path's next step (or the one before, or one of
// the few after it, when a call skips some) needs no probe. A lookup off the
// path is probed and leaves the cursor; after a few in a row the path is
// taken to have changed and is written anew from the cursor on. A small
// table stays in the caches, where a probe costs less than following a
// path: paths are followed only from Program::Tuning::paths_from nodes on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/assert.h"
#include "src/engine/fast_eval.h"
#include "src/engine/node_info.h"
#include "src/engine/small_vec.h"

namespace quorrel::engine::fast::detail {

struct KeyedShape;
struct GapShape;

enum class NodeKind : std::uintptr_t { Condition = 0, Agg = 1, Predicate = 2, Term = 3 };

class NodeNumbers {
 public:
  struct Step {
    std::uintptr_t key = 0;
    std::uint32_t number = 0;
  };
  using Path = std::vector<Step>;

  // The number of the node, made when the node is new (`fresh` set then).
  // Every lookup of a call comes here, from NodeTable::node only: inlined
  // there, `fresh` stays in a register.
  [[gnu::always_inline]] std::uint32_t number(const void* node, NodeKind kind, bool& fresh) {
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

// A cache line, on the machines the evaluator is tuned for.
constexpr std::size_t kCacheLine = 64;

// What the program keeps of one node; which parts are used depends on the
// node's kind. The data is cache-line aligned, and what a call reads of a
// condition node (its flags, the fields of a kept `formerly` or `since`
// up to `gap`, and of its analysis whether it is cheap and its
// variables) lies in its first two cache lines; the parts of the other
// kinds (an `exists` standing for a relativized operator among them)
// follow.
struct alignas(kCacheLine) NodeData {
  // Conditions and aggregates.
  bool has_info = false;
  bool has_numbers = false;  // request_numbers made
  bool has_shape = false;
  bool has_reads = false;   // history_numbers made
  bool has_window = false;  // window made
  // A field's root: whether Run::mark_roots has marked its nodes.
  bool roots_marked = false;
  // `formerly` and `since`: whether `history_owner` is a HistoryShape.
  bool shared_history = false;
  // A field's root: whether it is decided through its class's tree, and
  // shares its answers, with the fields written alike
  // (Program::State::class_of), once sought.
  enum class Answers : std::uint8_t { Unsought, Own, Shared };
  Answers answers = Answers::Unsought;
  // `formerly`, `since` and aggregates over `formerly`: the window's length.
  std::int64_t window = 0;
  // `formerly` and `since`: the numbers of the request keys the node's
  // history is keyed by (see Program::State::history_numbers).
  SmallVec<std::uint32_t, 2> history_numbers;
  // `formerly`, `since` and aggregates: an empty list of the log
  // `guard_log` (0: none sought yet) that stays empty while the node's
  // deciding part (an aggregate's body) holds nowhere under any valuation,
  // or null (see Run::guard).
  const LogIndex::Timepoints* guard = nullptr;
  std::uint64_t guard_log = 0;
  // `formerly` and `since`: what the node's histories are kept under, made
  // with `history_numbers`: the node itself, or one HistoryShape for every
  // node of the program with the same text but for its window and the same
  // numbers that no temporal operator holds either (see
  // Program::State::history_numbers).
  const void* history_owner = nullptr;
  // A root `formerly` (or relativized operator) whose history is keyed by
  // the values of literal arguments (see KeyedShape): its shape, and in
  // `literal` its key (of an operator: its held part's, and its lhs's in
  // Operators::Use::lhs_key).
  KeyedShape* keyed = nullptr;
  // A root `formerly W (A && !(formerly V X))` or `formerly W (A &&
  // formerly V X)` whose body's gaps are kept
  // with the nodes that differ from it only in W and V (see GapShape): its
  // shape (and V's length in `inner_window`, below).
  GapShape* gap = nullptr;
  // Conditions and aggregates (`cheap` and `vars` first: the analysis's
  // request keys are read only when a node's keys are numbered).
  NodeInfo info;
  // With `gap`: V's length.
  std::int64_t inner_window = 0;
  // An `exists` that a relativized operator stands for: its index.
  std::optional<std::uint32_t> op;
  // Aggregates: the request keys of `info`, numbered, and the shape, once
  // sought.
  std::vector<std::uint32_t> request_numbers;
  std::optional<ShapeOf> shape;
  // Aggregates over shared matches: whether the last window counted had
  // more runs than were looked for (see Run::windowed).
  bool many_runs = false;
  // A root `formerly` kept with the nodes that differ from it only in its
  // window and that of the `since` in its body (SinceWindowNode, in
  // KeptStores::formerly_since_nodes).
  bool since_windows = false;
  // With `answers` Shared: the number of the answers.
  std::uint32_t answer_class = 0;
  // Predicates.
  std::unique_ptr<PredInfo> pred;
  // Terms: a request term's key number, a literal term's value (and the
  // value of a keyed `formerly`, above), and (for the node's analysis only)
  // a request term's key.
  std::optional<std::uint32_t> term_number;
  std::optional<Value> literal;
  std::unique_ptr<const std::string> term_key;  // out of line: seldom read
  // A field's root: the order in which a call for the field looks its nodes
  // up.
  NodeNumbers::Path path;
};
// offsetof is only conditionally supported on a type that is not
// standard-layout, as NodeData is under clang (through members of the
// standard library); g++ and clang both give the offset of a member of a
// type without virtual bases, which is all the check below needs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(NodeData, gap) + sizeof(NodeData::gap) <= offsetof(NodeData, info) &&
                  offsetof(NodeInfo, cheap) < offsetof(NodeInfo, vars) &&
                  offsetof(NodeData, info) + offsetof(NodeInfo, vars) + sizeof(NodeInfo::vars) <= 2 * kCacheLine,
              "what a call reads of a condition node lies in the first two cache lines of its data");
// A program of many fields has many nodes: one line more for each is a fifth
// more of the table to walk.
static_assert(sizeof(NodeData) <= 5 * kCacheLine, "the data of a node takes five cache lines at most");
#pragma GCC diagnostic pop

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

// The nodes' data, found by address and kind, along the calling field's
// lookup path once the program is large enough.
class NodeTable {
 public:
  NodeData& node(const void* at, NodeKind kind) {
    bool fresh = false;
    const std::uint32_t n = numbers_.number(at, kind, fresh);
    if (fresh) nodes_.emplace_back();
    return nodes_[n];
  }
  NodeData& cond(const extension::temporal::Condition& c) { return node(&c, NodeKind::Condition); }
  NodeData& agg(const extension::temporal::AggExpr& a) { return node(&a, NodeKind::Agg); }

  // The data of a call's root: the lookups of the call for the field whose
  // root it is follow that field's path, until `end_root`. The roots
  // themselves are asked for in the order of the fields, call after call:
  // they have a path of their own, followed across calls.
  NodeData& begin_root(const extension::temporal::Condition& root) {
    if (numbers_.count() < tuning_.paths_from) return cond(root);
    numbers_.follow(&roots_, roots_cursor_, 2 * std::size_t{numbers_.count()} + 64);
    NodeData& d = cond(root);
    roots_cursor_ = numbers_.cursor();
    numbers_.follow(&d.path, 0, tuning_.field_path_limit);
    return d;
  }
  void end_root() { numbers_.follow(nullptr, 0, 0); }

  void set_tuning(const Program::Tuning& tuning) { tuning_ = tuning; }

 private:
  NodeNumbers numbers_;
  NodeStore nodes_;  // by number
  NodeNumbers::Path roots_;
  std::size_t roots_cursor_ = 0;
  Program::Tuning tuning_;
};

}  // namespace quorrel::engine::fast::detail
