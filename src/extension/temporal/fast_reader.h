// A hand-written reader for the temporal grammar's two entry rules,
// `condition_entry` and `temporal_macro_body_entry`, that builds the very tree
// the PEG runtime builds (the same nodes, rules, spans and child order),
// several times faster.
//
// Each rule is a function with the rule's exact matching behaviour, ordered
// choices and backtracking included, but without failure reports: a text
// that does not parse gives nullopt, and the caller runs the grammar for the
// report. The reader also gives up (nullopt) where the runtime's nesting
// limit (kFastReaderNesting levels, counted as the runtime counts them) would
// refuse a call, so that the runtime alone applies and reports it, and once it has made more than a small multiple of
// the text's length in rule calls (where the runtime's memo would bound the work of re-read macro calls and
// aggregations), so its work stays linear and it never accepts what the runtime would stop as too complex.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/base/limits.h"
#include "platform/peg/parse_tree.h"
#include "src/extension/temporal/grammar.h"

namespace quorrel::extension::temporal {

inline constexpr std::size_t kFastReaderNesting = kMaxWrittenNesting;

// The tree of `start` over `text` (`Rule::condition_entry` or
// `Rule::temporal_macro_body_entry`; any other start rule gives nullopt), or
// nullopt when the text does not parse or the reader gives up.
[[nodiscard]] std::optional<peg::ParseTree> fast_read(Rule start, std::string_view text);

}  // namespace quorrel::extension::temporal
