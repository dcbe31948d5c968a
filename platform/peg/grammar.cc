// Building a grammar: the combinator values are flattened into one expression
// arena, and the table is checked once so that the parser can rely on it.
//
// Two checks need to know which expressions can succeed without consuming
// input ("nullable"). That is a least fixpoint over the rules: a rule is
// nullable when its body is, and a body is nullable by the usual PEG rules
// (lookaheads, options, repetitions, SOI and EOI always are; a literal only
// when empty). With it:
//   - a repetition whose operand is nullable would loop without end;
//   - a rule that can reach a call of itself at the same position (through
//     the first elements of sequences, up to and including the first
//     non-nullable one, all alternatives, and lookahead operands) is left
//     recursive and would recurse until the nesting limit on every input.
#include "platform/peg/grammar.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/assert.h"

namespace peg {

using internal::ExprNode;
using internal::Op;
using internal::RuleDef;

Expr lit(std::string_view bytes) {
  Expr e(Op::Lit);
  e.bytes_ = std::string(bytes);
  return e;
}

Expr range(char lo, char hi) {
  Expr e(Op::Range);
  e.lo_ = static_cast<unsigned char>(lo);
  e.hi_ = static_cast<unsigned char>(hi);
  return e;
}

Expr any() { return Expr(Op::Any); }
Expr soi() { return Expr(Op::Soi); }
Expr eoi() { return Expr(Op::Eoi); }

Expr ref_id(RuleId r) {
  Expr e(Op::Ref);
  e.rule_ = r;
  return e;
}

Expr seq(std::vector<Expr> elements) {
  QUORREL_ASSERT(!elements.empty(), "a peg sequence has at least one element");
  if (elements.size() == 1) return std::move(elements.front());
  Expr e(Op::Seq);
  e.operands_ = std::move(elements);
  return e;
}

Expr choice(std::vector<Expr> alternatives) {
  QUORREL_ASSERT(!alternatives.empty(), "a peg choice has at least one alternative");
  if (alternatives.size() == 1) return std::move(alternatives.front());
  Expr e(Op::Choice);
  e.operands_ = std::move(alternatives);
  return e;
}

Expr opt(Expr e) {
  Expr r(Op::Opt);
  r.operands_.push_back(std::move(e));
  return r;
}
Expr star(Expr e) {
  Expr r(Op::Star);
  r.operands_.push_back(std::move(e));
  return r;
}
Expr plus(Expr e) {
  Expr r(Op::Plus);
  r.operands_.push_back(std::move(e));
  return r;
}
Expr pos(Expr e) {
  Expr r(Op::PosLook);
  r.operands_.push_back(std::move(e));
  return r;
}
Expr neg(Expr e) {
  Expr r(Op::NegLook);
  r.operands_.push_back(std::move(e));
  return r;
}

GrammarBuilder::GrammarBuilder(std::size_t rule_count) : rules_(rule_count), bodies_(rule_count, Expr(Op::Soi)) {
  QUORREL_ASSERT(rule_count >= 1 && rule_count <= 256, "a peg grammar has between 1 and 256 rules");
}

GrammarBuilder& GrammarBuilder::rule_id(RuleId r, std::string_view name, std::string_view display, Kind kind,
                                        Expr body) {
  QUORREL_ASSERT(r < rules_.size(),
                 fmt::format("peg rule number {} of `{}` is below the rule count {}", r, name, rules_.size()));
  RuleDef& def = rules_[r];
  QUORREL_ASSERT(!def.defined, fmt::format("peg rule {} (`{}`) is defined once", r, name));
  def.name = std::string(name);
  def.display = std::string(display);
  def.kind = kind;
  def.defined = true;
  bodies_[r] = std::move(body);
  return *this;
}

GrammarBuilder& GrammarBuilder::memoize_id(RuleId r) {
  QUORREL_ASSERT(r < rules_.size(), "a memoized peg rule exists");
  rules_[r].memo = true;
  return *this;
}

GrammarBuilder& GrammarBuilder::nesting_id(RuleId r) {
  QUORREL_ASSERT(r < rules_.size(), "a nesting peg rule exists");
  rules_[r].nests = true;
  return *this;
}

GrammarBuilder& GrammarBuilder::nesting_unit(std::string_view unit) {
  nesting_unit_ = std::string(unit);
  return *this;
}

namespace {

class Flattener {
 public:
  Flattener(std::vector<ExprNode>& exprs, std::vector<std::uint32_t>& args, std::string& bytes)
      : exprs_(exprs), args_(args), bytes_(bytes) {}

  std::uint32_t add(const Expr& e, const std::string& rule_name, bool is_rule0, std::size_t rule_count) {
    ExprNode n{.op = e.op()};
    switch (e.op()) {
      case Op::Lit:
        n.a = static_cast<std::uint32_t>(bytes_.size());
        n.b = static_cast<std::uint32_t>(e.bytes().size());
        bytes_ += e.bytes();
        break;
      case Op::Range:
        QUORREL_ASSERT(e.lo() <= e.hi() && e.hi() < 0x80,
                       fmt::format("peg rule `{}` has an ASCII range with lo <= hi", rule_name));
        n.lo = e.lo();
        n.hi = e.hi();
        break;
      case Op::Any:
      case Op::Soi: break;
      case Op::Eoi:
        QUORREL_ASSERT(is_rule0, fmt::format("peg rule `{}` uses eoi() only as the body of rule 0 "
                                             "(write ref(Rule::EOI) elsewhere)",
                                             rule_name));
        break;
      case Op::Ref:
        QUORREL_ASSERT(e.rule() < rule_count, fmt::format("peg rule `{}` refers to an existing rule", rule_name));
        n.rule = e.rule();
        break;
      case Op::Seq:
      case Op::Choice: {
        std::vector<std::uint32_t> ids;
        for (const Expr& k : e.operands()) ids.push_back(add(k, rule_name, is_rule0, rule_count));
        n.a = static_cast<std::uint32_t>(args_.size());
        n.b = static_cast<std::uint32_t>(ids.size());
        args_.insert(args_.end(), ids.begin(), ids.end());
        break;
      }
      case Op::Opt:
      case Op::Star:
      case Op::Plus:
      case Op::PosLook:
      case Op::NegLook: n.a = add(e.operands().front(), rule_name, is_rule0, rule_count); break;
    }
    exprs_.push_back(n);
    return static_cast<std::uint32_t>(exprs_.size() - 1);
  }

 private:
  std::vector<ExprNode>& exprs_;
  std::vector<std::uint32_t>& args_;
  std::string& bytes_;
};

// The well-formedness checks that need nullability (see the file comment).
class Checker {
 public:
  explicit Checker(const Grammar& g) : g_(g), rule_nullable_(g.rule_count(), false) {}

  void run() {
    // Least fixpoint of rule nullability.
    bool changed = true;
    while (changed) {
      changed = false;
      for (std::size_t r = 0; r < g_.rule_count(); ++r) {
        if (!rule_nullable_[r] && nullable(g_.def(static_cast<RuleId>(r)).body)) {
          rule_nullable_[r] = true;
          changed = true;
        }
      }
    }
    for (std::size_t r = 0; r < g_.rule_count(); ++r) {
      check_repetitions(g_.def(static_cast<RuleId>(r)).body, g_.def(static_cast<RuleId>(r)).name);
    }
    for (int skip_rule : {g_.whitespace_rule(), g_.comment_rule()}) {
      QUORREL_ASSERT(skip_rule < 0 || !rule_nullable_[static_cast<std::size_t>(skip_rule)],
                     "peg rules WHITESPACE and COMMENT cannot match empty");
    }
    check_left_recursion();
  }

 private:
  bool nullable(std::uint32_t id) const {
    const ExprNode& n = g_.exprs()[id];
    switch (n.op) {
      case Op::Lit: return n.b == 0;
      case Op::Range:
      case Op::Any: return false;
      case Op::Soi:
      case Op::Eoi:
      case Op::Opt:
      case Op::Star:
      case Op::PosLook:
      case Op::NegLook: return true;
      case Op::Plus: return nullable(n.a);
      case Op::Ref: return rule_nullable_[n.rule];
      case Op::Seq:
        for (std::uint32_t i = 0; i < n.b; ++i) {
          if (!nullable(g_.args()[n.a + i])) return false;
        }
        return true;
      case Op::Choice:
        for (std::uint32_t i = 0; i < n.b; ++i) {
          if (nullable(g_.args()[n.a + i])) return true;
        }
        return false;
    }
    return false;
  }

  void check_repetitions(std::uint32_t id, const std::string& rule_name) const {
    const ExprNode& n = g_.exprs()[id];
    switch (n.op) {
      case Op::Star:
      case Op::Plus:
        QUORREL_ASSERT(!nullable(n.a),
                       fmt::format("peg rule `{}` repeats no expression that can match empty", rule_name));
        check_repetitions(n.a, rule_name);
        break;
      case Op::Opt:
      case Op::PosLook:
      case Op::NegLook: check_repetitions(n.a, rule_name); break;
      case Op::Seq:
      case Op::Choice:
        for (std::uint32_t i = 0; i < n.b; ++i) check_repetitions(g_.args()[n.a + i], rule_name);
        break;
      default: break;
    }
  }

  // Rules a body can call at the position where it starts.
  void first_calls(std::uint32_t id, std::vector<RuleId>& out) const {
    const ExprNode& n = g_.exprs()[id];
    switch (n.op) {
      case Op::Ref: out.push_back(n.rule); break;
      case Op::Seq:
        for (std::uint32_t i = 0; i < n.b; ++i) {
          std::uint32_t k = g_.args()[n.a + i];
          first_calls(k, out);
          if (!nullable(k)) break;
        }
        break;
      case Op::Choice:
        for (std::uint32_t i = 0; i < n.b; ++i) first_calls(g_.args()[n.a + i], out);
        break;
      case Op::Opt:
      case Op::Star:
      case Op::Plus:
      case Op::PosLook:
      case Op::NegLook: first_calls(n.a, out); break;
      default: break;
    }
  }

  void check_left_recursion() const {
    const std::size_t count = g_.rule_count();
    std::vector<std::vector<RuleId>> edges(count);
    for (std::size_t r = 0; r < count; ++r) first_calls(g_.def(static_cast<RuleId>(r)).body, edges[r]);
    // Iterative depth-first search for a cycle: 0 unvisited, 1 on the stack, 2 done.
    std::vector<std::uint8_t> state(count, 0);
    for (std::size_t start = 0; start < count; ++start) {
      if (state[start] != 0) continue;
      std::vector<std::pair<std::size_t, std::size_t>> stack{{start, 0}};
      state[start] = 1;
      while (!stack.empty()) {
        auto& [r, next] = stack.back();
        if (next < edges[r].size()) {
          std::size_t to = edges[r][next++];
          QUORREL_ASSERT(state[to] != 1,
                         fmt::format("peg rule `{}` is not left recursive", g_.def(static_cast<RuleId>(to)).name));
          if (state[to] == 0) {
            state[to] = 1;
            stack.emplace_back(to, 0);
          }
        } else {
          state[r] = 2;
          stack.pop_back();
        }
      }
    }
  }

  const Grammar& g_;
  std::vector<bool> rule_nullable_;
};

// The start bytes of each rule (see Grammar::start_bytes), by a walk over the
// first elements of its body. An expression's set is known when every way it
// can match begins by reading one of the set's bytes: a literal, a range, a
// `+` of a known operand, a sequence whose first element is known, a choice
// of known alternatives, a call of a known rule. Everything else (`?`, `*`,
// lookaheads, ANY, SOI, EOI, an empty literal) is unknown, and so is a rule
// met again while its own set is being found.
class StartBytes {
 public:
  StartBytes(const Grammar& g, std::vector<std::bitset<256>>& starts, std::vector<bool>& known)
      : g_(g), starts_(starts), known_(known), state_(g.rule_count(), State::Open) {
    starts_.assign(g.rule_count(), {});
    known_.assign(g.rule_count(), false);
  }

  void run() {
    for (RuleId r = 0; r < g_.rule_count(); ++r) rule(r);
  }

 private:
  enum class State : std::uint8_t { Open, Busy, Done };

  bool rule(RuleId r) {
    if (state_[r] == State::Done) return known_[r];
    if (state_[r] == State::Busy) return false;
    state_[r] = State::Busy;
    std::bitset<256> set;
    const bool known = expr(g_.def(r).body, set);
    state_[r] = State::Done;
    known_[r] = known;
    if (known) starts_[r] = set;
    return known;
  }

  bool expr(std::uint32_t e, std::bitset<256>& out) {
    const ExprNode& n = g_.exprs()[e];
    switch (n.op) {
      case Op::Lit:
        if (n.b == 0) return false;
        out.set(static_cast<unsigned char>(g_.bytes()[n.a]));
        return true;
      case Op::Range:
        for (unsigned c = n.lo; c <= n.hi; ++c) out.set(c);
        return true;
      case Op::Plus: return expr(n.a, out);
      case Op::Seq: return n.b > 0 && expr(g_.args()[n.a], out);
      case Op::Choice:
        for (std::uint32_t i = 0; i < n.b; ++i) {
          if (!expr(g_.args()[n.a + i], out)) return false;
        }
        return n.b > 0;
      case Op::Ref:
        if (!rule(n.rule)) return false;
        out |= starts_[n.rule];
        return true;
      case Op::Any:
      case Op::Soi:
      case Op::Eoi:
      case Op::Opt:
      case Op::Star:
      case Op::PosLook:
      case Op::NegLook: return false;
    }
    return false;
  }

  const Grammar& g_;
  std::vector<std::bitset<256>>& starts_;
  std::vector<bool>& known_;
  std::vector<State> state_;
};

}  // namespace

Grammar GrammarBuilder::build() && {
  Grammar g;
  const std::size_t count = rules_.size();
  for (std::size_t r = 0; r < count; ++r) {
    QUORREL_ASSERT(rules_[r].defined, fmt::format("peg rule number {} is defined", r));
  }
  QUORREL_ASSERT(rules_[0].name == "EOI" && rules_[0].kind == Kind::Normal && bodies_[0].op() == Op::Eoi,
                 "peg rule 0 is the normal rule `EOI` with the body eoi()");
  Flattener flat(g.exprs_, g.args_, g.bytes_);
  for (std::size_t r = 0; r < count; ++r) {
    const std::string& name = rules_[r].name;
    if (name == "WHITESPACE" || name == "COMMENT") {
      QUORREL_ASSERT(rules_[r].kind == Kind::Silent || rules_[r].kind == Kind::SilentAtomic,
                     fmt::format("peg rule `{}` is silent", name));
      QUORREL_ASSERT((name == "WHITESPACE" ? g.whitespace_ : g.comment_) == -1,
                     fmt::format("peg rule name `{}` is unique", name));
      (name == "WHITESPACE" ? g.whitespace_ : g.comment_) = static_cast<int>(r);
    } else {
      QUORREL_ASSERT(rules_[r].kind != Kind::SilentAtomic,
                     fmt::format("peg rule `{}` is not silent and atomic at once (only WHITESPACE "
                                 "and COMMENT are)",
                                 name));
    }
    rules_[r].body = flat.add(bodies_[r], name, r == 0, count);
  }
  const bool marks = std::any_of(rules_.begin(), rules_.end(), [](const RuleDef& d) { return d.nests; });
  QUORREL_ASSERT(marks == !nesting_unit_.empty(),
                 "a peg grammar that marks nesting rules names their unit, and only then");
  g.nesting_unit_ = nesting_unit_;
  g.rules_ = std::move(rules_);
  Checker(g).run();
  StartBytes(g, g.starts_, g.starts_known_).run();
  return g;
}

const RuleDef& Grammar::def(RuleId r) const {
  QUORREL_ASSERT(r < rules_.size(), "a peg rule number is below the grammar's rule count");
  return rules_[r];
}

}  // namespace peg
