// The typechecker, once per request environment. It follows Cedar's rules:
//
// - Every expression has a type (or none, after an error that leaves it
//   unknown) and a set of capabilities: the attributes and tags it proves
//   present when it is true (`e has a`, `e.hasTag(t)`). `&&` passes the
//   left side's capabilities to the right side; `||` keeps those both sides
//   prove; `if` passes the condition's to the `then` branch.
// - Booleans have the singleton types True and False. `false && X`,
//   `true || X` and `if true/false` leave the skipped operand unchecked.
// - An error does not stop checking: the failed expression goes on with the
//   type it was found to have, so one policy can give several errors.
//
// Walks: `&&`, `||` and arithmetic chains are checked along their left spine
// with a loop (a flat chain of any length builds a deep tree); every other
// nesting is recursive, bounded by the project's nesting limit.
#include "platform/cedar/validator/typecheck_internal.h"

#include <algorithm>

#include "platform/base/limits.h"
#include "platform/cedar/escape.h"
#include "platform/cedar/extensions.h"
#include "platform/cedar/id.h"
#include "platform/cedar/validator/ext_literal.h"

namespace cedar::validation {

namespace {

// Maps a type name from an extension function's signature to a validator type: `Bool`, `Long` and
// `String` become their primitive kinds, and any other name is taken as an extension type of that
// name.
ValidatorType type_of_sig(std::string_view name) {
  if (name == "Bool") return T(ValidatorTypeKind::Bool);
  if (name == "Long") return T(ValidatorTypeKind::Long);
  if (name == "String") return T(ValidatorTypeKind::String);
  return ValidatorType::extension_type(std::string(name));
}

}  // namespace

// Turns a hint code chosen by the help functions below into the help text of an unexpected-type
// error. `Help::None` gives no text, as does a value outside the listed codes, which falls through
// to the final return.
std::optional<std::string> help_text(Help h) {
  switch (h) {
    case Help::None: return std::nullopt;
    case Help::TryUsingEqEmpty: return "try using `== \"\"` to test if a string is empty";
    case Help::TryUsingIs: return "try using `is` to test for an entity type";
    case Help::TryUsingIn: return "try using `in` for entity hierarchy membership";
    case Help::TryUsingHas: return "try using `has` to test for an attribute";
    case Help::TryUsingLike: return "try using `like` to examine the contents of a string";
    case Help::TryUsingContains:
      return "try using `contains`, `containsAny`, or `containsAll` to examine the contents of a set";
    case Help::TryUsingSingleContains: return "try using `contains` to test if a single element is in a set";
    case Help::TypeTestNotSupported: return "Cedar only supports run time type tests for entities";
    case Help::Concat: return "Cedar does not support string concatenation";
    case Help::SetOps: return "Cedar does not support computing the union, intersection, or difference of sets";
  }
  return std::nullopt;
}

// Reports operands that have no least upper bound. The list names each distinct type once, in
// compare_types order, and is joined in English: two types read `A and B`, three read `A, B, and
// C`, and duplicates that collapse to one type print that type alone. `context` names the operands
// in the message, and the hint explains why the bound failed.
void Checker::incompatible(const std::optional<Loc>& loc, std::vector<ValidatorType> types, LubHint hint,
                           std::string_view context) {
  // std::unique only drops adjacent equals, so the sort must come first for every duplicate to be
  // removed.
  std::sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return compare_types(a, b) < 0; });
  types.erase(
      std::unique(types.begin(), types.end(), [](const auto& a, const auto& b) { return compare_types(a, b) == 0; }),
      types.end());
  std::string list;
  for (std::size_t i = 0; i < types.size(); ++i) {
    // For three types, i = 1 adds `, ` and i = 2 adds `, and `; for two types, i = 1 adds ` and `.
    if (i) list += (i + 1 == types.size()) ? (types.size() == 2 ? " and " : ", and ") : ", ";
    list += display_type(types[i]);
  }
  error(FindingKind::IncompatibleTypes, fmt::format("the types {} are not compatible", list),
        fmt::format("for policy `{}`, {} must have compatible types. {}", pid_, context, lub_hint_text(hint)), loc);
}

// Checks `e` and tests its type against `expected`. A typeless answer is passed on as failed with
// no second report. On a mismatch the error carries the hint `help` picks from the actual type.
// The answer keeps that actual type but is failed and proves nothing, so the caller can go on
// checking with it.
Ans Checker::expect(const Expr& e, const Caps& prior, const ValidatorType& expected, HelpFn help) {
  Ans a = check(e, prior);
  if (!a.ty) return Ans{std::nullopt, false, {}};
  if (!is_subtype(*a.ty, expected)) {
    unexpected(e, display_type(expected), *a.ty, help(*a.ty));
    a.ok = false;
    a.caps.clear();
  }
  return a;
}

// Like expect, but passes when the type is a subtype of any one of `expected`. When nothing
// matches, the message lists every expected type in the order given, joined by `, or `.
Ans Checker::expect_one_of(const Expr& e, const Caps& prior, const std::vector<ValidatorType>& expected, HelpFn help) {
  Ans a = check(e, prior);
  if (!a.ty) return Ans{std::nullopt, false, {}};
  for (const auto& t : expected) {
    if (is_subtype(*a.ty, t)) return a;
  }
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) list += (i ? ", or " : "") + display_type(expected[i]);
  unexpected(e, list, *a.ty, help(*a.ty));
  a.ok = false;
  a.caps.clear();
  return a;
}

// Every nested operand is checked through here, so `depth_` counts the active nested checks.
// Reaching kMaxNesting reports one nesting error and sets `too_deep_`. While that flag stays set,
// each later call returns typeless and failed at once with no further finding, so the rest of the
// walk unwinds quickly.
Ans Checker::check(const Expr& e, const Caps& prior) {
  if (too_deep_) return Ans{std::nullopt, false, {}};
  if (depth_ >= quorrel::kMaxNesting) {
    too_deep_ = true;
    error(FindingKind::NestingLimit,
          fmt::format("for policy `{}`, the policy is nested too deeply to validate (more than {} levels)", pid_,
                      quorrel::kMaxNesting),
          std::nullopt, e.loc);
    return Ans{std::nullopt, false, {}};
  }
  // The count rises only around check_node, so it measures the current path, not the number of
  // nodes seen.
  ++depth_;
  Ans a = check_node(e, prior);
  --depth_;
  // What a failed expression proves is not used further on.
  if (!a.ok) a.caps.clear();
  return a;
}

// `&&` and `||`. A failed operand passes no capabilities on, and a failed
// result proves nothing. An operand of another type than Bool (reported) or
// of no type counts as unknown: the result is then Bool, unless the other
// operand decides it the usual way only when both are known (`1 && false` is
// Bool, `(1 == 1) && false` is False).
//
// A right operand that is itself a conjunction (`a && (b && c)`, as the
// clauses of a policy are joined) is walked down with a loop and the links
// combined on the way back, so any number of clauses stays within the
// nesting limit.
Ans Checker::and_step(Ans left, const Expr& right, const Caps& prior) {
  // `lefts` holds the answer of each link whose right side was a further conjunction, outermost
  // first. For `a && (b && c)` it ends as [a], and the loop leaves `result` as the combination of
  // b and c, which the unwind below then joins with a.
  std::vector<Ans> lefts;
  const Expr* next = &right;
  // What the operands so far prove, beside `prior` (copied only once the
  // chain goes on).
  const Caps* scope = &prior;
  Caps proved;
  Ans result;
  while (true) {
    // A False left stops the walk: the rest of the chain is left unchecked, and the result is
    // False and proves nothing, since it is never true. Because this test comes before the push,
    // no entry of `lefts` and no left handed to and_result here is ever False.
    if (is_kind(left.ty, ValidatorTypeKind::False)) {
      result = Ans{T(ValidatorTypeKind::False), left.ok, {}};
      break;
    }
    // A failed left passes no capabilities to the links after it.
    if (!left.ok) left.caps.clear();
    // `scope` first points at `prior`, so nothing is copied for a single link. Afterwards it
    // points at `proved`, which gains each checked left's capabilities in turn, so c in `a && (b
    // && c)` sees what both a and b prove.
    proved = caps_union(*scope, left.caps);
    scope = &proved;
    const auto* inner = next->as<expr::And>();
    // Once the nesting limit is hit, the loop stops unrolling; the remaining right side goes to
    // expect, which returns typeless at once.
    if (!inner || too_deep_) {
      result = and_result(std::move(left), expect(*next, proved, T(ValidatorTypeKind::Bool)));
      break;
    }
    lefts.push_back(std::move(left));
    left = expect(*inner->left, proved, T(ValidatorTypeKind::Bool));
    next = inner->right.get();
  }
  // Combines from innermost to outermost; an intermediate result that failed passes no
  // capabilities to the next combination.
  for (auto it = lefts.rbegin(); it != lefts.rend(); ++it) {
    if (!result.ok) result.caps.clear();
    result = and_result(std::move(*it), std::move(result));
  }
  return result;
}

// `left && r` from the answers of both sides.
Ans Checker::and_result(Ans left, Ans r) {
  // The answer is ok only when both sides are ok and typed, and only then does it carry the union
  // of both sides' capabilities. A side counts as known when it is typed as Bool or one of its
  // singletons. An unknown side leaves plain Bool. Otherwise the singletons decide: True && False
  // is False with no capabilities, True && x takes x's type, x && True takes x's type, and two
  // Bools stay Bool.
  bool ok = left.ok && r.ok && left.ty && r.ty;
  Caps caps = ok ? caps_union(left.caps, r.caps) : Caps{};
  auto known = [](const TypeRef& t) { return t && is_subtype(*t, T(ValidatorTypeKind::Bool)); };
  if (!known(left.ty) || !known(r.ty)) return Ans{T(ValidatorTypeKind::Bool), ok, std::move(caps)};
  if (is_kind(r.ty, ValidatorTypeKind::False)) return Ans{T(ValidatorTypeKind::False), ok, {}};
  if (is_kind(left.ty, ValidatorTypeKind::True)) return Ans{std::move(r.ty), ok, std::move(caps)};
  if (is_kind(r.ty, ValidatorTypeKind::True)) return Ans{std::move(left.ty), ok, std::move(caps)};
  return Ans{T(ValidatorTypeKind::Bool), ok, std::move(caps)};
}

Ans Checker::or_step(Ans left, const Expr& right, const Caps& prior) {
  // A True left decides the result: the right side is skipped, and the left's capabilities pass on
  // if it was ok. Otherwise the right side is checked under `prior` alone, because it runs only
  // when the left is false and so can rely on nothing the left proves.
  if (is_kind(left.ty, ValidatorTypeKind::True))
    return Ans{T(ValidatorTypeKind::True), left.ok, left.ok ? left.caps : Caps{}};
  Ans r = expect(right, prior, T(ValidatorTypeKind::Bool));
  // Capabilities are kept only on an ok result. When the right is True, or neither side is a
  // singleton, the result keeps only what both sides prove: `x has a || x has a` proves a, while
  // `x has a || x has b` proves neither. Otherwise a False side hands over the other side's type
  // and capabilities, since only that side can make the result true.
  bool ok = left.ok && r.ok && left.ty && r.ty;
  auto result = [&](TypeRef t, Caps caps) { return Ans{std::move(t), ok, ok ? std::move(caps) : Caps{}}; };
  auto known = [](const TypeRef& t) { return t && is_subtype(*t, T(ValidatorTypeKind::Bool)); };
  if (!known(left.ty) || !known(r.ty)) return result(T(ValidatorTypeKind::Bool), {});
  if (is_kind(r.ty, ValidatorTypeKind::True))
    return result(T(ValidatorTypeKind::True), caps_intersection(left.caps, r.caps));
  if (is_kind(left.ty, ValidatorTypeKind::False)) return result(std::move(r.ty), r.caps);
  if (is_kind(r.ty, ValidatorTypeKind::False)) return result(std::move(left.ty), left.caps);
  return result(T(ValidatorTypeKind::Bool), caps_intersection(left.caps, r.caps));
}

namespace {

// Hints for a non-Long operand: for `+`, a set or a string points out that union and concatenation
// do not exist. The other operators give a hint only for sets.
Help arith_help_add(const ValidatorType& t) {
  if (t.kind == ValidatorTypeKind::Set) return Help::SetOps;
  if (t.kind == ValidatorTypeKind::String) return Help::Concat;
  return Help::None;
}
Help arith_help(const ValidatorType& t) { return t.kind == ValidatorTypeKind::Set ? Help::SetOps : Help::None; }

}  // namespace

// Applies one arithmetic node to a left answer that was already checked. The left is only tested
// here, against `left_expr`, so the error points at that operand; a typeless left was reported
// where it failed and gets no second report. The result is Long even after an error, so a chain
// like `(s + 1) * 2` reports the bad operand once rather than at every link. The result is ok only
// with a typed Long left and an ok right, and arithmetic proves nothing.
Ans Checker::arith_step(const Expr&, BinaryOp op, Ans left, const Expr& left_expr, const Expr& right,
                        const Caps& prior) {
  HelpFn help = op == BinaryOp::Add ? arith_help_add : arith_help;
  if (left.ty && !is_subtype(*left.ty, T(ValidatorTypeKind::Long))) {
    unexpected(left_expr, "Long", *left.ty, help(*left.ty));
    left.ok = false;
  }
  Ans r = expect(right, prior, T(ValidatorTypeKind::Long), help);
  return Ans{T(ValidatorTypeKind::Long), left.ty.has_value() && left.ok && r.ok, {}};
}

namespace {

// The operators that share one left-spine walk in check_chain; comparisons, `in` and the other
// binary operators never join an arithmetic spine.
bool is_arith(const Expr& e) {
  const auto* b = e.as<expr::BinaryApp>();
  return b && (b->op == BinaryOp::Add || b->op == BinaryOp::Sub || b->op == BinaryOp::Mul);
}

}  // namespace

// `&&`, `||` and arithmetic: walk down the left spine of nodes of the same
// family, check the leftmost operand, then apply the nodes bottom-up.
Ans Checker::check_chain(const Expr& e, const Caps& prior) {
  // `same_family` is fixed by the root. `&&` and `||` share one spine, so `(a && b) || c` walks
  // Or, then And, down to a; `+`, `-` and `*` share another. The leftmost operand outside the
  // family is checked once: as a Bool for a logical chain, and plainly for arithmetic, where
  // arith_step does the Long test.
  std::vector<const Expr*> spine;
  const Expr* cur = &e;
  auto same_family = [&](const Expr& x) {
    if (e.as<expr::And>() || e.as<expr::Or>()) return x.as<expr::And>() != nullptr || x.as<expr::Or>() != nullptr;
    return is_arith(x);
  };
  while (same_family(*cur)) {
    spine.push_back(cur);
    if (const auto* a = cur->as<expr::And>())
      cur = a->left.get();
    else if (const auto* o = cur->as<expr::Or>())
      cur = o->left.get();
    else
      cur = cur->as<expr::BinaryApp>()->left.get();
  }
  bool logical = e.as<expr::And>() || e.as<expr::Or>();
  Ans acc = logical ? expect(*cur, prior, T(ValidatorTypeKind::Bool)) : check(*cur, prior);
  const Expr* left_expr = cur;
  // Nodes are applied innermost first. `left_expr` tracks the subtree that forms the next node's
  // left operand. For `1 + 2 - x` (Sub over Add), the Add applies with left 1 and right 2, then
  // the Sub applies with the whole Add node as its left operand and x as its right.
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    const Expr& node = **it;
    // Each right operand is checked against `prior`; capabilities that flow along `&&` travel in
    // `acc`.
    if (const auto* a = node.as<expr::And>()) {
      acc = and_step(std::move(acc), *a->right, prior);
    } else if (const auto* o = node.as<expr::Or>()) {
      acc = or_step(std::move(acc), *o->right, prior);
    } else {
      const auto* b = node.as<expr::BinaryApp>();
      acc = arith_step(node, b->op, std::move(acc), *left_expr, *b->right, prior);
    }
    left_expr = &node;
  }
  return acc;
}

// An entity uid known while checking: an entity literal, or the `action` variable, whose uid is
// the current environment's action. A missing environment, or an action whose type name does not
// parse as an entity type, gives nothing.
std::optional<EntityUIDRef> Checker::uid_of(const Expr& e) {
  if (const auto* l = e.as<expr::Lit>()) {
    if (const auto* u = std::get_if<EntityUIDRef>(&l->value)) return *u;
  }
  if (const auto* v = e.as<expr::VarRef>(); v && v->var == Var::Action && env_) {
    auto type = EntityType::parse(env_->action->uid.type);
    if (type) return EntityUID::make(*type, Str(env_->action->uid.id));
  }
  return std::nullopt;
}

namespace {

// The boolean literal Cedar's parser makes of `&&` and `||` over boolean
// literals only (`true && false` is the literal `false`; `false && x` stays
// as written). Iterative: a flat chain of any length builds a deep tree.
std::optional<bool> folded_bool(const Expr& e) {
  if (!e.as<expr::And>() && !e.as<expr::Or>()) return std::nullopt;
  // `order` is a breadth-first listing, so every node comes before its children; any leaf that is
  // not a boolean literal stops the fold. For `true && (false || true)` it is [And, true, Or,
  // false, true].
  std::vector<const Expr*> order{&e};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Expr* x = order[i];
    if (const auto* a = x->as<expr::And>()) {
      order.push_back(a->left.get()), order.push_back(a->right.get());
    } else if (const auto* o = x->as<expr::Or>()) {
      order.push_back(o->left.get()), order.push_back(o->right.get());
    } else if (const auto* lit = x->as<expr::Lit>(); !lit || !std::holds_alternative<bool>(lit->value)) {
      return std::nullopt;
    }
  }
  std::unordered_map<const Expr*, bool> value;
  // Walking `order` backwards sets each child's value before its parent reads it. Both sides are
  // evaluated without short-circuit, which gives the same value because every leaf is a literal;
  // the example yields Or = true, then And = true.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Expr* x = *it;
    if (const auto* a = x->as<expr::And>())
      value[x] = value[a->left.get()] && value[a->right.get()];
    else if (const auto* o = x->as<expr::Or>())
      value[x] = value[o->left.get()] || value[o->right.get()];
    else
      value[x] = std::get<bool>(x->as<expr::Lit>()->value);
  }
  return value[&e];
}

// The literal `e` is in Cedar's tree, if any; `store` holds a folded one.
const Literal* literal_of(const Expr& e, std::optional<Literal>& store) {
  if (const auto* lit = e.as<expr::Lit>()) return &lit->value;
  // A folded chain is stored in `store`, so the returned pointer is valid only while the caller's
  // `store` lives.
  if (auto b = folded_bool(e)) return &store.emplace(*b);
  return nullptr;

}  // namespace

}  // namespace

// Decides `==` to a singleton where the operands settle it, and to Bool otherwise. Entity operands
// whose type lists share no name can never be equal, so the result is False; an empty list means
// any entity type and skips this test. Two known uids are compared by value. Two literals, with
// boolean chains folded first, are compared by literal_equal, and the right literal is looked for
// only when the left is one.
ValidatorType Checker::equality_type(const Expr& l, const TypeRef& lt, const Expr& r, const TypeRef& rt) {
  if (lt && rt && lt->kind == ValidatorTypeKind::Entity && rt->kind == ValidatorTypeKind::Entity &&
      !lt->entity_types.empty() && !rt->entity_types.empty()) {
    bool common = false;
    for (const auto& t : lt->entity_types) {
      if (std::find(rt->entity_types.begin(), rt->entity_types.end(), t) != rt->entity_types.end()) common = true;
    }
    if (!common) return T(ValidatorTypeKind::False);
  }
  auto lu = uid_of(l), ru = uid_of(r);
  if (lu && ru) return T(**lu == **ru ? ValidatorTypeKind::True : ValidatorTypeKind::False);
  std::optional<Literal> lstore, rstore;
  const Literal* ll = literal_of(l, lstore);
  const Literal* rl = ll ? literal_of(r, rstore) : nullptr;
  if (ll && rl) return T(literal_equal(*ll, *rl) ? ValidatorTypeKind::True : ValidatorTypeKind::False);
  return T(ValidatorTypeKind::Bool);
}

// Types `l in r` once both sides have passed check_in's tests. First case: the right side is a
// known uid (see uid_of) or a set made only of such uids, and the left is `principal` or
// `resource`. The answer is then Bool if the variable's type in this environment may be a member
// of any listed type, and False otherwise. It is never True, because the concrete entity's parents
// are not known here.
std::optional<ValidatorType> Checker::in_type(const Expr& l, const ValidatorType& lt, const Expr& r,
                                              const ValidatorType& rt) {
  // The right side as entity literals, when it is one or a set of them.
  std::vector<EntityUIDRef> rhs_uids;
  bool rhs_literals = false;
  if (auto u = uid_of(r)) {
    rhs_uids.push_back(*u), rhs_literals = true;
  } else if (const auto* s = r.as<expr::Set>()) {
    rhs_literals = true;
    for (const Expr& el : s->elems) {
      auto eu = uid_of(el);
      if (!eu) {
        rhs_literals = false;
        break;
      }
      rhs_uids.push_back(*eu);
    }
  }
  const auto* var = l.as<expr::VarRef>();
  if (rhs_literals && var && (var->var == Var::Principal || var->var == Var::Resource) && env_) {
    const std::string& member = var->var == Var::Principal ? *env_->principal : *env_->resource;
    for (const auto& u : rhs_uids) {
      if (schema_.may_be_member(member, u->type().to_string())) return T(ValidatorTypeKind::Bool);
    }
    return T(ValidatorTypeKind::False);
  }
  // A known action uid on the left is decided exactly from the schema's action hierarchy. In an
  // environment for action `read`, `action in [Action::"read"]` is True, and a list naming neither
  // that action nor any action it descends from is False.
  auto lu = uid_of(l);
  if (rhs_literals && lu && is_action_type(lu->get()->type())) {
    ActionUid lid = action_uid_of(**lu);
    for (const auto& u : rhs_uids) {
      ActionUid rid = action_uid_of(*u);
      if (rid == lid) return T(ValidatorTypeKind::True);
      if (schema_.action_is_descendant(lid, rid)) {
        return T(ValidatorTypeKind::True);
      }
    }
    return T(ValidatorTypeKind::False);
  }
  // Otherwise the types decide. A set is judged by its element type. A set of unknown element
  // type, or an entity of any type, gives Bool. False results only when no left type may be a
  // member of any right type.
  const std::vector<std::string>& ls = lt.entity_types;
  const ValidatorType* re = &rt;
  if (rt.kind == ValidatorTypeKind::Set) {
    if (!rt.element) return T(ValidatorTypeKind::Bool);
    re = &**rt.element;
  }
  const std::vector<std::string>& rs = re->entity_types;
  if (ls.empty() || rs.empty()) return T(ValidatorTypeKind::Bool);
  for (const auto& a : ls) {
    for (const auto& b : rs) {
      if (schema_.may_be_member(a, b)) return T(ValidatorTypeKind::Bool);
    }
  }
  return T(ValidatorTypeKind::False);
}

namespace {

// Hints for the operands of `in`: a non-entity left always suggests `contains`; on the right, a
// set suggests `contains` and a string suggests `like`.
Help in_lhs_help(const ValidatorType&) { return Help::TryUsingContains; }
Help in_rhs_help(const ValidatorType& t) {
  if (t.kind == ValidatorTypeKind::Set) return Help::TryUsingContains;
  if (t.kind == ValidatorTypeKind::String) return Help::TryUsingLike;
  return Help::None;
}

}  // namespace

// Failed or typeless operands give a failed Bool, so in_type only sees an entity left and an
// entity or set-of-entity right. `in` proves no capabilities.
Ans Checker::check_in(const Expr&, const expr::BinaryApp& b, const Caps& prior) {
  Ans l = expect(*b.left, prior, any_entity(), in_lhs_help);
  Ans r = expect_one_of(*b.right, prior, {ValidatorType::set(any_entity()), any_entity()}, in_rhs_help);
  bool ok = l.ok && r.ok;
  if (!l.ty || !r.ty || !ok) return Ans{T(ValidatorTypeKind::Bool), false, {}};
  return Ans{in_type(*b.left, *l.ty, *b.right, *r.ty), true, {}};
}

namespace {

// Hints for the receiver of `contains`, `containsAll` and `containsAny` when it is not a set,
// chosen by what it was found to be.
Help set_receiver_help(const ValidatorType& t) {
  if (t.kind == ValidatorTypeKind::String) return Help::TryUsingLike;
  if (t.kind == ValidatorTypeKind::Entity) return Help::TryUsingIn;
  if (t.kind == ValidatorTypeKind::Record) return Help::TryUsingHas;
  return Help::None;
}
// Hints for a `has` receiver that is neither an entity nor a record.
Help attr_receiver_help(const ValidatorType& t) {
  if (t.kind == ValidatorTypeKind::String) return Help::TryUsingLike;
  if (t.kind == ValidatorTypeKind::Set) return Help::TryUsingContains;
  return Help::None;
}
// A non-set argument to `containsAll` or `containsAny` suggests the single-element `contains`.
Help set_arg_help(const ValidatorType&) { return Help::TryUsingSingleContains; }

}  // namespace

Ans Checker::check_binary(const Expr& e, const expr::BinaryApp& b, const Caps& prior) {
  const ValidatorType boolean = T(ValidatorTypeKind::Bool);
  switch (b.op) {
    // Both sides are checked independently, and `==` proves nothing. A result that equality_type
    // already settled as False is not tested for a common bound, so comparing operands of disjoint
    // entity types gives False without an incompatibility error. Any other pair must have a least
    // upper bound.
    case BinaryOp::Eq: {
      Ans l = check(*b.left, prior);
      Ans r = check(*b.right, prior);
      bool ok = l.ok && r.ok;
      ValidatorType t = equality_type(*b.left, l.ty, *b.right, r.ty);
      if (t.kind != ValidatorTypeKind::False && l.ty && r.ty) {
        auto lub = least_upper_bound(*l.ty, *r.ty);
        if (!lub) {
          incompatible(e.loc, {*l.ty, *r.ty}, lub.error(), "both operands to a `==` expression");
          ok = false;
        }
      }
      return Ans{std::move(t), ok, {}};
    }
    case BinaryOp::Less:
    case BinaryOp::LessEq: {
      // A Long on either side asks for a Long on the other; otherwise a
      // datetime or duration asks for the same on the other side.
      Ans l = check(*b.left, prior);
      Ans r = check(*b.right, prior);
      bool ok = l.ok && r.ok && l.ty && r.ty;
      // A typeless side was already reported; the comparison becomes a failed Bool with no further
      // finding.
      if (!l.ty || !r.ty) return Ans{boolean, false, {}};
      auto is_ext_cmp = [](const TypeRef& t) {
        return t && t->kind == ValidatorTypeKind::Extension &&
               (t->extension == "datetime" || t->extension == "duration");
      };
      auto want = [&](const Expr& side, const TypeRef& actual, const ValidatorType& expected) {
        if (actual && !is_subtype(*actual, expected))
          unexpected(side, display_type(expected), *actual, Help::None), ok = false;
      };
      // The Long tests come first: `1 < d`, with d a datetime, reports d as not Long rather than
      // reporting the Long as not a datetime. When neither side is a Long, datetime or duration,
      // both sides are reported.
      if (is_kind(l.ty, ValidatorTypeKind::Long)) {
        want(*b.right, r.ty, T(ValidatorTypeKind::Long));
      } else if (is_kind(r.ty, ValidatorTypeKind::Long)) {
        want(*b.left, l.ty, T(ValidatorTypeKind::Long));
      } else if (is_ext_cmp(l.ty)) {
        // A datetime or duration on the left asks the right to be a subtype of that same type, so
        // `datetime < duration` reports the right side.
        want(*b.right, r.ty, *l.ty);
      } else if (is_ext_cmp(r.ty)) {
        want(*b.left, l.ty, *r.ty);
      } else {
        const std::string expected = "datetime, or duration, or Long";
        if (l.ty) unexpected(*b.left, expected, *l.ty, Help::None);
        if (r.ty) unexpected(*b.right, expected, *r.ty, Help::None);
        ok = false;
      }
      return Ans{boolean, ok, {}};
    }
    case BinaryOp::Add:
    case BinaryOp::Sub:
    // The arithmetic node becomes the root of a chain walk over its own left spine.
    case BinaryOp::Mul: return check_chain(e, prior);
    case BinaryOp::In: return check_in(e, b, prior);
    // The argument must share a least upper bound with the set's element type; a set whose element
    // type is unknown skips that test. The result is Bool, and it fails when either side is
    // typeless.
    case BinaryOp::Contains: {
      Ans s = expect(*b.left, prior, any_set(), set_receiver_help);
      Ans x = check(*b.right, prior);
      bool ok = s.ok && x.ok;
      if (s.ty && x.ty && s.ty->kind == ValidatorTypeKind::Set && s.ty->element) {
        auto lub = least_upper_bound(**s.ty->element, *x.ty);
        if (!lub) {
          incompatible(e.loc, {**s.ty->element, *x.ty}, lub.error(),
                       "elements of the first operand and the second operand to a `contains` expression");
          ok = false;
        }
      }
      return Ans{boolean, ok && s.ty && x.ty, {}};
    }
    case BinaryOp::ContainsAll:
    case BinaryOp::ContainsAny: {
      Ans s1 = expect(*b.left, prior, any_set(), set_receiver_help);
      Ans s2 = expect(*b.right, prior, any_set(), set_arg_help);
      bool ok = s1.ok && s2.ok;
      // Here the bound is taken over the two whole set types, not over an element and a value.
      if (s1.ty && s2.ty && s1.ty->kind == ValidatorTypeKind::Set && s2.ty->kind == ValidatorTypeKind::Set) {
        auto lub = least_upper_bound(*s1.ty, *s2.ty);
        if (!lub) {
          incompatible(e.loc, {*s1.ty, *s2.ty}, lub.error(),
                       "elements of both set operands to a `containsAll` or `containsAny` expression");
          ok = false;
        }
      }
      return Ans{boolean, ok && s1.ty && s2.ty, {}};
    }
    case BinaryOp::GetTag:
    case BinaryOp::HasTag: {
      // The receiver must be an entity and the tag a String. A non-entity receiver leaves `hasTag`
      // a failed Bool and `getTag` typeless.
      Ans r = expect(*b.left, prior, any_entity());
      Ans t = expect(*b.right, prior, T(ValidatorTypeKind::String));
      bool ok = r.ok && t.ok && r.ty && t.ty;
      if (!r.ty || r.ty->kind != ValidatorTypeKind::Entity) {
        return Ans{b.op == BinaryOp::HasTag ? std::optional<ValidatorType>(boolean) : std::nullopt, false, {}};
      }
      const std::vector<std::string>& types = r.ty->entity_types;
      const ValidatorType* tags = nullptr;
      // An entity of unknown type (an empty list) may have tags; otherwise at least one listed
      // type must declare a tags type.
      bool any_tags = types.empty();
      for (const auto& name : types) {
        if (const ValidatorEntityType* et = schema_.entity_type(name); et && et->tags)
          tags = &*et->tags, any_tags = true;
      }
      // The capability for this receiver and tag: `hasTag` adds it and `getTag` needs it in
      // `prior`. So `e.hasTag("k") && e.getTag("k")` checks, while a bare `e.getTag("k")` does
      // not.
      std::string cap = tag_cap(*b.left, *b.right);
      if (b.op == BinaryOp::HasTag) {
        // With no tags possible, `hasTag` is False; with the capability already proved, it is
        // True.
        if (!any_tags) return Ans{T(ValidatorTypeKind::False), ok, {}};
        if (prior.contains(cap)) return Ans{T(ValidatorTypeKind::True), ok, {cap}};
        return Ans{boolean, ok, {cap}};
      }
      std::string ety = types.size() == 1 ? types.front() : display_type(*r.ty);
      // A proved tag reads as the declared tags type. A proved tag with no tags type fails with
      // NoTagsAllowed. An unproved access fails with a hint naming the tag text. Both failures
      // leave the access typeless.
      if (prior.contains(cap)) {
        if (tags) return Ans{TypeRef::borrow(*tags), ok, {}};
        error(FindingKind::NoTagsAllowed,
              fmt::format("for policy `{}`, `.getTag()` is not allowed on entities of type `{}` because no `tags` "
                          "were declared on the entity type in the schema",
                          pid_, ety),
              std::nullopt, e.loc);
        return Ans{std::nullopt, false, {}};
      }
      const std::string& tag = text_of(*b.right);
      error(FindingKind::UnsafeTagAccess,
            fmt::format("for policy `{}`, unable to guarantee safety of access to tag `{}` on entity type `{}`", pid_,
                        tag, ety),
            fmt::format("try testing for the tag's presence with `.hasTag({}) && ..`", tag), e.loc);
      return Ans{std::nullopt, false, {}};
    }
  }
  // Reached only for an operator value outside the cases above.
  return Ans{std::nullopt, false, {}};
}

// Attributes are known only for a single declared entity type. A union, any entity type or an
// undeclared name gives no table, and callers then find no listed attributes.
const ValidatorAttributes* Checker::entity_attrs(const ValidatorType& t) {
  if (t.entity_types.size() != 1) return nullptr;
  if (const ValidatorEntityType* et = schema_.entity_type(t.entity_types.front())) return &et->attributes;
  return nullptr;
}

// Cedar's description of an attribute access: the path from the nearest
// entity (or `context`) to the attribute, and what it is read from.
std::string Checker::attribute_access(const Expr& receiver, std::string_view attr, bool& on_context) {
  // Walks outward from the receiver, collecting attribute names with the innermost last. It stops
  // at an expression recorded in receiver_types_ as an entity type (the current receiver is
  // recorded just before this call), at the `context` variable, or at anything else. Take
  // `principal.address.city`, with principal of type User, address a required record and city
  // optional: `path` ends as [city, address] and `tail` names User.
  std::vector<std::string> path{std::string(attr)};
  const Expr* cur = &receiver;
  on_context = false;
  std::string tail;
  while (true) {
    auto it = receiver_types_.find(cur);
    if (it != receiver_types_.end() && it->second->kind == ValidatorTypeKind::Entity &&
        !it->second->entity_types.empty()) {
      const auto& ts = it->second->entity_types;
      if (ts.size() == 1) {
        tail = fmt::format(" on entity type `{}`", ts.front());
      } else {
        tail = " on entity types ";
        for (std::size_t i = 0; i < ts.size(); ++i) tail += fmt::format("{}`{}`", i ? ", " : "", ts[i]);
      }
      break;
    }
    if (const auto* v = cur->as<expr::VarRef>(); v && v->var == Var::Context && env_) {
      on_context = true;
      tail = " in context for " + env_->action->uid.to_string();
      break;
    }
    if (const auto* g = cur->as<expr::GetAttr>()) {
      path.push_back(g->attr.str());
      cur = g->expr.get();
      continue;
    }
    break;
  }
  // Names that are not identifiers are written as `["name"]`.
  std::string joined;
  // Names are joined outermost first, so the example gives `address.city`; a non-identifier name
  // is bracketed with no dot before it.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (is_identifier(*it)) {
      joined += (joined.empty() ? "" : ".") + *it;
    } else {
      joined += "[";
      append_quoted(joined, *it);
      joined += "]";
    }
  }
  // The guard suggested for an optional attribute: `context.a has b` or `e.a has b`.
  std::string guard = on_context ? "context" : "e";
  // Appends every path name except the attribute itself, outermost first, then `has` and the
  // attribute; the example gives `e.address has city`.
  for (std::size_t i = path.size(); i-- > 1;) guard += "." + path[i];
  guard += " has " + path.front();
  // Kept in last_guard_ for the help text that check_get_attr builds right after this call.
  last_guard_ = guard;
  return "`" + joined + "`" + tail;
}

// The receiver must be an entity or a record, and its type is recorded for attribute_access. Only
// an entity of unknown type or an open record may have attributes beyond those listed
// (`may_exist`).
Ans Checker::check_get_attr(const Expr& e, const expr::GetAttr& g, const Caps& prior) {
  Ans r = expect_one_of(*g.expr, prior, {any_entity(), any_record()});
  if (!r.ty) return Ans{std::nullopt, false, {}};
  receiver_types_.insert_or_assign(g.expr.get(), r.ty);
  const ValidatorType& t = *r.ty;
  const ValidatorAttributes* attrs = nullptr;
  bool may_exist = false;
  if (t.kind == ValidatorTypeKind::Entity) {
    attrs = entity_attrs(t);
    may_exist = t.entity_types.empty();
  } else if (t.kind == ValidatorTypeKind::Record) {
    attrs = &t.attributes;
    may_exist = t.open;
  } else {
    // A receiver of any other type was already reported by expect_one_of.
    return Ans{std::nullopt, false, {}};
  }
  const std::string& attr = g.attr.str();
  if (attrs) {
    if (auto it = attrs->find(attr); it != attrs->end()) {
      // A required attribute, or one that a `has` test already proved, reads as its declared type.
      // An optional, unproved one is reported with the suggested guard, yet it keeps its type so
      // checking goes on.
      if (it->second.required || prior.contains(attr_cap(*g.expr, attr)))
        return Ans{r.ty.part(*it->second.type), r.ok, {}};
      bool ctx;
      std::string access = attribute_access(*g.expr, attr, ctx);
      error(FindingKind::UnsafeOptionalAttributeAccess,
            fmt::format("for policy `{}`, unable to guarantee safety of access to optional attribute {}", pid_, access),
            fmt::format("try testing for the attribute's presence with `{} && ..`", last_guard_), e.loc);
      return Ans{r.ty.part(*it->second.type), false, {}};
    }
  }
  // An attribute that is not listed is looked up fuzzily among the known names. A suggestion is
  // offered as `did you mean`, and the chance of unlisted attributes is noted when `may_exist`.
  // Both are combined when both hold, and neither gives no help. The access is then typeless.
  std::vector<std::string> names;
  if (attrs) {
    for (const auto& [name, _] : *attrs) names.push_back(name);
  }
  auto suggestion = fuzzy_search(attr, names);
  bool ctx;
  std::string access = attribute_access(*g.expr, attr, ctx);
  std::optional<std::string> help;
  if (suggestion && !may_exist) help = fmt::format("did you mean `{}`?", *suggestion);
  if (!suggestion && may_exist)
    help = "there may be additional attributes that the validator is not able to reason about";
  if (suggestion && may_exist) {
    help = fmt::format(
        "did you mean `{}`? (there may also be additional attributes that the validator is not able to reason about)",
        *suggestion);
  }
  error(FindingKind::UnsafeAttributeAccess, fmt::format("for policy `{}`, attribute {} not found", pid_, access),
        std::move(help), e.loc);
  return Ans{std::nullopt, false, {}};
}

// Gives the capability whenever the attribute is listed, so even a Bool result lets the right side
// of `&&` read the attribute.
Ans Checker::check_has_attr(const Expr&, const expr::HasAttr& h, const Caps& prior) {
  Ans r = expect_one_of(*h.expr, prior, {any_entity(), any_record()}, attr_receiver_help);
  const ValidatorType boolean = T(ValidatorTypeKind::Bool);
  if (!r.ty) return Ans{boolean, false, {}};
  receiver_types_.insert_or_assign(h.expr.get(), r.ty);
  const ValidatorType& t = *r.ty;
  const ValidatorAttributes* attrs = nullptr;
  bool may_exist = false;
  if (t.kind == ValidatorTypeKind::Entity) {
    attrs = entity_attrs(t);
    may_exist = t.entity_types.empty();
  } else if (t.kind == ValidatorTypeKind::Record) {
    attrs = &t.attributes;
    may_exist = t.open;
  } else {
    return Ans{boolean, false, {}};
  }
  const std::string& attr = h.attr.str();
  std::string cap = attr_cap(*h.expr, attr);
  if (attrs) {
    if (auto it = attrs->find(attr); it != attrs->end()) {
      // A required record attribute is always there; an entity's may be
      // missing at run time (the entity itself may be absent from the data).
      bool present = t.kind == ValidatorTypeKind::Record && it->second.required;
      // A capability already in `prior` makes a repeated test True.
      if (present || prior.contains(cap)) return Ans{T(ValidatorTypeKind::True), r.ok, {cap}};
      return Ans{boolean, r.ok, {cap}};
    }
  }
  // An attribute that is not listed, or a receiver with no attribute table, gives no capability:
  // Bool when `may_exist`, otherwise False.
  return Ans{may_exist ? boolean : T(ValidatorTypeKind::False), r.ok, {}};
}

Ans Checker::check_ext_call(const Expr& e, const expr::ExtensionFunctionApp& f, const Caps& prior) {
  // Only an unqualified name is looked up, so any namespaced function name is reported as
  // undefined. Its arguments are still checked so their own errors appear, and the call is
  // typeless.
  const ExtensionFunction* fn = f.fn.is_unqualified() ? find_extension_function(f.fn.basename().view()) : nullptr;
  if (!fn) {
    for (const Expr& a : f.args) check(a, prior);
    error(FindingKind::UndefinedFunction,
          fmt::format("for policy `{}`, undefined extension function: {}", pid_, f.fn.to_string()), std::nullopt,
          e.loc);
    return Ans{std::nullopt, false, {}};
  }
  // The declared return type is kept even when the call fails, so the enclosing expression goes on
  // checking with it.
  ValidatorType ret = type_of_sig(fn->return_type);
  // A constructor is refused when any argument is not a literal (a boolean
  // chain of literals counts as the literal Cedar's parser folds it to). Such
  // arguments, and all of them when the count is wrong, are checked for
  // errors of their own but not against the parameter types.
  const bool constructor = fn->style == CallStyle::Function;
  const bool non_literal = constructor && std::any_of(f.args.begin(), f.args.end(), [](const Expr& a) {
                             std::optional<Literal> store;
                             return literal_of(a, store) == nullptr;
                           });
  auto non_literal_error = [&] {
    error(FindingKind::NonLitExtConstructor,
          fmt::format("for policy `{}`, extension constructors may not be called with non-literal expressions", pid_),
          "consider applying extension constructors inside attribute values when constructing entity or context "
          "data",
          e.loc);
  };
  bool ok = true;
  const bool arity_ok = f.args.size() == fn->arity();
  // arg_types is indexed only when the argument count matches the arity.
  for (std::size_t i = 0; i < f.args.size(); ++i) {
    Ans a =
        non_literal || !arity_ok ? check(f.args[i], prior) : expect(f.args[i], prior, type_of_sig(fn->arg_types[i]));
    ok = ok && a.ok && a.ty;
  }
  // A wrong count is reported before the non-literal error, and it ends the call as failed without
  // validating any literal.
  if (!arity_ok) {
    error(
        FindingKind::WrongNumberArguments,
        fmt::format("for policy `{}`, wrong number of arguments in extension function application. Expected {}, got {}",
                    pid_, fn->arity(), f.args.size()),
        std::nullopt, e.loc);
    if (non_literal) non_literal_error();
    return Ans{std::move(ret), false, {}};
  }
  if (non_literal) {
    non_literal_error();
    ok = false;
  } else if (constructor && f.args.size() == 1) {
    if (const auto* lit = f.args[0].as<expr::Lit>()) {
      if (const auto* s = std::get_if<Str>(&lit->value)) {
        if (auto err = check_extension_literal(fn->name, s->view())) {
          error(FindingKind::FunctionArgumentValidation,
                fmt::format("for policy `{}`, error during extension function argument validation: {}", pid_,
                            err->message),
                err->help, e.loc);
          ok = false;
        }
      }
    }
  }
  return Ans{std::move(ret), ok, {}};
}

namespace {

// Hints for the operand of `is` (any non-entity), of `isEmpty` (a string suggests `== ""`) and of
// `like` (an entity suggests `is`).
Help is_help(const ValidatorType&) { return Help::TypeTestNotSupported; }
Help is_empty_help(const ValidatorType& t) {
  return t.kind == ValidatorTypeKind::String ? Help::TryUsingEqEmpty : Help::None;
}
Help like_help(const ValidatorType& t) { return t.kind == ValidatorTypeKind::Entity ? Help::TryUsingIs : Help::None; }

}  // namespace

// Boolean literals get the singleton types True and False. An entity literal is typed by its type
// name only when that type is declared; an action literal must name a declared action, not merely
// an action type.
Ans Checker::check_lit(const Expr& e, const Caps&) {
  const Literal& v = e.as<expr::Lit>()->value;
  switch (tag_of(v)) {
    case LiteralTag::Bool:
      return Ans{T(std::get<bool>(v) ? ValidatorTypeKind::True : ValidatorTypeKind::False), true, {}};
    case LiteralTag::Long: return Ans{T(ValidatorTypeKind::Long), true, {}};
    case LiteralTag::String: return Ans{T(ValidatorTypeKind::String), true, {}};
    case LiteralTag::EntityUid: {
      // A literal of an undeclared type (reported by the scope checks)
      // has no type; action literals are compared by uid.
      const EntityUID& uid = *std::get<EntityUIDRef>(v);
      const EntityType& type = uid.type();
      std::string name = type.to_string();
      if (is_action_type(type) ? !schema_.action(action_uid_of(uid)) : !schema_.entity_type(name)) {
        return Ans{std::nullopt, false, {}};
      }
      return Ans{ValidatorType::entity({std::move(name)}), true, {}};
    }
  }
  return Ans{std::nullopt, false, {}};
}

// Reads the current environment, which must be set. Principal and resource get their single
// environment types, action gets the entity type of its uid, and context gets the action's
// declared context type.
Ans Checker::check_var(const Expr& e, const Caps&) {
  switch (e.as<expr::VarRef>()->var) {
    case Var::Principal: return Ans{ValidatorType::entity({*env_->principal}), true, {}};
    case Var::Resource: return Ans{ValidatorType::entity({*env_->resource}), true, {}};
    case Var::Action: return Ans{ValidatorType::entity({env_->action->uid.type}), true, {}};
    case Var::Context: return Ans{TypeRef::borrow(env_->action->context), true, {}};
  }
  return Ans{std::nullopt, false, {}};
}

// A slot takes the type the environment assigns it, or any entity type when the environment leaves
// it open.
Ans Checker::check_slot(const Expr& e, const Caps&) {
  const std::string* t = e.as<expr::SlotRef>()->slot == SlotId::Principal ? env_->principal_slot : env_->resource_slot;
  return Ans{t ? ValidatorType::entity({*t}) : any_entity(), true, {}};
}

// The condition's capabilities reach only the `then` branch. A True condition checks only `then`,
// and its result also proves what the condition proved. A False condition checks only `else`,
// under `prior` alone.
Ans Checker::check_if(const Expr& e, const Caps& prior) {
  const ValidatorType boolean = T(ValidatorTypeKind::Bool);
  const auto& i = *e.as<expr::If>();
  Ans c = expect(*i.cond, prior, boolean);
  if (is_kind(c.ty, ValidatorTypeKind::True)) {
    Ans t = check(*i.then_expr, caps_union(prior, c.caps));
    t.ok = t.ok && c.ok;
    t.caps = caps_union(c.caps, t.caps);
    return t;
  }
  if (is_kind(c.ty, ValidatorTypeKind::False)) {
    Ans el = check(*i.else_expr, prior);
    el.ok = el.ok && c.ok;
    return el;
  }
  // With both branches live, each is checked and they must have a least upper bound. The result
  // proves what holds either way: the condition and `then` together, intersected with `else`, so
  // `if c then x has a else x has a` proves a.
  Ans t = check(*i.then_expr, caps_union(prior, c.caps));
  Ans el = check(*i.else_expr, prior);
  bool ok = c.ok && t.ok && el.ok;
  // A typeless branch, already reported, makes the whole conditional typeless without a second
  // error.
  if (!t.ty || !el.ty) return Ans{std::nullopt, false, {}};
  auto lub = least_upper_bound(*t.ty, *el.ty);
  if (!lub) {
    incompatible(e.loc, {*t.ty, *el.ty}, lub.error(), "both branches of a conditional");
    return Ans{std::nullopt, false, {}};
  }
  return Ans{std::move(*lub), ok, caps_intersection(caps_union(c.caps, t.caps), el.caps)};
  return Ans{std::nullopt, false, {}};
}

// `!` flips the singletons (`!true` is False) and proves nothing, even for a True operand; a
// typeless operand gives a failed Bool. Negation needs and gives Long, and `isEmpty` needs a set
// and gives Bool.
Ans Checker::check_unary(const Expr& e, const Caps& prior) {
  const ValidatorType boolean = T(ValidatorTypeKind::Bool);
  const auto& u = *e.as<expr::UnaryApp>();
  switch (u.op) {
    case UnaryOp::Not: {
      Ans a = expect(*u.arg, prior, boolean);
      if (!a.ty) return Ans{boolean, false, {}};
      if (a.ty->kind == ValidatorTypeKind::True) return Ans{T(ValidatorTypeKind::False), a.ok, {}};
      if (a.ty->kind == ValidatorTypeKind::False) return Ans{T(ValidatorTypeKind::True), a.ok, {}};
      return Ans{boolean, a.ok, {}};
    }
    case UnaryOp::Neg: {
      Ans a = expect(*u.arg, prior, T(ValidatorTypeKind::Long));
      return Ans{T(ValidatorTypeKind::Long), a.ok && a.ty, {}};
    }
    case UnaryOp::IsEmpty: {
      Ans a = expect(*u.arg, prior, any_set(), is_empty_help);
      return Ans{boolean, a.ok && a.ty, {}};
    }
  }
  return Ans{std::nullopt, false, {}};
}

Ans Checker::check_like(const Expr& e, const Caps& prior) {
  const ValidatorType boolean = T(ValidatorTypeKind::Bool);
  // Only the tested expression is checked, as a String, and the result is always Bool.
  Ans a = expect(*e.as<expr::Like>()->expr, prior, T(ValidatorTypeKind::String), like_help);
  return Ans{boolean, a.ok && a.ty, {}};
  return Ans{std::nullopt, false, {}};
}

// Decides `is` from the receiver's entity types. Any entity type gives Bool, a list without the
// named type gives False, the named type alone gives True, and a union holding it gives Bool. For
// a receiver of type User, `is Photo` is False and `is User` is True.
Ans Checker::check_is(const Expr& e, const Caps& prior) {
  const ValidatorType boolean = T(ValidatorTypeKind::Bool);
  const auto& is = *e.as<expr::Is>();
  Ans a = expect(*is.expr, prior, any_entity(), is_help);
  if (!a.ty || a.ty->kind != ValidatorTypeKind::Entity) return Ans{boolean, false, {}};
  const auto& ts = a.ty->entity_types;
  std::string want = is.type.to_string();
  if (ts.empty()) return Ans{boolean, a.ok, {}};
  bool has = std::find(ts.begin(), ts.end(), want) != ts.end();
  if (!has) return Ans{T(ValidatorTypeKind::False), a.ok, {}};
  return Ans{ts.size() == 1 ? T(ValidatorTypeKind::True) : boolean, a.ok, {}};
  return Ans{std::nullopt, false, {}};
}

Ans Checker::check_set(const Expr& e, const Caps& prior) {
  const auto& s = *e.as<expr::Set>();
  if (s.elems.empty()) {
    error(FindingKind::EmptySetForbidden,
          fmt::format("for policy `{}`, empty set literals are forbidden in policies", pid_), std::nullopt, e.loc);
    // Typeless, so that no expression around it reports it again.
    return Ans{std::nullopt, false, {}};
  }
  std::vector<ValidatorType> types;
  bool ok = true;
  // Every element is checked, even after a typeless one, so each reports its own errors; any
  // typeless element makes the whole set typeless.
  for (const Expr& el : s.elems) {
    Ans a = check(el, prior);
    ok = ok && a.ok;
    if (!a.ty) {
      ok = false;
      continue;
    }
    types.push_back(std::move(a.ty).take());
  }
  if (types.size() != s.elems.size()) return Ans{std::nullopt, false, {}};
  // The element type is the least upper bound, folded left to right. On failure, all element types
  // are listed, deduplicated by incompatible.
  ValidatorType acc = types.front();
  for (std::size_t i = 1; i < types.size(); ++i) {
    auto lub = least_upper_bound(acc, types[i]);
    if (!lub) {
      incompatible(e.loc, types, lub.error(), "elements of a set");
      return Ans{std::nullopt, false, {}};
    }
    acc = std::move(*lub);
  }
  return Ans{ValidatorType::set(std::move(acc)), ok, {}};
  return Ans{std::nullopt, false, {}};
}

Ans Checker::check_record(const Expr& e, const Caps& prior) {
  // Each value becomes a required attribute of the record type, and a repeated key keeps the last
  // value's type. Any typeless value makes the record typeless, after all values have been
  // checked.
  ValidatorAttributes attrs;
  bool ok = true, typed = true;
  for (const auto& [key, value] : e.as<expr::Record>()->entries) {
    Ans a = check(value, prior);
    ok = ok && a.ok;
    if (!a.ty) {
      typed = false;
      continue;
    }
    attrs.insert_or_assign(key.str(), ValidatorAttribute{quorrel::Box<ValidatorType>(std::move(a.ty).take()), true});
  }
  if (!typed) return Ans{std::nullopt, false, {}};
  return Ans{ValidatorType::record(std::move(attrs)), ok, {}};
  return Ans{std::nullopt, false, {}};
}

// A dispatcher without locals of its own: each kind is checked in its own
// function, so the frames of a deep recursion stay small.
Ans Checker::check_node(const Expr& e, const Caps& prior) {
  switch (e.tag()) {
    case Expr::Tag::Lit: return check_lit(e, prior);
    case Expr::Tag::VarRef: return check_var(e, prior);
    case Expr::Tag::SlotRef: return check_slot(e, prior);
    case Expr::Tag::If: return check_if(e, prior);
    case Expr::Tag::And:
    case Expr::Tag::Or: return check_chain(e, prior);
    case Expr::Tag::UnaryApp: return check_unary(e, prior);
    case Expr::Tag::BinaryApp: return check_binary(e, *e.as<expr::BinaryApp>(), prior);
    case Expr::Tag::ExtensionFunctionApp: return check_ext_call(e, *e.as<expr::ExtensionFunctionApp>(), prior);
    case Expr::Tag::GetAttr: return check_get_attr(e, *e.as<expr::GetAttr>(), prior);
    case Expr::Tag::HasAttr: return check_has_attr(e, *e.as<expr::HasAttr>(), prior);
    case Expr::Tag::Like: return check_like(e, prior);
    case Expr::Tag::Is: return check_is(e, prior);
    case Expr::Tag::Set: return check_set(e, prior);
    case Expr::Tag::Record: return check_record(e, prior);
  }
  // Reached only for a tag outside the listed kinds.
  return Ans{std::nullopt, false, {}};
}
}  // namespace cedar::validation
