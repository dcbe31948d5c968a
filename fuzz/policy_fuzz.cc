// Policy text (policies and macro definitions), read, expanded and lowered
// to Cedar (the lowering writes some constructs out, a `has` path as one test
// per name, so its size is the fuzzer's business too). Also checks the hand-written reader against the grammar:
// wherever it gives a tree, the grammar gives the same one; where it gives up, the grammar's answer is the plain
// interpreter's (grammar_replays.h). An input starting with a 0 byte is a recipe for a large condition (large_text.h),
// read as an expression and as the condition of a policy: long chains of every operator, deep nesting, long lists, many
// policies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/grammar_replays.h"
#include "fuzz/large_text.h"
#include "platform/cedar/policy_set.h"
#include "platform/cedar/printer.h"
#include "platform/peg/parse_tree.h"
#include "src/cedarify/emit.h"
#include "src/macros/expand.h"
#include "src/parser/fast_reader.h"
#include "src/parser/grammar.h"
#include "src/parser/parse.h"

namespace {

using quorrel::parser::QuorrelParser;
using quorrel::parser::Rule;
namespace qf = quorrel::fuzz;

constexpr std::string_view kStarts[] = {
    "1",
    "x",
    "context.a",
    "principal",
    "\"s\"",
    "true",
    "?principal",
    "ip(\"1.2.3.4\")",
    "m(1)",
    "principal in Group::\"g\"",
    "[]",
    "{}",
    "temporal { exists (t: Timepoint). tp(t) }",
    "temporal { Action::\"a\"::request{} }",
    // A `has` path, which the `.a` chain makes as long as it likes.
    "context has a",
};
constexpr qf::Chain kChains[] = {
    {" || x"},       {" && x"},
    {" + 1"},        {" - 1"},
    {" * 2"},        {" < 1"},
    {" == 1"},       {" != 1"},
    {".a"},          {".contains(1)"},
    {"[\"a\"]"},     {" has a"},
    {" like \"*\""}, {" is T"},
    {" in x"},       {" && temporal { tp(t) && tp(t) }"},
    {" ||"},         {"!"},
};
constexpr qf::Nest kNests[] = {
    {"(", ")"},
    {"!", ""},
    {"-", ""},
    {"[", "]"},
    {"{a: ", "}"},
    {"if true then ", " else 1"},
    {"if ", " then 1 else 2"},
    {"ip(", ")"},
    {"m(", ")"},
    {"x.contains(", ")"},
    {"[1, ", "]"},
    {"temporal { formerly within 1h (", ") }"},
    {"temporal { !", " }"},
};
constexpr qf::ListShape kLists[] = {
    {"[", "1", ", ", "]"},
    {"{", "a: 1", ", ", "}"},
    {"f(", "1", ", ", ")"},
    {"x.m(", "1", ", ", ")"},
    {"temporal { ", "Action::\"a\"::request{}", " && ", " }"},
};
constexpr std::string_view kSeparators[] = {
    " }; permit(principal, action, resource) when { ", " && ", " || ", ", ", " } when { ", " }; def cedar m(?a) { ",
};

void check_reader(Rule start, std::string_view text) {
  // The grammar, an interpreter of the rules, takes seconds per megabyte
  // under the sanitizers: the comparison stays with texts the size of policies.
  if (text.size() > qf::kCompareBytes) return;
  const auto fast = quorrel::parser::fast_read(start, text);
  if (!fast) {
    qf::check_grammar_replays(quorrel::parser::policy_grammar(), start, text, QuorrelParser::default_options(text));
    return;
  }
  const auto tree = QuorrelParser::parse(start, text, QuorrelParser::default_options(text));
  qf::check(tree.has_value(), "the reader accepts a text the grammar refuses", text);
  const auto& g = quorrel::parser::policy_grammar();
  qf::check(peg::debug_string(g, *fast) == peg::debug_string(g, *tree), "the reader's tree differs from the grammar's",
            text);
}

// Lowers every policy of an expanded set, as loading does, and prints the
// Cedar policies.
void lower(const cedar::SourceText& source, const quorrel::ast::PolicySet& set, std::string_view text) {
  quorrel::cedarify::LowerCtx ctx;
  ctx.src = source;
  cedar::PolicySet lowered;
  for (std::size_t i = 0; i < set.policies.size(); ++i) {
    auto r = quorrel::cedarify::emit_policy(set.policies[i], "policy_" + std::to_string(i), ctx, lowered);
    if (!r) {
      qf::check(!r.error().message.empty(), "lowering failed without a message", text);
      return;
    }
  }
  qf::check(lowered.policies().size() == set.policies.size(), "a policy lowered to nothing", text);
  (void)cedar::print_policy_set(lowered);
}

void run_policies(std::string_view text) {
  const auto source = quorrel::parser::shared_source(text);
  auto set = quorrel::parser::parse_shared_policies(source);
  if (!set) {
    qf::check(!set.error().empty(), "policy text refused without an error", text);
  } else {
    auto expanded = quorrel::macros::expand(*set);
    if (!expanded) {
      qf::check(!expanded.error().message.empty(), "macro expansion failed without a message", text);
    } else {
      lower(source, *set, text);
    }
  }
  check_reader(Rule::policies, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = qf::as_text(data, size);
  if (qf::is_recipe(input)) {
    const std::string expr = qf::build_text(input.substr(1), qf::Pieces{kStarts, kChains, kNests, kLists, kSeparators});
    check_reader(Rule::expr_entry, expr);
    run_policies("permit(principal, action, resource) when { " + expr + " };");
    return 0;
  }
  run_policies(input);
  check_reader(Rule::expr_entry, input);
  return 0;
}
