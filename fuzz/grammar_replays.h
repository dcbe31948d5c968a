// Where a hand-written reader gives up, the system reads the text with the
// grammar, whose runs replay work: memo entries, and the effect of a call at a
// byte its rule cannot start with. The plain interpreter (MemoMode::Off,
// every call runs its body) must give the same answer: the same failure, or
// success. Only small texts (the plain interpreter is exponential on some
// nestings) and only where neither run meets a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/peg/parser.h"

namespace quorrel::fuzz {

inline constexpr std::size_t kPlainCompareBytes = 4096;

template <peg::RuleEnum R>
void check_grammar_replays(const peg::Grammar& grammar, R start, std::string_view text, const peg::Options& options) {
  if (text.size() > kPlainCompareBytes) return;
  const auto replayed = peg::recognize(grammar, start, text, options);
  peg::Options plain = options;
  plain.memo = peg::MemoMode::Off;
  plain.max_steps = 2'000'000;
  plain.steps_per_byte = 0;
  const auto interpreted = peg::recognize(grammar, start, text, plain);
  if ((!replayed && replayed.error().message) || (!interpreted && interpreted.error().message)) return;
  check(replayed.has_value() == interpreted.has_value(), "the grammar's replays change whether a text parses", text);
  if (!replayed) {
    check(replayed.error() == interpreted.error(), "the grammar's replays change a failure report", text);
  }
}

}  // namespace quorrel::fuzz
