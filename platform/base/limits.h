// The one nesting limit every parser and tree walk of the system enforces.
// Input from outside is untrusted: past this depth a parser fails with a
// located error instead of exhausting the native stack. The value is chosen so
// that the deepest accepted input, parsed, built and walked, fits comfortably
// in the stack of a secondary Python thread. Measured: the PEG runtime needs
// about 300 bytes of native stack per nested rule call (under 2 KiB with
// AddressSanitizer), so a run at the limit stays well under 1 MiB of the 8 MiB
// a thread gets, leaving room for the tree builders and walks that follow it
// (bench/peg, BM_StackPerLevel).
#pragma once

#include <cstddef>

namespace quorrel {

inline constexpr std::size_t kMaxNesting = 1000;

// The nesting the policy and temporal grammars accept, counted in what the
// user writes (parentheses, brackets, braces, calls, quantifiers, operator
// operands; never the links of a flat chain). Their parse stops at
// kRuleCallsPerLevel rule calls per level at most, so a run at this limit
// needs well under 1 MiB of native stack (bench/peg, BM_StackAtWrittenLimit).
inline constexpr std::size_t kMaxWrittenNesting = 256;

}  // namespace quorrel
