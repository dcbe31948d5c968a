// The relativized operators of the side tables a program has been given
// (relativized.cc decides them from their schemes' meaning); for the files
// of this folder only.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "src/engine/fast_eval.h"
#include "src/engine/node_info.h"

namespace quorrel::engine::fast::detail {

// The relativized operators of the side tables (their indexes are kept with
// the scheme's outer `exists` and with a field root that copies it), and
// what is found out about each once.
struct Operators {
  std::vector<RelativizedOperator> list;
  // Per operator: whether the scheme's reading may serve it, and the
  // variables its parts read, sorted, once found.
  struct Use {
    bool usable = false;
    NameSet vars;
  };
  std::vector<std::optional<Use>> uses;
  // Per operator: the numbers of the request keys its parts read, sorted,
  // once made.
  std::vector<std::optional<std::vector<std::uint32_t>>> reads;
  // The request keys the parts of every operator read, sorted and unique:
  // made once for all the fields (none while not made since the last
  // operators were added, which also changes the generation).
  std::optional<NameSet> reads_union;
  std::uint64_t generation = 0;
  // The nodes the operators stand for (the scheme's `exists`, and a field
  // root that copies it), with the operator's index: the marks of
  // NodeData::op, which a call reads, kept here too so that a walk over a
  // subtree finds them without numbering the nodes it passes.
  std::unordered_map<const temporal::Condition*, std::uint32_t> nodes;
};

}  // namespace quorrel::engine::fast::detail
