/*
 * Implements the non-template parts of the temporal condition tree. Compile-time checks tie each
 * Tag enumerator to its variant alternative. Small text helpers cover units and operators, and
 * invariant-checking accessors serve expanded trees. It also provides iterative destruction and
 * equality for Condition, chain flattening, and one-line debug dumps. Destruction, equality and
 * chain_operands use explicit stacks or loops, so a long `&&` chain costs no recursion per link.
 * The debug dumps recurse once per nesting level but walk a chain's spine with chain_operands.
 * Both tag() and the describe table rely on v.index(), so any reordering of a variant must fail
 * the static_asserts here first.
 */
#include "src/extension/temporal/ast.h"

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <type_traits>
#include <utility>

#include "platform/base/assert.h"
#include "platform/base/tag.h"

namespace quorrel::extension::temporal {

// Tag orders other modules rely on (messages, evaluators, dumps).
// Each Tag names the alternative at its position in `v`.
template <typename Kind, typename Kind::Tag tag, typename T>
constexpr bool pinned = std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(tag), decltype(Kind::v)>, T>;
using CT = ConditionKind::Tag;
// Each ConditionKind alternative is checked at the position its Tag names. Inserting or reordering
// an alternative without the matching enum change fails to compile.
static_assert(pinned<ConditionKind, CT::And, ConditionKind::And> && pinned<ConditionKind, CT::Or, ConditionKind::Or> &&
              pinned<ConditionKind, CT::Not, ConditionKind::Not> &&
              pinned<ConditionKind, CT::Formerly, ConditionKind::Formerly> &&
              pinned<ConditionKind, CT::Previous, ConditionKind::Previous> &&
              pinned<ConditionKind, CT::Since, ConditionKind::Since> &&
              pinned<ConditionKind, CT::Predicate, Predicate> &&
              pinned<ConditionKind, CT::Comparison, ConditionKind::Comparison> &&
              pinned<ConditionKind, CT::Exists, ConditionKind::Exists> &&
              pinned<ConditionKind, CT::Tp, ConditionKind::Tp> && pinned<ConditionKind, CT::Call, Call> &&
              pinned<ConditionKind, CT::Param, ConditionKind::Param> &&
              pinned<ConditionKind, CT::Refinement, ConditionKind::Refinement>);
// With the pins above, this size check leaves no alternative past the last Tag, so tag()'s cast
// from v.index() always yields a listed enumerator.
static_assert(std::variant_size_v<decltype(ConditionKind::v)> == static_cast<std::size_t>(CT::Refinement) + 1);
using TT = Term::Tag;
static_assert(pinned<Term, TT::Long, Term::Long> && pinned<Term, TT::Decimal, Term::Decimal> &&
              pinned<Term, TT::String, Term::String> && pinned<Term, TT::Bool, Term::Bool> &&
              pinned<Term, TT::ContextField, Term::ContextField> && pinned<Term, TT::ScopeField, Term::ScopeField> &&
              pinned<Term, TT::Var, Term::Var> && pinned<Term, TT::Wildcard, Term::Wildcard> &&
              pinned<Term, TT::Array, Term::Array> && pinned<Term, TT::Agg, Term::Agg> &&
              pinned<Term, TT::Param, Term::Param> && pinned<Term, TT::BinderRef, Term::BinderRef> &&
              pinned<Term, TT::Entity, Term::Entity>);
// The same guarantee for Term: thirteen pinned positions and no extra alternative.
static_assert(std::variant_size_v<decltype(Term::v)> == static_cast<std::size_t>(TT::Entity) + 1);
// AggExpr dumps and evaluators dispatch on these three positions. The size check below rules out a
// fourth.
static_assert(pinned<AggExprKind, AggExprKind::Tag::Sum, AggExprKind::Sum> &&
              pinned<AggExprKind, AggExprKind::Tag::Count, AggExprKind::Count> &&
              pinned<AggExprKind, AggExprKind::Tag::Call, Call>);
static_assert(std::variant_size_v<decltype(AggExprKind::v)> == 3);
// Single positions that code outside the Tag enums relies on: the Binder slot, the Interval of a
// within clause, and the Term argument of a call.
static_assert(std::is_same_v<std::variant_alternative_t<2, decltype(BinderSlot::v)>, BinderSlot::Binder>);
static_assert(std::is_same_v<std::variant_alternative_t<0, decltype(WithinClause::v)>, Interval>);
static_assert(std::is_same_v<std::variant_alternative_t<2, decltype(CallArg::v)>, Term>);
// Pins the last enumerator's value of TimeUnit and of CmpOp, so neither enum can be renumbered or
// grown at its end unnoticed.
static_assert(static_cast<int>(TimeUnit::Days) == 3 && static_cast<int>(CmpOp::Ne) == 5);

// The trailing return only runs for a value outside the four enumerators, and treats it as
// seconds.
std::int64_t unit_seconds(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Seconds: return 1;
    case TimeUnit::Minutes: return 60;
    case TimeUnit::Hours: return 3600;
    case TimeUnit::Days: return 86400;
  }
  return 1;
}

// Falls back to 's', consistent with unit_seconds' fallback of 1.
char unit_letter(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Seconds: return 's';
    case TimeUnit::Minutes: return 'm';
    case TimeUnit::Hours: return 'h';
    case TimeUnit::Days: return 'd';
  }
  return 's';
}

std::string Interval::render() const { return fmt::format("{}{}", value, unit_letter(unit)); }

// Falls back to "==" for a value outside the six enumerators.
std::string_view cmp_op_text(CmpOp op) {
  switch (op) {
    case CmpOp::Le: return "<=";
    case CmpOp::Lt: return "<";
    case CmpOp::Ge: return ">=";
    case CmpOp::Gt: return ">";
    case CmpOp::Eq: return "==";
    case CmpOp::Ne: return "!=";
  }
  return "==";
}

// A Path {"Ns", "User"} renders as "Ns::User". The only other alternative is Timepoint.
std::string Type::render() const {
  if (const auto* path = std::get_if<Path>(&v)) return fmt::format("{}", fmt::join(path->segments, "::"));
  return "Timepoint";
}

// Rejects both sigil forms before std::get, so the std::get below only runs on a Name slot. This
// relies on invariant_failed throwing, as the header documents.
const std::string& BinderSlot::name() const {
  if (const auto* p = std::get_if<Param>(&v)) {
    invariant_failed(
        fmt::format("BinderSlot::name: still a ?{} after expansion (parser bug or pre-expansion call)", p->name));
  }
  if (const auto* b = std::get_if<Binder>(&v)) {
    invariant_failed(
        fmt::format("BinderSlot::name: still a ${} after expansion (parser bug or pre-expansion call)", b->name));
  }
  return std::get<Name>(v).name;
}

// Exhaustive over the slot's alternatives. Adding an alternative without a branch here trips the
// static_assert at compile time.
std::string BinderSlot::written() const {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Param>)
          return "?" + s.name;
        else if constexpr (std::is_same_v<S, Binder>)
          return "$" + s.name;
        else if constexpr (std::is_same_v<S, Name>)
          return s.name;
        else
          static_assert(quorrel::unhandled<S>);
      },
      v);
}

// Like BinderSlot::name, std::get is only reached once the Param alternative has been rejected.
const Interval& WithinClause::interval() const {
  if (const auto* p = std::get_if<Param>(&v)) {
    invariant_failed(
        fmt::format("WithinClause::interval: still a ?{} after expansion (parser bug or pre-expansion call)", p->name));
  }
  return std::get<Interval>(v);
}

// Hand-written equalities. Array compares items element by element, Agg defers to Box's equality,
// Term compares the variants (same alternative, then value), and Call compares name, span and
// args.
bool operator==(const Term::Array& a, const Term::Array& b) { return a.items == b.items; }
bool operator==(const Term::Agg& a, const Term::Agg& b) { return a.agg == b.agg; }
bool operator==(const Term& a, const Term& b) { return a.v == b.v; }
bool operator==(const Call& a, const Call& b) { return a.name == b.name && a.span == b.span && a.args == b.args; }

// Indexed by v.index(), so the names must follow the variant order. The static_assert catches a
// wrong count but not two swapped entries.
std::string_view ConditionKind::describe() const {
  static constexpr std::string_view kNames[] = {"a conjunction (`&&`)",
                                                "a disjunction (internal)",
                                                "a negation (`!`)",
                                                "a `formerly` operator",
                                                "a `previous` operator",
                                                "a `since` operator",
                                                "a predicate",
                                                "a comparison",
                                                "an `exists` binder",
                                                "a `tp(…)`",
                                                "an unexpanded macro call",
                                                "an unresolved macro parameter",
                                                "a refinement"};
  static_assert(std::size(kNames) == std::variant_size_v<decltype(v)>);
  return kNames[v.index()];
}

namespace {

// Compares everything of two kinds of the same tag except their child
// conditions.
bool same_own_fields(const ConditionKind& a, const ConditionKind& b) {
  // Precondition: b holds the same alternative as a, otherwise std::get throws. operator==
  // compares the indices before calling this.
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v);
        if constexpr (std::is_same_v<T, ConditionKind::And> || std::is_same_v<T, ConditionKind::Or> ||
                      std::is_same_v<T, ConditionKind::Not>) {
          // These kinds have no fields besides their children, which the caller compares.
          return true;
        } else if constexpr (std::is_same_v<T, ConditionKind::Formerly> || std::is_same_v<T, ConditionKind::Previous> ||
                             std::is_same_v<T, ConditionKind::Since>) {
          // Only the window is compared here. The bodies, and Since's lhs and anchor, are left to
          // the caller's walk.
          return x.within == y.within;
        } else if constexpr (std::is_same_v<T, ConditionKind::Exists>) {
          return x.binder == y.binder;
        } else if constexpr (std::is_same_v<T, ConditionKind::Refinement>) {
          // Refinement's own span and field bindings. Its body is a child and is compared by the
          // walk.
          return x.span == y.span && x.fields == y.fields;
        } else if constexpr (std::is_same_v<T, Predicate> || std::is_same_v<T, ConditionKind::Comparison> ||
                             std::is_same_v<T, ConditionKind::Tp> || std::is_same_v<T, Call> ||
                             std::is_same_v<T, ConditionKind::Param>) {
          // These kinds hold no child condition, so their full equality, spans included, is their
          // whole comparison.
          return x == y;  // no child condition
        } else {
          static_assert(quorrel::unhandled<T>);
        }
      },
      a.v);
}

}  // namespace

Condition::~Condition() {
  // Move out the children this node owns alone, then keep taking apart the
  // nodes moved out; each node dropped here has no owned child left, and a
  // shared child only loses one reference (nothing is copied).
  std::vector<Condition> work;
  // A child shared with another tree stays in its Box; only a uniquely owned child is moved onto
  // the stack.
  auto take = [&work](Box<Condition>& child) {
    if (auto owned = child.take_if_unique()) work.push_back(std::move(*owned));
  };
  detail::for_each_child_slot(kind, take);
  // For a left-nested chain whose right operands are leaves, work never holds more than two nodes.
  // Each link pushes its lhs and rhs, and the leaf rhs is popped before the next link is opened.
  while (!work.empty()) {
    Condition node = std::move(work.back());
    work.pop_back();
    detail::for_each_child_slot(node.kind, take);
  }
}

bool operator==(const Condition& a, const Condition& b) {
  // Pairs of nodes still to compare. xs and ys are reused across iterations to avoid reallocating.
  std::vector<std::pair<const Condition*, const Condition*>> work{{&a, &b}};
  std::vector<const Condition*> xs;
  std::vector<const Condition*> ys;
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // The same address means the same subtree, for instance one shared between copies through Box,
    // so it is equal without being walked.
    if (x == y) continue;
    // Checking the tag here is what lets same_own_fields use std::get on y's kind.
    if (x->span != y->span || x->kind.v.index() != y->kind.v.index()) return false;
    if (!same_own_fields(x->kind, y->kind)) return false;
    xs.clear();
    ys.clear();
    for_each_child(*x, [&](const Condition& c) { xs.push_back(&c); });
    for_each_child(*y, [&](const Condition& c) { ys.push_back(&c); });
    // Both nodes have the same tag, so xs and ys have equal length. Pushing in reverse makes the
    // first child pair the next one compared.
    for (std::size_t i = xs.size(); i-- > 0;) work.emplace_back(xs[i], ys[i]);
  }
  return true;
}

// A mixed pair does not continue the chain: And(Or(a, b), c) has the operands Or(a, b) and c.
bool continues_chain(const ConditionKind& parent, const Condition& lhs) {
  return (parent.is<ConditionKind::And>() && lhs.kind.is<ConditionKind::And>()) ||
         (parent.is<ConditionKind::Or>() && lhs.kind.is<ConditionKind::Or>());
}

namespace {

// The left and right operand of an `&&` or `||` node, null for other kinds.
template <typename Kind>
auto operands_of(Kind& kind) {
  using Slot = std::conditional_t<std::is_const_v<Kind>, const Box<Condition>, Box<Condition>>;
  // Slot keeps kind's constness, so chain_operands receives const Box pointers and
  // chain_operands_mut mutable ones.
  std::pair<Slot*, Slot*> out{nullptr, nullptr};
  if (auto* a = kind.template get_if<ConditionKind::And>())
    out = {&a->lhs, &a->rhs};
  else if (auto* o = kind.template get_if<ConditionKind::Or>())
    out = {&o->lhs, &o->rhs};
  return out;
}

}  // namespace

// Trace for And(And(a, b), c): the top pushes c and descends into And(a, b), which pushes b and
// descends to a. The loop stops at a, and the result is a followed by the reversed rights, b then
// c.
std::vector<const Condition*> chain_operands(const Condition& cond) {
  std::vector<const Condition*> rights;  // right operands, last first
  const Condition* node = &cond;
  while (true) {
    auto [lhs, rhs] = operands_of(node->kind);
    // A node that is neither `&&` nor `||` stops at once, so the result is just that node.
    if (lhs == nullptr) break;
    rights.push_back(rhs->get());
    const bool more = continues_chain(node->kind, **lhs);
    node = lhs->get();
    // A left operand of the other connective, or any non-chain node, becomes the first operand
    // unflattened.
    if (!more) break;
  }
  std::vector<const Condition*> out{node};
  out.insert(out.end(), rights.rbegin(), rights.rend());
  return out;
}

// links is appended to, not cleared. For And(And(a, b), c) it receives the outer And, then And(a,
// b).
std::vector<Condition*> chain_operands_mut(Condition& cond, std::vector<Condition*>* links) {
  std::vector<Condition*> rights;  // right operands, last first
  Condition* node = &cond;
  while (true) {
    auto [lhs, rhs] = operands_of(node->kind);
    if (lhs == nullptr) break;
    if (links != nullptr) links->push_back(node);
    // mut() is taken on each box before its pointer is stored, so every spine node and right
    // operand handed out is private to cond.
    rights.push_back(rhs->mut());
    const bool more = continues_chain(node->kind, **lhs);
    node = lhs->mut();
    if (!more) break;
  }
  std::vector<Condition*> out{node};
  out.insert(out.end(), rights.rbegin(), rights.rend());
  return out;
}

// ---------------------------------------------------------------------------
// Debug dumps

namespace {

// A span {3, 9} prints as "@3..9".
std::string span_text(Span s) { return fmt::format("@{}..{}", s.start, s.end); }

// Prints a still-unexpanded parameter as "?name" instead of calling interval(), so trees can be
// dumped before expansion.
std::string within_text(const WithinClause& w) {
  if (const auto* p = std::get_if<WithinClause::Param>(&w.v)) return "?" + p->name;
  return std::get<Interval>(w.v).render();
}

// Uses written() rather than name(), so `?` and `$` slots dump without tripping name()'s invariant
// check.
std::string binder_text(const TypedBinder& b) { return fmt::format("({}: {})", b.slot.written(), b.ty.render()); }

std::string binders_text(const std::vector<TypedBinder>& bs) {
  std::string out;
  for (const auto& b : bs) {
    if (!out.empty()) out += ", ";
    out += binder_text(b);
  }
  return out;
}

std::string args_text(const std::vector<NamedArg>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ", ";
    out += a.path + ": " + debug_string(a.value);
  }
  return out;
}

// Prefixes each argument with its kind: Cond, Interval or Term. The final branch is Term because
// CallArg has exactly three alternatives.
std::string call_text(const Call& c) {
  std::string out = fmt::format("Call{} {}(", span_text(c.span), c.name);
  bool first = true;
  for (const auto& arg : c.args) {
    if (!first) out += ", ";
    first = false;
    if (const auto* cond = arg.get_if<Condition>())
      out += "Cond " + debug_string(*cond);
    else if (const auto* iv = arg.get_if<Interval>())
      out += "Interval " + iv->render();
    else
      out += "Term " + debug_string(std::get<Term>(arg.v));
  }
  return out + ")";
}

}  // namespace

std::string debug_string(const Term& term) {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Term::Long>)
          return fmt::format("Long {}", t.value);
        else if constexpr (std::is_same_v<T, Term::Decimal>)
          return fmt::format("Decimal \"{}\"", t.text);
        else if constexpr (std::is_same_v<T, Term::String>)
          return fmt::format("String \"{}\"", t.value);
        else if constexpr (std::is_same_v<T, Term::Bool>)
          return t.value ? "Bool true" : "Bool false";
        else if constexpr (std::is_same_v<T, Term::ContextField>)
          return fmt::format("Context {}", fmt::join(t.path, "."));
        else if constexpr (std::is_same_v<T, Term::ScopeField>)
          return fmt::format("Scope {}", fmt::join(t.path, "."));
        else if constexpr (std::is_same_v<T, Term::Var>)
          return "Var " + t.name;
        else if constexpr (std::is_same_v<T, Term::Wildcard>)
          return "Wildcard";
        else if constexpr (std::is_same_v<T, Term::Array>) {
          // Items are comma-separated between brackets, so an empty array prints "[]".
          std::string out = "[";
          for (std::size_t i = 0; i < t.items.size(); ++i) {
            if (i > 0) out += ", ";
            out += debug_string(t.items[i]);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, Term::Agg>)
          return debug_string(*t.agg);
        else if constexpr (std::is_same_v<T, Term::Param>)
          return "Param ?" + t.name;
        else if constexpr (std::is_same_v<T, Term::BinderRef>)
          return "BinderRef $" + t.name;
        else if constexpr (std::is_same_v<T, Term::Entity>)
          return fmt::format("Entity {}::\"{}\"", t.entity_type, t.id);
        else
          static_assert(quorrel::unhandled<T>);
      },
      term.v);
}

std::string debug_string(const AggExpr& agg) {
  return std::visit(
      [&](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        // Sum prints its variable as written, then the binders and the body, both recursively.
        if constexpr (std::is_same_v<T, AggExprKind::Sum>)
          return fmt::format("Sum{} {} for {} where {}", span_text(agg.span), k.var.written(), binders_text(k.binders),
                             debug_string(*k.body));
        else if constexpr (std::is_same_v<T, AggExprKind::Count>)
          return fmt::format("Count{} for {} where {}", span_text(agg.span), binders_text(k.binders),
                             debug_string(*k.body));
        else if constexpr (std::is_same_v<T, Call>)
          return fmt::format("Agg{} {}", span_text(agg.span), call_text(k));
        else
          static_assert(quorrel::unhandled<T>);
      },
      agg.kind.v);
}

std::string debug_string(const Condition& cond) {
  if (cond.kind.is<ConditionKind::And>() || cond.kind.is<ConditionKind::Or>()) {
    // A chain in a loop: one opening per link, top first, then the operands.
    const std::vector<const Condition*> operands = chain_operands(cond);
    std::string out;
    const Condition* link = &cond;
    // n operands come from n - 1 spine links, each opened top first while walking down lhs. Each
    // link's own kind chooses "And" or "Or".
    for (std::size_t i = 1; i < operands.size(); ++i) {
      out += fmt::format("{}{}(", link->kind.is<ConditionKind::And>() ? "And" : "Or", span_text(link->span));
      if (const auto* a = link->kind.get_if<ConditionKind::And>())
        link = a->lhs.get();
      else
        link = std::get<ConditionKind::Or>(link->kind.v).lhs.get();
    }
    out += debug_string(*operands[0]);
    // Each later operand closes one opening, so And(And(a, b), c) prints "And@..(And@..(a, b),
    // c)", the same text the nested form would give.
    for (std::size_t i = 1; i < operands.size(); ++i) out += ", " + debug_string(*operands[i]) + ")";
    return out;
  }
  const std::string at = span_text(cond.span);
  // Predicate and Refinement append "/" and their own span when it differs from the node's. Call
  // has already printed its own span, so it appends the node's span instead.
  return std::visit(
      [&](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        // And and Or cannot reach this point after the chain branch above. Their branches keep the
        // visit exhaustive for the static_assert.
        if constexpr (std::is_same_v<T, ConditionKind::And>)
          return fmt::format("And{}({}, {})", at, debug_string(*k.lhs), debug_string(*k.rhs));
        else if constexpr (std::is_same_v<T, ConditionKind::Or>)
          return fmt::format("Or{}({}, {})", at, debug_string(*k.lhs), debug_string(*k.rhs));
        else if constexpr (std::is_same_v<T, ConditionKind::Not>)
          return fmt::format("Not{}({})", at, debug_string(*k.inner));
        else if constexpr (std::is_same_v<T, ConditionKind::Formerly>)
          return fmt::format("Formerly{} {} ({})", at, within_text(k.within), debug_string(*k.body));
        else if constexpr (std::is_same_v<T, ConditionKind::Previous>)
          return fmt::format("Previous{} {} ({})", at, within_text(k.within), debug_string(*k.body));
        else if constexpr (std::is_same_v<T, ConditionKind::Since>)
          return fmt::format("Since{}({}, {}, {})", at, debug_string(*k.lhs), within_text(k.within),
                             debug_string(*k.anchor));
        else if constexpr (std::is_same_v<T, Predicate>)
          return fmt::format("Pred{} {}::\"{}\"::{} {{{}}}", at, fmt::join(k.action_path, "::"), k.action, k.kind,
                             args_text(k.args)) +
                 (k.span == cond.span ? "" : "/" + span_text(k.span));
        else if constexpr (std::is_same_v<T, ConditionKind::Comparison>)
          return fmt::format("Cmp{}({} {} {})", at, debug_string(k.lhs), cmp_op_text(k.op), debug_string(k.rhs));
        else if constexpr (std::is_same_v<T, ConditionKind::Exists>)
          return fmt::format("Exists{} {}. ({})", at, binder_text(k.binder), debug_string(*k.body));
        else if constexpr (std::is_same_v<T, ConditionKind::Tp>)
          return fmt::format("Tp{}({})", at, k.slot.written());
        else if constexpr (std::is_same_v<T, Call>)
          return call_text(k) + (k.span == cond.span ? "" : "/" + at);
        else if constexpr (std::is_same_v<T, ConditionKind::Param>)
          return fmt::format("Param{} {}{}", at, k.is_binder ? "$" : "?", k.name);
        else if constexpr (std::is_same_v<T, ConditionKind::Refinement>)
          return fmt::format("Refine{}({}, {{{}}})", at, debug_string(*k.body), args_text(k.fields)) +
                 (k.span == cond.span ? "" : "/" + span_text(k.span));
        else
          static_assert(quorrel::unhandled<T>);
      },
      cond.kind.v);
}

// Each printer writes the same one-line text that debug_string returns.
void PrintTo(const Condition& cond, std::ostream* os) { *os << debug_string(cond); }
void PrintTo(const Term& term, std::ostream* os) { *os << debug_string(term); }
void PrintTo(const AggExpr& agg, std::ostream* os) { *os << debug_string(agg); }

}  // namespace quorrel::extension::temporal
