// What the fast evaluator learns once about a node and keeps between calls:
// what it reads of the environment, whether it is worth memoising, and a
// predicate's lookups (node_info.cc makes them); for the files of this
// folder only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/engine/fast_eval.h"

namespace quorrel::engine::fast::detail {

using NameSet = std::vector<std::string>;

inline void add_all(NameSet& out, const NameSet& in) { out.insert(out.end(), in.begin(), in.end()); }
inline void normalise(NameSet& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}
inline void remove_name(NameSet& names, const std::string& name) { std::erase(names, name); }

// What a node reads of the environment: its free variables and the request
// keys it (or anything below it) reads, each sorted and unique.
struct NodeInfo {
  // No temporal operator, `exists` or aggregate below: evaluating the node
  // costs less than memoising it.
  bool cheap = false;
  NameSet vars;
  NameSet request;
};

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
  // Per argument: the number of a request term's key (see RequestNumbers),
  // a literal term's value.
  std::vector<std::optional<std::uint32_t>> request;
  std::vector<std::optional<Value>> literal;
};

// The shape of an aggregate (detail::shared_shape) with the length of its
// window, kept once per program (the address identifies them), and whether
// the shape is disjoint. Aggregates of one shape share its matches (keyed by
// the address of its text); those of one window too count one window over
// them, so they keep one cursor (keyed by the address of the pair), and
// match through the where body of the shape's first aggregate (`matcher`,
// KeptStores::shape_texts).
struct ShapeOf {
  const std::pair<const std::pair<const std::string*, std::int64_t>, const extension::temporal::AggExpr*>* window;
  bool disjoint;
  const std::string* text() const { return window->first.first; }
  const extension::temporal::AggExpr& matcher() const { return *window->second; }
};

// A reader of nothing, for the value of a literal term, which reads
// nothing.
struct NoReader {
  const Value* var(std::string_view) const { return nullptr; }
  const Value* request(const extension::temporal::Term&) const { return nullptr; }
};

}  // namespace quorrel::engine::fast::detail
