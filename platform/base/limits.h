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

// The names a `has` path may hold (`e has a.b.c` holds three). Lowering
// writes the path out as Cedar does, one test per name over the reads before
// it (`e has a && e.a has b && e.a.b has c`), so the lowered text and every
// later walk of it grow with the square of the path: past the limit the
// policy reader refuses the path with a located error instead. At the limit
// a path of one-letter names (63 bytes) lowers to a condition of 1,596 bytes
// with 496 attribute reads; the 4,000 names of an 8 KB policy once lowered
// to 16 MB of text (21 s, 1.5 GB). The official engine reads the lowered
// form at the limit back, in text and in its JSON form (which stops near 60
// names), and validates it: the lowering golden `has_path_at_limit`.
inline constexpr std::size_t kMaxHasPath = 32;

}  // namespace quorrel
