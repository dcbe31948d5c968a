// Temporal conditions: the body of a `temporal { ... }` block and the body of
// a `def temporal` macro, each read from the same input. Also checks the
// hand-written reader against the grammar: wherever it gives a tree, the
// grammar gives the same one.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/peg/parse_tree.h"
#include "src/extension/temporal/ast.h"
#include "src/extension/temporal/fast_reader.h"
#include "src/extension/temporal/grammar.h"
#include "src/extension/temporal/parse.h"

namespace {

namespace t = quorrel::extension::temporal;

void check_reader(t::Rule start, std::string_view text) {
  const auto fast = t::fast_read(start, text);
  if (!fast) return;
  const auto tree = t::TemporalParser::parse(start, text);
  quorrel::fuzz::check(tree.has_value(), "the reader accepts a text the grammar refuses", text);
  const auto& g = t::temporal_grammar();
  quorrel::fuzz::check(peg::debug_string(g, *fast) == peg::debug_string(g, *tree),
                       "the reader's tree differs from the grammar's", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = quorrel::fuzz::as_text(data, size);
  auto block = t::Temporal::parse(text, 0, text.size());
  if (!block) quorrel::fuzz::check(!block.error().empty(), "temporal block error without a message", text);
  auto body = t::parse_macro_body(text);
  if (!body) quorrel::fuzz::check(!body.error().empty(), "macro body error without a message", text);
  check_reader(t::Rule::condition_entry, text);
  check_reader(t::Rule::temporal_macro_body_entry, text);
  return 0;
}
