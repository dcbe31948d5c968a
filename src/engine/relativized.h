// The relativized operators of the side tables a program has been given
// (relativized.cc decides them from their schemes' meaning); for the files
// of this folder only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "src/engine/fast_eval.h"
#include "src/engine/node_info.h"

namespace quorrel::engine::fast::detail {

struct SinceWindowNode;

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
    // Of a root `since` kept with the operators that differ from it only
    // in their windows: its shape and windows (since_windows.cc).
    const SinceWindowNode* since_windows = nullptr;
  };
  std::vector<std::optional<Use>> uses;
  // The request keys the parts of every operator read, sorted and unique:
  // made once for all the fields (none while not made since the last
  // operators were added).
  std::optional<NameSet> reads_union;
};

}  // namespace quorrel::engine::fast::detail
