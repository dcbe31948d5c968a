/*
 * Evaluates policy expression trees against one request and an entity store, producing either a
 * Value or an EvalError that carries an optional help text. eval_at walks each chain of
 * first-evaluated children with a loop and evaluates the innermost node with eval_leaf. It then
 * applies the chain's nodes outward through apply_step, which dispatches to one overloaded step
 * per node kind. Conditionals, compounds and right operands recurse back into eval_at with one
 * more level of depth, bounded by kMaxEvalDepth. Extension calls go through a fixed table that
 * checks arity and argument types before running the implementation. satisfied checks a policy's
 * principal, action and resource scope, skipping any the caller marks as met, and then requires
 * its condition to yield a bool.
 */
#include "platform/cedar/eval/evaluator.h"
#include "platform/cedar/eval/value_internal.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/base/assert.h"
#include "platform/base/limits.h"
#include "platform/base/tag.h"
#include "platform/base/try.h"
#include "platform/cedar/escape.h"

namespace cedar {
namespace {

using Result = std::expected<Value, EvalError>;

// Compared in eval_at with the depth passed down. Each recursion into a subexpression adds one,
// but links of a chain walked by eval_at's loop add nothing, so a long `a.b.c.d` chain does not
// use up depth.
constexpr std::size_t kMaxEvalDepth = 2 * quorrel::kMaxNesting;
// Expected-type text used in type errors wherever an entity value is required.
constexpr std::string_view kAnyEntity = "(entity of type `any_entity_type`)";

// Returned directly from any function whose result type is an expected, because std::unexpected
// converts into any of them.
std::unexpected<EvalError> fail(std::string message, std::optional<std::string> help = std::nullopt) {
  return std::unexpected(EvalError{std::move(message), std::move(help)});
}

// For example, expecting "long" and receiving a bool gives "type error: expected long, got "
// followed by type_name_of of that bool.
std::unexpected<EvalError> type_error(std::string_view expected, const Value& got,
                                      std::optional<std::string> help = std::nullopt) {
  return fail(fmt::format("type error: expected {}, got {}", expected, type_name_of(got)), std::move(help));
}

// Names of attributes or tags for a help text: up to five, then a count.
// `debug` lists (records with at most five keys) quote each name.
std::string available_list(const ValueRecord& entries, bool debug) {
  std::string out = "[";
  // With more than five entries the debug flag is ignored: the first five names are joined by bare
  // commas and the rest are counted. Seven entries a..g give "[a,b,c,d,e, ... (2 more attributes)
  // ]".
  if (entries.size() > 5) {
    for (std::size_t i = 0; i < 5; ++i) out += (i ? "," : "") + entries[i].first.str();
    return out + fmt::format(", ... ({} more attributes) ]", entries.size() - 5);
  }
  // Five or fewer entries: debug lists separate with ", " and quote each name through
  // append_quoted, while other lists join bare names with ",".
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (debug) {
      if (i) out += ", ";
      append_quoted(out, entries[i].first.view());
    } else {
      out += (i ? "," : "") + entries[i].first.str();
    }
  }
  return out + "]";
}

// The help text either says the record is empty or lists its keys quoted, since records use the
// debug form.
EvalError missing_record_attr(const ValueRecord& r, std::string_view attr) {
  return EvalError{fmt::format("record does not have the attribute `{}`", attr),
                   r.empty() ? std::string("record does not have any attributes")
                             : "available attributes: " + available_list(r, true)};
}

// A missing attribute (`tag` false) or tag of an existing entity.
EvalError missing_entity_member(const Entity& e, std::string_view name, bool tag) {
  // own is the collection that was searched. other is checked only to add a note that the name
  // exists in the other collection.
  const ValueRecord& own = tag ? e.tags : e.attrs;
  const ValueRecord& other = tag ? e.attrs : e.tags;
  const std::string uid = e.uid->to_string();
  const std::string_view kind = tag ? "tag" : "attribute";
  std::string help = own.empty()
                         ? fmt::format("`{}` does not have any {}", uid, tag ? "tags" : "attributes")
                         : fmt::format("available {}: {}", tag ? "tags" : "attributes", available_list(own, false));
  // For example, asking for attribute `x` on an entity that has only a tag `x` appends a note that
  // a tag named `x` does exist.
  if (record_find(other, name)) {
    help += tag ? fmt::format("; note that an attribute (not a tag) named `{}` does exist", name)
                : fmt::format("; note that a tag (not an attribute) named `{}` does exist", name);
  }
  return EvalError{fmt::format("`{}` does not have the {} `{}`", uid, kind, name), std::move(help)};
}

EvalError no_entity(const EntityUID& uid) {
  return EvalError{fmt::format("entity `{}` does not exist", uid.to_string()), std::nullopt};
}

// A chain kind is evaluated by evaluating its first child and then applying
// the node to that value (`apply_step`); every other kind ends a chain and is
// evaluated whole (`eval_leaf`). Each alternative is in exactly one list.
template <typename K>
constexpr bool kChainKind =
    std::is_same_v<K, expr::And> || std::is_same_v<K, expr::Or> || std::is_same_v<K, expr::UnaryApp> ||
    std::is_same_v<K, expr::BinaryApp> || std::is_same_v<K, expr::GetAttr> || std::is_same_v<K, expr::HasAttr> ||
    std::is_same_v<K, expr::Like> || std::is_same_v<K, expr::Is>;
template <typename K>
constexpr bool kLeafKind =
    std::is_same_v<K, expr::Lit> || std::is_same_v<K, expr::VarRef> || std::is_same_v<K, expr::SlotRef> ||
    std::is_same_v<K, expr::If> || std::is_same_v<K, expr::ExtensionFunctionApp> || std::is_same_v<K, expr::Set> ||
    std::is_same_v<K, expr::Record>;

// The first-evaluated child of a node that continues an evaluation chain.
const Expr* chain_child(const Expr& e) {
  // Returns nullptr for every leaf kind, which ends the descent loop in eval_at. The static_assert
  // turns a new variant alternative into a compile error until it is placed in one branch. For
  // And, Or and BinaryApp the left operand comes first; the right one is evaluated later inside
  // step.
  return std::visit(
      [](const auto& k) -> const Expr* {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, expr::And> || std::is_same_v<K, expr::Or> ||
                      std::is_same_v<K, expr::BinaryApp>) {
          return &*k.left;
        } else if constexpr (std::is_same_v<K, expr::UnaryApp>) {
          return &*k.arg;
        } else if constexpr (std::is_same_v<K, expr::GetAttr> || std::is_same_v<K, expr::HasAttr> ||
                             std::is_same_v<K, expr::Like> || std::is_same_v<K, expr::Is>) {
          return &*k.expr;
        } else if constexpr (kLeafKind<K>) {
          return nullptr;
        } else {
          static_assert(quorrel::unhandled<K>);
        }
      },
      e.kind);
}

// --- extension functions ---

enum class ArgType : std::uint8_t { String, Decimal, IpAddr, Datetime, Duration };

// Gives the expected-type text for argument type errors. The return after the switch covers values
// outside the enumerators.
std::string_view arg_type_name(ArgType t) {
  switch (t) {
    case ArgType::String: return "string";
    case ArgType::Decimal: return "decimal";
    case ArgType::IpAddr: return "ipaddr";
    case ArgType::Datetime: return "datetime";
    case ArgType::Duration: return "duration";
  }
  return "";
}
// Names the constructor suggested in help when a string was passed for a non-string argument.
// call_extension asks only for non-String types, so the String case is never shown.
std::string_view constructor_of(ArgType t) {
  switch (t) {
    case ArgType::String: return "";
    case ArgType::Decimal: return "decimal";
    case ArgType::IpAddr: return "ip";
    case ArgType::Datetime: return "datetime";
    case ArgType::Duration: return "duration";
  }
  return "";
}
// Compares only the value's kind; the accessors below rely on this check having passed.
bool has_type(const Value& v, ArgType t) {
  switch (t) {
    case ArgType::String: return v.kind() == ValueKind::String;
    case ArgType::Decimal: return v.kind() == ValueKind::Decimal;
    case ArgType::IpAddr: return v.kind() == ValueKind::IpAddr;
    case ArgType::Datetime: return v.kind() == ValueKind::Datetime;
    case ArgType::Duration: return v.kind() == ValueKind::Duration;
  }
  return false;
}

using Impl = Result (*)(const std::vector<Value>&);

// One row of the extension table. The name is matched by call_extension, and error_name can differ
// from it; for example, `ip` reports errors as `ipaddr`, and the decimal comparisons report as
// `decimal`.
struct ExtFn {
  std::string_view name;
  // The name in "error while evaluating `{}` extension function".
  std::string_view error_name;
  // Expected type per argument position. Only the first arity entries are checked, so one-argument
  // rows simply repeat the type in the unused slot.
  std::array<ArgType, 2> args;
  std::size_t arity;
  // Runs only after call_extension has verified arity and every argument kind, so implementations
  // index a[i] and dereference as<T>() without checks.
  Impl impl;
};

// Prefixes the extension's own message with the function's error name and keeps the extension's
// help text.
std::unexpected<EvalError> ext_failure(std::string_view error_name, ExtError e) {
  return fail(fmt::format("error while evaluating `{}` extension function: {}", error_name, e.message),
              std::move(e.help));
}

// Turns a parser's or datetime helper's expected into a Result, wrapping a failure with
// ext_failure under error_name.
template <typename T>
[[nodiscard]] Result wrap(std::string_view error_name, std::expected<T, ExtError> r) {
  if (!r) return ext_failure(error_name, std::move(r.error()));
  return Value(*r);
}

// These dereference without checking, which holds only because has_type already matched the kind
// for each position.
Decimal dec(const Value& v) { return *v.as<Decimal>(); }
IpAddr ipv(const Value& v) { return *v.as<IpAddr>(); }
Datetime dtv(const Value& v) { return *v.as<Datetime>(); }
Duration durv(const Value& v) { return *v.as<Duration>(); }

constexpr ArgType S = ArgType::String, D = ArgType::Decimal, I = ArgType::IpAddr, T = ArgType::Datetime,
                  U = ArgType::Duration;

// Searched linearly by name. The array size is part of the type and matches the 22 rows below:
// four constructors, four decimal comparisons, five ipaddr tests, and four datetime and five
// duration functions.
const std::array<ExtFn, 22> kExtFns{{
    {"decimal",
     "decimal",
     {S, S},
     1,
     [](const std::vector<Value>& a) -> Result { return wrap("decimal", parse_decimal(a[0].as_string()->view())); }},
    {"ip",
     "ipaddr",
     {S, S},
     1,
     [](const std::vector<Value>& a) -> Result { return wrap("ipaddr", parse_ipaddr(a[0].as_string()->view())); }},
    {"datetime",
     "datetime",
     {S, S},
     1,
     [](const std::vector<Value>& a) -> Result { return wrap("datetime", parse_datetime(a[0].as_string()->view())); }},
    {"duration",
     "duration",
     {S, S},
     1,
     [](const std::vector<Value>& a) -> Result { return wrap("duration", parse_duration(a[0].as_string()->view())); }},
    {"lessThan",
     "decimal",
     {D, D},
     2,
     [](const std::vector<Value>& a) -> Result { return Value(dec(a[0]) < dec(a[1])); }},
    {"lessThanOrEqual",
     "decimal",
     {D, D},
     2,
     [](const std::vector<Value>& a) -> Result { return Value(dec(a[0]) <= dec(a[1])); }},
    {"greaterThan",
     "decimal",
     {D, D},
     2,
     [](const std::vector<Value>& a) -> Result { return Value(dec(a[0]) > dec(a[1])); }},
    {"greaterThanOrEqual",
     "decimal",
     {D, D},
     2,
     [](const std::vector<Value>& a) -> Result { return Value(dec(a[0]) >= dec(a[1])); }},
    {"isIpv4", "ipaddr", {I, I}, 1, [](const std::vector<Value>& a) -> Result { return Value(!ipv(a[0]).v6); }},
    {"isIpv6", "ipaddr", {I, I}, 1, [](const std::vector<Value>& a) -> Result { return Value(ipv(a[0]).v6); }},
    {"isLoopback",
     "ipaddr",
     {I, I},
     1,
     [](const std::vector<Value>& a) -> Result { return Value(ip_is_loopback(ipv(a[0]))); }},
    {"isMulticast",
     "ipaddr",
     {I, I},
     1,
     [](const std::vector<Value>& a) -> Result { return Value(ip_is_multicast(ipv(a[0]))); }},
    {"isInRange",
     "ipaddr",
     {I, I},
     2,
     [](const std::vector<Value>& a) -> Result { return Value(ip_in_range(ipv(a[0]), ipv(a[1]))); }},
    {"offset",
     "offset",
     {T, U},
     2,
     [](const std::vector<Value>& a) -> Result { return wrap("offset", datetime_offset(dtv(a[0]), durv(a[1]))); }},
    {"durationSince",
     "durationSince",
     {T, T},
     2,
     [](const std::vector<Value>& a) -> Result {
       // The datetime argument is a[0] and the one measured from is a[1], in call order.
       return wrap("durationSince", datetime_duration_since(dtv(a[0]), dtv(a[1])));
     }},
    {"toDate",
     "toDate",
     {T, T},
     1,
     [](const std::vector<Value>& a) -> Result { return wrap("toDate", datetime_to_date(dtv(a[0]))); }},
    {"toTime",
     "toTime",
     {T, T},
     1,
     [](const std::vector<Value>& a) -> Result { return Value(datetime_to_time(dtv(a[0]))); }},
    {"toMilliseconds",
     "toMilliseconds",
     {U, U},
     1,
     [](const std::vector<Value>& a) -> Result { return Value(durv(a[0]).ms); }},
    {"toSeconds",
     "toSeconds",
     {U, U},
     1,
     [](const std::vector<Value>& a) -> Result { return Value(duration_to_seconds(durv(a[0]))); }},
    {"toMinutes",
     "toMinutes",
     {U, U},
     1,
     [](const std::vector<Value>& a) -> Result { return Value(duration_to_minutes(durv(a[0]))); }},
    {"toHours",
     "toHours",
     {U, U},
     1,
     [](const std::vector<Value>& a) -> Result { return Value(duration_to_hours(durv(a[0]))); }},
    {"toDays",
     "toDays",
     {U, U},
     1,
     [](const std::vector<Value>& a) -> Result { return Value(duration_to_days(durv(a[0]))); }},
}};

// `<` and `<=`: longs, or two datetimes, or two durations.
[[nodiscard]] Result compare_values(const Value& l, const Value& r, bool or_equal) {
  // Generic so the same lambda compares int64 values taken from longs and from the ms fields of
  // datetimes and durations.
  auto result = [or_equal](auto a, auto b) { return Value(or_equal ? a <= b : a < b); };
  // Only same-kind long, datetime or duration pairs are compared here. Every other pair, including
  // two decimals (compared through the lessThan family instead), falls through to build an error.
  if (l.kind() == r.kind()) {
    switch (l.kind()) {
      case ValueKind::Long: return result(*l.as_long(), *r.as_long());
      case ValueKind::Datetime: return result(l.as<Datetime>()->ms, r.as<Datetime>()->ms);
      case ValueKind::Duration: return result(l.as<Duration>()->ms, r.as<Duration>()->ms);
      case ValueKind::Bool:
      case ValueKind::String:
      case ValueKind::Entity:
      case ValueKind::Set:
      case ValueKind::Record:
      case ValueKind::Decimal:
      case ValueKind::IpAddr: break;
    }
  }
  // Chooses which side to blame. If either side is a long, the other is reported against "long";
  // for example, `1 < "a"` and `"a" < 1` both give expected long, got string. A datetime against a
  // duration gives expected datetime, got duration.
  auto comparable_ext = [](const Value& v) {
    return v.kind() == ValueKind::Datetime || v.kind() == ValueKind::Duration;
  };
  if (l.kind() == ValueKind::Long) return type_error("long", r);
  if (r.kind() == ValueKind::Long) return type_error("long", l);
  if (comparable_ext(l)) return type_error(type_name_of(l), r);
  if (comparable_ext(r)) return type_error(type_name_of(r), l);
  // Neither side is comparable, so the left value is reported with help listing the comparable
  // types.
  return type_error("one of [long, datetime, duration]", l,
                    std::string("Only types long, datetime, duration support comparison"));
}

// Precondition: op is Add, Sub or Mul; any other op ends in invariant_failed. The left operand is
// checked first, so a non-long left value is reported even when the right is also wrong.
[[nodiscard]] Result arith(BinaryOp op, const Value& l, const Value& r) {
  const std::int64_t* a = l.as_long();
  if (!a) return type_error("long", l);
  const std::int64_t* b = r.as_long();
  if (!b) return type_error("long", r);
  std::int64_t out = 0;
  bool overflow = false;
  std::string_view verb;
  switch (op) {
    // The builtins store the wrapped result in out and return true on overflow; the comma operator
    // also records the verb for the message.
    case BinaryOp::Add: overflow = __builtin_add_overflow(*a, *b, &out), verb = "add"; break;
    case BinaryOp::Sub: overflow = __builtin_sub_overflow(*a, *b, &out), verb = "subtract"; break;
    case BinaryOp::Mul: overflow = __builtin_mul_overflow(*a, *b, &out), verb = "multiply"; break;
    case BinaryOp::Eq:
    case BinaryOp::Less:
    case BinaryOp::LessEq:
    case BinaryOp::In:
    case BinaryOp::Contains:
    case BinaryOp::ContainsAll:
    case BinaryOp::ContainsAny:
    case BinaryOp::GetTag:
    case BinaryOp::HasTag: quorrel::invariant_failed("arithmetic is `+`, `-` or `*`");
  }
  // For example, 9223372036854775807 + 1 fails with "integer overflow while attempting to add the
  // values `9223372036854775807` and `1`".
  if (overflow)
    return fail(fmt::format("integer overflow while attempting to {} the values `{}` and `{}`", verb, *a, *b));
  return Value(out);
}

}  // namespace

std::expected<Value, EvalError> detail::call_extension(std::string_view name, std::vector<Value> args) {
  auto it = std::find_if(kExtFns.begin(), kExtFns.end(), [&](const ExtFn& f) { return f.name == name; });
  if (it == kExtFns.end()) return fail(fmt::format("extension function `{}` does not exist", name));
  if (args.size() != it->arity) {
    return fail(fmt::format("wrong number of arguments provided to extension function `{}`: expected {}, got {}", name,
                            it->arity, args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ArgType t = it->args[i];
    if (has_type(args[i], t)) continue;
    std::optional<std::string> help;
    if (t != ArgType::String && args[i].kind() == ValueKind::String) {
      help = fmt::format("maybe you forgot to apply the `{}` constructor?", constructor_of(t));
    }
    return type_error(arg_type_name(t), args[i], std::move(help));
  }
  return it->impl(args);
}

// Reflexive: a uid is in itself even when the store has no entity for it. Otherwise the store's
// ancestor relation decides.
bool Evaluator::in_uid(const EntityUID& uid, const EntityUID& group) const {
  return uid == group || entities_.is_ancestor(uid, group);
}

// The depth check comes first, so every recursive entry is bounded, including those from
// eval_compound and short_circuit.
std::expected<Value, EvalError> Evaluator::eval_at(const Expr& e, std::size_t depth) const {
  if (depth > kMaxEvalDepth) return fail("recursion limit reached");
  // Walk down the chain of first-evaluated children, then apply the chain's
  // nodes from the innermost outwards. Most chains are short (`context.a`,
  // `principal.b == c`): their nodes stay on the stack.
  constexpr std::size_t kShort = 8;
  // near holds the outermost eight chain nodes and far holds the rest, so node i lives in near[i]
  // when i < 8 and in far[i - 8] otherwise.
  std::array<const Expr*, kShort> near{};
  std::vector<const Expr*> far;
  std::size_t length = 0;
  const Expr* cur = &e;
  // Records nodes outer to inner. For `principal.a.b == c` the list is [==, .b, .a] and the leaf
  // is `principal`.
  while (const Expr* next = chain_child(*cur)) {
    if (length < kShort)
      near[length] = cur;
    else
      far.push_back(cur);
    ++length;
    cur = next;
  }
  Result acc = eval_leaf(*cur, depth);
  // `i-- > 0` visits length-1 down to 0, innermost first (.a, then .b, then ==). The `acc` test
  // stops at the first error, which is then returned unchanged.
  for (std::size_t i = length; i-- > 0 && acc;) {
    const Expr& node = i < kShort ? *near[i] : *far[i - kShort];
    acc = apply_step(node, std::move(*acc), depth);
  }
  return acc;
}

// Evaluates a node that starts no chain. Literals and variables read no other expression, while If
// and the compound kinds recurse through eval_at with depth + 1.
std::expected<Value, EvalError> Evaluator::eval_leaf(const Expr& e, std::size_t depth) const {
  return std::visit(
      [&](const auto& k) -> Result {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, expr::Lit>) {
          return std::visit([](const auto& v) { return Value(v); }, k.value);
        } else if constexpr (std::is_same_v<K, expr::VarRef>) {
          switch (k.var) {
            case Var::Principal: return Value(request_.principal);
            case Var::Action: return Value(request_.action);
            case Var::Resource: return Value(request_.resource);
            // context is already a Value in the request and is returned as a copy; the other
            // variables are entity uids wrapped in a Value.
            case Var::Context: return request_.context;
          }
          // Reached only for a Var value outside the enumerators.
          return fail("unknown variable");
        } else if constexpr (std::is_same_v<K, expr::SlotRef>) {
          return fail(fmt::format("template slot `{}` was not linked", slot_name(k.slot)));
        } else if constexpr (std::is_same_v<K, expr::If>) {
          // The condition must be a bool, and only the chosen branch is evaluated, so an error in
          // the other branch never surfaces.
          auto c = QUORREL_TRY(eval_at(*k.cond, depth + 1));
          const bool* b = c.as_bool();
          if (!b) return type_error("bool", c);
          return eval_at(*b ? *k.then_expr : *k.else_expr, depth + 1);
        } else if constexpr (std::is_same_v<K, expr::ExtensionFunctionApp> || std::is_same_v<K, expr::Set> ||
                             std::is_same_v<K, expr::Record>) {
          // eval_compound receives a callback that evaluates each element one level deeper.
          return eval_compound(k, [&](const Expr& x) { return eval_at(x, depth + 1); });
        } else if constexpr (kChainKind<K>) {
          QUORREL_ASSERT(false, "chain nodes are applied by eval_at, never evaluated as leaves");
          return fail("not a leaf");
        } else {
          static_assert(quorrel::unhandled<K>);
        }
      },
      e.kind);
}

// Dispatches to the step overload for the node's kind. Leaf kinds are rejected because chain_child
// never records them in eval_at's list.
std::expected<Value, EvalError> Evaluator::apply_step(const Expr& node, Value acc, std::size_t depth) const {
  return std::visit(
      [&](const auto& k) -> Result {
        using K = std::decay_t<decltype(k)>;
        if constexpr (kChainKind<K>) {
          return step(k, std::move(acc), depth);
        } else if constexpr (kLeafKind<K>) {
          return fail("not a chain node");
        } else {
          static_assert(quorrel::unhandled<K>);
        }
      },
      node.kind);
}

// The right operand is evaluated only if acc is true.
std::expected<Value, EvalError> Evaluator::step(const expr::And& k, Value acc, std::size_t depth) const {
  return short_circuit(true, *k.right, std::move(acc), depth);
}

// The right operand is evaluated only if acc is false.
std::expected<Value, EvalError> Evaluator::step(const expr::Or& k, Value acc, std::size_t depth) const {
  return short_circuit(false, *k.right, std::move(acc), depth);
}

// A right operand of the same operator (`a && (b && c)`, as the clauses of a
// policy are joined) is walked with a loop, not a recursion per link: a
// policy may have any number of clauses.
std::expected<Value, EvalError> Evaluator::short_circuit(bool is_and, const Expr& right, Value acc,
                                                         std::size_t depth) const {
  const Expr* next = &right;
  while (true) {
    // Each pass requires the current left value to be a bool and returns it when it decides the
    // result (false for &&, true for ||). The result is a bool even if the unevaluated rest would
    // have failed.
    const bool* l = acc.as_bool();
    if (!l) return type_error("bool", acc);
    if (*l != is_and) return Value(*l);
    const Expr* inner_left = nullptr;
    const Expr* inner_right = nullptr;
    // Only the same operator is unrolled. In `a && (b && (c || d))`, b is taken from the inner
    // And, then the Or stops the loop and is evaluated whole by eval_at.
    if (const auto* a = next->as<expr::And>(); a && is_and) inner_left = a->left.get(), inner_right = a->right.get();
    if (const auto* o = next->as<expr::Or>(); o && !is_and) inner_left = o->left.get(), inner_right = o->right.get();
    if (!inner_left) break;
    acc = QUORREL_TRY(eval_at(*inner_left, depth + 1));
    next = inner_right;
  }
  // The last right operand must itself yield a bool and is returned as it is; a non-bool is a type
  // error.
  auto r = eval_at(*next, depth + 1);
  QUORREL_TRY(r);
  if (!r->as_bool()) return type_error("bool", *r);
  return r;
}

std::expected<Value, EvalError> Evaluator::step(const expr::UnaryApp& k, Value acc, std::size_t) const {
  switch (k.op) {
    case UnaryOp::Not: {
      const bool* b = acc.as_bool();
      if (!b) return type_error("bool", acc);
      return Value(!*b);
    }
    case UnaryOp::Neg: {
      const std::int64_t* n = acc.as_long();
      if (!n) return type_error("long", acc);
      // -INT64_MIN cannot be represented in int64, so that single value is reported as an
      // overflow.
      if (*n == INT64_MIN) {
        return fail(fmt::format("integer overflow while attempting to negate the value `{}`", *n));
      }
      return Value(-*n);
    }
    case UnaryOp::IsEmpty: {
      const ValueSet* s = acc.as_set();
      if (!s) return type_error("set", acc);
      return Value(s->empty());
    }
  }
  return fail("unknown operator");
}

std::expected<Value, EvalError> Evaluator::step(const expr::BinaryApp& k, Value acc, std::size_t depth) const {
  // The right operand is always evaluated before any operator's type checks, so an error inside it
  // is reported even when acc has the wrong type.
  auto rr = QUORREL_TRY(eval_at(*k.right, depth + 1));
  const Value& r = rr;
  switch (k.op) {
    // Equality accepts any two values and never raises a type error.
    case BinaryOp::Eq: return Value(acc == r);
    case BinaryOp::Less: return compare_values(acc, r, false);
    case BinaryOp::LessEq: return compare_values(acc, r, true);
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul: return arith(k.op, acc, r);
    case BinaryOp::In: return in_hierarchy(acc, r);
    case BinaryOp::Contains: {
      const ValueSet* s = acc.as_set();
      if (!s) return type_error("set", acc);
      return Value(set_contains(*s, r));
    }
    case BinaryOp::ContainsAll:
    case BinaryOp::ContainsAny: {
      const ValueSet* s = acc.as_set();
      if (!s) return type_error("set", acc);
      const ValueSet* t = r.as_set();
      if (!t) return type_error("set", r);
      // all_of over an empty right set gives true and any_of gives false, so `s.containsAll([])`
      // is true and `s.containsAny([])` is false.
      if (k.op == BinaryOp::ContainsAll) {
        return Value(std::all_of(t->begin(), t->end(), [&](const Value& v) { return set_contains(*s, v); }));
      }
      return Value(std::any_of(t->begin(), t->end(), [&](const Value& v) { return set_contains(*s, v); }));
    }
    case BinaryOp::GetTag: return tag_access(false, acc, r);
    case BinaryOp::HasTag: return tag_access(true, acc, r);
  }
  return fail("unknown operator");
}

// `l in r`: an entity against an entity or a set of entities.
std::expected<Value, EvalError> Evaluator::in_hierarchy(const Value& l, const Value& r) const {
  const EntityUID* uid = l.as_entity();
  if (!uid) {
    std::optional<std::string> help;
    if (r.kind() == ValueKind::Set) {
      help = "`in` is for checking the entity hierarchy; use `.contains()` to test set membership";
    } else if (r.kind() == ValueKind::Record) {
      help = "`in` is for checking the entity hierarchy; use `has` to test if a record has a key";
    }
    return type_error(kAnyEntity, l, std::move(help));
  }
  if (const EntityUID* group = r.as_entity()) return Value(in_uid(*uid, *group));
  const ValueSet* set = r.as_set();
  if (!set) return type_error(fmt::format("one of [set, {}]", kAnyEntity), r);
  for (const Value& m : *set) {
    if (!m.as_entity()) return type_error(kAnyEntity, m);
  }
  for (const Value& m : *set) {
    if (in_uid(*uid, *m.as_entity())) return Value(true);
  }
  return Value(false);
}

// `l.getTag(r)` (`has` false) and `l.hasTag(r)`.
std::expected<Value, EvalError> Evaluator::tag_access(bool has, const Value& l, const Value& r) const {
  const EntityUID* uid = l.as_entity();
  if (!uid) return type_error(kAnyEntity, l);
  const Str* tag = r.as_string();
  if (!tag) return type_error("string", r);
  const Entity* ent = entities_.find(*uid);
  if (has) return Value(ent != nullptr && record_find(ent->tags, *tag) != nullptr);
  if (!ent) return std::unexpected(no_entity(*uid));
  if (const Value* v = record_find(ent->tags, *tag)) return *v;
  return std::unexpected(missing_entity_member(*ent, *tag, true));
}

// The position hint is passed on to record_find along with the attribute name.
std::expected<Value, EvalError> Evaluator::step(const expr::GetAttr& k, Value acc, std::size_t) const {
  return attr_access(false, k.attr, k.hint, acc);
}

std::expected<Value, EvalError> Evaluator::step(const expr::HasAttr& k, Value acc, std::size_t) const {
  return attr_access(true, k.attr, k.hint, acc);
}

// `acc.attr` (`has` false) and `acc has attr`, on a record or an entity.
std::expected<Value, EvalError> Evaluator::attr_access(bool has, const Str& attr, const PositionHint& hint,
                                                       const Value& acc) const {
  if (const ValueRecord* rec = acc.as_record()) {
    const Value* v = record_find(*rec, attr, hint);
    if (has) return Value(v != nullptr);
    if (!v) return std::unexpected(missing_record_attr(*rec, attr));
    return *v;
  }
  if (const EntityUID* uid = acc.as_entity()) {
    const Entity* ent = entities_.find(*uid);
    if (has) return Value(ent != nullptr && record_find(ent->attrs, attr, hint) != nullptr);
    if (!ent) return std::unexpected(no_entity(*uid));
    if (const Value* v = record_find(ent->attrs, attr, hint)) return *v;
    return std::unexpected(missing_entity_member(*ent, attr, false));
  }
  return type_error(fmt::format("one of [record, {}]", kAnyEntity), acc);
}

std::expected<Value, EvalError> Evaluator::step(const expr::Like& k, Value acc, std::size_t) const {
  const Str* s = acc.as_string();
  if (!s) return type_error("string", acc);
  // Matching is delegated to the node's prebuilt pattern over the string's view.
  return Value(k.pattern.matches(s->view()));
}

std::expected<Value, EvalError> Evaluator::step(const expr::Is& k, Value acc, std::size_t) const {
  const EntityUID* uid = acc.as_entity();
  if (!uid) return type_error(kAnyEntity, acc);
  // Compares only the uid's type and does not consult the store, so it works for entities that are
  // absent.
  return Value(uid->type() == k.type);
}

// Nothing is marked as met, so all three scope constraints are checked.
std::expected<bool, EvalError> Evaluator::satisfied(const Template& policy) const {
  return satisfied(policy, ScopeMet{});
}

// Checks run in the order principal, action, resource, then condition, and each check can end the
// evaluation early. A scope Eq, In or IsIn whose reference is not a linked uid fails with an error
// rather than evaluating to false.
std::expected<bool, EvalError> Evaluator::satisfied(const Template& policy, ScopeMet met) const {
  auto ref_uid = [](const EntityReference& ref) -> const EntityUID* {
    const EntityUIDRef* uid = std::get_if<EntityUIDRef>(&ref);
    return uid ? uid->get() : nullptr;
  };
  auto scope_ok = [&](const EntityVarConstraint& c, const EntityUID& var) -> std::expected<bool, EvalError> {
    return std::visit(
        [&](const auto& k) -> std::expected<bool, EvalError> {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, scope::Any>) {
            return true;
          } else if constexpr (std::is_same_v<K, scope::Is>) {
            return var.type() == *k.type;
          } else if constexpr (std::is_same_v<K, scope::Eq> || std::is_same_v<K, scope::In> ||
                               std::is_same_v<K, scope::IsIn>) {
            const EntityUID* uid = ref_uid(k.ref);
            if (!uid) return std::unexpected(EvalError{"template slot was not linked", std::nullopt});
            if constexpr (std::is_same_v<K, scope::Eq>)
              return var == *uid;
            else if constexpr (std::is_same_v<K, scope::In>)
              return in_uid(var, *uid);
            else
              return var.type() == *k.type && in_uid(var, *uid);
          } else {
            static_assert(quorrel::unhandled<K>);
          }
        },
        c);
  };
  if (!met.principal) {
    auto p = scope_ok(policy.principal, *request_.principal);
    // Returns p itself both on error and on a false match, so the error or false reaches the
    // caller unchanged.
    if (!p || !*p) return p;
  }
  const bool action_ok =
      met.action || std::visit(
                        [&](const auto& k) {
                          using K = std::decay_t<decltype(k)>;
                          if constexpr (std::is_same_v<K, scope::Any>) {
                            return true;
                          } else if constexpr (std::is_same_v<K, scope::ActionEq>) {
                            return *request_.action == *k.uid;
                          } else if constexpr (std::is_same_v<K, scope::ActionIn>) {
                            // True if the request's action is in any listed uid; an empty list
                            // gives false.
                            return std::any_of(k.uids.begin(), k.uids.end(),
                                               [&](const EntityUIDRef& u) { return in_uid(*request_.action, *u); });
                          } else {
                            static_assert(quorrel::unhandled<K>);
                          }
                        },
                        policy.action);
  if (!action_ok) return false;
  if (!met.resource) {
    auto r = scope_ok(policy.resource, *request_.resource);
    if (!r || !*r) return r;
  }
  auto c = QUORREL_TRY(eval(policy.condition));
  const bool* b = c.as_bool();
  // type_error builds an unexpected for Value results; its error is taken out and rewrapped to fit
  // the bool result type.
  if (!b) return std::unexpected(type_error("bool", c).error());
  return *b;
}

}  // namespace cedar
