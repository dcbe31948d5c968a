// Span: a half-open range of byte offsets [start, end) into the text that
// was parsed. A plain value, copied freely.
#pragma once

#include <cstdint>

namespace quorrel {

struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const Span&, const Span&) = default;
};

}  // namespace quorrel
