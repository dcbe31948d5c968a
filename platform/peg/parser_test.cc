#include "platform/peg/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/assert.h"
#include "platform/base/limits.h"

namespace peg {
namespace {

// A toy grammar with one rule per feature under test; tests pick the start rule.
enum class T : std::uint8_t {
  EOI,
  WHITESPACE,
  COMMENT,
  num,             // atomic: '0'..'9'+
  name,            // atomic: 'a'..'z'+
  kw_if,           // atomic: "if" !'a'..'z'
  value,           // num | name
  pair,            // value "=" value
  list,            // pair ("," pair)*
  entry,           // SOI list EOI
  group,           // "(" list ")"
  twice,           // num | num
  guarded,         // !kw_if name
  guarded_or_num,  // !kw_if name | num
  dneg,            // !!kw_if name
  pos_in_neg,      // !&kw_if name
  either,          // silent: kw_if | value
  cword,           // compound-atomic: name "." num
  aword,           // atomic: name "." num
  inner,           // "a" "b"
  c_inner,         // compound-atomic: inner
  a_inner,         // atomic: inner
  str,             // atomic: "\"" ("\\" ANY | !"\"" !"\\" ANY)* "\""
  cmp,             // name "==" (str | num)
  tail_opt,        // "a" "b"?
  tail_star,       // "a" "b"*
  tail_plus,       // "a"+
  two_values,      // silent: value value
  peek,            // &name name
  look_seq,        // "x" &("b" "c") "b"
  utf,             // ANY ANY
  soi_late,        // "a" SOI
  kCount,
};

const Grammar& toy() {
  static const Grammar g = [] {
    GrammarBuilder b(static_cast<std::size_t>(T::kCount));
    const auto word_char = range('a', 'z');
    b.rule(T::EOI, "EOI", "end of input", Kind::Normal, eoi());
    b.rule(T::WHITESPACE, "WHITESPACE", "whitespace", Kind::SilentAtomic,
           choice(lit(" "), lit("\t"), lit("\r"), lit("\n")));
    b.rule(T::COMMENT, "COMMENT", "comment", Kind::SilentAtomic,
           seq(lit("//"), star(seq(neg(choice(lit("\n"), lit("\r"))), any()))));
    b.rule(T::num, "num", "number", Kind::Atomic, plus(range('0', '9')));
    b.rule(T::name, "name", "name", Kind::Atomic, plus(word_char));
    b.rule(T::kw_if, "kw_if", "'if'", Kind::Atomic, seq(lit("if"), neg(word_char)));
    b.rule(T::value, "value", "value", Kind::Normal, choice(ref(T::num), ref(T::name)));
    b.rule(T::pair, "pair", "pair", Kind::Normal, seq(ref(T::value), lit("="), ref(T::value)));
    b.rule(T::list, "list", "list", Kind::Normal, seq(ref(T::pair), star(seq(lit(","), ref(T::pair)))));
    b.rule(T::entry, "entry", "entry", Kind::Normal, seq(soi(), ref(T::list), ref(T::EOI)));
    b.rule(T::group, "group", "group", Kind::Normal, seq(lit("("), ref(T::list), lit(")")));
    b.rule(T::twice, "twice", "twice", Kind::Normal, choice(ref(T::num), ref(T::num)));
    b.rule(T::guarded, "guarded", "guarded", Kind::Normal, seq(neg(ref(T::kw_if)), ref(T::name)));
    b.rule(T::guarded_or_num, "guarded_or_num", "guarded_or_num", Kind::Normal,
           choice(seq(neg(ref(T::kw_if)), ref(T::name)), ref(T::num)));
    b.rule(T::dneg, "dneg", "dneg", Kind::Normal, seq(neg(neg(ref(T::kw_if))), ref(T::name)));
    b.rule(T::pos_in_neg, "pos_in_neg", "pos_in_neg", Kind::Normal, seq(neg(pos(ref(T::kw_if))), ref(T::name)));
    b.rule(T::either, "either", "either", Kind::Silent, choice(ref(T::kw_if), ref(T::value)));
    b.rule(T::cword, "cword", "cword", Kind::CompoundAtomic, seq(ref(T::name), lit("."), ref(T::num)));
    b.rule(T::aword, "aword", "aword", Kind::Atomic, seq(ref(T::name), lit("."), ref(T::num)));
    b.rule(T::inner, "inner", "inner", Kind::Normal, seq(lit("a"), lit("b")));
    b.rule(T::c_inner, "c_inner", "c_inner", Kind::CompoundAtomic, ref(T::inner));
    b.rule(T::a_inner, "a_inner", "a_inner", Kind::Atomic, ref(T::inner));
    b.rule(T::str, "str", "string", Kind::Atomic,
           seq(lit("\""), star(choice(seq(lit("\\"), any()), seq(neg(lit("\"")), neg(lit("\\")), any()))), lit("\"")));
    b.rule(T::cmp, "cmp", "comparison", Kind::Normal, seq(ref(T::name), lit("=="), choice(ref(T::str), ref(T::num))));
    b.rule(T::tail_opt, "tail_opt", "tail_opt", Kind::Normal, seq(lit("a"), opt(lit("b"))));
    b.rule(T::tail_star, "tail_star", "tail_star", Kind::Normal, seq(lit("a"), star(lit("b"))));
    b.rule(T::tail_plus, "tail_plus", "tail_plus", Kind::Normal, plus(lit("a")));
    b.rule(T::two_values, "two_values", "two_values", Kind::Silent, seq(ref(T::value), ref(T::value)));
    b.rule(T::peek, "peek", "peek", Kind::Normal, seq(pos(ref(T::name)), ref(T::name)));
    b.rule(T::look_seq, "look_seq", "look_seq", Kind::Normal, seq(lit("x"), pos(seq(lit("b"), lit("c"))), lit("b")));
    b.rule(T::utf, "utf", "utf", Kind::Normal, seq(any(), any()));
    b.rule(T::soi_late, "soi_late", "soi_late", Kind::Normal, seq(lit("a"), soi()));
    return std::move(b).build();
  }();
  return g;
}

// Renders a run's outcome as one line: the tree, or
// "fail @pos expected [..] unexpected [..]" naming rules, or "abort @pos: msg".
std::string outcome(const Grammar& g, T start, std::string_view text, const Options& options = {}) {
  auto result = parse(g, start, text, options);
  // The run without a tree answers alike, and so does the plain interpreter.
  for (const MemoMode memo : {options.memo, MemoMode::Off}) {
    Options with = options;
    with.memo = memo;
    auto checked = recognize(g, start, text, with);
    EXPECT_EQ(checked.has_value(), result.has_value()) << "`" << text << "`";
    // Limits count steps, which the interpreter takes more of.
    const bool same_steps = memo == options.memo;
    if (!checked && !result && (same_steps || !result.error().message)) {
      EXPECT_EQ(checked.error(), result.error()) << "`" << text << "`";
    }
  }
  if (result) return debug_string(g, *result);
  const Failure& f = result.error();
  if (f.message) return "abort @" + std::to_string(f.pos) + ": " + *f.message;
  auto names = [&](const std::vector<RuleId>& rules) {
    std::string s;
    for (RuleId r : rules) s += (s.empty() ? "" : " ") + g.name_id(r);
    return s;
  };
  return "fail @" + std::to_string(f.pos) + " expected [" + names(f.expected) + "] unexpected [" + names(f.unexpected) +
         "]";
}

struct Case {
  T start;
  std::string text;
  std::string want;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(toy(), c.start, c.text), c.want) << "start " << toy().name(c.start) << " on `" << c.text << "`";
  }
}

TEST(ParserTest, NodesAndSpans) {
  run_cases({
      {T::entry, "1=2", "entry[0,3](list[0,3](pair[0,3](value[0,1](num[0,1]) value[2,3](num[2,3]))) EOI[3,3])"},
      // Skip after SOI and before EOI belongs to `entry`; the failed second
      // iteration of the repetition gives its blank back, so `list` ends at 12.
      {T::entry, " 1 = 2 , a=b ",
       "entry[0,13](list[1,12](pair[1,6](value[1,2](num[1,2]) value[5,6](num[5,6])) "
       "pair[9,12](value[9,10](name[9,10]) value[11,12](name[11,12]))) EOI[13,13])"},
      // A start rule that does not end in EOI matches a prefix.
      {T::value, "12 34", "value[0,2](num[0,2])"},
      // Silent start rule: no node of its own, its children are the top level.
      {T::two_values, "1 a", "value[0,1](num[0,1]) value[2,3](name[2,3])"},
      // Rules inside a lookahead produce no nodes.
      {T::peek, "abc", "peek[0,3](name[0,3])"},
      // Atomic: no children, no skip inside; compound-atomic: children, no skip.
      {T::aword, "ab.12", "aword[0,5]"},
      {T::cword, "ab.12", "cword[0,5](name[0,2] num[3,5])"},
      {T::a_inner, "ab", "a_inner[0,2]"},
      {T::c_inner, "ab", "c_inner[0,2](inner[0,2])"},
      {T::inner, "a b", "inner[0,3]"},
      {T::a_inner, "a b", "fail @0 expected [a_inner] unexpected []"},
      {T::c_inner, "a b", "fail @0 expected [inner] unexpected []"},
      {T::cword, "ab . 1", "fail @0 expected [cword] unexpected []"},
      // ANY takes whole UTF-8 characters; an invalid lead byte counts as one.
      {T::utf, "\xc3\xa9\xe2\x82\xac", "utf[0,5]"},
      {T::utf, "\xff\xfe", "utf[0,2]"},
      {T::utf, "\xf0\x9f\x98\x80!", "utf[0,5]"},
      {T::utf, "\xc3\xa9", "fail @0 expected [utf] unexpected []"},
      // Ranges compare unsigned bytes: a non-ASCII letter is no 'a'..'z'.
      {T::value, "\xc3\xa9", "fail @0 expected [value] unexpected []"},
      {T::soi_late, "a", "fail @0 expected [soi_late] unexpected []"},
  });
}

TEST(ParserTest, SkipPlacement) {
  run_cases({
      // Never before the first element or after the last.
      {T::inner, "ab  ", "inner[0,2]"},
      // The skip before a trailing option or repetition is kept even when it
      // then matches nothing.
      {T::tail_opt, "a  ", "tail_opt[0,3]"},
      {T::tail_opt, "a b", "tail_opt[0,3]"},
      {T::tail_star, "a  ", "tail_star[0,3]"},
      // A failed further iteration gives its skip back.
      {T::tail_star, "a b b  c", "tail_star[0,5]"},
      {T::tail_plus, "a a  b", "tail_plus[0,3]"},
      {T::tail_plus, "aa", "tail_plus[0,2]"},
      // Comments are skipped with the blanks around them, and a comment may
      // end the text.
      {T::tail_star, "a // x\n b", "tail_star[0,9]"},
      {T::tail_star, "a //x", "tail_star[0,5]"},
      {T::tail_star, "a\r\n\tb", "tail_star[0,5]"},
      // The sequence inside a lookahead skips too.
      {T::look_seq, "xb c", "look_seq[0,2]"},
      {T::look_seq, "xbd", "fail @0 expected [look_seq] unexpected []"},
  });
}

TEST(ParserTest, FailureReport) {
  run_cases({
      // `value` replaces its two failed alternatives; `pair`, `list` and
      // `entry` each find exactly one new entry at their position and keep it.
      {T::entry, "", "fail @0 expected [value] unexpected []"},
      // Rules that began before the report position are not recorded.
      {T::entry, "1=", "fail @2 expected [value] unexpected []"},
      // EOI is a rule and records itself.
      {T::entry, "1=2 3", "fail @4 expected [EOI] unexpected []"},
      // A successful rule leaves its inner failures behind: `value` matched
      // through `name`, so the failed `num` at 0 stands for the failed `pair`.
      {T::entry, "a", "fail @0 expected [num] unexpected []"},
      // Literals never record: the report is at the start of `group`, not at
      // the missing ")" further on.
      {T::group, "(1=2", "fail @0 expected [group] unexpected []"},
      // Records are made at the rule's start: the unterminated string at its
      // opening quote.
      {T::cmp, "a == \"abc", "fail @5 expected [num str] unexpected []"},
      // Duplicates are kept while recording: [num num] is two entries, so
      // `twice` replaces them.
      {T::twice, "x", "fail @0 expected [twice] unexpected []"},
      // Negative lookahead: a success is recorded as unexpected, and the one
      // entry (counted over both lists) stands for `guarded`.
      {T::guarded, "if", "fail @0 expected [] unexpected [kw_if]"},
      // ...a failure in negative mode is not recorded.
      {T::guarded, "1", "fail @0 expected [name] unexpected []"},
      {T::guarded, "iffy", "guarded[0,4](name[0,4])"},
      // Two entries over both lists: the wrapper replaces them, clearing the
      // unexpected list too.
      {T::guarded_or_num, "if", "fail @0 expected [guarded_or_num] unexpected []"},
      // Double negation runs in positive mode; & inside ! stays negative.
      {T::dneg, "x", "fail @0 expected [kw_if] unexpected []"},
      {T::pos_in_neg, "if", "fail @0 expected [] unexpected [kw_if]"},
      // Silent rules do not record; `value` cuts back to the entry noted
      // before it ([kw_if]) and appends itself.
      {T::either, "=", "fail @0 expected [kw_if value] unexpected []"},
      // Compound-atomic: inner rules record; atomic: the rule records whole.
      {T::cword, "ab.x", "fail @3 expected [num] unexpected []"},
      {T::aword, "ab.x", "fail @0 expected [aword] unexpected []"},
  });
}

TEST(ParserTest, FailureListsAreSortedByRuleNumber) {
  auto result = parse(toy(), T::either, "=");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().expected_as<T>(), (std::vector<T>{T::kw_if, T::value}));
  EXPECT_TRUE(result.error().unexpected_as<T>().empty());
  EXPECT_FALSE(result.error().message);
}

TEST(ParserTest, TreeNavigation) {
  const std::string text = "1 = x, a=b";
  auto result = parse(toy(), T::entry, text);
  ASSERT_TRUE(result);
  NodeRef root = result->root();
  EXPECT_TRUE(root.is(T::entry));
  EXPECT_EQ(root.text(), text);
  ASSERT_EQ(root.child_count(), 2u);
  NodeRef list = root.child(0);
  EXPECT_EQ(list.rule<T>(), T::list);
  EXPECT_EQ(list.count_children(T::pair), 2u);
  std::vector<std::string_view> pairs;
  for (NodeRef pair : list.children()) pairs.push_back(pair.text());
  EXPECT_EQ(pairs, (std::vector<std::string_view>{"1 = x", "a=b"}));
  auto first_value = list.child(0).first_child(T::value);
  ASSERT_TRUE(first_value);
  EXPECT_EQ(first_value->child(0).text(), "1");
  EXPECT_FALSE(list.first_child(T::num));
  EXPECT_TRUE(root.first_child(T::EOI));
  EXPECT_EQ(root.child(1).start(), text.size());
  EXPECT_THROW(root.child(2), quorrel::InvariantViolation);

  // Copies are independent of the original's storage.
  ParseTree copy = *result;
  result = parse(toy(), T::value, "z");
  EXPECT_EQ(debug_string(toy(), copy), debug_string(toy(), ParseTree(copy)));
  EXPECT_EQ(copy.root().child(0).child(1).text(), "a=b");
}

// Parentheses to any depth: p = "(" p? ")".
enum class P : std::uint8_t { EOI, WHITESPACE, p, either, kCount };

const Grammar& parens() {
  static const Grammar g = [] {
    GrammarBuilder b(static_cast<std::size_t>(P::kCount));
    b.rule(P::EOI, "EOI", "end of input", Kind::Normal, eoi());
    b.rule(P::WHITESPACE, "WHITESPACE", "whitespace", Kind::SilentAtomic, lit(" "));
    b.rule(P::p, "p", "parentheses", Kind::Normal, seq(lit("("), opt(ref(P::p)), lit(")")));
    // If the limit only failed the deep alternative, the second would match.
    b.rule(P::either, "either", "either", Kind::Normal, choice(ref(P::p), lit("(")));
    return std::move(b).build();
  }();
  return g;
}

std::string nested(std::size_t depth, std::string_view sep = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += std::string("(") + std::string(sep);
  for (std::size_t i = 0; i < depth; ++i) s += std::string(")") + std::string(sep);
  return s;
}

TEST(ParserTest, NestingLimitAbortsTheRun) {
  auto deep = parse(parens(), P::p, nested(100'000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message,
            "input is nested too deeply (more than " + std::to_string(quorrel::kMaxNesting) + " levels)");
  EXPECT_EQ(deep.error().pos, quorrel::kMaxNesting);
  EXPECT_TRUE(deep.error().expected.empty());

  Options options;
  options.max_nesting = 5;
  // Exactly at the limit, blanks included (the skip is not counted): four
  // matched levels plus the innermost attempt to call `p` once more.
  EXPECT_TRUE(parse(parens(), P::p, nested(4, " "), options));
  auto over = parse(parens(), P::either, nested(5, " "), options);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "input is nested too deeply (more than 5 levels)");
  EXPECT_EQ(over.error().pos, 8u);
  EXPECT_EQ(recognize(parens(), P::either, nested(5, " "), options).error(), over.error());
}

TEST(ParserTest, StepBudgetAbortsTheRun) {
  Options options;
  options.max_steps = 500;
  options.steps_per_byte = 0;
  auto result = parse(parens(), P::p, nested(100), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "input is too complex to parse (more than 500 parsing steps)");
  EXPECT_EQ(recognize(parens(), P::p, nested(100), options).error(), result.error());
  EXPECT_TRUE(parse(parens(), P::p, nested(10), options));
}

TEST(ParserTest, GrammarIsSharedBetweenThreads) {
  const std::vector<std::pair<T, std::string>> inputs = {
      {T::entry, "1=2, a=b"}, {T::entry, "1="}, {T::guarded_or_num, "if"}, {T::cword, "ab.1"}};
  std::vector<std::string> want;
  for (const auto& [start, text] : inputs) want.push_back(outcome(toy(), start, text));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          if (outcome(toy(), inputs[i].first, inputs[i].second) != want[i]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

Failure failure(std::uint64_t pos, std::vector<T> expected, std::vector<T> unexpected = {},
                std::optional<std::string> message = std::nullopt) {
  Failure f;
  f.pos = pos;
  for (T r : expected) f.expected.push_back(rule_id(r));
  for (T r : unexpected) f.unexpected.push_back(rule_id(r));
  f.message = std::move(message);
  return f;
}

TEST(RenderFailureTest, NamesRulesAtLineAndColumn) {
  Failure f = failure(12, {T::num, T::name}, {T::kw_if});
  EXPECT_EQ(render_failure(toy(), "a = 1,\r\n\t\xc3\xa9 x = 2", f),
            "error at line 2, column 4:\n\t\xc3\xa9 x = 2\n\t  ^\nexpected: num, name\nunexpected: "
            "kw_if");
}

TEST(RenderFailureTest, Cases) {
  struct RenderCase {
    std::string text;
    Failure failure;
    std::string want;
  };
  const std::vector<RenderCase> cases = {
      {"", failure(0, {T::value}), "error at line 1, column 1:\n\n^\nexpected: value"},
      {"ab\n", failure(3, {T::EOI}), "error at line 2, column 1:\n\n^\nexpected: EOI"},
      {"ab\ncd", failure(2, {T::EOI}), "error at line 1, column 3:\nab\n  ^\nexpected: EOI"},
      {"((((", failure(2, {}, {}, "input is nested too deeply (more than 2 levels)"),
       "error at line 1, column 3:\n((((\n  ^\ninput is nested too deeply (more than 2 levels)"},
      {"x", failure(0, {}), "error at line 1, column 1:\nx\n^\nno rule matched here"},
  };
  for (const RenderCase& c : cases) EXPECT_EQ(render_failure(toy(), c.text, c.failure), c.want) << c.text;
}

}  // namespace
}  // namespace peg
