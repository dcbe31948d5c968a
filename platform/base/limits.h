// The one nesting limit every parser and tree walk of the system enforces.
// Input from outside is untrusted: past this depth a parser fails with a
// located error instead of exhausting the native stack. The PEG runtime needs
// about 300 bytes of native stack per nested rule call (under 2 KiB with
// AddressSanitizer; bench/peg, BM_StackPerLevel). A written level costs
// several rule calls plus the tree builders and walks that follow, so the
// deepest accepted input needs a few MiB (bench/validation,
// validation_stack_bench): fine on a thread's usual 8 MiB, too much for a
// small Python thread stack, which is why the module's entry points move a
// call to a helper thread with a full stack when little is left.
#pragma once

#include <cstddef>

namespace quorrel {

inline constexpr std::size_t kMaxNesting = 1000;

// The nesting the policy and temporal grammars accept, counted in what the
// user writes (parentheses, brackets, braces, calls, quantifiers, operator
// operands; never the links of a flat chain). Their parse stops at
// kRuleCallsPerLevel rule calls per level at most. Measured at this limit:
// about 10 KiB of stack per written level for policy text (2.6 MiB at 256
// parentheses), 2.6-3.4 KiB for temporal conditions.
inline constexpr std::size_t kMaxWrittenNesting = 256;

}  // namespace quorrel
