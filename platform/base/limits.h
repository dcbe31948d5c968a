// The one nesting limit every parser and tree walk of the system enforces.
// Input from outside is untrusted: past this depth a parser fails with a
// located error instead of exhausting the native stack. The value is chosen so
// that the deepest accepted input, parsed, built and walked, fits comfortably
// in the stack of a secondary Python thread.
#pragma once

#include <cstddef>

namespace quorrel {

inline constexpr std::size_t kMaxNesting = 1000;

}  // namespace quorrel
