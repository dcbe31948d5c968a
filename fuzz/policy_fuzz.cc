// Policy text (policies and macro definitions). Also checks the hand-written
// reader against the grammar: wherever it gives a tree, the grammar gives the
// same one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/peg/parse_tree.h"
#include "src/parser/fast_reader.h"
#include "src/parser/grammar.h"
#include "src/parser/parse.h"

namespace {

using quorrel::parser::QuorrelParser;
using quorrel::parser::Rule;

void check_reader(Rule start, std::string_view text) {
  const auto fast = quorrel::parser::fast_read(start, text);
  if (!fast) return;
  const auto tree = QuorrelParser::parse(start, text, QuorrelParser::default_options(text));
  quorrel::fuzz::check(tree.has_value(), "the reader accepts a text the grammar refuses", text);
  const auto& g = quorrel::parser::policy_grammar();
  quorrel::fuzz::check(peg::debug_string(g, *fast) == peg::debug_string(g, *tree),
                       "the reader's tree differs from the grammar's", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = quorrel::fuzz::as_text(data, size);
  auto set = quorrel::parser::parse_policies(text);
  if (!set) quorrel::fuzz::check(!set.error().empty(), "policy text refused without an error", text);
  check_reader(Rule::policies, text);
  check_reader(Rule::expr_entry, text);
  return 0;
}
