// Expansion walks the policy expressions and temporal blocks once, in source
// order, replacing each call by a substituted copy of its definition's body.
// Replacements are never walked again: a body holds no calls (the definition
// checks refuse them) and the arguments are expanded before they are put in.
// Policy expressions are walked iteratively (a chain may be any length). The
// recursive walks of temporal conditions follow a tree the temporal parser
// built (bounded by the nesting limit) or a macro body (bounded the same way),
// and follow an `&&` chain, which counts one level however long, with a loop;
// the composed results are only measured, iteratively, by the size and depth
// bounds.
#include "src/macros/expand.h"
#include "platform/base/text.h"

#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/base/assert.h"
#include "platform/base/limits.h"
#include "platform/base/tag.h"
#include "platform/base/try.h"
#include "src/extension/temporal/check.h"

namespace quorrel::macros {
namespace {

namespace t = extension::temporal;
using ast::Expr;
using ast::ExprKind;
using t::Condition;
using t::ConditionKind;

// Every fallible step here returns either its value or an error that already carries its final
// span.
template <typename T>
using Expected = std::expected<T, RawMacroError>;

// A failure's code and arguments, before it is located.
struct Problem {
  // Selects the message template in MacroExpandError::message.
  MacroExpandCode code;
  // Fills the template's placeholders in order: arg(0), arg(1), arg(2).
  std::vector<std::string> args;
};

// Uses the span unchanged, so it must already be in policy-text offsets. BlockExpander::fail is
// the variant that shifts block-relative spans.
RawMacroError at(Problem problem, Span span) {
  return MacroExpandError{problem.code, std::move(problem.args), span}.raw();
}

// ---------------------------------------------------------------------------
// Size and depth of expanded trees, iterative and bounded by the budget.

// Counts conditions, terms and aggregations, shared subtrees once per
// occurrence; stops counting past `budget`.
std::size_t count_nodes(const Condition& root, std::size_t budget) {
  // Two explicit stacks replace recursion, so a deep or shared tree cannot overflow the native
  // stack. Each popped condition, term or aggregation adds one.
  std::size_t count = 0;
  std::vector<const Condition*> conds{&root};
  std::vector<const t::Term*> terms;
  // Counts the aggregation and queues its body or its call arguments. The sum variable and binder
  // slots are not counted.
  auto push_slot_free_agg = [&](const t::AggExpr& agg) {
    ++count;
    if (const auto* sum = agg.kind.get_if<t::AggExprKind::Sum>()) conds.push_back(sum->body.get());
    if (const auto* cnt = agg.kind.get_if<t::AggExprKind::Count>()) conds.push_back(cnt->body.get());
    if (const auto* call = agg.kind.get_if<t::Call>()) {
      for (const auto& arg : call->args) {
        if (const auto* c = arg.get_if<Condition>()) conds.push_back(c);
        if (const auto* term = arg.get_if<t::Term>()) terms.push_back(term);
      }
    }
  };
  // The budget is checked only before each pop, so the result can overshoot it slightly. Callers
  // only test `> budget`: with budget 10 the walk stops once the count reaches 11.
  while ((!conds.empty() || !terms.empty()) && count <= budget) {
    // Draining terms first only changes the visit order, not the total.
    if (!terms.empty()) {
      const t::Term* term = terms.back();
      terms.pop_back();
      ++count;
      if (const auto* arr = term->get_if<t::Term::Array>()) {
        for (const auto& item : arr->items) terms.push_back(&item);
      } else if (const auto* agg = term->get_if<t::Term::Agg>()) {
        push_slot_free_agg(*agg->agg);
      }
      continue;
    }
    const Condition* c = conds.back();
    conds.pop_back();
    ++count;
    // Child conditions go on the condition stack; the branches below queue the node's terms.
    t::for_each_child(*c, [&](const Condition& child) { conds.push_back(&child); });
    if (const auto* pred = c->kind.get_if<t::Predicate>()) {
      for (const auto& a : pred->args) terms.push_back(&a.value);
    } else if (const auto* refinement = c->kind.get_if<ConditionKind::Refinement>()) {
      for (const auto& f : refinement->fields) terms.push_back(&f.value);
    } else if (const auto* cmp = c->kind.get_if<ConditionKind::Comparison>()) {
      terms.push_back(&cmp->lhs);
      terms.push_back(&cmp->rhs);
    } else if (const auto* call = c->kind.get_if<t::Call>()) {
      for (const auto& arg : call->args) {
        if (const auto* cc = arg.get_if<Condition>()) conds.push_back(cc);
        if (const auto* term = arg.get_if<t::Term>()) terms.push_back(term);
      }
    }
  }
  return count;
}

// Counts policy-expression nodes (each occurrence), stopping past `budget`.
std::size_t count_expr_nodes(const Expr& root, std::size_t budget) {
  // Uses the same bounded pattern as count_nodes. With the maximum budget it counts every node of
  // the tree.
  std::size_t count = 0;
  std::vector<const Expr*> stack{&root};
  while (!stack.empty() && count <= budget) {
    const Expr* e = stack.back();
    stack.pop_back();
    ++count;
    ast::for_each_child(*e, [&](const Expr& child) { stack.push_back(&child); });
  }
  return count;
}

// ---------------------------------------------------------------------------
// Residue: anything of a macro left in an expanded block. Conditions are
// walked with t::for_each_condition; terms recurse per array and
// aggregation level, within the depth bound checked first.

Problem stray_param(const std::string& name) { return Problem{MacroExpandCode::kStrayParam, {name}}; }
// Each of these builds a problem whose only argument is the name. message() prints it after `?`
// for a parameter or `$` for a binder.
Problem stray_binder(const std::string& name) { return Problem{MacroExpandCode::kStrayBinder, {name}}; }
Problem stray_call(const std::string& name) { return Problem{MacroExpandCode::kStrayCall, {name}}; }

// Declared ahead because term residue recurses into aggregation bodies, which are conditions.
std::optional<Problem> residue(const Condition& c);

// A slot still holding a parameter or a binder reference is residue; a plain name is not.
std::optional<Problem> residue(const t::BinderSlot& s) {
  if (const auto* p = std::get_if<t::BinderSlot::Param>(&s.v)) return stray_param(p->name);
  if (const auto* b = std::get_if<t::BinderSlot::Binder>(&s.v)) return stray_binder(b->name);
  return std::nullopt;
}

// Only a parameter window is residue; a literal interval is fine.
std::optional<Problem> residue(const t::WithinClause& w) {
  if (const auto* p = std::get_if<t::WithinClause::Param>(&w.v)) return stray_param(p->name);
  return std::nullopt;
}

std::optional<Problem> residue_binders(const std::vector<t::TypedBinder>& binders) {
  for (const auto& b : binders) {
    if (auto r = residue(b.slot)) return r;
  }
  return std::nullopt;
}

// Recursion here goes one native level per array or aggregation. It is bounded by the nesting
// check that expand_block runs before residue.
std::optional<Problem> residue(const t::Term& term) {
  if (const auto* p = term.get_if<t::Term::Param>()) return stray_param(p->name);
  if (const auto* b = term.get_if<t::Term::BinderRef>()) return stray_binder(b->name);
  if (const auto* arr = term.get_if<t::Term::Array>()) {
    for (const auto& item : arr->items) {
      if (auto r = residue(item)) return r;
    }
  }
  if (const auto* agg = term.get_if<t::Term::Agg>()) {
    const t::AggExprKind& kind = agg->agg->kind;
    // An aggregation call left unexpanded, for example one inside an array, which expand_operand
    // does not descend into.
    if (const auto* call = kind.get_if<t::Call>()) return stray_call(call->name);
    if (const auto* sum = kind.get_if<t::AggExprKind::Sum>()) {
      if (auto r = residue(sum->var)) return r;
      if (auto r = residue_binders(sum->binders)) return r;
      return residue(*sum->body);
    }
    // Once Call and Sum are ruled out, this path takes the kind to be Count and uses the pointer
    // unchecked.
    const auto* count = kind.get_if<t::AggExprKind::Count>();
    if (auto r = residue_binders(count->binders)) return r;
    return residue(*count->body);
  }
  return std::nullopt;
}

// Serves both predicate arguments and refinement fields, which share the NamedArg shape.
std::optional<Problem> residue_args(const std::vector<t::NamedArg>& args) {
  for (const auto& a : args) {
    if (auto r = residue(a.value)) return r;
  }
  return std::nullopt;
}

// What a condition holds of a macro besides its child conditions.
std::optional<Problem> own_residue(const Condition& c) {
  // The static_assert in the last branch makes a new ConditionKind alternative a compile error
  // until it is sorted into one of these branches.
  return std::visit(
      [&](const auto& k) -> std::optional<Problem> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ConditionKind::Formerly> || std::is_same_v<K, ConditionKind::Previous> ||
                      std::is_same_v<K, ConditionKind::Since>) {
          // Temporal operators contribute only their window; their operand is a child condition
          // reached by the walker.
          return residue(k.within);
        } else if constexpr (std::is_same_v<K, t::Predicate>) {
          return residue_args(k.args);
        } else if constexpr (std::is_same_v<K, ConditionKind::Comparison>) {
          if (auto r = residue(k.lhs)) return r;
          return residue(k.rhs);
        } else if constexpr (std::is_same_v<K, ConditionKind::Exists>) {
          // Only the binder slot is checked here; the body of `exists` is a child condition.
          return residue(k.binder.slot);
        } else if constexpr (std::is_same_v<K, ConditionKind::Tp>) {
          return residue(k.slot);
        } else if constexpr (std::is_same_v<K, t::Call>) {
          return stray_call(k.name);
        } else if constexpr (std::is_same_v<K, ConditionKind::Param>) {
          // `is_binder` tells a `$name` written as a whole condition from a `?name`.
          return k.is_binder ? stray_binder(k.name) : stray_param(k.name);
        } else if constexpr (std::is_same_v<K, ConditionKind::Refinement>) {
          return residue_args(k.fields);
        } else {
          static_assert(std::is_same_v<K, ConditionKind::And> || std::is_same_v<K, ConditionKind::Or> ||
                        std::is_same_v<K, ConditionKind::Not>);
          return std::nullopt;
        }
      },
      c.kind.v);
}

// The first residue in source order: a condition's own parts come before its
// child conditions (t::for_each_condition, iterative). An aggregation in a
// term is reached through the term, one native level per aggregation.
std::optional<Problem> residue(const Condition& root) {
  // for_each_condition cannot stop early. Once `found` is set, own_residue is skipped for the
  // remaining nodes, so the first problem in walk order is kept.
  std::optional<Problem> found;
  t::for_each_condition(root, [&](const Condition& c) {
    if (!found) found = own_residue(c);
  });
  return found;
}

// ---------------------------------------------------------------------------
// Temporal substitution: the state of one expanded `def temporal` call.

struct SubstMaps {
  // The macro's name, used only in error messages.
  std::string macro;
  // Points into the caller's argument vector, which must outlive this map and must not be resized.
  // subst_maps assigns in parameter order, so a later duplicate overwrites an earlier one.
  std::map<std::string, const t::CallArg*> params;  // a repeated name keeps the later argument
  // Memoizes fresh names so that every occurrence of one binder within a single call maps to the
  // same variable.
  std::map<std::string, std::string> renames;
  // Block-relative; BlockExpander::fail shifts it into the policy text.
  Span call_span;  // within the block text

  // The fresh name is the binder name, `$`, and the call's start offset. For example, binder `t`
  // in a call starting at block offset 42 becomes `t$42`, so calls at different offsets get
  // distinct variables.
  std::string gensym_for(const std::string& binder) {
    auto it = renames.find(binder);
    if (it != renames.end()) return it->second;
    std::string fresh = fmt::format("{}${}", binder, call_span.start);
    renames.emplace(binder, fresh);
    return fresh;
  }
};

// The window of a `formerly`, `previous` or `since` node; null for any other.
const t::WithinClause* within_of(const ConditionKind& kind) {
  return std::visit(
      [](const auto& k) -> const t::WithinClause* {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ConditionKind::Formerly> || std::is_same_v<K, ConditionKind::Previous> ||
                      std::is_same_v<K, ConditionKind::Since>) {
          return &k.within;
        } else if constexpr (std::is_same_v<K, ConditionKind::And> || std::is_same_v<K, ConditionKind::Or> ||
                             std::is_same_v<K, ConditionKind::Not> || std::is_same_v<K, t::Predicate> ||
                             std::is_same_v<K, ConditionKind::Comparison> || std::is_same_v<K, ConditionKind::Exists> ||
                             std::is_same_v<K, ConditionKind::Tp> || std::is_same_v<K, t::Call> ||
                             std::is_same_v<K, ConditionKind::Param> || std::is_same_v<K, ConditionKind::Refinement>) {
          return nullptr;
        } else {
          static_assert(quorrel::unhandled<K>);
        }
      },
      kind.v);
}

// Calls `f(child)` on each child condition of `c` in order, unsharing it
// first, and stops at the first failure.
template <typename F>
[[nodiscard]] MacroResult each_child(Condition& c, F&& f) {
  // A default MacroResult is success. After the first failure, for_each_child_box still iterates,
  // but `f` is no longer called.
  MacroResult result;
  t::for_each_child_box(c, [&](Box<Condition>& child) {
    if (result) result = f(*child.mut());
  });
  return result;
}

// Failures of substitution and expansion inside one block are located at the
// call (or node) shifted by the block's start into the policy text.
class BlockExpander {
 public:
  // `block_start` and `block_end` are the block's offsets in the policy text. Spans inside the
  // block are relative to `block_start`.
  BlockExpander(const Registry& reg, std::uint64_t block_start, std::uint64_t block_end)
      : reg_(reg), start_(block_start), end_(block_end) {}

  [[nodiscard]] MacroResult expand_condition(Condition& c);

 private:
  // For example, with a block starting at 100, span 5..12 is reported as 105..112.
  RawMacroError fail(Problem problem, Span span) const {
    return MacroExpandError{problem.code, std::move(problem.args), Span{start_ + span.start, start_ + span.end}}.raw();
  }
  // Used where only a term is at hand and no narrower span is passed. It reports the whole block.
  RawMacroError fail_at_block(Problem problem) const {
    return MacroExpandError{problem.code, std::move(problem.args), Span{start_, end_}}.raw();
  }

  [[nodiscard]] MacroResult expand_call_condition(Condition& c);
  // Replaces a refinement node by its body with the fields folded in.
  [[nodiscard]] MacroResult fold_refinement(Condition& c) const;
  [[nodiscard]] MacroResult expand_operand(t::Term& term);
  [[nodiscard]] MacroResult check_plain_slot(const t::BinderSlot& slot, Span span) const;
  [[nodiscard]] Expected<t::AggExpr> expand_call_to_agg(const t::Call& call);
  [[nodiscard]] MacroResult expand_call_args(std::vector<t::CallArg>& args);
  [[nodiscard]] Expected<SubstMaps> subst_maps(const ast::MacroDef& def, const t::Call& call,
                                               std::vector<t::CallArg>& args);

  // Substitution over a copied body; every node copied from the body takes
  // the call's span.
  [[nodiscard]] MacroResult subst_condition(Condition& c, SubstMaps& m);
  // Everything of a node but its child conditions, a refinement's fields and
  // a whole-condition parameter.
  [[nodiscard]] MacroResult subst_own_parts(ConditionKind& kind, SubstMaps& m);
  [[nodiscard]] MacroResult subst_param_condition(Condition& c, SubstMaps& m);
  [[nodiscard]] MacroResult subst_term(t::Term& term, SubstMaps& m);
  [[nodiscard]] MacroResult subst_agg(t::AggExpr& agg, SubstMaps& m);
  [[nodiscard]] MacroResult subst_slot(t::BinderSlot& slot, SubstMaps& m);
  [[nodiscard]] MacroResult subst_within(t::WithinClause& w, SubstMaps& m);
  [[nodiscard]] Expected<const t::CallArg*> lookup(const std::string& name, const SubstMaps& m) const;

  // Held by reference, so the registry must outlive the expander.
  const Registry& reg_;
  std::uint64_t start_;
  std::uint64_t end_;
};

// A condition's own parts are handled before its child conditions (the
// walkers' order), except a refinement's fields, which come after its body.
MacroResult BlockExpander::expand_condition(Condition& c) {
  // A call in condition position is replaced wholesale by its expanded body.
  if (c.kind.is<t::Call>()) return expand_call_condition(c);    // in condition position
  // Any parameter written directly in a block lies outside a macro body, so it is stray.
  if (const auto* k = c.kind.get_if<ConditionKind::Param>()) {  // as a whole condition
    return std::unexpected(fail(k->is_binder ? stray_binder(k->name) : stray_param(k->name), c.span));
  }
  // A parameter window in written text is stray; only substitution may replace it.
  if (const t::WithinClause* within = within_of(c.kind)) {
    if (const auto* p = std::get_if<t::WithinClause::Param>(&within->v)) {
      return std::unexpected(fail(Problem{MacroExpandCode::kStrayWithinParam, {p->name}}, c.span));
    }
  }
  // Comparison operands are where aggregation calls live. Their bodies are reached through
  // expand_operand, not as child conditions.
  if (auto* k = c.kind.get_if<ConditionKind::Comparison>()) {
    QUORREL_TRY(expand_operand(k->lhs));
    return expand_operand(k->rhs);
  }
  // chain_operands_mut flattens the whole `&&` or `||` chain, so a chain of any length costs one
  // recursion level and a loop.
  if (c.kind.is<ConditionKind::And>() || c.kind.is<ConditionKind::Or>()) {
    for (Condition* operand : t::chain_operands_mut(c)) {
      QUORREL_TRY(expand_condition(*operand));
    }
    return {};
  }
  // Predicate field bindings and binder slots are not visited.
  QUORREL_TRY(each_child(c, [&](Condition& child) { return expand_condition(child); }));
  if (c.kind.is<ConditionKind::Refinement>()) return fold_refinement(c);
  return {};
}

MacroResult BlockExpander::expand_call_condition(Condition& c) {
  // Copied because `c` is overwritten below, and `c.kind` owns the call this would otherwise
  // reference.
  const t::Call call = std::get<t::Call>(c.kind.v);
  const ast::MacroDef* def = reg_.find(call.name);
  if (def == nullptr) {
    return std::unexpected(fail(Problem{MacroExpandCode::kUnknownTemporalMacro, {call.name}}, call.span));
  }
  // Only a `def temporal` whose body is a condition may stand as a condition; the two branches
  // below reject the other body kinds.
  if (def->body.is<ast::MacroBody::Cedar>()) {
    return std::unexpected(fail(Problem{MacroExpandCode::kCedarMacroInCondition, {call.name}}, call.span));
  }
  if (def->body.is<ast::MacroBody::TemporalAgg>()) {
    return std::unexpected(fail(Problem{MacroExpandCode::kAggMacroAsCondition, {call.name}}, call.span));
  }
  // Substitution works on a copy, leaving the registry's definition intact for later calls.
  Condition body = *def->body.get_if<ast::MacroBody::TemporalCondition>();
  // Arity is checked before any argument is expanded. For example, `bind` with two arguments
  // reports "expects 3 argument(s), got 2".
  if (call.args.size() != def->params.size()) {
    return std::unexpected(
        fail(Problem{MacroExpandCode::kArity,
                     {call.name, fmt::to_string(def->params.size()), fmt::to_string(call.args.size())}},
             call.span));
  }
  // A private copy that expand_call_args rewrites in place. The substitution maps point into it,
  // and it lives until the body is substituted.
  std::vector<t::CallArg> args = call.args;
  // subst_maps expands the arguments first, so inner calls finish before the outer body takes them
  // and nothing substituted needs a second pass.
  auto maps = QUORREL_TRY(subst_maps(*def, call, args));
  QUORREL_TRY(subst_condition(body, maps));
  // The new node carries the call's span, set throughout by subst_condition, apart from any
  // substituted argument, which keeps its own spans.
  c = std::move(body);
  return {};
}

// fold_refine locates its error with `at`, leaving the refinement's block-relative span unshifted;
// the shift into policy offsets happens here.
MacroResult BlockExpander::fold_refinement(Condition& c) const {
  const auto& k = std::get<ConditionKind::Refinement>(c.kind.v);
  // `*k.body` is passed by value, so a copy is folded and then replaces `c`.
  auto folded = fold_refine(*k.body, k.fields, k.span);
  if (!folded) {
    return std::unexpected(RawMacroError{std::move(folded.error().message),
                                         Span{start_ + folded.error().span.start, start_ + folded.error().span.end}});
  }
  c = std::move(*folded);
  return {};
}

// In written block text a binder slot must already be a plain name.
MacroResult BlockExpander::check_plain_slot(const t::BinderSlot& slot, Span span) const {
  if (const auto* p = std::get_if<t::BinderSlot::Param>(&slot.v)) {
    return std::unexpected(fail(Problem{MacroExpandCode::kStrayBinderSlotParam, {p->name}}, span));
  }
  if (const auto* b = std::get_if<t::BinderSlot::Binder>(&slot.v)) {
    return std::unexpected(fail(Problem{MacroExpandCode::kStrayBinderSlotBinder, {b->name}}, span));
  }
  return {};
}

// Terms other than parameters, binder references and aggregations are left as they are.
// Aggregations nested in arrays are not expanded here, and residue later reports them.
MacroResult BlockExpander::expand_operand(t::Term& term) {
  if (auto* p = term.get_if<t::Term::Param>()) {
    return std::unexpected(fail_at_block(Problem{MacroExpandCode::kStrayOperandParam, {p->name}}));
  }
  if (auto* b = term.get_if<t::Term::BinderRef>()) {
    return std::unexpected(fail_at_block(Problem{MacroExpandCode::kStrayOperandBinder, {b->name}}));
  }
  auto* agg_term = term.get_if<t::Term::Agg>();
  if (agg_term == nullptr) return {};
  // mut() unshares the box before the aggregation is rewritten.
  t::AggExpr& agg = *agg_term->agg.mut();
  if (const auto* call = agg.kind.get_if<t::Call>()) {
    // The expansion is built completely before `agg` is assigned, because `call` refers into
    // `agg.kind`.
    auto expanded = QUORREL_TRY(expand_call_to_agg(*call));
    agg = std::move(expanded);
    return {};
  }
  // A written `sum` must have plain slots; only its body can hold macro calls.
  if (auto* sum = agg.kind.get_if<t::AggExprKind::Sum>()) {
    QUORREL_TRY(check_plain_slot(sum->var, agg.span));
    for (const auto& b : sum->binders) {
      QUORREL_TRY(check_plain_slot(b.slot, agg.span));
    }
    return expand_condition(*sum->body.mut());
  }
  auto* count = agg.kind.get_if<t::AggExprKind::Count>();
  for (const auto& b : count->binders) {
    QUORREL_TRY(check_plain_slot(b.slot, agg.span));
  }
  return expand_condition(*count->body.mut());
}

// Mirrors expand_call_condition for aggregation macros. It returns the substituted aggregation
// instead of writing it in place.
Expected<t::AggExpr> BlockExpander::expand_call_to_agg(const t::Call& call) {
  const ast::MacroDef* def = reg_.find(call.name);
  if (def == nullptr) {
    return std::unexpected(fail(Problem{MacroExpandCode::kUnknownTemporalMacro, {call.name}}, call.span));
  }
  if (def->body.is<ast::MacroBody::Cedar>()) {
    return std::unexpected(fail(Problem{MacroExpandCode::kCedarMacroInAggregation, {call.name}}, call.span));
  }
  if (def->body.is<ast::MacroBody::TemporalCondition>()) {
    return std::unexpected(fail(Problem{MacroExpandCode::kConditionMacroAsAggregation, {call.name}}, call.span));
  }
  // A copy of the definition's aggregation, which is left untouched for later calls.
  t::AggExpr body = *def->body.get_if<ast::MacroBody::TemporalAgg>();
  if (call.args.size() != def->params.size()) {
    return std::unexpected(
        fail(Problem{MacroExpandCode::kArity,
                     {call.name, fmt::to_string(def->params.size()), fmt::to_string(call.args.size())}},
             call.span));
  }
  std::vector<t::CallArg> args = call.args;
  auto maps = QUORREL_TRY(subst_maps(*def, call, args));
  QUORREL_TRY(subst_agg(body, maps));
  return body;
}

// Expands arguments in place so that outer substitution receives final values. Term and interval
// arguments pass through unchanged.
MacroResult BlockExpander::expand_call_args(std::vector<t::CallArg>& args) {
  for (t::CallArg& arg : args) {
    auto* cond = arg.get_if<Condition>();
    if (cond == nullptr) continue;
    if (const auto* call = cond->kind.get_if<t::Call>()) {
      const ast::MacroDef* def = reg_.find(call->name);
      // A call argument that names an aggregation macro becomes a term holding the expanded
      // aggregation. This lets, for example, `count_within(...)` fill `bind`'s `?A`, which the
      // body uses as a comparison operand.
      if (def != nullptr && def->body.is<ast::MacroBody::TemporalAgg>()) {
        auto agg = QUORREL_TRY(expand_call_to_agg(*call));
        arg = t::CallArg{t::Term{t::Term::Agg{Box<t::AggExpr>(std::move(agg))}}};
        continue;
      }
    }
    // Any other condition argument is expanded where it stands, including unknown calls, which
    // expand_condition then reports.
    QUORREL_TRY(expand_condition(*cond));
  }
  return {};
}

// Arguments are expanded before they are bound, so what a parameter receives is already final.
Expected<SubstMaps> BlockExpander::subst_maps(const ast::MacroDef& def, const t::Call& call,
                                              std::vector<t::CallArg>& args) {
  QUORREL_TRY(expand_call_args(args));
  SubstMaps maps{def.name, {}, {}, call.span};
  // Both bounds are kept even though callers check arity first.
  for (std::size_t i = 0; i < def.params.size() && i < args.size(); ++i) {
    // Stores addresses of elements of `args`. The vector must not grow or shrink while the maps
    // are in use.
    maps.params[def.params[i].name] = &args[i];
  }
  return maps;
}

// A body parameter that matches no declared parameter is reported at the call.
Expected<const t::CallArg*> BlockExpander::lookup(const std::string& name, const SubstMaps& m) const {
  auto it = m.params.find(name);
  if (it == m.params.end()) {
    return std::unexpected(fail(Problem{MacroExpandCode::kUnboundTemporalParam, {name, m.macro}}, m.call_span));
  }
  return it->second;
}

// A literal window is left as it is. A parameter window must receive an interval argument such as
// `1h`.
MacroResult BlockExpander::subst_within(t::WithinClause& w, SubstMaps& m) {
  const auto* p = std::get_if<t::WithinClause::Param>(&w.v);
  if (p == nullptr) return {};
  auto arg = QUORREL_TRY(lookup(p->name, m));
  const auto* interval = (arg)->get_if<t::Interval>();
  if (interval == nullptr) {
    return std::unexpected(fail(Problem{MacroExpandCode::kWithinArgShape, {m.macro, p->name}}, m.call_span));
  }
  w.v = *interval;
  return {};
}

// A macro binder `$x` becomes its per-call fresh name. A parameter slot takes the identifier
// passed at the call; for example, `?k` in count_distinct_within becomes whatever variable the
// caller named.
MacroResult BlockExpander::subst_slot(t::BinderSlot& slot, SubstMaps& m) {
  if (const auto* b = std::get_if<t::BinderSlot::Binder>(&slot.v)) {
    slot.v = t::BinderSlot::Name{m.gensym_for(b->name)};
    return {};
  }
  const auto* p = std::get_if<t::BinderSlot::Param>(&slot.v);
  if (p == nullptr) return {};
  auto arg = QUORREL_TRY(lookup(p->name, m));
  const auto* term = (arg)->get_if<t::Term>();
  const auto* var = term ? term->get_if<t::Term::Var>() : nullptr;
  if (var == nullptr) {
    return std::unexpected(fail(Problem{MacroExpandCode::kBinderArgShape, {m.macro, p->name}}, m.call_span));
  }
  slot.v = t::BinderSlot::Name{var->name};
  return {};
}

// Plain variables and constants fall through unchanged. Arrays and aggregations are walked so the
// parameters inside them are replaced too.
MacroResult BlockExpander::subst_term(t::Term& term, SubstMaps& m) {
  if (const auto* p = term.get_if<t::Term::Param>()) {
    auto arg = QUORREL_TRY(lookup(p->name, m));
    const auto* value = (arg)->get_if<t::Term>();
    if (value == nullptr) {
      return std::unexpected(fail(Problem{MacroExpandCode::kTermArgShape, {m.macro, p->name}}, m.call_span));
    }
    // Copies the argument term. `value` points into the argument vector, not into `term`, so
    // overwriting is fine.
    term = *value;
    return {};
  }
  if (const auto* b = term.get_if<t::Term::BinderRef>()) {
    // A binder reference becomes an ordinary variable with the same fresh name as its binding
    // slot.
    term = t::Term{t::Term::Var{m.gensym_for(b->name)}};
    return {};
  }
  if (auto* arr = term.get_if<t::Term::Array>()) {
    for (auto& item : arr->items) {
      QUORREL_TRY(subst_term(item, m));
    }
    return {};
  }
  if (auto* agg = term.get_if<t::Term::Agg>()) return subst_agg(*agg->agg.mut(), m);
  return {};
}

// The sum variable is substituted first, then the binders, then the body.
MacroResult BlockExpander::subst_agg(t::AggExpr& agg, SubstMaps& m) {
  agg.span = m.call_span;
  if (auto* sum = agg.kind.get_if<t::AggExprKind::Sum>()) {
    QUORREL_TRY(subst_slot(sum->var, m));
    for (auto& b : sum->binders) {
      QUORREL_TRY(subst_slot(b.slot, m));
    }
    return subst_condition(*sum->body.mut(), m);
  }
  if (auto* count = agg.kind.get_if<t::AggExprKind::Count>()) {
    for (auto& b : count->binders) {
      QUORREL_TRY(subst_slot(b.slot, m));
    }
    return subst_condition(*count->body.mut(), m);
  }
  // Reaching this means an aggregation call sat inside a body that the definition checks should
  // have refused.
  invariant_failed("macro bodies hold no macro calls (the definition checks refuse them)");
}

// Same order as expand_condition: own parts, children, a refinement's fields.
MacroResult BlockExpander::subst_condition(Condition& c, SubstMaps& m) {
  // Every copied node is located at the call, because body offsets belong to the definition's
  // text.
  c.span = m.call_span;
  // The `links` are the And/Or nodes joining the chain. They get the call span too, while only the
  // operands are recursed into.
  if (c.kind.is<ConditionKind::And>() || c.kind.is<ConditionKind::Or>()) {
    std::vector<Condition*> links;
    const std::vector<Condition*> operands = t::chain_operands_mut(c, &links);
    for (Condition* link : links) link->span = m.call_span;
    for (Condition* operand : operands) {
      QUORREL_TRY(subst_condition(*operand, m));
    }
    return {};
  }
  if (c.kind.is<t::Call>()) invariant_failed("macro bodies hold no macro calls (the definition checks refuse them)");
  // A whole-condition parameter is replaced by its argument, with no own parts or children of its
  // own to walk.
  if (c.kind.is<ConditionKind::Param>()) return subst_param_condition(c, m);
  QUORREL_TRY(subst_own_parts(c.kind, m));
  QUORREL_TRY(each_child(c, [&](Condition& child) { return subst_condition(child, m); }));
  // Fields are substituted after the body and then folded. The body may be a parameter that has to
  // become a predicate first.
  if (auto* k = c.kind.get_if<ConditionKind::Refinement>()) {
    for (auto& f : k->fields) {
      QUORREL_TRY(subst_term(f.value, m));
    }
    return fold_refinement(c);
  }
  return {};
}

// Replaces parameters and binders in a node's windows, predicate arguments, comparison operands
// and binder slots. Child conditions are handled separately.
MacroResult BlockExpander::subst_own_parts(ConditionKind& kind, SubstMaps& m) {
  return std::visit(
      [&](auto& k) -> MacroResult {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ConditionKind::Formerly> || std::is_same_v<K, ConditionKind::Previous> ||
                      std::is_same_v<K, ConditionKind::Since>) {
          return subst_within(k.within, m);
        } else if constexpr (std::is_same_v<K, t::Predicate>) {
          // A predicate carries its own span, separate from its condition's.
          k.span = m.call_span;
          for (auto& a : k.args) {
            QUORREL_TRY(subst_term(a.value, m));
          }
          return {};
        } else if constexpr (std::is_same_v<K, ConditionKind::Comparison>) {
          QUORREL_TRY(subst_term(k.lhs, m));
          return subst_term(k.rhs, m);
        } else if constexpr (std::is_same_v<K, ConditionKind::Exists>) {
          return subst_slot(k.binder.slot, m);
        } else if constexpr (std::is_same_v<K, ConditionKind::Tp>) {
          return subst_slot(k.slot, m);
        } else if constexpr (std::is_same_v<K, ConditionKind::Refinement>) {
          k.span = m.call_span;  // its fields follow its body
          return {};
        } else {
          static_assert(std::is_same_v<K, ConditionKind::And> || std::is_same_v<K, ConditionKind::Or> ||
                        std::is_same_v<K, ConditionKind::Not> || std::is_same_v<K, t::Call> ||
                        std::is_same_v<K, ConditionKind::Param>);
          return {};
        }
      },
      kind.v);
}

// `k` is a copy because `c`, which owns the Param kind, is overwritten below.
MacroResult BlockExpander::subst_param_condition(Condition& c, SubstMaps& m) {
  const auto k = std::get<ConditionKind::Param>(c.kind.v);
  if (k.is_binder) {
    return std::unexpected(fail(Problem{MacroExpandCode::kBinderAsCondition, {k.name}}, m.call_span));
  }
  auto arg = QUORREL_TRY(lookup(k.name, m));
  const auto* cond = (arg)->get_if<Condition>();
  if (cond == nullptr) {
    return std::unexpected(fail(Problem{MacroExpandCode::kConditionArgShape, {m.macro, k.name}}, m.call_span));
  }
  // The argument keeps its own spans, which point at the argument's text in the block rather than
  // at the call.
  c = *cond;
  return {};
}

// ---------------------------------------------------------------------------
// Policy expressions.

// Expansion and substitution rewrite the tree bottom-up with
// ast::rewrite_bottom_up, which never recurses: a condition or a `def cedar`
// body may be a chain of any length. The first failure in the order a
// recursive walk would finish the nodes is kept; the rest of the walk then
// leaves nodes as they are.

class CedarExpander {
 public:
  // Holds the registry by reference; it must outlive the expander.
  explicit CedarExpander(const Registry& reg) : reg_(reg) {}
  MacroResult expand(Expr& root);

 private:
  // One node whose children are expanded already.
  [[nodiscard]] MacroResult expand_node(Expr& e);
  [[nodiscard]] MacroResult expand_block(t::Temporal& block);
  [[nodiscard]] Expected<Expr> substitute(const ast::MacroDef& def, const Expr& body, std::vector<Expr>& args,
                                          Span call_span);
  const Registry& reg_;
};

// Whether expansion has anything to do in `root`: a macro call, a parameter
// or a temporal block. A tree without any is left as it is, unwalked by the
// rewrite (which would rebuild every node).
bool has_expansion_work(const Expr& root) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (e->kind.is<ExprKind::Param>() || e->kind.is<ExprKind::TemporalBlock>()) return true;
    if (const auto* call = e->kind.get_if<ExprKind::Call>(); call && call->name.find("::") == std::string::npos) {
      return true;
    }
    ast::for_each_child(*e, [&](const Expr& child) { stack.push_back(&child); });
  }
  return false;
}

// rewrite_bottom_up consumes the tree, so `root` is reassigned even on failure. After a failure,
// the callback returns each node unchanged.
MacroResult CedarExpander::expand(Expr& root) {
  if (!has_expansion_work(root)) return {};
  std::optional<RawMacroError> failure;
  root = ast::rewrite_bottom_up(std::move(root), [&](Expr node) {
    if (!failure) {
      if (auto done = expand_node(node); !done) failure = std::move(done.error());
    }
    return node;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// Children are expanded already, so a call's arguments are final before substitution. The rewrite
// does not revisit the node that replaces the call.
MacroResult CedarExpander::expand_node(Expr& e) {
  ExprKind& kind = e.kind;
  if (const auto* p = kind.get_if<ExprKind::Param>()) {
    return std::unexpected(at(Problem{MacroExpandCode::kStrayParam, {p->name}}, e.span));
  }
  // A temporal block is expanded in place by its own expander, with spans relative to the block.
  if (auto* block = kind.get_if<ExprKind::TemporalBlock>()) return expand_block(*block->temporal.mut());
  auto* call = kind.get_if<ExprKind::Call>();
  if (call == nullptr) return {};
  // Names containing `::` are left as written and are never looked up in the registry.
  if (call->name.find("::") != std::string::npos) return {};
  const ast::MacroDef* def = reg_.find(call->name);
  if (def == nullptr) {
    return std::unexpected(at(Problem{MacroExpandCode::kUnknownFunction, {call->name}}, e.span));
  }
  const auto* body = def->body.get_if<ast::MacroBody::Cedar>();
  if (body == nullptr) {
    return std::unexpected(at(Problem{MacroExpandCode::kTemporalMacroInCedar, {call->name}}, e.span));
  }
  // as_raw converts the arity checker's error into the raw form this file returns.
  QUORREL_TRY(as_raw(check_arity(*def, call->args.size(), e.span)));
  // The arguments are moved out because `e`, which owns the call, is replaced by the substituted
  // copy below.
  std::vector<Expr> args = std::move(call->args);
  auto result = QUORREL_TRY(substitute(*def, *body, args, e.span));
  e = std::move(result);
  return {};
}

// A copy of `body` with each parameter replaced by its argument (kind and
// span of the argument, never substituted again). Body offsets index the
// definition's text, not the policy: every other node of the copy is located
// at the call.
Expected<Expr> CedarExpander::substitute(const ast::MacroDef& def, const Expr& body, std::vector<Expr>& args,
                                         Span call_span) {
  // A later duplicate parameter name overwrites an earlier one, as in the temporal maps.
  std::map<std::string, const Expr*> params;
  for (std::size_t i = 0; i < def.params.size() && i < args.size(); ++i) params[def.params[i].name] = &args[i];
  std::optional<RawMacroError> failure;
  // Rewrites a copy of the const body, so the definition stays reusable. A returned argument copy
  // is not walked again by the rewrite.
  Expr copy = ast::rewrite_bottom_up(body, [&](Expr node) {
    if (failure) return node;
    if (const auto* p = node.kind.get_if<ExprKind::Param>()) {
      auto it = params.find(p->name);
      if (it != params.end()) return *it->second;
      failure = at(Problem{MacroExpandCode::kUnboundCedarParam, {p->name}}, call_span);
      return node;
    }
    // Only non-parameter nodes are moved to the call. Substituted arguments keep their original
    // spans.
    node.span = call_span;
    return node;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return copy;
}

// All checks after expansion report over the whole block span.
MacroResult CedarExpander::expand_block(t::Temporal& block) {
  BlockExpander expander(reg_, block.start, block.end);
  QUORREL_TRY(expander.expand_condition(block.condition));
  auto fail = [&](Problem problem) {
    return std::unexpected(MacroExpandError{problem.code, std::move(problem.args), Span{block.start, block.end}}.raw());
  };
  // The budget caps the walk, so an exponentially grown block is rejected without being fully
  // counted.
  if (count_nodes(block.condition, kMaxExpandedNodes) > kMaxExpandedNodes) {
    return fail(Problem{MacroExpandCode::kBlockTooLarge, {fmt::to_string(kMaxExpandedNodes)}});
  }
  // The nesting check runs before residue. Residue recurses natively per aggregation level, so the
  // depth has to be bounded first.
  auto checked = t::check_nesting(block.condition);
  if (checked) {
    if (auto r = residue(block.condition)) return fail(std::move(*r));
    // Each later check runs only if every earlier one passed. Only the first failure's message is
    // kept.
    checked = t::check_condition(block.condition, {});
  }
  if (checked) checked = t::check_leaf_closed(block.condition);
  if (checked) checked = t::check_demands(block.condition);
  if (!checked) return fail(Problem{MacroExpandCode::kBlockCheckFailed, {checked.error().message()}});
  return {};
}

}  // namespace

// `code` picks the template, and arg(i) reads the i-th stored argument.
std::string MacroExpandError::message() const {
  auto arg = [&](std::size_t i) -> const std::string& { return message_arg(args, i); };
  switch (code) {
    case MacroExpandCode::kStrayParam:
      return fmt::format("stray macro parameter reference `?{}` outside a macro body", arg(0));
    case MacroExpandCode::kStrayBinder:
      return fmt::format("stray macro binder reference `${}` outside a macro body", arg(0));
    case MacroExpandCode::kStrayCall:
      return fmt::format(
          "macro call `{}` is not allowed in this position (only conditions and comparison operands may "
          "call macros)",
          arg(0));
    case MacroExpandCode::kStrayWithinParam:
      return fmt::format("stray macro parameter reference `?{}` in a `within` position outside a macro body", arg(0));
    case MacroExpandCode::kStrayBinderSlotParam:
      return fmt::format("stray macro parameter reference `?{}` in a binder position outside a macro body", arg(0));
    case MacroExpandCode::kStrayBinderSlotBinder:
      return fmt::format("stray macro binder reference `${}` in a binder position outside a macro body", arg(0));
    case MacroExpandCode::kStrayOperandParam:
      return fmt::format("stray macro parameter reference `?{}` in a comparison-operand position outside a macro body",
                         arg(0));
    case MacroExpandCode::kStrayOperandBinder:
      return fmt::format("stray macro binder reference `${}` in a comparison-operand position outside a macro body",
                         arg(0));
    case MacroExpandCode::kUnknownTemporalMacro:
      return fmt::format("unknown macro `{}` (no declared `def temporal`)", arg(0));
    case MacroExpandCode::kCedarMacroInCondition:
      return fmt::format("macro `{}` is a cedar macro and cannot be called in a temporal condition position", arg(0));
    case MacroExpandCode::kAggMacroAsCondition:
      return fmt::format(
          "macro `{}` is an aggregation macro; it must appear as a comparison operand (e.g. "
          "`exists (n: Long). ((…) == n && n > 0)`), not as a standalone condition",
          arg(0));
    case MacroExpandCode::kCedarMacroInAggregation:
      return fmt::format("macro `{}` is a cedar macro and cannot be called in an aggregation position", arg(0));
    case MacroExpandCode::kConditionMacroAsAggregation:
      return fmt::format(
          "macro `{}` is a condition macro and cannot be used as an "
          "aggregation value (a comparison operand); use it in a "
          "condition position instead",
          arg(0));
    case MacroExpandCode::kArity:
      return fmt::format("macro `{}` expects {} argument(s), got {}", arg(0), arg(1), arg(2));
    case MacroExpandCode::kUnboundTemporalParam:
      return fmt::format("unbound macro parameter `?{}` in body of `{}`", arg(0), arg(1));
    case MacroExpandCode::kWithinArgShape:
      return fmt::format(
          "macro `{}` parameter `?{}` is used in a `within` position; the "
          "call-site argument must be an interval literal `<n><unit>` "
          "(e.g. `1h`)",
          arg(0), arg(1));
    case MacroExpandCode::kBinderArgShape:
      return fmt::format(
          "macro `{}` parameter `?{}` is used in a binder position, so the "
          "call-site argument must be a single identifier",
          arg(0), arg(1));
    case MacroExpandCode::kTermArgShape:
      return fmt::format(
          "macro `{}` parameter `?{}` used in a term position; the "
          "call-site argument has the wrong shape",
          arg(0), arg(1));
    case MacroExpandCode::kConditionArgShape:
      return fmt::format(
          "macro `{}` parameter `?{}` is used in a condition position, so "
          "the call-site argument must be a temporal condition (got a "
          "different shape)",
          arg(0), arg(1));
    case MacroExpandCode::kBinderAsCondition:
      return fmt::format("macro binder `${}` used as a whole condition has no meaning", arg(0));
    case MacroExpandCode::kRefinementTarget:
      // `{{` and `}}` are fmt escapes, so the message shows literal braces.
      return fmt::format(
          "a `{{ … }}` field-injection applies only to a single predicate, but "
          "the refined term is {}",
          arg(0));
    case MacroExpandCode::kUnknownFunction:
      return fmt::format(
          "unknown function or macro `{}` (not a Cedar built-in and not a "
          "declared macro)",
          arg(0));
    case MacroExpandCode::kTemporalMacroInCedar:
      return fmt::format("macro `{}` is a temporal macro and cannot be called in a cedar expression position", arg(0));
    case MacroExpandCode::kUnboundCedarParam: return fmt::format("unbound macro parameter `?{}` in macro body", arg(0));
    case MacroExpandCode::kBlockTooLarge:
      return fmt::format("temporal condition is too large after macro expansion (more than {} nodes)", arg(0));
    case MacroExpandCode::kBlockCheckFailed:
      return fmt::format("temporal binding check failed after expansion: {}", arg(0));
    case MacroExpandCode::kConditionTooLarge:
      return fmt::format(
          "policy condition is too large after macro expansion (expansion "
          "adds more than {} nodes)",
          arg(0));
    case MacroExpandCode::kConditionTooDeep:
      return fmt::format(
          "policy condition is nested too deeply after macro expansion "
          "(more than {} levels)",
          arg(0));
  }
  // Reached only for a code value outside the enumerators, since every enumerator returns above.
  invariant_failed("a macro expansion code outside its enum");
}

// Appends the fields after the predicate's existing arguments; anything but a predicate is
// rejected. The error span is returned as given, and BlockExpander::fold_refinement shifts it.
std::expected<Condition, RawMacroError> fold_refine(Condition cond, const std::vector<t::NamedArg>& fields, Span span) {
  if (auto* pred = cond.kind.get_if<t::Predicate>()) {
    // Field names are not checked against the existing arguments here, so a repeated name stays
    // twice.
    pred->args.insert(pred->args.end(), fields.begin(), fields.end());
    return cond;
  }
  return std::unexpected(at(Problem{MacroExpandCode::kRefinementTarget, {std::string(cond.kind.describe())}}, span));
}

// The registry and each definition are checked before any policy is touched, so a bad definition
// fails the set even if nothing calls it.
MacroResult expand(ast::PolicySet& set) {
  auto reg = Registry::build(set.macros);
  if (!reg) return std::unexpected(reg.error().raw());
  for (const ast::MacroDef& def : set.macros) {
    QUORREL_TRY(as_raw(check_def(def)));
  }
  CedarExpander expander(*reg);
  for (ast::Policy& policy : set.policies) {
    for (ast::Cond& cond : policy.conds) {
      // The written tree is as large as its text allows; the budget bounds
      // what expansion adds to it (nested calls compose bodies, so that can
      // grow exponentially).
      const std::size_t written = count_expr_nodes(cond.body, std::numeric_limits<std::size_t>::max());
      QUORREL_TRY(expander.expand(cond.body));
      // For example, with 30 written nodes the expanded condition fails only if it exceeds 30 plus
      // kMaxExpandedNodes.
      if (count_expr_nodes(cond.body, written + kMaxExpandedNodes) > written + kMaxExpandedNodes) {
        return std::unexpected(
            at(Problem{MacroExpandCode::kConditionTooLarge, {fmt::to_string(kMaxExpandedNodes)}}, cond.span));
      }
      // Expansion can deepen a tree as well as widen it, so depth is checked after each condition
      // is expanded.
      if (ast::nesting_depth(cond.body) > kMaxNesting) {
        return std::unexpected(
            at(Problem{MacroExpandCode::kConditionTooDeep, {fmt::to_string(kMaxNesting)}}, cond.span));
      }
    }
  }
  // Reached only when every condition expanded. An early failure leaves the definitions in the
  // set.
  set.macros.clear();
  return {};
}

}  // namespace quorrel::macros
