// Temporal conditions: the body of a `temporal { ... }` block and the body of
// a `def temporal` macro, each read from the same input. Also checks the
// hand-written reader against the grammar: wherever it gives a tree, the
// grammar gives the same one, and where it gives up, the grammar's answer is
// the plain interpreter's (grammar_replays.h); and that a block's tree copies and compares
// whatever its size. An input starting with a 0 byte is a recipe for
// a large text (large_text.h): long chains, deep nesting, long lists.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/grammar_replays.h"
#include "fuzz/large_text.h"
#include "platform/peg/parse_tree.h"
#include "src/extension/temporal/ast.h"
#include "src/extension/temporal/fast_reader.h"
#include "src/extension/temporal/grammar.h"
#include "src/extension/temporal/parse.h"

namespace {

namespace t = quorrel::extension::temporal;
namespace qf = quorrel::fuzz;

constexpr std::string_view kStarts[] = {
    "tp(t)",
    "A::\"a\"::P{f: x}",
    "?p",
    "x == 1",
    "f(?p, 1h)",
    "count for (e: E). where tp(e)",
    "exists (t: Timepoint). tp(t)",
    "(count for (e: E). where tp(e)) > 1",
    "?p{f: 1}",
};
constexpr qf::Chain kChains[] = {
    {" && tp(t)"},
    {" && ?p"},
    {" && x == 1"},
    {" && !?p"},
    {" && A::\"a\"::P{f: x}"},
    {"{f: 1}"},
    {" && formerly within 1h ?p"},
    {" && (count for (e: E). where tp(e)) > 1"},
    {" && f(?p)"},
    {" since within 1h ?p"},
    {" && "},
    {"!"},
};
constexpr qf::Nest kNests[] = {
    {"(", ")"},
    {"!", ""},
    {"formerly within 1h (", ")"},
    {"previous within 1h (", ")"},
    {"exists (x: T). (", ")"},
    {"exists (x: T). ", ""},
    {"f(", ")"},
    {"count for (e: E). where (", ")"},
    {"(count for (e: E). where ", ") > 1"},
    {"x == [", "]"},
    {"[", "]"},
    {"?p since within 1h (", ")"},
    {"(sum x for (x: Long). where g(", ")) == y"},
};
constexpr qf::ListShape kLists[] = {
    {"A::\"a\"::P{", "f: 1", ", ", "}"},
    {"f(", "?p", ", ", ")"},
    {"x == [", "1", ", ", "]"},
    {"count for ", "(e: E)", ", ", ". where tp(e)"},
    {"?p", "{f: 1}", "", ""},
};
constexpr std::string_view kSeparators[] = {" && ", " ", "\n", "// c\n", ", "};

void check_reader(t::Rule start, std::string_view text) {
  // The grammar, an interpreter of the rules, takes seconds per megabyte
  // under the sanitizers: the comparison stays with texts the size of policies.
  if (text.size() > qf::kCompareBytes) return;
  const auto fast = t::fast_read(start, text);
  if (!fast) {
    qf::check_grammar_replays(t::temporal_grammar(), start, text, t::TemporalParser::default_options());
    return;
  }
  const auto tree = t::TemporalParser::parse(start, text);
  qf::check(tree.has_value(), "the reader accepts a text the grammar refuses", text);
  const auto& g = t::temporal_grammar();
  qf::check(peg::debug_string(g, *fast) == peg::debug_string(g, *tree), "the reader's tree differs from the grammar's",
            text);
}

void run(std::string_view text) {
  auto block = t::Temporal::parse(text, 0, text.size());
  if (!block) {
    qf::check(!block.error().message.empty(), "temporal block error without a message", text);
  } else {
    t::Condition copy = block->condition;
    qf::check(copy == block->condition, "a copy of a block's tree differs from it", text);
  }
  auto body = t::parse_macro_body(text);
  if (!body) qf::check(!body.error().message.empty(), "macro body error without a message", text);
  check_reader(t::Rule::condition_entry, text);
  check_reader(t::Rule::temporal_macro_body_entry, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = qf::as_text(data, size);
  if (qf::is_recipe(input)) {
    run(qf::build_text(input.substr(1), qf::Pieces{kStarts, kChains, kNests, kLists, kSeparators}));
  } else {
    run(input);
  }
  return 0;
}
