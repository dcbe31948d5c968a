/*
 * Turns a parsed policy expression into a Cedar expression by folding the tree bottom up, each
 * node rebuilt through a cedar::ExprBuilder located at its span. A temporal block, or a call whose
 * name holds "::", is hoisted instead: a record is appended to the shared LowerCtx under a name
 * built from the policy id and ctx.counter, and the node becomes a read of that context attribute.
 * Method calls are peeled down to their provider call, giving one invocation plus its methods, and
 * provider arguments are converted to Arg records rather than lowered. Unary and binary operators
 * map to builder calls or to extension function calls that take the operands in order.
 */
#include "src/cedarify/lower_expr.h"
#include "src/cedarify/lower_expr_internal.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "platform/base/assert.h"
#include "platform/base/try.h"

namespace quorrel::cedarify {
namespace {

using ast::BinaryOp;
using ast::Expr;
using ast::ExprKind;
using ast::UnaryOp;

// Errors for provider arguments; each is reported at the span of the whole call, not at the
// offending argument.
constexpr const char* kGeneralArg =
    "a provider argument must be an attribute path rooted at `context`, `principal`, or `resource`, a string / "
    "integer / bool / `decimal(…)` literal, or a set of those";
constexpr const char* kAttrArg =
    "a provider argument that is an attribute access must be an attribute path rooted at `context`, "
    "`principal`, or `resource` (e.g. `context.input.x`, `principal.id`)";
constexpr const char* kDecimalArg = "`decimal(…)` provider argument requires a string literal, e.g. `decimal(\"0.5\")`";

RawCedarifyError fail(std::string message, Span span) { return RawCedarifyError{std::move(message), span}; }

// Every node built through this builder carries the clamped location of span.
cedar::ExprBuilder builder(const cedar::SourceText& src, Span span) {
  return cedar::ExprBuilder(at(src, span.start, span.end));
}

// Extension names come from the fixed cases in lower_unary and lower_binary, so parsing is
// expected to succeed; a failure trips the assertion.
cedar::Expr ext_call(std::string_view name, std::vector<cedar::Expr> args, const cedar::SourceText& src, Span span) {
  auto fn = cedar::Name::parse_normalized(name);
  QUORREL_ASSERT(fn.has_value(), "extension function names are valid identifiers");
  return builder(src, span).call_extension_fn(std::move(*fn), std::move(args));
}

// `context.<name>` or `context.providers.<name>`, every node at `span`.
cedar::Expr context_read(const cedar::SourceText& src, Span span, bool providers, const std::string& name) {
  const cedar::ExprBuilder b = builder(src, span);
  cedar::Expr e = b.var(cedar::Var::Context);
  if (providers) e = b.get_attr(std::move(e), cedar::Str("providers"));
  return b.get_attr(std::move(e), cedar::Str(name));
}

// Converts the arguments in order and stops at the first one refused, returning its error; nothing
// after it is converted.
[[nodiscard]] Lowering<std::vector<Arg>> convert_args(const std::vector<Expr>& args, Span span) {
  std::vector<Arg> out;
  out.reserve(args.size());
  for (const Expr& a : args) {
    auto arg = QUORREL_TRY(cedar_expr_to_provider_arg(a, span));
    out.push_back(std::move(arg));
  }
  return out;
}

// The outcome of peeling: a chain, or the name of the outermost method when
// the chain rests on no provider call.
struct NotAChain {
  // Set only when the first step of the walk is a method call; otherwise it stays empty.
  std::string method;
};

// Walks from the outermost node inward through method calls and attribute reads until something
// else is reached, which must be a call whose name holds "::". Method arguments are converted
// during the walk, so a bad argument is reported even when the base is not a provider call:
// `principal.m(1 + 2)` fails on its argument, not as an unknown method.
[[nodiscard]] Lowering<std::variant<PeeledChain, NotAChain>> peel_provider_chain(const Expr& expr) {
  struct Step {
    bool is_method;
    std::string name;
    std::vector<Arg> args;
    Span span;
  };
  std::vector<Step> steps;  // outermost first
  const Expr* cur = &expr;
  std::string outermost;
  while (true) {
    if (const auto* m = cur->kind.get_if<ExprKind::MethodCall>()) {
      if (outermost.empty() && steps.empty()) outermost = m->method;
      auto args = QUORREL_TRY(convert_args(m->args, cur->span));
      steps.push_back(Step{true, m->method, std::move(args), cur->span});
      cur = m->receiver.get();
    } else if (const auto* g = cur->kind.get_if<ExprKind::GetAttr>()) {
      steps.push_back(Step{false, g->attr, {}, cur->span});
      cur = g->expr.get();
    } else {
      break;
    }
  }
  // A base that is not a provider call, such as a variable or a call without "::", yields the
  // outermost method name; the caller reports it as unknown.
  const auto* base = cur->kind.get_if<ExprKind::Call>();
  if (base == nullptr || base->name.find("::") == std::string::npos) {
    return NotAChain{outermost};
  }
  auto invocation = QUORREL_TRY(cedar_call_to_invocation(base->name, base->args, cur->span));
  PeeledChain chain{std::move(invocation), {}, {}};
  // Application order: innermost first.
  std::size_t last_method = 0;
  bool any_method = false;
  for (std::size_t i = steps.size(); i-- > 0;) {
    if (steps[i].is_method) {
      last_method = steps.size() - 1 - i;
      any_method = true;
    }
  }
  std::size_t index = 0;
  // index counts application position from the innermost step. In the example, f has index 0 < 1,
  // so it comes before a method and is refused. A projection at or after the last method's
  // position is kept, to be read off the hoisted value.
  for (std::size_t i = steps.size(); i-- > 0; ++index) {
    Step& s = steps[i];
    if (s.is_method) {
      chain.methods.push_back(MethodCall{std::move(s.name), std::move(s.args), s.span});
    } else if (any_method && index < last_method) {
      return std::unexpected(
          fail("a field or index projection may not appear before a provider method in the same chain; put "
               "projections after the method chain",
               expr.span));
    } else {
      chain.projections.emplace_back(std::move(s.name), s.span);
    }
  }
  return chain;
}

// Holds references for one lowering run, so the scope, context and source must outlive it. Every
// hoist appends to ctx_ and consumes ctx_.counter, which temporal and provider hoisting share.
class Lowerer {
 public:
  Lowerer(const ScopedAction& scope, LowerCtx& ctx, const cedar::SourceText& src)
      : scope_(scope), ctx_(ctx), src_(src) {}

  [[nodiscard]] Lowering<cedar::Expr> lower(const Expr& root);

 private:
  [[nodiscard]] Lowering<cedar::Expr> lower_node(const Expr& e, std::span<cedar::Expr> children);
  cedar::Expr hoist_temporal(const ExprKind::TemporalBlock& block, Span span);
  cedar::Expr hoist_provider(Invocation invocation, std::vector<MethodCall> methods, Span span);
  [[nodiscard]] Lowering<cedar::Expr> lower_method_chain(const Expr& e);

  const ScopedAction& scope_;
  LowerCtx& ctx_;
  const cedar::SourceText& src_;
};

cedar::Expr Lowerer::hoist_temporal(const ExprKind::TemporalBlock& block, Span span) {
  // Because the counter is shared with provider hoisting, names interleave: a temporal block, a
  // provider call and another temporal block get suffixes 0, 1 and 2. The post-increment uses the
  // value held before this call.
  std::string name = fmt::format("{}__temporal_{}", ctx_.policy_id, ctx_.counter++);
  // The field's action list starts empty. The field records the current action scope and the
  // principal and resource constraints held in ctx.
  ctx_.temporal_fields.push_back(ContextField{name, {}, scope_, ctx_.principal, ctx_.resource, *block.temporal});
  return context_read(src_, span, false, name);
}

cedar::Expr Lowerer::hoist_provider(Invocation invocation, std::vector<MethodCall> methods, Span span) {
  // The attribute type stays String when no declarations are given, when the provider is
  // undeclared, or when the last method is undeclared for it.
  std::string type = "String";
  std::optional<extension::provider::ParamType> result_type;
  if (ctx_.providers) {
    auto it = ctx_.providers->find(invocation.name());
    if (it != ctx_.providers->end()) {
      // With no methods, the provider's own result type counts; otherwise only the last method's
      // type counts. Example: if ns::p is declared with result long and method m2 with boolean,
      // then `ns::p(x)` gives Long and `ns::p(x).m1(1).m2()` gives Bool.
      if (methods.empty()) {
        result_type = it->second.result_type;
      } else {
        auto m = it->second.methods.find(methods.back().name);
        if (m != it->second.methods.end()) result_type = m->second.result_type;
      }
    }
  }
  if (result_type) type = result_type->to_cedar_type();
  // Provider fields are read under context.providers; temporal fields are read directly under
  // context.
  std::string name = fmt::format("{}_p_{}", ctx_.policy_id, ctx_.counter++);
  ctx_.provider_fields.push_back(HoistedProviderField{
      {}, name, std::move(type), std::move(result_type), std::move(invocation), std::move(methods), scope_, 0});
  return context_read(src_, span, true, name);
}

Lowering<cedar::Expr> Lowerer::lower_method_chain(const Expr& e) {
  auto peeled = QUORREL_TRY(peel_provider_chain(e));
  // e is a method call here, so a non-chain result means a method on something other than a
  // provider call. Lowering cannot express that and reports the outermost method.
  if (auto* not_chain = std::get_if<NotAChain>(&peeled)) {
    return std::unexpected(fail(fmt::format("unknown method `{}`", not_chain->method), e.span));
  }
  PeeledChain& chain = std::get<PeeledChain>(peeled);
  cedar::Expr out = hoist_provider(std::move(chain.invocation), std::move(chain.methods), e.span);
  // Projections are applied in order on top of the hoisted read, each located at its own span.
  for (auto& [attr, span] : chain.projections) {
    out = builder(src_, span).get_attr(std::move(out), cedar::Str(attr));
  }
  return out;
}

// Children are lowered before their node (ast::fold_bottom_up, iterative:
// a chain may be any length); a provider call's arguments and a method
// chain are read by the hoisting, never lowered.
Lowering<cedar::Expr> Lowerer::lower(const Expr& root) {
  // Children of Call and MethodCall nodes are never visited, because the hoisting converts their
  // arguments instead. A temporal block written as a provider argument is therefore refused as an
  // argument, not hoisted.
  auto descend = [](const Expr& e) { return !e.kind.is<ExprKind::Call>() && !e.kind.is<ExprKind::MethodCall>(); };
  return ast::fold_bottom_up<cedar::Expr, RawCedarifyError>(
      root, descend, [&](const Expr& e, std::span<cedar::Expr> children) { return lower_node(e, children); });
}

Lowering<cedar::Expr> Lowerer::lower_node(const Expr& e, std::span<cedar::Expr> children) {
  const cedar::ExprBuilder b = builder(src_, e.span);
  // Moves the already lowered i-th child out of the span; each index is taken at most once per
  // node.
  auto child = [&](std::size_t i) { return std::move(children[i]); };
  const ExprKind& kind = e.kind;
  switch (kind.tag()) {
    case ExprKind::Tag::Lit: return b.val(std::get<ExprKind::Lit>(kind.v).value);
    case ExprKind::Tag::Var: return b.var(std::get<ExprKind::Var>(kind.v).var);
    case ExprKind::Tag::Slot: return b.slot(std::get<ExprKind::Slot>(kind.v).slot);
    case ExprKind::Tag::TemporalBlock: return hoist_temporal(std::get<ExprKind::TemporalBlock>(kind.v), e.span);
    case ExprKind::Tag::Unary: return lower_unary(std::get<ExprKind::Unary>(kind.v).op, child(0), src_, e.span);
    case ExprKind::Tag::Binary:
      return lower_binary(std::get<ExprKind::Binary>(kind.v).op, child(0), child(1), src_, e.span);
    case ExprKind::Tag::GetAttr: return b.get_attr(child(0), cedar::Str(std::get<ExprKind::GetAttr>(kind.v).attr));
    case ExprKind::Tag::Has: {
      const auto& k = std::get<ExprKind::Has>(kind.v);
      // has_attr_path expands the path into one test per name; the tests show `context has a.b.c`
      // printed as three `has` tests.
      std::vector<cedar::Str> path(k.path.begin(), k.path.end());
      return b.has_attr_path(child(0), path);
    }
    case ExprKind::Tag::Like: return b.like(child(0), cedar::Pattern(std::get<ExprKind::Like>(kind.v).pattern));
    case ExprKind::Tag::Is: {
      const auto& k = std::get<ExprKind::Is>(kind.v);
      // Without `in` there is one child; with it, child 1 is the lowered entity expression after
      // `in`.
      if (!k.in) return b.is_entity_type(child(0), *k.entity_type);
      return b.is_in_entity_type(child(0), *k.entity_type, child(1));
    }
    // The three children are the condition, the then-branch and the else-branch, in that order.
    case ExprKind::Tag::If: return b.ite(child(0), child(1), child(2));
    case ExprKind::Tag::Set:
      return b.set(
          std::vector<cedar::Expr>(std::make_move_iterator(children.begin()), std::make_move_iterator(children.end())));
    case ExprKind::Tag::Record: {
      const auto& k = std::get<ExprKind::Record>(kind.v);
      std::vector<std::pair<cedar::Str, cedar::Expr>> entries;
      entries.reserve(children.size());
      // Children follow the order of k.entries, so entry i takes child i. An error from the
      // builder becomes a lowering error with its message prefixed.
      std::size_t i = 0;
      for (const auto& entry : k.entries) entries.emplace_back(cedar::Str(entry.first), child(i++));
      auto record = b.record(std::move(entries), "in record literal");
      if (!record) return std::unexpected(fail("invalid record literal: " + record.error().message, e.span));
      return std::move(*record);
    }
    case ExprKind::Tag::Call: {
      const auto& k = std::get<ExprKind::Call>(kind.v);
      // A call without "::" is reported here rather than hoisted.
      if (k.name.find("::") == std::string::npos) {
        return std::unexpected(fail(fmt::format("unresolved call to `{}` reached lowering — it is not a declared "
                                                "information provider, not a declared macro, and not a Cedar "
                                                "built-in (macro expansion runs before lowering)",
                                                k.name),
                                    e.span));
      }
      // The invocation is built from the unlowered argument expressions, which the fold did not
      // descend into.
      auto invocation = QUORREL_TRY(cedar_call_to_invocation(k.name, k.args, e.span));
      return hoist_provider(std::move(invocation), {}, e.span);
    }
    case ExprKind::Tag::MethodCall: return lower_method_chain(e);
    case ExprKind::Tag::Param:
      return std::unexpected(fail(fmt::format("macro parameter `?{}` reached lowering — expansion did not "
                                              "substitute it",
                                              std::get<ExprKind::Param>(kind.v).name),
                                  e.span));
  }
  // Reached only for a tag outside the enumerated cases, since every case above returns.
  invariant_failed("a policy expression has one of sixteen kinds");
}

}  // namespace

// Clamps the range into the source so that any span yields a valid location. With a 10-byte
// source, (12, 5) becomes (10, 10) and (3, 1) becomes (3, 3). A null source counts as size 0, so
// every range becomes (0, 0).
cedar::Loc at(const cedar::SourceText& src, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t size = src ? src->size() : 0;
  start = std::min(start, size);
  end = std::clamp(end, start, size);
  return cedar::Loc::from_range(src, start, end);
}

Lowering<cedar::Expr> lower_expr(const Expr& expr, const ScopedAction& scope, LowerCtx& ctx,
                                 const cedar::SourceText& src) {
  // A fresh Lowerer is made per expression. Hoisted state lives in ctx, so successive calls on one
  // ctx keep numbering from ctx.counter.
  return Lowerer(scope, ctx, src).lower(expr);
}

cedar::Expr lower_unary(UnaryOp op, cedar::Expr operand, const cedar::SourceText& src, Span span) {
  const cedar::ExprBuilder b = builder(src, span);
  std::vector<cedar::Expr> args;
  // The operand is moved into the argument list; each case uses either the operand directly or
  // this lambda, never both.
  auto ext = [&](std::string_view name) {
    args.push_back(std::move(operand));
    return ext_call(name, std::move(args), src, span);
  };
  switch (op) {
    case UnaryOp::Not: return b.not_(std::move(operand));
    case UnaryOp::Neg: return b.neg(std::move(operand));
    case UnaryOp::IsEmpty: return b.is_empty(std::move(operand));
    case UnaryOp::Decimal: return ext("decimal");
    case UnaryOp::Datetime: return ext("datetime");
    case UnaryOp::Duration: return ext("duration");
    case UnaryOp::Ip: return ext("ip");
    case UnaryOp::IsIpv4: return ext("isIpv4");
    case UnaryOp::IsIpv6: return ext("isIpv6");
    case UnaryOp::IsLoopback: return ext("isLoopback");
    case UnaryOp::IsMulticast: return ext("isMulticast");
    case UnaryOp::ToDate: return ext("toDate");
    case UnaryOp::ToTime: return ext("toTime");
    case UnaryOp::ToMilliseconds: return ext("toMilliseconds");
    case UnaryOp::ToSeconds: return ext("toSeconds");
    case UnaryOp::ToMinutes: return ext("toMinutes");
    case UnaryOp::ToHours: return ext("toHours");
    case UnaryOp::ToDays: return ext("toDays");
  }
  invariant_failed("a unary operator has one of eighteen codes");
}

cedar::Expr lower_binary(BinaryOp op, cedar::Expr l, cedar::Expr r, const cedar::SourceText& src, Span span) {
  const cedar::ExprBuilder b = builder(src, span);
  // Extension operators receive the left operand as the first argument and the right as the
  // second.
  auto ext = [&](std::string_view name) {
    std::vector<cedar::Expr> args;
    args.push_back(std::move(l));
    args.push_back(std::move(r));
    return ext_call(name, std::move(args), src, span);
  };
  switch (op) {
    case BinaryOp::Eq: return b.is_eq(std::move(l), std::move(r));
    case BinaryOp::Ne: return b.noteq(std::move(l), std::move(r));
    case BinaryOp::Lt: return b.less(std::move(l), std::move(r));
    case BinaryOp::Le: return b.lesseq(std::move(l), std::move(r));
    case BinaryOp::Gt: return b.greater(std::move(l), std::move(r));
    case BinaryOp::Ge: return b.greatereq(std::move(l), std::move(r));
    case BinaryOp::And: return b.and_(std::move(l), std::move(r));
    case BinaryOp::Or: return b.or_(std::move(l), std::move(r));
    case BinaryOp::Add: return b.add(std::move(l), std::move(r));
    case BinaryOp::Sub: return b.sub(std::move(l), std::move(r));
    case BinaryOp::Mul: return b.mul(std::move(l), std::move(r));
    case BinaryOp::In: return b.is_in(std::move(l), std::move(r));
    case BinaryOp::Contains: return b.contains(std::move(l), std::move(r));
    case BinaryOp::ContainsAll: return b.contains_all(std::move(l), std::move(r));
    case BinaryOp::ContainsAny: return b.contains_any(std::move(l), std::move(r));
    case BinaryOp::GetTag: return b.get_tag(std::move(l), std::move(r));
    case BinaryOp::HasTag: return b.has_tag(std::move(l), std::move(r));
    case BinaryOp::IsInRange: return ext("isInRange");
    case BinaryOp::Offset: return ext("offset");
    case BinaryOp::DurationSince: return ext("durationSince");
    case BinaryOp::LessThan: return ext("lessThan");
    case BinaryOp::LessThanOrEqual: return ext("lessThanOrEqual");
    case BinaryOp::GreaterThan: return ext("greaterThan");
    case BinaryOp::GreaterThanOrEqual: return ext("greaterThanOrEqual");
  }
  invariant_failed("a binary operator has one of twenty-four codes");
}

// Splits the name on every "::" into path segments and keeps empty segments. "ns::p" gives ["ns",
// "p"]: pos 0 finds "::" at 2 and takes "ns", pos moves to 4, then the rest is taken. "a::::b"
// gives ["a", "", "b"]. Any refused argument then fails the whole call.
Lowering<Invocation> cedar_call_to_invocation(const std::string& name, const std::vector<Expr>& args, Span span) {
  Invocation inv;
  std::size_t pos = 0;
  while (true) {
    std::size_t next = name.find("::", pos);
    inv.path.push_back(name.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  auto converted = QUORREL_TRY(convert_args(args, span));
  inv.args = std::move(converted);
  inv.span = span;
  return inv;
}

// Collects attribute names from the outermost read inward, then places them in reverse behind the
// root variable: `context.input.x` gives ["context", "input", "x"]. Returns nullopt when the root
// is not a variable (as in `ns::q().x`) or when it is `action`.
std::optional<std::vector<std::string>> flatten_arg_path(const Expr& expr) {
  std::vector<std::string> reversed;
  const Expr* cur = &expr;
  while (const auto* g = cur->kind.get_if<ExprKind::GetAttr>()) {
    reversed.push_back(g->attr);
    cur = g->expr.get();
  }
  const auto* var = cur->kind.get_if<ExprKind::Var>();
  if (var == nullptr || var->var == cedar::Var::Action) return std::nullopt;
  std::vector<std::string> path{std::string(cedar::var_name(var->var))};
  path.insert(path.end(), reversed.rbegin(), reversed.rend());
  return path;
}

Lowering<Arg> cedar_expr_to_provider_arg(const Expr& expr, Span span) {
  const ExprKind& kind = expr.kind;
  // Only bool, long and string literals are accepted; any other literal kind falls to the general
  // error.
  if (const auto* lit = kind.get_if<ExprKind::Lit>()) {
    if (const auto* b = std::get_if<bool>(&lit->value)) return Arg{Arg::Bool{*b}};
    if (const auto* n = std::get_if<std::int64_t>(&lit->value)) return Arg{Arg::Long{*n}};
    if (const auto* s = std::get_if<cedar::Str>(&lit->value)) return Arg{Arg::String{s->str()}};
    return std::unexpected(fail(kGeneralArg, span));
  }
  if (const auto* var = kind.get_if<ExprKind::Var>()) {
    if (var->var == cedar::Var::Action) return std::unexpected(fail(kGeneralArg, span));
    // A bare variable becomes a one-element path such as ["principal"].
    return Arg{Arg::Path{{std::string(cedar::var_name(var->var))}}};
  }
  if (kind.is<ExprKind::GetAttr>()) {
    auto path = flatten_arg_path(expr);
    if (!path) return std::unexpected(fail(kAttrArg, span));
    return Arg{Arg::Path{std::move(*path)}};
  }
  // Among unary forms only `decimal` over a string literal is accepted. Its text is passed on
  // unchecked, so `decimal("abc")` converts too.
  if (const auto* un = kind.get_if<ExprKind::Unary>()) {
    if (un->op != UnaryOp::Decimal) return std::unexpected(fail(kGeneralArg, span));
    const auto* lit = un->operand->kind.get_if<ExprKind::Lit>();
    const auto* s = lit ? std::get_if<cedar::Str>(&lit->value) : nullptr;
    if (s == nullptr) return std::unexpected(fail(kDecimalArg, span));
    return Arg{Arg::Decimal{s->str()}};
  }
  // Elements are converted recursively by the same rules, so sets may nest. The first refused
  // element fails the whole set and is reported at the call's span.
  if (const auto* set = kind.get_if<ExprKind::Set>()) {
    Arg::Set out;
    for (const Expr& el : set->elements) {
      auto item = QUORREL_TRY(cedar_expr_to_provider_arg(el, span));
      out.items.push_back(std::move(item));
    }
    return Arg{std::move(out)};
  }
  return std::unexpected(fail(kGeneralArg, span));
}

}  // namespace quorrel::cedarify
