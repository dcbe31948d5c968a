// Grammar tables for the PEG runtime.
//
// A grammar is a table of rules, each with a number, a name (its debug text,
// used in assertion texts and in the event-schema error text), a display text
// (how parse-error messages name it), a kind, a memo flag and a body written
// with the combinators below. A grammar's rules are an `enum class Rule :
// std::uint8_t` whose values are the rule numbers 0..N-1; rule 0 is always
// `EOI` with the body `eoi()`.
//
//   enum class Rule : std::uint8_t { EOI, WHITESPACE, COMMENT, ident, list };
//   inline constexpr std::size_t kRuleCount = 5;
//
//   const peg::Grammar& grammar() {
//     static const peg::Grammar g = [] {
//       using namespace peg;
//       GrammarBuilder b(kRuleCount);
//       b.rule(Rule::EOI, "EOI", "end of input", Kind::Normal, eoi());
//       b.rule(Rule::WHITESPACE, "WHITESPACE", "whitespace", Kind::SilentAtomic,
//              choice(lit(" "), lit("\t"), lit("\r"), lit("\n")));
//       b.rule(Rule::COMMENT, "COMMENT", "comment", Kind::SilentAtomic,
//              seq(lit("//"), star(seq(neg(choice(lit("\n"), lit("\r"))), any()))));
//       b.rule(Rule::ident, "ident", "identifier", Kind::Atomic,
//              plus(range('a', 'z')));
//       b.rule(Rule::list, "list", "list", Kind::Normal,
//              seq(soi(), ref(Rule::ident), star(seq(lit(","), ref(Rule::ident))),
//                  ref(Rule::EOI)));
//       b.memoize(Rule::ident);  // optional, per rule
//       return std::move(b).build();
//     }();
//     return g;
//   }
//
// Kinds: Normal produces a node; Silent produces none and takes no part in
// failure reports; Atomic runs its body in the atomic context (no skip, the
// rules it calls neither produce nodes nor record); CompoundAtomic runs its
// body in the compound-atomic context (no skip, but the rules it calls produce
// nodes and record). SilentAtomic is for `WHITESPACE` and `COMMENT` only.
//
// The rules named "WHITESPACE" and "COMMENT" (each optional) make up the
// implicit skip `WHITESPACE* (COMMENT WHITESPACE*)*`; they always run their
// bodies in the atomic context, whether declared Silent or SilentAtomic.
//
// `eoi()` is only the body of rule 0; elsewhere write `ref(Rule::EOI)` so that
// the end of input produces its node and takes part in failure reports.
//
// build() asserts (QUORREL_ASSERT) that the table is well formed: every rule
// defined once, references in range, ranges within ASCII, no repetition of an
// expression that can match empty, and no rule that can call itself without
// consuming input (left recursion).
//
// A built Grammar is immutable and may be shared by any number of threads.
//
// The API of this header is stable.
#pragma once

#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace peg {

// A rule number. Grammars name their rules with an enum class over uint8_t.
using RuleId = std::uint8_t;

template <typename R>
concept RuleEnum = std::is_enum_v<R> && std::same_as<std::underlying_type_t<R>, RuleId>;

template <RuleEnum R>
constexpr RuleId rule_id(R r) {
  return static_cast<RuleId>(r);
}

enum class Kind : std::uint8_t { Normal, Silent, Atomic, CompoundAtomic, SilentAtomic };

namespace internal {

enum class Op : std::uint8_t {
  Lit,
  Range,
  Any,
  Soi,
  Eoi,
  Seq,
  Choice,
  Opt,
  Star,
  Plus,
  PosLook,
  NegLook,
  Ref,
};

// One expression in the grammar's flat arena. `a`/`b` index `args` for Seq and
// Choice (first, count), `bytes` for Lit (offset, length); Opt, Star, Plus and
// the lookaheads have their operand in `a`; Ref has its rule in `rule`.
struct ExprNode {
  Op op;
  unsigned char lo = 0;
  unsigned char hi = 0;
  RuleId rule = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

struct RuleDef {
  std::string name;
  std::string display;
  Kind kind = Kind::Normal;
  bool memo = false;
  bool nests = false;
  bool defined = false;
  std::uint32_t body = 0;  // index into the expression arena
};

}  // namespace internal

// A parsing expression, built with the combinators below and handed to
// GrammarBuilder::rule. A plain value; cheap enough to copy at build time.
class Expr {
 public:
  explicit Expr(internal::Op op) : op_(op) {}

  internal::Op op() const { return op_; }
  const std::string& bytes() const { return bytes_; }
  unsigned char lo() const { return lo_; }
  unsigned char hi() const { return hi_; }
  RuleId rule() const { return rule_; }
  const std::vector<Expr>& operands() const { return operands_; }

 private:
  friend Expr lit(std::string_view bytes);
  friend Expr range(char lo, char hi);
  friend Expr ref_id(RuleId r);
  friend Expr seq(std::vector<Expr> elements);
  friend Expr choice(std::vector<Expr> alternatives);
  friend Expr opt(Expr e);
  friend Expr star(Expr e);
  friend Expr plus(Expr e);
  friend Expr pos(Expr e);
  friend Expr neg(Expr e);

  internal::Op op_;
  std::string bytes_;
  unsigned char lo_ = 0;
  unsigned char hi_ = 0;
  RuleId rule_ = 0;
  std::vector<Expr> operands_;
};

// Exact bytes, case-sensitive.
Expr lit(std::string_view bytes);
// One byte in lo..hi (inclusive). Both bounds must be ASCII.
Expr range(char lo, char hi);
// One whole UTF-8 character (1-4 bytes); fails only at the end of the text.
Expr any();
// Matches only at offset 0; not a rule.
Expr soi();
// The end-of-input test; only as the body of rule 0 (`EOI`).
Expr eoi();
// A call of rule r.
Expr ref_id(RuleId r);
template <RuleEnum R>
Expr ref(R r) {
  return ref_id(rule_id(r));
}

// Sequence (at least one element); the implicit skip runs between elements.
Expr seq(std::vector<Expr> elements);
template <typename... Es>
requires(sizeof...(Es) >= 1 && (std::convertible_to<Es, Expr> && ...)) Expr seq(Es&&... elements) {
  return seq(std::vector<Expr>{Expr(std::forward<Es>(elements))...});
}
// Ordered choice (at least one alternative).
Expr choice(std::vector<Expr> alternatives);
template <typename... Es>
requires(sizeof...(Es) >= 1 && (std::convertible_to<Es, Expr> && ...)) Expr choice(Es&&... alternatives) {
  return choice(std::vector<Expr>{Expr(std::forward<Es>(alternatives))...});
}
Expr opt(Expr e);   // e?
Expr star(Expr e);  // e*
Expr plus(Expr e);  // e+
Expr pos(Expr e);   // &e
Expr neg(Expr e);   // !e

class Grammar;

// Collects the rule table; build() checks it and produces the Grammar.
class GrammarBuilder {
 public:
  explicit GrammarBuilder(std::size_t rule_count);

  GrammarBuilder& rule_id(RuleId r, std::string_view name, std::string_view display, Kind kind, Expr body);
  template <RuleEnum R>
  GrammarBuilder& rule(R r, std::string_view name, std::string_view display, Kind kind, Expr body) {
    return rule_id(peg::rule_id(r), name, display, kind, std::move(body));
  }

  // Remember the results of this rule's calls (per position, context and
  // lookahead mode). Trees and failure reports are the same either way; it
  // only bounds the work on inputs that make the parser re-read the rule.
  GrammarBuilder& memoize_id(RuleId r);
  template <RuleEnum R>
  GrammarBuilder& memoize(R r) {
    return memoize_id(peg::rule_id(r));
  }

  // A call of this rule opens one level of the nesting the user wrote (a
  // parenthesis, a bracket, a block, an operator's operand). Once a grammar
  // marks rules this way, the nesting limit of a run counts these levels,
  // named by `unit` in its message ("nested parentheses or blocks"), instead
  // of rule calls; flat repetition never counts. Every cycle of rule calls
  // should pass through a marked rule: the run also stops when rule calls
  // nest kRuleCallsPerLevel times deeper than the limit, so the native stack
  // stays bounded even where one is missed.
  GrammarBuilder& nesting_id(RuleId r);
  template <RuleEnum R>
  GrammarBuilder& nesting(R r) {
    return nesting_id(peg::rule_id(r));
  }
  GrammarBuilder& nesting_unit(std::string_view unit);

  Grammar build() &&;

 private:
  std::vector<internal::RuleDef> rules_;
  std::vector<Expr> bodies_;
  std::string nesting_unit_;
};

// Rule calls allowed per marked nesting level before a run stops anyway.
inline constexpr std::size_t kRuleCallsPerLevel = 16;

class Grammar {
 public:
  std::size_t rule_count() const { return rules_.size(); }

  const std::string& name_id(RuleId r) const { return def(r).name; }
  const std::string& display_id(RuleId r) const { return def(r).display; }
  Kind kind_id(RuleId r) const { return def(r).kind; }
  bool memoized_id(RuleId r) const { return def(r).memo; }
  // Whether some rule is marked as nesting, and the name of the unit.
  bool counts_marked_nesting() const { return !nesting_unit_.empty(); }
  const std::string& nesting_unit() const { return nesting_unit_; }

  template <RuleEnum R>
  const std::string& name(R r) const {
    return name_id(rule_id(r));
  }
  template <RuleEnum R>
  const std::string& display(R r) const {
    return display_id(rule_id(r));
  }
  template <RuleEnum R>
  Kind kind(R r) const {
    return kind_id(rule_id(r));
  }

  // Runtime access to the tables (used by the parser).
  const internal::RuleDef& def(RuleId r) const;
  const std::vector<internal::ExprNode>& exprs() const { return exprs_; }
  const std::vector<std::uint32_t>& args() const { return args_; }
  const std::string& bytes() const { return bytes_; }
  // Rule numbers of WHITESPACE and COMMENT, or -1 when the grammar has none.
  int whitespace_rule() const { return whitespace_; }
  int comment_rule() const { return comment_; }
  // The bytes a match of rule r can start with, when they are known: then a
  // call of r at any other byte, or at the end of the text, fails without
  // reading anything, every part of its body failing at its first element.
  // Nothing for a rule that may match empty or begins with a lookahead.
  const std::bitset<256>* start_bytes(RuleId r) const {
    return r < starts_known_.size() && starts_known_[r] ? &starts_[r] : nullptr;
  }

 private:
  friend class GrammarBuilder;
  Grammar() = default;

  std::vector<internal::RuleDef> rules_;
  std::vector<internal::ExprNode> exprs_;
  std::vector<std::uint32_t> args_;
  std::string bytes_;
  int whitespace_ = -1;
  int comment_ = -1;
  std::string nesting_unit_;  // empty: the limit counts rule calls
  std::vector<std::bitset<256>> starts_;
  std::vector<bool> starts_known_;
};

}  // namespace peg
