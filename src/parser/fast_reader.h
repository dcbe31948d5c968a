// A hand-written reader for the policy grammar's two entry rules, `policies`
// and `expr_entry`, that builds the very tree the PEG runtime builds (the same
// nodes, rules, spans and child order), several times faster.
//
// It reads only what it can read with certainty. Wherever the runtime would
// backtrack out of a partly matched alternative, and wherever the text does
// not parse, it gives up and answers nullopt; the caller then runs the
// grammar, which produces the tree or the failure report. It also gives up on
// input nested more than kFastReaderNesting levels deep, the grammar's own
// written-nesting limit, counting at least every level the grammar counts, so
// that the runtime alone applies the limit and reports it. Every decision it
// takes without reading an alternative through is one the grammar takes the
// same way at that byte.
//
// A text the reader accepts takes the runtime at most a few hundred steps per
// byte (about 315 at the deepest nesting the reader reads), under its step
// budget (peg::kDefaultStepsPerByte per byte), so the reader never accepts
// what the runtime would stop as too complex.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/base/limits.h"
#include "platform/peg/parse_tree.h"
#include "src/parser/grammar.h"

namespace quorrel::parser {

inline constexpr std::size_t kFastReaderNesting = kMaxWrittenNesting;

// The tree of `start` over `text` (`Rule::policies` or `Rule::expr_entry`;
// any other start rule gives nullopt), or nullopt when the reader gives up.
[[nodiscard]] std::optional<peg::ParseTree> fast_read(Rule start, std::string_view text);

// A `policies` text item by item: `each` receives, in source order, a tree
// per macro definition or policy whose one root is that item's node (the
// child the `policies` tree would have; spans are offsets into `text`), as
// soon as the item is read. Returns whether the whole text was read; when the
// reader gives up, `each` may have seen some of the items already. Reading
// item by item keeps the working memory to one item's nodes.
[[nodiscard]] bool fast_read_items(std::string_view text, const std::function<void(const peg::ParseTree&)>& each);

}  // namespace quorrel::parser
