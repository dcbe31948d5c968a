// Running a grammar over a text: a parse tree, or a failure report.
//
//   auto result = peg::parse(grammar(), Rule::list, text);
//   if (!result) { ... result.error().pos, .expected, .message ... }
//   peg::NodeRef root = result->root();
//
// The run starts at offset 0 with nothing skipped, and succeeds when the start
// rule matches a prefix of the text (a start rule ending in `EOI` demands the
// whole text). Offsets are bytes. A run's state lives only inside the call, so
// any number of runs may use one Grammar on different threads at once.
//
// Failure report. For an ordinary failure, `pos` is the report position and
// `expected` / `unexpected` are rule numbers, ascending, without repeats; the
// parse-error messages of each language are built from them.
//
// Aborted runs. Two safety limits end a run early, whatever the grammar would
// otherwise do: nesting deeper than `max_nesting` (so deeply nested input
// cannot exhaust the native stack; the levels are calls of the rules the
// grammar marks as nesting, or every rule call in a grammar without marks, see
// GrammarBuilder::nesting) and more steps in all than the
// budget, the larger of `max_steps` and `steps_per_byte` times the text's
// length (so no input can make the parser work without end; a step is one
// expression evaluated, one rule call or one node replayed from the memo, and
// every other cost of a run is proportional to the steps). Such a run fails
// with `message` set ("input is nested too deeply (more than N levels)", or
// with the grammar's unit, "(more than N nested parentheses or blocks)",
// "input is too complex to parse (more than N parsing steps)"), `pos` where
// the limit was hit and both rule lists empty. Callers pass the message
// through unchanged.
//
// Runs reuse per-thread buffers, so repeated parses on one thread do not
// allocate their working memory anew.
//
// The API of this header is stable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/limits.h"
#include "platform/peg/grammar.h"
#include "platform/peg/parse_tree.h"

namespace peg {

struct Failure {
  std::uint64_t pos = 0;
  std::vector<RuleId> expected;
  std::vector<RuleId> unexpected;
  // Set only when a safety limit aborted the run.
  std::optional<std::string> message;

  template <RuleEnum R>
  std::vector<R> expected_as() const {
    std::vector<R> out;
    for (RuleId r : expected) out.push_back(static_cast<R>(r));
    return out;
  }
  template <RuleEnum R>
  std::vector<R> unexpected_as() const {
    std::vector<R> out;
    for (RuleId r : unexpected) out.push_back(static_cast<R>(r));
    return out;
  }

  friend bool operator==(const Failure&, const Failure&) = default;
};

// How the memo flags of the grammar are applied. Trees and reports are the
// same in every mode; the other two modes exist for tests and benchmarks.
// Off is the plain interpreter, the reference of the others: every call runs
// its body, also a call at a byte its rule cannot start with (which the other
// modes replay from the first such call, see Grammar::start_bytes).
enum class MemoMode : std::uint8_t { AsDeclared, Off, All };

// The grammars of the system take a few hundred steps per byte at most on
// valid input, and a few thousand on short deeply nested input.
inline constexpr std::uint64_t kDefaultMaxSteps = 50'000'000;
inline constexpr std::uint64_t kDefaultStepsPerByte = 1'280;

struct Options {
  std::size_t max_nesting = quorrel::kMaxNesting;
  std::uint64_t max_steps = kDefaultMaxSteps;
  std::uint64_t steps_per_byte = kDefaultStepsPerByte;
  MemoMode memo = MemoMode::AsDeclared;
};

[[nodiscard]] std::expected<ParseTree, Failure> parse_id(const Grammar& grammar, RuleId start, std::string_view text,
                                                         const Options& options = {});

template <RuleEnum R>
[[nodiscard]] std::expected<ParseTree, Failure> parse(const Grammar& grammar, R start, std::string_view text,
                                                      const Options& options = {}) {
  return parse_id(grammar, rule_id(start), text, options);
}

// The same run without building the tree: nothing when parse_id would give a
// tree, else the very failure it would give (the same steps are counted, so
// the limits end both runs alike). Several times cheaper than parse_id, so a
// reader that only needs the failure report, or that does not yet know
// whether the text parses, runs this first.
[[nodiscard]] std::expected<void, Failure> recognize_id(const Grammar& grammar, RuleId start, std::string_view text,
                                                        const Options& options = {});

template <RuleEnum R>
[[nodiscard]] std::expected<void, Failure> recognize(const Grammar& grammar, R start, std::string_view text,
                                                     const Options& options = {}) {
  return recognize_id(grammar, rule_id(start), text, options);
}

// The multi-line error text of a failed run, naming rules by their names:
//
//   error at line 2, column 5:
//   event x
//         ^
//   expected: ident, kw_event
//
// Lines are counted from 1 at each line feed; the column counts characters
// (UTF-8) from 1. For an aborted run the custom message replaces the rule
// lists.
std::string render_failure(const Grammar& grammar, std::string_view text, const Failure& failure);

}  // namespace peg
