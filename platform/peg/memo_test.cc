// Memoisation must not change what a run returns: trees and failure reports
// are compared with memo off, on for every rule and as the grammar declares,
// over generated inputs (seeded, so failures reproduce).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/peg/parser.h"

namespace peg {
namespace {

// A small expression language with the features that make memo replay hard:
// backtracking over the same rules, recording rules inside negative and
// positive lookaheads, compound-atomic rules and silent rules.
enum class M : std::uint8_t {
  EOI,
  WHITESPACE,
  COMMENT,
  name,         // atomic
  num,          // atomic
  kw,           // atomic: "if" !'a'..'i'
  ident,        // !kw name
  dotted,       // compound-atomic: ident ("." name)?
  call,         // dotted "(" args? ")"
  args,         // cond ("," cond)*
  paren,        // "(" cond ")"
  spaced,       // name name
  tight,        // compound-atomic: spaced
  atom,         // call | paren | spaced "%" | tight "!" | !call dotted | num
  sum,          // silent: atom "+" term
  term,         // sum | atom
  op,           // "<" | "="
  cmp,          // term op term | term
  bang,         // "!"
  neg_cond,     // bang* cmp
  cond,         // neg_cond ("&" neg_cond)*
  peek,         // &call call
  not_if_cond,  // !(kw "(") cond
  question,     // tight "?" | spaced "?"  (the other order of contexts)
  entry,        // SOI (peek | question | not_if_cond) (!kw ";")? EOI
  kCount,
};

const Grammar& lang() {
  static const Grammar g = [] {
    GrammarBuilder b(static_cast<std::size_t>(M::kCount));
    b.rule(M::EOI, "EOI", "end of input", Kind::Normal, eoi());
    b.rule(M::WHITESPACE, "WHITESPACE", "whitespace", Kind::SilentAtomic, choice(lit(" "), lit("\n")));
    b.rule(M::COMMENT, "COMMENT", "comment", Kind::SilentAtomic, seq(lit("#"), star(seq(neg(lit("\n")), any()))));
    b.rule(M::name, "name", "name", Kind::Atomic, plus(range('a', 'i')));
    b.rule(M::num, "num", "number", Kind::Atomic, plus(range('0', '2')));
    b.rule(M::kw, "kw", "'if'", Kind::Atomic, seq(lit("if"), neg(range('a', 'i'))));
    b.rule(M::ident, "ident", "identifier", Kind::Normal, seq(neg(ref(M::kw)), ref(M::name)));
    b.rule(M::dotted, "dotted", "dotted name", Kind::CompoundAtomic,
           seq(ref(M::ident), opt(seq(lit("."), ref(M::name)))));
    b.rule(M::call, "call", "call", Kind::Normal, seq(ref(M::dotted), lit("("), opt(ref(M::args)), lit(")")));
    b.rule(M::args, "args", "arguments", Kind::Normal, seq(ref(M::cond), star(seq(lit(","), ref(M::cond)))));
    b.rule(M::paren, "paren", "'('", Kind::Normal, seq(lit("("), ref(M::cond), lit(")")));
    b.rule(M::spaced, "spaced", "two names", Kind::Normal, seq(ref(M::name), ref(M::name)));
    b.rule(M::tight, "tight", "two names", Kind::CompoundAtomic, ref(M::spaced));
    b.rule(M::atom, "atom", "atom", Kind::Normal,
           choice(ref(M::call), ref(M::paren), seq(ref(M::spaced), lit("%")), seq(ref(M::tight), lit("!")),
                  seq(neg(ref(M::call)), ref(M::dotted)), ref(M::num)));
    b.rule(M::sum, "sum", "sum", Kind::Silent, seq(ref(M::atom), lit("+"), ref(M::term)));
    b.rule(M::term, "term", "term", Kind::Normal, choice(ref(M::sum), ref(M::atom)));
    b.rule(M::op, "op", "operator", Kind::Normal, choice(lit("<"), lit("=")));
    b.rule(M::cmp, "cmp", "comparison", Kind::Normal,
           choice(seq(ref(M::term), ref(M::op), ref(M::term)), ref(M::term)));
    b.rule(M::bang, "bang", "'!'", Kind::Normal, lit("!"));
    b.rule(M::neg_cond, "neg_cond", "condition", Kind::Normal, seq(star(ref(M::bang)), ref(M::cmp)));
    b.rule(M::cond, "cond", "condition", Kind::Normal, seq(ref(M::neg_cond), star(seq(lit("&"), ref(M::neg_cond)))));
    b.rule(M::peek, "peek", "peek", Kind::Normal, seq(pos(ref(M::call)), ref(M::call)));
    b.rule(M::question, "question", "question", Kind::Normal,
           choice(seq(ref(M::tight), lit("?")), seq(ref(M::spaced), lit("?"))));
    b.rule(M::not_if_cond, "not_if_cond", "condition", Kind::Normal, seq(neg(seq(ref(M::kw), lit("("))), ref(M::cond)));
    b.rule(M::entry, "entry", "entry", Kind::Normal,
           seq(soi(), choice(ref(M::peek), ref(M::question), ref(M::not_if_cond)), opt(seq(neg(ref(M::kw)), lit(";"))),
               ref(M::EOI)));
    b.memoize(M::term).memoize(M::call);
    return std::move(b).build();
  }();
  return g;
}

std::string outcome(std::string_view text, MemoMode memo) {
  Options options;
  options.memo = memo;
  auto result = parse(lang(), M::entry, text, options);
  // The run without a tree answers alike.
  auto checked = recognize(lang(), M::entry, text, options);
  EXPECT_EQ(checked.has_value(), result.has_value()) << "input `" << text << "`";
  if (!checked && !result) {
    EXPECT_EQ(checked.error(), result.error()) << "input `" << text << "`";
  }
  if (result) return debug_string(lang(), *result);
  const Failure& f = result.error();
  std::string s = "fail @" + std::to_string(f.pos) + " exp";
  for (RuleId r : f.expected) s += " " + lang().name_id(r);
  s += " unexp";
  for (RuleId r : f.unexpected) s += " " + lang().name_id(r);
  if (f.message) s += " msg " + *f.message;
  return s;
}

// Random sentences of the language, then random edits of some of them.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string input() {
    std::string s;
    switch (pick(8)) {
      case 0: break;
      case 1:
        s += name();
        if (pick(2)) s += ' ';
        s += name();
        s += '?';
        break;
      default: s += cond(0);
    }
    switch (pick(6)) {
      case 0: s += ";"; break;
      case 1: s += " if"; break;
      default: break;
    }
    const int edits = pick(2) == 0 ? 0 : 1 + pick(3);
    static const std::vector<std::string> pieces = {"a", "b", "if", "1", "(", ")", ",", "+",    "<",
                                                    "=", "!", "&",  ".", ";", " ", "%", "#x\n", "\xc3\xa9"};
    for (int i = 0; i < edits && !s.empty(); ++i) {
      const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(s.size()) + 1));
      switch (pick(3)) {
        case 0: s.erase(std::min(at, s.size() - 1), 1); break;
        case 1: s.insert(at, pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))]); break;
        default: s.resize(at); break;
      }
    }
    return s;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string blank() {
    switch (pick(6)) {
      case 0: return " ";
      case 1: return "#c\n";
      default: return "";
    }
  }

  std::string name() {
    static const std::vector<std::string> names = {"a", "bc", "iff", "ab.c", "fig", "if"};
    return names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
  }

  // Pieces are appended one statement at a time so that the random choices
  // happen in a fixed order.
  std::string atom(int depth) {
    std::string s;
    switch (depth > 2 ? pick(3) : pick(5)) {
      case 0: s += name(); break;
      case 1: s += std::to_string(pick(3)); break;
      case 2:
        s += name();
        if (pick(2)) s += ' ';
        s += name();
        s += pick(2) ? '%' : '!';
        break;
      case 3:
        s += '(';
        s += blank();
        s += cond(depth + 1);
        s += blank();
        s += ')';
        break;
      default: {
        s += name();
        s += blank();
        s += '(';
        const int n = pick(3);
        for (int i = 0; i < n; ++i) {
          if (i > 0) s += ',';
          s += blank();
          s += cond(depth + 1);
        }
        s += ')';
      }
    }
    return s;
  }

  std::string term(int depth) {
    std::string s = atom(depth);
    while (pick(4) == 0) {
      s += blank();
      s += '+';
      s += blank();
      s += atom(depth);
    }
    return s;
  }

  std::string cond(int depth) {
    std::string s;
    do {
      if (!s.empty()) {
        s += blank();
        s += '&';
        s += blank();
      }
      while (pick(4) == 0) {
        s += '!';
        s += blank();
      }
      s += term(depth);
      if (pick(3) == 0) {
        s += blank();
        s += pick(2) ? '<' : '=';
        s += blank();
        s += term(depth);
      }
    } while (pick(3) == 0);
    return s;
  }

  std::mt19937 rng_;
};

TEST(MemoTest, SameTreesAndReportsWithAndWithoutMemo) {
  Generator gen(20261213);
  int accepted = 0;
  int with_unexpected = 0;
  constexpr int kInputs = 3000;
  for (int i = 0; i < kInputs; ++i) {
    const std::string text = gen.input();
    const std::string off = outcome(text, MemoMode::Off);
    ASSERT_EQ(off.find(" msg "), std::string::npos) << "input `" << text << "` hit a limit";
    ASSERT_EQ(outcome(text, MemoMode::All), off) << "input `" << text << "`";
    ASSERT_EQ(outcome(text, MemoMode::AsDeclared), off) << "input `" << text << "`";
    accepted += off.starts_with("entry[") ? 1 : 0;
    with_unexpected += off.find("unexp ") != std::string::npos ? 1 : 0;
  }
  // The generator must exercise both outcomes and the unexpected list.
  EXPECT_GT(accepted, kInputs / 10);
  EXPECT_LT(accepted, kInputs * 4 / 5);
  EXPECT_GT(with_unexpected, 0);
}

TEST(MemoTest, MemoBoundsBacktrackingOnNestedInput) {
  // Every level of parentheses makes `cmp` read its first `term` twice, so the
  // work without memo doubles per level.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "(";
  text += "a";
  for (int i = 0; i < 40; ++i) text += ")";
  Options options;
  options.max_steps = 100'000;
  options.steps_per_byte = 0;
  options.memo = MemoMode::Off;
  auto off = parse(lang(), M::entry, text, options);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "input is too complex to parse (more than 100000 parsing steps)");
  options.memo = MemoMode::AsDeclared;
  EXPECT_TRUE(parse(lang(), M::entry, text, options));
}

}  // namespace
}  // namespace peg
