// The strict validator: scope checks, then the typechecker per request
// environment. The typechecker follows Cedar's rules:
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
#include "platform/cedar/validator/validator.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uscript.h>

#include "platform/base/limits.h"
#include "platform/base/utf8.h"
#include "platform/cedar/escape.h"
#include "platform/cedar/extensions.h"
#include "platform/cedar/id.h"
#include "platform/cedar/printer.h"
#include "platform/cedar/validator/ext_literal.h"
#include "platform/cedar/validator/types.h"

namespace cedar::validation {

std::optional<std::string> fuzzy_search(std::string_view key, const std::vector<std::string>& candidates) {
  if (key.empty() || candidates.empty()) return std::nullopt;
  auto chars = [](std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) out.push_back(quorrel::decode_utf8(s, i));
    return out;
  };
  std::vector<char32_t> a = chars(key);
  std::size_t best = SIZE_MAX;
  const std::string* choice = nullptr;
  std::vector<std::size_t> prev, cur;
  for (const std::string& cand : candidates) {
    std::vector<char32_t> b = chars(cand);
    prev.resize(b.size() + 1);
    cur.resize(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      cur[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
        cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      }
      std::swap(prev, cur);
    }
    std::size_t d = prev[b.size()];
    if (d < best || (d == best && choice && cand < *choice)) best = d, choice = &cand;
  }
  return *choice;
}

namespace {

using Caps = std::set<std::string>;

// The type an answer carries: absent, owned, or borrowed from the schema.
// Types the schema holds (the context record, attribute and tag types) are
// borrowed, never copied: the schema outlives the check, and a context record
// may hold an attribute per hoisted policy field, so copying it for every
// request environment of every policy made validation quadratic in the number
// of policies. A type built during the check is owned by value.
class TypeRef {
 public:
  TypeRef() = default;
  TypeRef(std::nullopt_t) {}
  TypeRef(ValidatorType t) : owned_(std::move(t)) {}
  TypeRef(std::optional<ValidatorType> t) : owned_(std::move(t)) {}
  static TypeRef borrow(const ValidatorType& t) {
    TypeRef r;
    r.borrowed_ = &t;
    return r;
  }
  // A type inside this one (an attribute's type): borrowed when this one is,
  // else a copy.
  TypeRef part(const ValidatorType& inside) const { return borrowed_ ? borrow(inside) : TypeRef(inside); }

  bool has_value() const { return borrowed_ || owned_; }
  explicit operator bool() const { return has_value(); }
  const ValidatorType& operator*() const { return borrowed_ ? *borrowed_ : *owned_; }
  const ValidatorType* operator->() const { return &**this; }
  // The type by value, moved out when owned.
  ValidatorType take() && { return borrowed_ ? *borrowed_ : std::move(*owned_); }

 private:
  std::optional<ValidatorType> owned_;
  const ValidatorType* borrowed_ = nullptr;
};

struct Ans {
  TypeRef ty;
  bool ok = true;
  Caps caps;
};

ValidatorType T(ValidatorTypeKind k) { return ValidatorType::of(k); }
bool is_kind(const TypeRef& t, ValidatorTypeKind k) { return t && t->kind == k; }

bool is_action_type(const EntityType& t) { return t.name().basename().view() == "Action"; }
bool is_action_type_name(std::string_view t) {
  return t == "Action" || (t.size() > 8 && t.substr(t.size() - 8) == "::Action");
}

Caps caps_union(const Caps& a, const Caps& b) {
  Caps out = a;
  out.insert(b.begin(), b.end());
  return out;
}
Caps caps_intersection(const Caps& a, const Caps& b) {
  Caps out;
  for (const auto& c : a) {
    if (b.contains(c)) out.insert(c);
  }
  return out;
}

ValidatorType type_of_sig(std::string_view name) {
  if (name == "Bool") return T(ValidatorTypeKind::Bool);
  if (name == "Long") return T(ValidatorTypeKind::Long);
  if (name == "String") return T(ValidatorTypeKind::String);
  return ValidatorType::extension_type(std::string(name));
}

struct Env {
  const std::string* principal;
  const ValidatorAction* action;
  const std::string* resource;
  // The entity type a slot is taken to hold in this environment; none: any
  // entity type.
  const std::string* principal_slot = nullptr;
  const std::string* resource_slot = nullptr;
};

// The findings of one policy, kept once each in order of discovery.
class Sink {
 public:
  explicit Sink(std::vector<Finding>& out) : out_(out) {}
  void add(Finding f) {
    std::string key = fmt::format("{}\x1f{}\x1f{}", static_cast<int>(f.kind), f.message, f.help.value_or("\x1e"));
    for (const Label& l : f.labels) key += fmt::format("\x1f{}:{}", l.offset, l.length);
    if (seen_.insert(std::move(key)).second) out_.push_back(std::move(f));
  }

 private:
  std::vector<Finding>& out_;
  std::unordered_set<std::string> seen_;
};

std::vector<Label> labels_of(const std::optional<Loc>& loc) {
  if (!loc) return {};
  std::size_t size = loc->src ? loc->src->size() : loc->offset + loc->length;
  std::size_t off = std::min(loc->offset, size);
  std::size_t len = std::min(loc->length, size - off);
  return {Label{std::nullopt, off, len, loc->src}};
}

enum class Help { None, TryUsingEqEmpty, TryUsingIs, TryUsingIn, TryUsingHas, TryUsingLike, TryUsingContains, TryUsingSingleContains, TypeTestNotSupported, Concat, SetOps };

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

using HelpFn = Help (*)(const ValidatorType&);
Help no_help(const ValidatorType&) { return Help::None; }

class Checker {
 public:
  Checker(const ValidatorSchema& schema, const std::string& pid, Sink& sink)
      : schema_(schema), pid_(pid), sink_(sink) {}

  void set_env(const Env& env) {
    env_ = &env;
    receiver_types_.clear();
  }

  Ans check(const Expr& e, const Caps& prior);
  Ans expect(const Expr& e, const Caps& prior, const ValidatorType& expected, HelpFn help = no_help);
  Ans expect_one_of(const Expr& e, const Caps& prior, const std::vector<ValidatorType>& expected,
                    HelpFn help = no_help);
  // `left && right` where `left` is already checked.
  Ans and_step(Ans left, const Expr& right, const Caps& prior);

 private:
  void error(FindingKind kind, std::string message, std::optional<std::string> help, const std::optional<Loc>& loc) {
    sink_.add(Finding{kind, pid_, std::move(message), std::move(help), labels_of(loc)});
  }
  void unexpected(const Expr& e, const std::string& expected, const ValidatorType& actual, Help help) {
    error(FindingKind::UnexpectedType,
          fmt::format("for policy `{}`, unexpected type: expected {} but saw {}", pid_, expected, display_type(actual)),
          help_text(help), e.loc);
  }
  void incompatible(const std::optional<Loc>& loc, std::vector<ValidatorType> types, LubHint hint,
                    std::string_view context);

  const std::string& text_of(const Expr& e) {
    auto it = printed_.find(&e);
    if (it == printed_.end()) it = printed_.emplace(&e, print_expr(e)).first;
    return it->second;
  }
  std::string attr_cap(const Expr& e, std::string_view attr) { return "a" + text_of(e) + '\0' + std::string(attr); }
  std::string tag_cap(const Expr& e, const Expr& tag) { return "t" + text_of(e) + '\0' + text_of(tag); }

  Ans check_node(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_lit(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_var(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_slot(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_if(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_unary(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_like(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_is(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_set(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_record(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans check_chain(const Expr& e, const Caps& prior);
  [[gnu::noinline]] Ans or_step(Ans left, const Expr& right, const Caps& prior);
  [[gnu::noinline]] Ans arith_step(const Expr& e, BinaryOp op, Ans left, const Expr& left_expr, const Expr& right, const Caps& prior);
  [[gnu::noinline]] Ans check_binary(const Expr& e, const expr::BinaryApp& b, const Caps& prior);
  [[gnu::noinline]] Ans check_in(const Expr& e, const expr::BinaryApp& b, const Caps& prior);
  [[gnu::noinline]] Ans check_get_attr(const Expr& e, const expr::GetAttr& g, const Caps& prior);
  [[gnu::noinline]] Ans check_has_attr(const Expr& e, const expr::HasAttr& h, const Caps& prior);
  [[gnu::noinline]] Ans check_ext_call(const Expr& e, const expr::ExtensionFunctionApp& f, const Caps& prior);
  ValidatorType equality_type(const Expr& l, const TypeRef& lt, const Expr& r, const TypeRef& rt);
  std::optional<ValidatorType> in_type(const Expr& l, const ValidatorType& lt, const Expr& r, const ValidatorType& rt);
  std::string attribute_access(const Expr& receiver, std::string_view attr, bool& on_context);
  const ValidatorAttributes* entity_attrs(const ValidatorType& t);
  std::optional<EntityUIDRef> uid_of(const Expr& e);

  const ValidatorSchema& schema_;
  const std::string& pid_;
  Sink& sink_;
  const Env* env_ = nullptr;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::unordered_map<const Expr*, std::string> printed_;
  std::unordered_map<const Expr*, TypeRef> receiver_types_;
  std::string last_guard_;
};

void Checker::incompatible(const std::optional<Loc>& loc, std::vector<ValidatorType> types, LubHint hint,
                           std::string_view context) {
  std::sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return compare_types(a, b) < 0; });
  types.erase(std::unique(types.begin(), types.end(),
                          [](const auto& a, const auto& b) { return compare_types(a, b) == 0; }),
              types.end());
  std::string list;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) list += (i + 1 == types.size()) ? (types.size() == 2 ? " and " : ", and ") : ", ";
    list += display_type(types[i]);
  }
  error(FindingKind::IncompatibleTypes, fmt::format("the types {} are not compatible", list),
        fmt::format("for policy `{}`, {} must have compatible types. {}", pid_, context, lub_hint_text(hint)), loc);
}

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

Ans Checker::expect_one_of(const Expr& e, const Caps& prior, const std::vector<ValidatorType>& expected,
                           HelpFn help) {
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
Ans Checker::and_step(Ans left, const Expr& right, const Caps& prior) {
  if (is_kind(left.ty, ValidatorTypeKind::False)) return Ans{T(ValidatorTypeKind::False), left.ok, {}};
  if (!left.ok) left.caps.clear();
  Ans r = expect(right, caps_union(prior, left.caps), T(ValidatorTypeKind::Bool));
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
  if (is_kind(left.ty, ValidatorTypeKind::True)) return Ans{T(ValidatorTypeKind::True), left.ok, left.ok ? left.caps : Caps{}};
  Ans r = expect(right, prior, T(ValidatorTypeKind::Bool));
  bool ok = left.ok && r.ok && left.ty && r.ty;
  auto result = [&](TypeRef t, Caps caps) { return Ans{std::move(t), ok, ok ? std::move(caps) : Caps{}}; };
  auto known = [](const TypeRef& t) { return t && is_subtype(*t, T(ValidatorTypeKind::Bool)); };
  if (!known(left.ty) || !known(r.ty)) return result(T(ValidatorTypeKind::Bool), {});
  if (is_kind(r.ty, ValidatorTypeKind::True)) return result(T(ValidatorTypeKind::True), caps_intersection(left.caps, r.caps));
  if (is_kind(left.ty, ValidatorTypeKind::False)) return result(std::move(r.ty), r.caps);
  if (is_kind(r.ty, ValidatorTypeKind::False)) return result(std::move(left.ty), left.caps);
  return result(T(ValidatorTypeKind::Bool), caps_intersection(left.caps, r.caps));
}

Help arith_help_add(const ValidatorType& t) {
  if (t.kind == ValidatorTypeKind::Set) return Help::SetOps;
  if (t.kind == ValidatorTypeKind::String) return Help::Concat;
  return Help::None;
}
Help arith_help(const ValidatorType& t) {
  return t.kind == ValidatorTypeKind::Set ? Help::SetOps : Help::None;
}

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

bool is_arith(const Expr& e) {
  const auto* b = e.as<expr::BinaryApp>();
  return b && (b->op == BinaryOp::Add || b->op == BinaryOp::Sub || b->op == BinaryOp::Mul);
}

// `&&`, `||` and arithmetic: walk down the left spine of nodes of the same
// family, check the leftmost operand, then apply the nodes bottom-up.
Ans Checker::check_chain(const Expr& e, const Caps& prior) {
  std::vector<const Expr*> spine;
  const Expr* cur = &e;
  auto same_family = [&](const Expr& x) {
    if (e.as<expr::And>() || e.as<expr::Or>()) return x.as<expr::And>() != nullptr || x.as<expr::Or>() != nullptr;
    return is_arith(x);
  };
  while (same_family(*cur)) {
    spine.push_back(cur);
    if (const auto* a = cur->as<expr::And>()) cur = a->left.get();
    else if (const auto* o = cur->as<expr::Or>()) cur = o->left.get();
    else cur = cur->as<expr::BinaryApp>()->left.get();
  }
  bool logical = e.as<expr::And>() || e.as<expr::Or>();
  Ans acc = logical ? expect(*cur, prior, T(ValidatorTypeKind::Bool)) : check(*cur, prior);
  const Expr* left_expr = cur;
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    const Expr& node = **it;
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

// The boolean literal Cedar's parser makes of `&&` and `||` over boolean
// literals only (`true && false` is the literal `false`; `false && x` stays
// as written). Iterative: a flat chain of any length builds a deep tree.
std::optional<bool> folded_bool(const Expr& e) {
  if (!e.as<expr::And>() && !e.as<expr::Or>()) return std::nullopt;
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
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Expr* x = *it;
    if (const auto* a = x->as<expr::And>()) value[x] = value[a->left.get()] && value[a->right.get()];
    else if (const auto* o = x->as<expr::Or>()) value[x] = value[o->left.get()] || value[o->right.get()];
    else value[x] = std::get<bool>(x->as<expr::Lit>()->value);
  }
  return value[&e];
}

// The literal `e` is in Cedar's tree, if any; `store` holds a folded one.
const Literal* literal_of(const Expr& e, std::optional<Literal>& store) {
  if (const auto* lit = e.as<expr::Lit>()) return &lit->value;
  if (auto b = folded_bool(e)) return &store.emplace(*b);
  return nullptr;
}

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

static ActionUid action_uid_of(const EntityUID& u) { return ActionUid{u.type().to_string(), u.eid().str()}; }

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

Help in_lhs_help(const ValidatorType&) { return Help::TryUsingContains; }
Help in_rhs_help(const ValidatorType& t) {
  switch (t.kind) {
    case ValidatorTypeKind::Set: return Help::TryUsingContains;
    case ValidatorTypeKind::String: return Help::TryUsingLike;
    default: return Help::None;
  }
}

Ans Checker::check_in(const Expr&, const expr::BinaryApp& b, const Caps& prior) {
  Ans l = expect(*b.left, prior, any_entity(), in_lhs_help);
  Ans r = expect_one_of(*b.right, prior, {ValidatorType::set(any_entity()), any_entity()}, in_rhs_help);
  bool ok = l.ok && r.ok;
  if (!l.ty || !r.ty || !ok) return Ans{T(ValidatorTypeKind::Bool), false, {}};
  return Ans{in_type(*b.left, *l.ty, *b.right, *r.ty), true, {}};
}

Help set_receiver_help(const ValidatorType& t) {
  switch (t.kind) {
    case ValidatorTypeKind::String: return Help::TryUsingLike;
    case ValidatorTypeKind::Entity: return Help::TryUsingIn;
    case ValidatorTypeKind::Record: return Help::TryUsingHas;
    default: return Help::None;
  }
}
Help attr_receiver_help(const ValidatorType& t) {
  switch (t.kind) {
    case ValidatorTypeKind::String: return Help::TryUsingLike;
    case ValidatorTypeKind::Set: return Help::TryUsingContains;
    default: return Help::None;
  }
}
Help set_arg_help(const ValidatorType&) { return Help::TryUsingSingleContains; }

Ans Checker::check_binary(const Expr& e, const expr::BinaryApp& b, const Caps& prior) {
  const ValidatorType boolean = T(ValidatorTypeKind::Bool);
  switch (b.op) {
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
      if (!l.ty || !r.ty) return Ans{boolean, false, {}};
      auto is_ext_cmp = [](const TypeRef& t) {
        return t && t->kind == ValidatorTypeKind::Extension && (t->extension == "datetime" || t->extension == "duration");
      };
      auto want = [&](const Expr& side, const TypeRef& actual, const ValidatorType& expected) {
        if (actual && !is_subtype(*actual, expected)) unexpected(side, display_type(expected), *actual, Help::None), ok = false;
      };
      if (is_kind(l.ty, ValidatorTypeKind::Long)) {
        want(*b.right, r.ty, T(ValidatorTypeKind::Long));
      } else if (is_kind(r.ty, ValidatorTypeKind::Long)) {
        want(*b.left, l.ty, T(ValidatorTypeKind::Long));
      } else if (is_ext_cmp(l.ty)) {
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
    case BinaryOp::Mul: return check_chain(e, prior);
    case BinaryOp::In: return check_in(e, b, prior);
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
      Ans r = expect(*b.left, prior, any_entity());
      Ans t = expect(*b.right, prior, T(ValidatorTypeKind::String));
      bool ok = r.ok && t.ok && r.ty && t.ty;
      if (!r.ty || r.ty->kind != ValidatorTypeKind::Entity) {
        return Ans{b.op == BinaryOp::HasTag ? std::optional<ValidatorType>(boolean) : std::nullopt, false, {}};
      }
      const std::vector<std::string>& types = r.ty->entity_types;
      const ValidatorType* tags = nullptr;
      bool any_tags = types.empty();
      for (const auto& name : types) {
        if (const ValidatorEntityType* et = schema_.entity_type(name); et && et->tags) tags = &*et->tags, any_tags = true;
      }
      std::string cap = tag_cap(*b.left, *b.right);
      if (b.op == BinaryOp::HasTag) {
        if (!any_tags) return Ans{T(ValidatorTypeKind::False), ok, {}};
        if (prior.contains(cap)) return Ans{T(ValidatorTypeKind::True), ok, {cap}};
        return Ans{boolean, ok, {cap}};
      }
      std::string ety = types.size() == 1 ? types.front() : display_type(*r.ty);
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
  return Ans{std::nullopt, false, {}};
}

const ValidatorAttributes* Checker::entity_attrs(const ValidatorType& t) {
  if (t.entity_types.size() != 1) return nullptr;
  if (const ValidatorEntityType* et = schema_.entity_type(t.entity_types.front())) return &et->attributes;
  return nullptr;
}

// Cedar's description of an attribute access: the path from the nearest
// entity (or `context`) to the attribute, and what it is read from.
std::string Checker::attribute_access(const Expr& receiver, std::string_view attr, bool& on_context) {
  std::vector<std::string> path{std::string(attr)};
  const Expr* cur = &receiver;
  on_context = false;
  std::string tail;
  while (true) {
    auto it = receiver_types_.find(cur);
    if (it != receiver_types_.end() && it->second->kind == ValidatorTypeKind::Entity && !it->second->entity_types.empty()) {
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
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (is_identifier(*it)) {
      joined += (joined.empty() ? "" : ".") + *it;
    } else {
      joined += "[\"" + *it + "\"]";
    }
  }
  // The guard suggested for an optional attribute: `context.a has b` or `e.a has b`.
  std::string guard = on_context ? "context" : "e";
  for (std::size_t i = path.size(); i-- > 1;) guard += "." + path[i];
  guard += " has " + path.front();
  last_guard_ = guard;
  return "`" + joined + "`" + tail;
}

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
    return Ans{std::nullopt, false, {}};
  }
  const std::string& attr = g.attr.str();
  if (attrs) {
    if (auto it = attrs->find(attr); it != attrs->end()) {
      if (it->second.required || prior.contains(attr_cap(*g.expr, attr))) return Ans{r.ty.part(*it->second.type), r.ok, {}};
      bool ctx;
      std::string access = attribute_access(*g.expr, attr, ctx);
      error(FindingKind::UnsafeOptionalAttributeAccess,
            fmt::format("for policy `{}`, unable to guarantee safety of access to optional attribute {}", pid_, access),
            fmt::format("try testing for the attribute's presence with `{} && ..`", last_guard_), e.loc);
      return Ans{r.ty.part(*it->second.type), false, {}};
    }
  }
  std::vector<std::string> names;
  if (attrs) {
    for (const auto& [name, _] : *attrs) names.push_back(name);
  }
  auto suggestion = fuzzy_search(attr, names);
  bool ctx;
  std::string access = attribute_access(*g.expr, attr, ctx);
  std::optional<std::string> help;
  if (suggestion && !may_exist) help = fmt::format("did you mean `{}`?", *suggestion);
  if (!suggestion && may_exist) help = "there may be additional attributes that the validator is not able to reason about";
  if (suggestion && may_exist) {
    help = fmt::format(
        "did you mean `{}`? (there may also be additional attributes that the validator is not able to reason about)",
        *suggestion);
  }
  error(FindingKind::UnsafeAttributeAccess, fmt::format("for policy `{}`, attribute {} not found", pid_, access),
        std::move(help), e.loc);
  return Ans{std::nullopt, false, {}};
}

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
      if (it->second.required || prior.contains(cap)) return Ans{T(ValidatorTypeKind::True), r.ok, {cap}};
      return Ans{boolean, r.ok, {cap}};
    }
  }
  return Ans{may_exist ? boolean : T(ValidatorTypeKind::False), r.ok, {}};
}

Ans Checker::check_ext_call(const Expr& e, const expr::ExtensionFunctionApp& f, const Caps& prior) {
  const ExtensionFunction* fn = f.fn.is_unqualified() ? find_extension_function(f.fn.basename().view()) : nullptr;
  if (!fn) {
    for (const Expr& a : f.args) check(a, prior);
    error(FindingKind::UndefinedFunction,
          fmt::format("for policy `{}`, undefined extension function: {}", pid_, f.fn.to_string()), std::nullopt, e.loc);
    return Ans{std::nullopt, false, {}};
  }
  ValidatorType ret = type_of_sig(fn->return_type);
  if (f.args.size() != fn->arity()) {
    error(FindingKind::WrongNumberArguments,
          fmt::format("for policy `{}`, wrong number of arguments in extension function application. Expected {}, got {}",
                      pid_, fn->arity(), f.args.size()),
          std::nullopt, e.loc);
    return Ans{std::move(ret), false, {}};
  }
  bool ok = true;
  for (std::size_t i = 0; i < f.args.size(); ++i) {
    Ans a = expect(f.args[i], prior, type_of_sig(fn->arg_types[i]));
    ok = ok && a.ok && a.ty;
  }
  if (fn->style == CallStyle::Function && f.args.size() == 1) {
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
    } else {
      error(FindingKind::NonLitExtConstructor,
            fmt::format("for policy `{}`, extension constructors may not be called with non-literal expressions", pid_),
            "consider applying extension constructors inside attribute values when constructing entity or context "
            "data",
            e.loc);
      ok = false;
    }
  }
  return Ans{std::move(ret), ok, {}};
}

Help is_help(const ValidatorType&) { return Help::TypeTestNotSupported; }
Help is_empty_help(const ValidatorType& t) {
  return t.kind == ValidatorTypeKind::String ? Help::TryUsingEqEmpty : Help::None;
}
Help like_help(const ValidatorType& t) {
  return t.kind == ValidatorTypeKind::Entity ? Help::TryUsingIs : Help::None;
}

Ans Checker::check_lit(const Expr& e, const Caps&) {
  const Literal& v = e.as<expr::Lit>()->value;
  switch (tag_of(v)) {
    case LiteralTag::Bool: return Ans{T(std::get<bool>(v) ? ValidatorTypeKind::True : ValidatorTypeKind::False), true, {}};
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

Ans Checker::check_var(const Expr& e, const Caps&) {
  switch (e.as<expr::VarRef>()->var) {
    case Var::Principal: return Ans{ValidatorType::entity({*env_->principal}), true, {}};
    case Var::Resource: return Ans{ValidatorType::entity({*env_->resource}), true, {}};
    case Var::Action: return Ans{ValidatorType::entity({env_->action->uid.type}), true, {}};
    case Var::Context: return Ans{TypeRef::borrow(env_->action->context), true, {}};
  }
  return Ans{std::nullopt, false, {}};
}

Ans Checker::check_slot(const Expr& e, const Caps&) {
  const std::string* t = e.as<expr::SlotRef>()->slot == SlotId::Principal ? env_->principal_slot : env_->resource_slot;
  return Ans{t ? ValidatorType::entity({*t}) : any_entity(), true, {}};
}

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
  Ans t = check(*i.then_expr, caps_union(prior, c.caps));
  Ans el = check(*i.else_expr, prior);
  bool ok = c.ok && t.ok && el.ok;
  if (!t.ty || !el.ty) return Ans{std::nullopt, false, {}};
  auto lub = least_upper_bound(*t.ty, *el.ty);
  if (!lub) {
    incompatible(e.loc, {*t.ty, *el.ty}, lub.error(), "both branches of a conditional");
    return Ans{std::nullopt, false, {}};
  }
  return Ans{std::move(*lub), ok, caps_intersection(caps_union(c.caps, t.caps), el.caps)};
  return Ans{std::nullopt, false, {}};
}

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
  Ans a = expect(*e.as<expr::Like>()->expr, prior, T(ValidatorTypeKind::String), like_help);
  return Ans{boolean, a.ok && a.ty, {}};
  return Ans{std::nullopt, false, {}};
}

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
    return Ans{ValidatorType::set(std::nullopt), false, {}};
  }
  std::vector<ValidatorType> types;
  bool ok = true;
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
  return Ans{std::nullopt, false, {}};
}

// ---- Scope checks and the driver ----

quorrel::Box<Expr> box(Expr e) { return quorrel::Box<Expr>(std::move(e)); }

Expr ref_expr(const EntityReference& r) {
  if (const auto* u = std::get_if<EntityUIDRef>(&r)) return Expr(expr::Lit{*u}, (*u)->loc());
  const Slot& s = std::get<Slot>(r);
  return Expr(expr::SlotRef{s.id}, s.loc);
}

Expr scope_expr(Var v, const EntityVarConstraint& c) {
  switch (tag_of(c)) {
    case EntityVarConstraintTag::Any: return Expr(expr::Lit{true});
    case EntityVarConstraintTag::In: return Expr(expr::BinaryApp{BinaryOp::In, box(Expr(expr::VarRef{v})), box(ref_expr(std::get<scope::In>(c).ref))});
    case EntityVarConstraintTag::Eq: return Expr(expr::BinaryApp{BinaryOp::Eq, box(Expr(expr::VarRef{v})), box(ref_expr(std::get<scope::Eq>(c).ref))});
    case EntityVarConstraintTag::Is: return Expr(expr::Is{box(Expr(expr::VarRef{v})), *std::get<scope::Is>(c).type});
    case EntityVarConstraintTag::IsIn: {
      const auto& ii = std::get<scope::IsIn>(c);
      return Expr(expr::And{box(Expr(expr::Is{box(Expr(expr::VarRef{v})), *ii.type})),
                            box(Expr(expr::BinaryApp{BinaryOp::In, box(Expr(expr::VarRef{v})), box(ref_expr(ii.ref))}))});
    }
  }
  return Expr(expr::Lit{true});
}

Expr action_expr(const ActionVarConstraint& c) {
  if (const auto* eq = std::get_if<scope::ActionEq>(&c)) {
    return Expr(expr::BinaryApp{BinaryOp::Eq, box(Expr(expr::VarRef{Var::Action})), box(Expr(expr::Lit{eq->uid}, eq->uid->loc()))});
  }
  if (const auto* in = std::get_if<scope::ActionIn>(&c)) {
    std::vector<Expr> elems;
    for (const auto& u : in->uids) elems.emplace_back(expr::Lit{u}, u->loc());
    return Expr(expr::BinaryApp{BinaryOp::In, box(Expr(expr::VarRef{Var::Action})), box(Expr(expr::Set{std::move(elems)}))});
  }
  return Expr(expr::Lit{true});
}

// A uid or entity type named by the policy, with where it is written.
struct UidUse {
  EntityUIDRef uid;
  std::optional<Loc> loc;
};
struct TypeUse {
  std::string name;
  std::optional<Loc> loc;
};

void add_uid(const EntityReference& r, std::vector<UidUse>& uids) {
  if (const auto* u = std::get_if<EntityUIDRef>(&r)) uids.push_back({*u, (*u)->loc()});
}

void collect_scope(const EntityVarConstraint& c, std::vector<UidUse>& uids, std::vector<TypeUse>& types) {
  switch (tag_of(c)) {
    case EntityVarConstraintTag::Any: break;
    case EntityVarConstraintTag::In: add_uid(std::get<scope::In>(c).ref, uids); break;
    case EntityVarConstraintTag::Eq: add_uid(std::get<scope::Eq>(c).ref, uids); break;
    case EntityVarConstraintTag::Is: {
      const auto& t = *std::get<scope::Is>(c).type;
      types.push_back({t.to_string(), t.loc()});
      break;
    }
    case EntityVarConstraintTag::IsIn: {
      const auto& ii = std::get<scope::IsIn>(c);
      types.push_back({ii.type->to_string(), ii.type->loc()});
      add_uid(ii.ref, uids);
      break;
    }
  }
}

// Entity literals and `is` types of the condition, in pre-order.
void collect_condition(const Expr& root, std::vector<UidUse>& uids, std::vector<TypeUse>& types) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* l = e->as<expr::Lit>()) {
      if (const auto* u = std::get_if<EntityUIDRef>(&l->value)) uids.push_back({*u, (*u)->loc() ? (*u)->loc() : e->loc});
    } else if (const auto* is = e->as<expr::Is>()) {
      types.push_back({is->type.to_string(), is->type.loc() ? is->type.loc() : e->loc});
    }
    std::vector<const Expr*> kids;
    for_each_child(*e, [&](const Expr& c) { kids.push_back(&c); });
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

// The entity types a principal or resource constraint admits, for the
// applicable-action check.
// A declared entity type and the types whose entities may be its members.
void types_in(const ValidatorSchema& schema, const std::string& group, std::set<std::string>& out) {
  if (!schema.entity_type(group)) return;
  out.insert(group);
  for (const auto& [name, et] : schema.entity_types()) {
    if (schema.may_be_member(name, group)) out.insert(name);
  }
}

std::set<std::string> scope_types(const ValidatorSchema& schema, const EntityVarConstraint& c, bool principal) {
  std::set<std::string> out;
  auto all = [&] {
    for (const auto& [uid, a] : schema.actions()) {
      for (const auto& t : principal ? a.principal_types : a.resource_types) out.insert(t);
    }
  };
  auto in_types = [&](const std::string& group) { types_in(schema, group, out); };
  switch (tag_of(c)) {
    case EntityVarConstraintTag::Any: all(); break;
    case EntityVarConstraintTag::In: {
      const auto& r = std::get<scope::In>(c).ref;
      if (const auto* u = std::get_if<EntityUIDRef>(&r)) in_types((*u)->type().to_string());
      else all();
      break;
    }
    case EntityVarConstraintTag::Eq: {
      const auto& r = std::get<scope::Eq>(c).ref;
      if (const auto* u = std::get_if<EntityUIDRef>(&r)) out.insert((*u)->type().to_string());
      else all();
      break;
    }
    case EntityVarConstraintTag::Is: {
      const std::string t = std::get<scope::Is>(c).type->to_string();
      if (schema.entity_type(t)) out.insert(t);
      break;
    }
    case EntityVarConstraintTag::IsIn: {
      // The `is` type, when it may be in the entity (or any entity, for a slot).
      const auto& ii = std::get<scope::IsIn>(c);
      const std::string t = ii.type->to_string();
      if (!schema.entity_type(t)) break;
      const auto* u = std::get_if<EntityUIDRef>(&ii.ref);
      if (!u || schema.may_be_member(t, (*u)->type().to_string())) out.insert(t);
      break;
    }
  }
  return out;
}

std::vector<const ValidatorAction*> scope_actions(const ValidatorSchema& schema, const ActionVarConstraint& c) {
  std::vector<const ValidatorAction*> out;
  if (std::holds_alternative<scope::Any>(c)) {
    for (const auto& [uid, a] : schema.actions()) out.push_back(&a);
  } else if (const auto* eq = std::get_if<scope::ActionEq>(&c)) {
    if (const ValidatorAction* a = schema.action(action_uid_of(*eq->uid))) out.push_back(a);
  } else {
    std::set<ActionUid> wanted;
    for (const auto& u : std::get<scope::ActionIn>(c).uids) {
      const ValidatorAction* a = schema.action(action_uid_of(*u));
      if (!a) return {};
      wanted.insert(a->uid);
      for (auto& d : schema.action_descendants(a->uid)) wanted.insert(std::move(d));
    }
    for (const auto& uid : wanted) out.push_back(schema.action(uid));
  }
  return out;
}

bool applicable(const std::vector<const ValidatorAction*>& actions, const std::set<std::string>& ps,
                const std::set<std::string>& rs) {
  for (const ValidatorAction* a : actions) {
    bool p = std::any_of(a->principal_types.begin(), a->principal_types.end(), [&](const auto& t) { return ps.contains(t); });
    bool r = std::any_of(a->resource_types.begin(), a->resource_types.end(), [&](const auto& t) { return rs.contains(t); });
    if (p && r) return true;
  }
  return false;
}

std::vector<Label> policy_labels(const Template& policy) { return labels_of(policy.loc); }

void check_scope(const ValidatorSchema& schema, const Template& policy, Sink& errors, std::vector<Finding>& warnings) {
  const std::string& pid = policy.id;
  std::vector<UidUse> uids;
  std::vector<TypeUse> types;
  collect_scope(policy.principal, uids, types);
  if (const auto* eq = std::get_if<scope::ActionEq>(&policy.action)) {
    uids.push_back({eq->uid, eq->uid->loc()});
  } else if (const auto* in = std::get_if<scope::ActionIn>(&policy.action)) {
    for (const auto& u : in->uids) uids.push_back({u, u->loc()});
  }
  collect_scope(policy.resource, uids, types);
  collect_condition(policy.condition, uids, types);

  // Suggestion candidates, gathered only when a name is unknown.
  std::vector<std::string> entity_names, action_names;
  auto unknown_type = [&](const std::string& name, const std::optional<Loc>& loc) {
    if (is_action_type_name(name) || schema.entity_type(name)) return;
    if (entity_names.empty()) {
      for (const auto& [known, _] : schema.entity_types()) entity_names.push_back(known);
    }
    auto s = fuzzy_search(name, entity_names);
    errors.add(Finding{FindingKind::UnrecognizedEntityType, pid,
                       fmt::format("for policy `{}`, unrecognized entity type `{}`", pid, name),
                       s ? std::optional<std::string>(fmt::format("did you mean `{}`?", *s)) : std::nullopt,
                       labels_of(loc)});
  };
  for (const auto& u : uids) unknown_type(u.uid->type().to_string(), u.uid->type().loc() ? u.uid->type().loc() : u.loc);
  for (const auto& t : types) unknown_type(t.name, t.loc);

  for (const auto& u : uids) {
    const ValidatorEntityType* et = schema.entity_type(u.uid->type().to_string());
    if (!et || !et->enum_ids) continue;
    const auto& ids = *et->enum_ids;
    if (std::find(ids.begin(), ids.end(), u.uid->eid().str()) != ids.end()) continue;
    std::string valid;
    for (std::size_t i = 0; i < ids.size(); ++i) valid += fmt::format("{}\"{}\"", i ? ", " : "", escape_debug(ids[i]));
    errors.add(Finding{FindingKind::InvalidEnumEntity, pid,
                       fmt::format("for policy `{}`: entity `{}` is of an enumerated entity type, but `\"{}\"` is not "
                                   "declared as a valid eid",
                                   pid, u.uid->to_string(), escape_debug(u.uid->eid().view())),
                       "valid entity eids: " + valid, labels_of(u.loc)});
  }

  for (const auto& u : uids) {
    if (!is_action_type(u.uid->type())) continue;
    if (schema.action(action_uid_of(*u.uid))) continue;
    if (action_names.empty()) {
      for (const auto& [uid, _] : schema.actions()) action_names.push_back(uid.to_string());
    }
    // The suggestion is the declared action whose text is nearest to the
    // unknown action's id (so an empty id gets none).
    std::string text = u.uid->to_string();
    auto s = fuzzy_search(u.uid->eid().view(), action_names);
    errors.add(Finding{FindingKind::UnrecognizedActionId, pid, fmt::format("for policy `{}`, unrecognized action `{}`", pid, text),
                       s ? std::optional<std::string>(fmt::format("did you mean `{}`?", *s)) : std::nullopt,
                       labels_of(u.loc)});
  }

  auto actions = scope_actions(schema, policy.action);
  auto ps = scope_types(schema, policy.principal, true);
  auto rs = scope_types(schema, policy.resource, false);
  if (!applicable(actions, ps, rs)) {
    auto eq_as_in = [&](const EntityVarConstraint& c, bool principal) {
      const auto* eq = std::get_if<scope::Eq>(&c);
      const auto* uid = eq ? std::get_if<EntityUIDRef>(&eq->ref) : nullptr;
      if (!uid) return false;
      std::set<std::string> alt;
      types_in(schema, (*uid)->type().to_string(), alt);
      return principal ? applicable(actions, alt, rs) : applicable(actions, ps, alt);
    };
    bool fix_p = eq_as_in(policy.principal, true), fix_r = eq_as_in(policy.resource, false);
    std::optional<std::string> help;
    if (fix_p && fix_r) help = "try replacing `==` with `in` in the principal clause and the resource clause";
    else if (fix_p) help = "try replacing `==` with `in` in the principal clause";
    else if (fix_r) help = "try replacing `==` with `in` in the resource clause";
    warnings.push_back(Finding{FindingKind::InvalidActionApplication, pid,
                               fmt::format("for policy `{}`, unable to find an applicable action given the policy "
                                           "scope constraints",
                                           pid),
                               std::move(help), policy_labels(policy)});
  }
}

// ---- String lints ----
//
// Warnings for text that may not read as it runs: string literals and
// `like` patterns (as printed), and identifiers (attribute names, record
// keys, entity ids) that hold a BIDI control character, or else characters
// of more than one script. A text is of one script when the scripts of its
// characters (their Script_Extensions, with Han widened to the Han-based
// writing systems and Common and Inherited counting as every script) have a
// script in common.

bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

bool has_bidi(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (is_bidi_control(quorrel::decode_utf8(s, i))) return true;
  }
  return false;
}

bool single_script(std::string_view s) {
  std::optional<std::set<int>> common;  // absent: every script
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = quorrel::decode_utf8(s, i);
    UScriptCode codes[64];
    UErrorCode status = U_ZERO_ERROR;
    int n = uscript_getScriptExtensions(static_cast<UChar32>(c), codes, 64, &status);
    if (U_FAILURE(status) || n <= 0) continue;
    std::set<int> scripts;
    for (int k = 0; k < n; ++k) {
      int code = codes[k];
      if (code == USCRIPT_COMMON || code == USCRIPT_INHERITED) {
        scripts.clear();
        break;
      }
      scripts.insert(code);
      if (code == USCRIPT_HAN) scripts.insert({USCRIPT_HAN_WITH_BOPOMOFO, USCRIPT_JAPANESE, USCRIPT_KOREAN});
      if (code == USCRIPT_HIRAGANA || code == USCRIPT_KATAKANA) scripts.insert(USCRIPT_JAPANESE);
      if (code == USCRIPT_HANGUL) scripts.insert(USCRIPT_KOREAN);
      if (code == USCRIPT_BOPOMOFO) scripts.insert(USCRIPT_HAN_WITH_BOPOMOFO);
    }
    if (scripts.empty()) continue;
    if (!common) {
      common = std::move(scripts);
    } else {
      std::set<int> both;
      for (int x : *common) {
        if (scripts.contains(x)) both.insert(x);
      }
      common = std::move(both);
      if (common->empty()) return false;
    }
  }
  return true;
}

void lint_text(const std::string& pid, std::string_view text, bool identifier, const std::optional<Loc>& loc,
               std::vector<Finding>& out) {
  std::string what = identifier ? fmt::format("identifier `{}`", text) : fmt::format("string `\"{}\"`", text);
  if (has_bidi(text)) {
    out.push_back(Finding{FindingKind::BidiCharacters, pid,
                          fmt::format("for policy `{}`, {} contains BIDI control characters", pid, what), std::nullopt,
                          labels_of(loc)});
  } else if (!single_script(text)) {
    out.push_back(Finding{FindingKind::MixedScripts, pid, fmt::format("for policy `{}`, {} contains mixed scripts", pid, what),
                          std::nullopt, labels_of(loc)});
  }
}

void lint_policy(const Template& policy, std::vector<Finding>& out) {
  const std::string& pid = policy.id;
  auto scope_uid = [&](const EntityReference& r) {
    if (const auto* u = std::get_if<EntityUIDRef>(&r)) lint_text(pid, (*u)->eid().view(), true, (*u)->loc(), out);
  };
  for (const EntityVarConstraint* c : {&policy.principal, &policy.resource}) {
    if (const auto* in = std::get_if<scope::In>(c)) scope_uid(in->ref);
    if (const auto* eq = std::get_if<scope::Eq>(c)) scope_uid(eq->ref);
    if (const auto* ii = std::get_if<scope::IsIn>(c)) scope_uid(ii->ref);
  }
  if (const auto* eq = std::get_if<scope::ActionEq>(&policy.action)) lint_text(pid, eq->uid->eid().view(), true, eq->uid->loc(), out);
  if (const auto* in = std::get_if<scope::ActionIn>(&policy.action)) {
    for (const auto& u : in->uids) lint_text(pid, u->eid().view(), true, u->loc(), out);
  }
  std::vector<const Expr*> stack{&policy.condition};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* l = e->as<expr::Lit>()) {
      if (const auto* str = std::get_if<Str>(&l->value)) lint_text(pid, str->view(), false, e->loc, out);
      if (const auto* u = std::get_if<EntityUIDRef>(&l->value)) lint_text(pid, (*u)->eid().view(), true, e->loc, out);
    } else if (const auto* g = e->as<expr::GetAttr>()) {
      lint_text(pid, g->attr.view(), true, e->loc, out);
    } else if (const auto* h = e->as<expr::HasAttr>()) {
      lint_text(pid, h->attr.view(), true, e->loc, out);
    } else if (const auto* r = e->as<expr::Record>()) {
      for (const auto& [key, value] : r->entries) lint_text(pid, key.view(), true, e->loc, out);
    } else if (const auto* lk = e->as<expr::Like>()) {
      lint_text(pid, lk->pattern.to_string(), false, e->loc, out);
    }
    std::vector<const Expr*> kids;
    for_each_child(*e, [&](const Expr& c) { kids.push_back(&c); });
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

// The entity types a template's slot is checked with, for a principal or
// resource of type `var`: that type for `== ?slot`; for `in ?slot` (also
// after `is`) every declared type an entity of type `var` may be in; a null
// entry (any entity type) when the constraint holds no slot.
std::vector<const std::string*> slot_types(const ValidatorSchema& schema, const EntityVarConstraint& c,
                                           const std::string& var) {
  const EntityReference* ref = nullptr;
  bool eq = false;
  if (const auto* e = std::get_if<scope::Eq>(&c)) ref = &e->ref, eq = true;
  if (const auto* in = std::get_if<scope::In>(&c)) ref = &in->ref;
  if (const auto* ii = std::get_if<scope::IsIn>(&c)) ref = &ii->ref;
  if (!ref || !std::holds_alternative<Slot>(*ref)) return {nullptr};
  if (eq) return {&var};
  std::vector<const std::string*> out;
  for (const auto& [name, _] : schema.entity_types()) {
    if (schema.may_be_member(var, name)) out.push_back(&name);
  }
  return out;
}

}  // namespace

void validate_policy_strict(const ValidatorSchema& schema, const Template& policy, ValidationReport& report) {
  Sink errors(report.errors);
  std::vector<Finding> warnings;
  check_scope(schema, policy, errors, warnings);

  const Expr scope[3] = {scope_expr(Var::Principal, policy.principal), action_expr(policy.action),
                         scope_expr(Var::Resource, policy.resource)};
  Checker checker(schema, policy.id, errors);
  bool all_false = true;
  const Caps none;
  // Environments the action scope or an `is` scope rules out type as false
  // at once, with no findings (those parts of the scope hold only variables
  // and literals); they are skipped without building their types.
  // An action scope naming an undeclared action has no type and rules out
  // nothing: every environment is checked.
  bool unknown_action = false;
  if (const auto* eq = std::get_if<scope::ActionEq>(&policy.action)) {
    unknown_action = !schema.action(action_uid_of(*eq->uid));
  } else if (const auto* in = std::get_if<scope::ActionIn>(&policy.action)) {
    for (const auto& u : in->uids) unknown_action = unknown_action || !schema.action(action_uid_of(*u));
  }
  auto action_admitted = [&](const ValidatorAction& a) {
    if (unknown_action) return true;
    if (const auto* eq = std::get_if<scope::ActionEq>(&policy.action)) return action_uid_of(*eq->uid) == a.uid;
    if (const auto* in = std::get_if<scope::ActionIn>(&policy.action)) {
      for (const auto& u : in->uids) {
        ActionUid id = action_uid_of(*u);
        if (id == a.uid) return true;
        if (schema.action_is_descendant(a.uid, id)) return true;
      }
      return false;
    }
    return true;
  };
  auto type_admitted = [](const EntityVarConstraint& c, const std::string& t) {
    if (const auto* is = std::get_if<scope::Is>(&c)) return is->type->to_string() == t;
    if (const auto* ii = std::get_if<scope::IsIn>(&c)) return ii->type->to_string() == t;
    return true;
  };
  for (const auto& [uid, action] : schema.actions()) {
    if (!action_admitted(action)) continue;
    for (const std::string& p : action.principal_types) {
      if (!type_admitted(policy.principal, p)) continue;
      for (const std::string& r : action.resource_types) {
        if (!type_admitted(policy.resource, r)) continue;
        for (const std::string* ps : slot_types(schema, policy.principal, p)) {
          for (const std::string* rs : slot_types(schema, policy.resource, r)) {
            Env env{&p, &action, &r, ps, rs};
            checker.set_env(env);
            // ((principal && action) && resource) && condition
            Ans acc = checker.expect(scope[0], none, ValidatorType::of(ValidatorTypeKind::Bool));
            acc = checker.and_step(std::move(acc), scope[1], none);
            acc = checker.and_step(std::move(acc), scope[2], none);
            acc = checker.and_step(std::move(acc), policy.condition, none);
            if (!is_kind(acc.ty, ValidatorTypeKind::False)) all_false = false;
          }
        }
      }
    }
  }
  if (all_false) {
    warnings.push_back(Finding{FindingKind::ImpossiblePolicy, policy.id,
                               fmt::format("for policy `{}`, policy is impossible: the policy expression evaluates to "
                                           "false for all valid requests",
                                           policy.id),
                               std::nullopt, policy_labels(policy)});
  }
  lint_policy(policy, warnings);
  for (auto& w : warnings) report.warnings.push_back(std::move(w));
}

ValidationReport validate_strict(const ValidatorSchema& schema, const PolicySet& policies) {
  ValidationReport report;
  for (const StaticPolicy& p : policies.policies()) validate_policy_strict(schema, p.body(), report);
  for (const Template& t : policies.templates()) validate_policy_strict(schema, t, report);
  return report;
}

}  // namespace cedar::validation
