/*
 * Turns a parse tree that the temporal grammar accepted into the syntax tree, with one TreeBuilder
 * method per grammar rule and build_node as the switch for every rule that can stand for a
 * condition. Control enters at build_condition, which folds `&&` chains. build_conjunct_or_since
 * adds the `!` wrappers and `since`. build_node then calls the term, predicate, binder and
 * aggregate builders, and these call build_condition again for nested bodies. The builder's only
 * state is error_, which integer_value sets on the first literal that is not a valid signed 64-bit
 * integer. Building goes on with 0 in that literal's place, so a caller must read error() after
 * the build returns.
 */
#include "src/extension/temporal/builder.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "platform/base/assert.h"
#include "platform/base/unescape.h"
#include "src/extension/temporal/grammar.h"

namespace quorrel::extension::temporal {
namespace {

using peg::NodeRef;
using K = ConditionKind;

// Half-open byte range of the node in the source text, printed as `@start..end` in debug strings;
// for example `x <= 3` spans 0..6.
Span span_of(NodeRef node) { return Span{node.start(), node.end()}; }

// The rule's printable name, used here only in the unreachable message.
std::string_view name_of(NodeRef node) { return temporal_rule_name(node.rule<Rule>()); }

// Reached when a node's rule is one the grammar never places in that position; `what` names the
// position in the message.
[[noreturn]] void unreachable(std::string_view what, NodeRef node) {
  invariant_failed(fmt::format("internal error: entered unreachable code: unexpected {}: {}", what, name_of(node)));
}

// Unwraps an optional child lookup, asserting with the given invariant text when a child the
// grammar guarantees is absent.
NodeRef required(std::optional<NodeRef> node, const char* invariant) {
  QUORREL_ASSERT(node.has_value(), invariant);
  return *node;
}

// Returns the first child; it asserts that there is at least one but does not check that there is
// only one.
NodeRef only_child(NodeRef node, const char* invariant) {
  QUORREL_ASSERT(node.child_count() > 0, invariant);
  return node.child(0);
}

// The identifier texts of the `ident` children of a node, in source order.
std::vector<std::string> ident_texts(NodeRef node) {
  std::vector<std::string> out;
  for (NodeRef child : node.children()) {
    if (child.is(Rule::ident)) out.emplace_back(child.text());
  }
  return out;
}

// Example: {"Ns", "User"} with "::" gives "Ns::User"; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// Exact text match; any text other than m, h or d, the `s` suffix included, yields Seconds.
TimeUnit unit_of(NodeRef node) {
  std::string_view text = node.text();
  if (text == "m") return TimeUnit::Minutes;
  if (text == "h") return TimeUnit::Hours;
  if (text == "d") return TimeUnit::Days;
  return TimeUnit::Seconds;
}

// Exact text match; `==` and any text not listed yield Eq.
CmpOp op_of(std::string_view text) {
  if (text == "<=") return CmpOp::Le;
  if (text == "<") return CmpOp::Lt;
  if (text == ">=") return CmpOp::Ge;
  if (text == ">") return CmpOp::Gt;
  if (text == "!=") return CmpOp::Ne;
  return CmpOp::Eq;
}

std::string sigil_name(NodeRef node) {
  std::string_view text = node.text();
  // Example: `?lim` gives `lim` and `$t` gives `t`.
  return std::string(text.substr(1));  // the grammar admits exactly one sigil
}

// Wraps an And pair in a Condition; build_condition's fold calls it once for each `&&`.
Condition boxed_pair(K::And&& k, Span span) { return Condition(ConditionKind{std::move(k)}, span); }

}  // namespace

// Quotes are stripped only when the text has at least two characters and both ends are `"`, so
// `""` becomes empty and unquoted text is unescaped unchanged. Example: `"a\"b"` loses its outer
// quotes to give `a\"b`, and unescape turns that into `a"b`.
std::string string_literal_value(std::string_view literal) {
  if (literal.size() >= 2 && literal.front() == '"' && literal.back() == '"') {
    literal = literal.substr(1, literal.size() - 2);
  }
  return unescape(literal);
}

std::int64_t TreeBuilder::integer_value(NodeRef node) {
  std::string_view text = node.text();
  std::int64_t value = 0;
  // std::from_chars accepts a leading minus for signed types, so `-9223372036854775808` fits while
  // `9223372036854775808` reports result_out_of_range. Leading zeros are accepted, so `007` gives
  // 7 and `-0` gives 0.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end-pointer test also refuses any trailing characters the conversion did not consume.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    // Only the first refusal is kept, so the message names the first literal reached in build
    // order.
    if (!error_) {
      error_ = fmt::format("integer literal `{}` does not fit in a signed 64-bit integer", text);
    }
    // Returning 0 keeps the tree well formed, so the caller can finish building before it looks at
    // error().
    return 0;
  }
  return value;
}

// Example: integer `5` with unit `m` gives Interval{5, Minutes}; an out-of-range count records the
// error and gives a count of 0 in that unit.
Interval TreeBuilder::interval_of(NodeRef integer, NodeRef unit) {
  return Interval{integer_value(integer), unit_of(unit)};
}

// ---------------------------------------------------------------------------
// Conditions

Condition TreeBuilder::build_condition(NodeRef node) {
  // Folds the conjuncts left-associatively in a loop instead of by recursion, so a long `&&` chain
  // costs no stack depth. `a && b && c` becomes And(And(a, b), c), and each new And spans from the
  // first conjunct's start to the latest one's end, for example 0..16 and then 0..26.
  std::optional<Condition> result;
  for (NodeRef child : node.children()) {
    // Separator tokens and any other non-conjunct children are skipped.
    if (!child.is(Rule::conjunct_or_since)) continue;
    Condition next = build_conjunct_or_since(child);
    if (!result) {
      result.emplace(std::move(next));
      continue;
    }
    Span span{result->span.start, next.span.end};
    // The accumulated tree is moved into the left box before result is reassigned, so the growing
    // chain is never copied.
    Condition joined = boxed_pair(K::And{Box<Condition>(std::move(*result)), Box<Condition>(std::move(next))}, span);
    *result = std::move(joined);
  }
  // The grammar guarantees at least one conjunct; a condition with none would assert here.
  QUORREL_ASSERT(result.has_value(), "at least one conjunct_or_since");
  return std::move(*result);
}

Condition TreeBuilder::build_conjunct_or_since(NodeRef node) {
  QUORREL_ASSERT(node.child_count() > 0, "neg_conjunct");
  // The first child is the neg_conjunct, which holds the conjunct and one `bang` child for each
  // `!`.
  NodeRef neg = node.child(0);
  NodeRef conj = required(neg.first_child(Rule::conjunct), "neg_conjunct has a conjunct child");
  Condition cond = build_node(only_child(conj, "conjunct has one child"));
  const std::size_t bangs = neg.count_children(Rule::bang);
  // Each `!` adds one Not, and every Not takes the span of the whole neg_conjunct. So `!!!?p`
  // gives three nested Not@0..5 around Param@3..5.
  for (std::size_t i = 0; i < bangs; ++i) {
    cond = Condition(ConditionKind{K::Not{Box<Condition>(std::move(cond))}}, span_of(neg));
  }
  std::optional<NodeRef> within = node.first_child(Rule::within);
  std::optional<NodeRef> atom = node.first_child(Rule::atom);
  // A `since` exists only when both the within clause and the anchor atom are children; otherwise
  // the conjunct, negated or not, is returned as it is.
  if (!within || !atom) return cond;
  WithinClause window = build_within(*within);
  Condition anchor = build_atom(*atom);
  // The since's left operand is this single negated conjunct, so `?a && ?b since within 1h ?c`
  // builds And(?a, Since(?b, 1h, ?c)).
  return Condition(
      ConditionKind{K::Since{Box<Condition>(std::move(cond)), std::move(window), Box<Condition>(std::move(anchor))}},
      span_of(node));
}

Condition TreeBuilder::build_atom(NodeRef node) { return build_node(only_child(node, "atom has one child")); }

Condition TreeBuilder::build_node(NodeRef node) {
  // Dispatches on the node's own rule. `parenthesized` recurses into the inner condition and keeps
  // only that condition's span, so `(a == 1 && b == 2)` is And@1..17.
  switch (node.rule<Rule>()) {
    case Rule::condition: return build_condition(node);
    case Rule::parenthesized:
      return build_condition(required(node.first_child(Rule::condition), "parenthesized wraps a condition"));
    case Rule::temporal_op: {
      NodeRef op = only_child(node, "temporal_op child");
      NodeRef within = required(op.first_child(Rule::within), "temporal op has within");
      NodeRef atom = required(op.first_child(Rule::atom), "temporal op has body");
      WithinClause window = build_within(within);
      Box<Condition> body(build_atom(atom));
      // Every temporal operator other than previous_op is built as Formerly.
      if (op.is(Rule::previous_op)) {
        return Condition(ConditionKind{K::Previous{std::move(window), std::move(body)}}, span_of(op));
      }
      return Condition(ConditionKind{K::Formerly{std::move(window), std::move(body)}}, span_of(op));
    }
    case Rule::exists_op: {
      NodeRef binder = required(node.first_child(Rule::typed_binder), "exists has a typed binder");
      NodeRef body = required(node.first_child(Rule::condition), "exists has a body");
      // The binder is built before the body. The body is a full condition, so `exists (x: T). ?p
      // && ?q` covers the whole chain after the dot.
      TypedBinder typed = build_typed_binder(binder);
      return Condition(ConditionKind{K::Exists{std::move(typed), Box<Condition>(build_condition(body))}},
                       span_of(node));
    }
    case Rule::tp_op: {
      NodeRef slot = required(node.first_child(Rule::binder_slot), "tp_op has a binder_slot");
      return Condition(ConditionKind{K::Tp{build_binder_slot(slot)}}, span_of(node));
    }
    case Rule::comparison: {
      std::optional<NodeRef> lhs, rhs, op;
      // The first term child becomes the left operand and the next one the right; cmp_op supplies
      // the operator.
      for (NodeRef child : node.children()) {
        if (child.is(Rule::term))
          (lhs ? rhs : lhs) = child;
        else if (child.is(Rule::cmp_op))
          op = child;
      }
      NodeRef left = required(lhs, "comparison left");
      NodeRef right = required(rhs, "comparison right");
      Term l = build_term(left);
      Term r = build_term(right);
      // When the comparison has no operator node, Eq is used.
      CmpOp cmp = op ? op_of(op->text()) : CmpOp::Eq;
      return Condition(ConditionKind{K::Comparison{std::move(l), std::move(r), cmp}}, span_of(node));
    }
    case Rule::refinable: {
      QUORREL_ASSERT(
          node.child_count() > 0 && (node.child(0).is(Rule::predicate) || node.child(0).is(Rule::sigil_cond)),
          "refinable has a predicate or sigil_cond base");
      NodeRef base_node = node.child(0);
      Condition base = build_node(base_node);
      std::vector<NamedArg> fields;
      // Field blocks are joined in order, so `{a: 1} {} {b: 2, c: 3}` yields one list a, b, c, and
      // empty blocks add nothing.
      for (NodeRef block : node.children()) {
        if (!block.is(Rule::field_block)) continue;
        if (auto list = block.first_child(Rule::named_arg_list)) {
          for (NamedArg& arg : build_named_args(*list)) fields.push_back(std::move(arg));
        }
      }
      // With no fields the refinement disappears and the base keeps its own span; for example
      // `A::"v"::k{} {}` is just Pred@0..11.
      if (fields.empty()) return base;
      return Condition(ConditionKind{K::Refinement{Box<Condition>(std::move(base)), std::move(fields), span_of(node)}},
                       span_of(node));
    }
    // A call in condition position is kept unexpanded as a Call condition.
    case Rule::call: return Condition(ConditionKind{build_call(node, span_of(node))}, span_of(node));
    case Rule::predicate: return Condition(ConditionKind{build_predicate(node)}, span_of(node));
    case Rule::sigil_cond: return build_sigil_cond(node, span_of(node));
    default: unreachable("condition node", node);
  }
}

Condition TreeBuilder::build_sigil_cond(NodeRef node, Span span) {
  NodeRef child = only_child(node, "sigil_cond has a child");
  if (!child.is(Rule::param_ref)) unreachable("sigil_cond child", child);
  // Builds a Param condition from the name after the sigil, so `?p` gives `p`; the numeric field
  // is set to 0.
  return Condition(ConditionKind{K::Param{sigil_name(child), 0}}, span);
}

WithinClause TreeBuilder::build_within(NodeRef node) {
  NodeRef payload = required(node.first_child(Rule::within_payload), "within has a within_payload");
  // A `?w` window stays symbolic; only a literal payload needs an integer and a unit.
  if (auto param = payload.first_child(Rule::param_ref)) return WithinClause{WithinClause::Param{sigil_name(*param)}};
  NodeRef integer = required(payload.first_child(Rule::integer), "within_payload has an integer");
  NodeRef unit = required(payload.first_child(Rule::time_unit), "within_payload has a time_unit");
  return WithinClause{interval_of(integer, unit)};
}

Call TreeBuilder::build_call(NodeRef node, Span span) {
  // Arguments keep their source order. Interval literals become intervals, conditions (nested
  // calls and comparisons among them) become conditions, and other values become terms.
  Call call{std::string(required(node.first_child(Rule::ident), "call has a name").text()), {}, span};
  if (auto list = node.first_child(Rule::call_arg_list)) {
    for (NodeRef arg : list->children()) {
      if (!arg.is(Rule::call_arg)) continue;
      NodeRef child = only_child(arg, "call_arg has a child");
      switch (child.rule<Rule>()) {
        case Rule::interval_lit: {
          NodeRef integer = required(child.first_child(Rule::integer), "interval_lit has an integer");
          NodeRef unit = required(child.first_child(Rule::time_unit), "interval_lit has a time_unit");
          call.args.push_back(CallArg{interval_of(integer, unit)});
          break;
        }
        case Rule::condition: call.args.push_back(CallArg{build_condition(child)}); break;
        case Rule::term: call.args.push_back(CallArg{build_term(child)}); break;
        default: unreachable("call_arg child", child);
      }
    }
  }
  return call;
}

// ---------------------------------------------------------------------------
// Terms, predicates, binders, aggregations

Term TreeBuilder::build_term(NodeRef node) {
  NodeRef child = only_child(node, "term has one child");
  switch (child.rule<Rule>()) {
    case Rule::ident: {
      // Only an identifier spelled exactly `_` is a wildcard, like `*`; `__` and `_x` stay
      // variables.
      if (child.text() == "_") return Term{Term::Wildcard{}};
      return Term{Term::Var{std::string(child.text())}};
    }
    case Rule::wildcard: return Term{Term::Wildcard{}};
    // An out-of-range integer gives Long 0 and sets error_.
    case Rule::integer: return Term{Term::Long{integer_value(child)}};
    case Rule::string: return Term{Term::String{string_literal_value(child.text())}};
    case Rule::kw_true: return Term{Term::Bool{true}};
    case Rule::kw_false: return Term{Term::Bool{false}};
    case Rule::param_ref: return Term{Term::Param{sigil_name(child)}};
    case Rule::binder_ref: return Term{Term::BinderRef{sigil_name(child)}};
    case Rule::decimal_lit: {
      NodeRef str = required(child.first_child(Rule::string), "decimal_lit has a string");
      // The decimal's text is kept as a decoded string and is not parsed as a number, so
      // `decimal("abc")` is accepted here.
      return Term{Term::Decimal{string_literal_value(str.text())}};
    }
    case Rule::entity: {
      Term::Entity entity;
      std::vector<std::string> segments;
      // Identifier segments form the type, joined by `::`, and the string child is the id. For
      // example `Ns::User::"alice"` gives type `Ns::User` and id `alice`.
      for (NodeRef part : child.children()) {
        if (part.is(Rule::ident))
          segments.emplace_back(part.text());
        else if (part.is(Rule::string))
          entity.id = string_literal_value(part.text());
      }
      entity.entity_type = join(segments, "::");
      return Term{std::move(entity)};
    }
    case Rule::array: {
      Term::Array array;
      for (NodeRef item : child.children()) {
        // Nested arrays are built by recursing through build_term.
        if (item.is(Rule::term)) array.items.push_back(build_term(item));
      }
      return Term{std::move(array)};
    }
    // Keeps only the identifier parts, so `context.a.b` gives the path a, b.
    case Rule::context_field: return Term{Term::ContextField{ident_texts(child)}};
    case Rule::scope_field: {
      Term::ScopeField field;
      for (NodeRef part : child.children()) {
        // The scope root is kept as the first path element, so `principal.dept.name` gives
        // principal, dept, name.
        if (part.is(Rule::scope_root) || part.is(Rule::ident)) field.path.emplace_back(part.text());
      }
      return Term{std::move(field)};
    }
    case Rule::agg_expr: return Term{Term::Agg{Box<AggExpr>(build_agg_expr(child))}};
    case Rule::paren_agg: {
      // A parenthesized aggregate builds the same Agg term as a bare one.
      NodeRef agg = required(child.first_child(Rule::agg_expr), "paren_agg wraps an agg_expr");
      return Term{Term::Agg{Box<AggExpr>(build_agg_expr(agg))}};
    }
    // Any other child rule yields a wildcard term.
    default: return Term{Term::Wildcard{}};
  }
}

AggExpr TreeBuilder::build_agg_expr(NodeRef node) {
  const Span span = span_of(node);
  NodeRef child = only_child(node, "agg_expr has a child");
  switch (child.rule<Rule>()) {
    case Rule::sum_expr:
    case Rule::count_expr: {
      const bool is_sum = child.is(Rule::sum_expr);
      std::optional<BinderSlot> var;
      std::vector<TypedBinder> binders;
      std::optional<Condition> body;
      // Sum and count share one scan. binder_slot is the summed variable, for_binders the `for`
      // list and condition the `where` body; a later child of the same rule replaces an earlier
      // one.
      for (NodeRef part : child.children()) {
        if (part.is(Rule::binder_slot))
          var = build_binder_slot(part);
        else if (part.is(Rule::for_binders))
          binders = build_for_binders(part);
        else if (part.is(Rule::condition))
          body.emplace(build_condition(part));
      }
      if (is_sum) {
        // A sum needs its summed slot and a body. A count needs only a body. Both accept an empty
        // binder list.
        QUORREL_ASSERT(var.has_value(), "sum_expr has a bound_var binder_slot");
        QUORREL_ASSERT(body.has_value(), "sum_expr has a body");
        return AggExpr{
            AggExprKind{AggExprKind::Sum{std::move(*var), std::move(binders), Box<Condition>(std::move(*body))}}, span};
      }
      QUORREL_ASSERT(body.has_value(), "count_expr has a body");
      return AggExpr{AggExprKind{AggExprKind::Count{std::move(binders), Box<Condition>(std::move(*body))}}, span};
    }
    // An aggregation macro call keeps its own span and also gets the agg_expr span.
    case Rule::call: return AggExpr{AggExprKind{build_call(child, span_of(child))}, span};
    default: unreachable("agg_expr child", child);
  }
}

Predicate TreeBuilder::build_predicate(NodeRef node) {
  // Action identifiers form action_path, the action's string is decoded into action, and
  // event_kind gives kind. For example `Ns::Action::"vi\"ew"::request` gives Ns, Action / `vi"ew`
  // / request.
  Predicate pred{{}, {}, {}, {}, span_of(node)};
  for (NodeRef child : node.children()) {
    if (child.is(Rule::qualified_action)) {
      for (NodeRef part : child.children()) {
        if (part.is(Rule::ident))
          pred.action_path.emplace_back(part.text());
        else if (part.is(Rule::string))
          pred.action = string_literal_value(part.text());
      }
    } else if (child.is(Rule::event_kind)) {
      pred.kind = std::string(child.text());
    } else if (child.is(Rule::named_arg_list)) {
      pred.args = build_named_args(child);
    }
  }
  return pred;
}

std::vector<NamedArg> TreeBuilder::build_named_args(NodeRef node) {
  std::vector<NamedArg> out;
  for (NodeRef arg : node.children()) {
    if (!arg.is(Rule::named_arg)) continue;
    NodeRef path = required(arg.first_child(Rule::field_path), "named_arg has a field_path");
    NodeRef value = required(arg.first_child(Rule::term), "named_arg has a term");
    // The field path is joined with `.`, so `context.amount` stays one path string.
    out.push_back(NamedArg{join(ident_texts(path), "."), build_term(value)});
  }
  return out;
}

BinderSlot TreeBuilder::build_binder_slot(NodeRef node) {
  NodeRef child = only_child(node, "binder_slot has a child");
  // A plain identifier, a `?` parameter and a `$` binder each map to their own slot alternative;
  // sigil slots keep the name without the sigil.
  switch (child.rule<Rule>()) {
    case Rule::ident: return BinderSlot{BinderSlot::Name{std::string(child.text())}};
    case Rule::param_ref: return BinderSlot{BinderSlot::Param{sigil_name(child)}};
    case Rule::binder_ref: return BinderSlot{BinderSlot::Binder{sigil_name(child)}};
    default: unreachable("binder_slot child", child);
  }
}

std::vector<TypedBinder> TreeBuilder::build_for_binders(NodeRef node) {
  std::vector<TypedBinder> out;
  for (NodeRef child : node.children()) {
    // Binders keep their source order.
    if (child.is(Rule::typed_binder)) out.push_back(build_typed_binder(child));
  }
  return out;
}

TypedBinder TreeBuilder::build_typed_binder(NodeRef node) {
  NodeRef slot = required(node.first_child(Rule::binder_slot), "typed_binder has a binder_slot");
  BinderSlot built = build_binder_slot(slot);
  NodeRef type = required(node.first_child(Rule::type_expr), "typed_binder has a type_expr");
  std::vector<std::string> segments = ident_texts(type);
  // Only a type of one segment spelled exactly `Timepoint` is the Timepoint type; `timepoint` and
  // `Ns::Timepoint` stay paths.
  if (segments.size() == 1 && segments[0] == "Timepoint") return TypedBinder{std::move(built), Type{Type::Timepoint{}}};
  return TypedBinder{std::move(built), Type{Type::Path{std::move(segments)}}};
}

}  // namespace quorrel::extension::temporal
