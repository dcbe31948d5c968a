/*
 * Turns the `scope` node of a parsed policy into an ast::Scope holding the principal, action and
 * resource constraints. build_scope walks each `variable_def` child, reads its leading word, and
 * passes the rest to read_scope_tail. read_scope_tail builds the operand expression and the
 * optional `is` type, then classifies them into a ScopeTail form. entity_constraint or
 * action_constraint turns that form into the Cedar constraint, converting operands through the
 * expr_to_* helpers. Every uid placed in the scope is located at its operand's span through
 * located_uid, and each variable may be written at most once.
 */
#include "src/parser/scope_internal.h"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/base/text.h"
#include "platform/base/try.h"
#include "src/parser/build_expr_internal.h"
#include "src/parser/grammar.h"
#include "src/parser/helpers_internal.h"

namespace quorrel::parser {
namespace {

using ast::Expr;
using ast::ExprKind;

// What follows the variable word in one `variable_def`.
struct ScopeTail {
  // read_scope_tail picks the form: None for a bare word, Eq or In for `==` or `in`, Is for `is
  // Type`, and IsIn for `is Type in ...`.
  enum class Form { None, Eq, In, Is, IsIn };
  Form form = Form::None;
  // Set only when an operator was read; the constraint builders dereference it only for Eq, In and
  // IsIn, which all imply an operator.
  std::optional<Expr> operand;
  // Set only when `is` was read; the Is and IsIn cases move the type out of it.
  std::optional<cedar::EntityType> type;
};

// Points into `e`'s own literal value, so the pointer is valid only while `e` lives; it is nullptr
// for non-literals and for literals of other types.
const cedar::EntityUIDRef* uid_literal(const Expr& e) {
  const auto* lit = e.kind.get_if<ExprKind::Lit>();
  return lit ? std::get_if<cedar::EntityUIDRef>(&lit->value) : nullptr;
}

// The span of a scope variable: from its word through the end of its last
// part, without the blanks that follow.
Span variable_span(peg::NodeRef def) {
  // With no children, the span of the node itself is used. Otherwise it runs from the node's start
  // to the end of its last child's chain span. In `permit(principal, principal);`, the second
  // variable gets 18..27, which excludes the blank before it.
  const std::size_t n = def.child_count();
  if (n == 0) return chain_span(def);
  return Span{def.start(), chain_span(def.child(n - 1)).end};
}

}  // namespace

cedar::EntityUIDRef euid_with_loc(const cedar::EntityUID& uid, std::uint64_t start, std::uint64_t end,
                                  const cedar::SourceText& source) {
  return uid.with_loc(cedar::Loc::from_range(source, start, end));
}

namespace {

// The uid of a scope literal, located at the literal's span: the literal's
// own uid when it already carries that location (scope operands are built
// so), else a located copy.
cedar::EntityUIDRef located_uid(const cedar::EntityUIDRef& uid, Span span, const cedar::SourceText& source) {
  // When the uid already carries exactly this location, the same reference is returned and no copy
  // is made.
  cedar::Loc loc = cedar::Loc::from_range(source, span.start, span.end);
  if (uid->loc() == loc) return uid;
  return uid->with_loc(std::move(loc));
}

}  // namespace

// Uid locations use the operand's own span, while every error uses the caller's [start, end),
// which is the whole variable span.
[[nodiscard]] std::expected<cedar::EntityReference, RawParseError> expr_to_entity_ref(const ast::Expr& operand,
                                                                                      std::uint64_t start,
                                                                                      std::uint64_t end,
                                                                                      const cedar::SourceText& source,
                                                                                      std::string_view variable) {
  if (const cedar::EntityUIDRef* uid = uid_literal(operand)) {
    return located_uid(*uid, operand.span, source);
  }
  if (operand.kind.is<ExprKind::Slot>()) {
    // The slot follows the position, not what was written: `principal == ?resource` gives
    // ?principal. Any `variable` other than "resource" maps to the principal slot.
    const cedar::SlotId id = variable == "resource" ? cedar::SlotId::Resource : cedar::SlotId::Principal;
    return cedar::Slot{id, cedar::Loc::from_range(source, operand.span.start, operand.span.end)};
  }
  // A named parameter such as `?owner` is rejected with a hint naming the slot of this position.
  if (const auto* param = operand.kind.get_if<ExprKind::Param>()) {
    return std::unexpected(RawParseError{
        fmt::format("`?{}` is not a recognized template slot; did you mean `?{}`?", param->name, variable), start,
        end});
  }
  return std::unexpected(RawParseError{
      fmt::format("expected an entity reference (`Ns::Type::\"id\"`) or a template slot (`?{}`)", variable), start,
      end});
}

// Only a uid literal is accepted. Sets, slots (`action == ?principal`) and other expressions all
// yield the same error over [start, end).
[[nodiscard]] std::expected<cedar::EntityUIDRef, RawParseError> expr_to_action_uid(const ast::Expr& operand,
                                                                                   std::uint64_t start,
                                                                                   std::uint64_t end,
                                                                                   const cedar::SourceText& source) {
  if (const cedar::EntityUIDRef* uid = uid_literal(operand)) {
    return located_uid(*uid, operand.span, source);
  }
  return std::unexpected(RawParseError{"action scope expects an action reference (`Ns::Action::\"id\"`)", start, end});
}

// An empty list gives an empty vector (`action in []` becomes In []). A bad element reports over
// the whole variable span, not over the element.
[[nodiscard]] std::expected<std::vector<cedar::EntityUIDRef>, RawParseError> expr_to_action_uid_list(
    const std::vector<ast::Expr>& elements, std::uint64_t start, std::uint64_t end, const cedar::SourceText& source) {
  std::vector<cedar::EntityUIDRef> out;
  out.reserve(elements.size());
  for (const Expr& e : elements) {
    // QUORREL_TRY returns the first failing element's error, so later elements are not converted.
    auto uid = QUORREL_TRY(expr_to_action_uid(e, start, end, source));
    out.push_back(std::move(uid));
  }
  return out;
}

namespace {

RawParseError span_error(std::string message, Span span) {
  return RawParseError{std::move(message), span.start, span.end};
}

// The parts after the variable word: an `is` type and an operator with its
// operand, in any order the grammar admits; then the form they make. Errors
// inside the parts come before errors about their combination.
[[nodiscard]] std::expected<ScopeTail, RawParseError> read_scope_tail(peg::NodeRef def, Span span,
                                                                      const cedar::SourceText& source) {
  // The loop starts at 1 because child 0 is the variable word. Each consumed operand child is
  // skipped with `++i`.
  ScopeTail tail;
  std::optional<std::string> op;
  const std::size_t n = def.child_count();
  for (std::size_t i = 1; i < n; ++i) {
    const peg::NodeRef child = def.child(i);
    // A `name` child means the `variable : Type` form. It is rejected at that child's own span,
    // e.g. 19..23 for `User` in `permit(principal : User);`.
    if (child.is(Rule::name)) {
      return std::unexpected(RawParseError{
          "the `principal : Type` scope form is not supported; use `principal is Type`", child.start(), child.end()});
    }
    if (child.is(Rule::kw_is)) {
      // `is` must be directly followed by an `add` node holding the type.
      if (i + 1 >= n || !def.child(i + 1).is(Rule::add)) {
        return std::unexpected(span_error("`is` is missing an entity type", span));
      }
      auto type = QUORREL_TRY(extract_entity_type(def.child(i + 1), span.start, span.end));
      tail.type = std::move(type);
      ++i;
    } else if (child.is(Rule::rel_op)) {
      // The operator text is trimmed of surrounding blanks before it is compared below.
      op = std::string(trim(child.text()));
      if (i + 1 >= n || !def.child(i + 1).is(Rule::expr)) {
        return std::unexpected(span_error("scope operator is missing its operand", span));
      }
      // The operand is built as an ordinary expression with the in-scope hint. A failure returns
      // here, before the operator is judged, so `bogus == nope` reports `nope`.
      auto operand = build_expr(def.child(i + 1), BuildContext{.in_scope = true, .source = &source});
      QUORREL_TRY(operand);
      tail.operand = std::move(*operand);
      ++i;
    }
  }

  // Without a type, only `==` and `in` are accepted, and `=` gets its own hint toward `==`. With a
  // type, only `in` may follow.
  if (!tail.type) {
    if (!op) {
      tail.form = ScopeTail::Form::None;
    } else if (*op == "==") {
      tail.form = ScopeTail::Form::Eq;
    } else if (*op == "in") {
      tail.form = ScopeTail::Form::In;
    } else if (*op == "=") {
      return std::unexpected(span_error("`=` is not a valid operator in this scope; did you mean `==`?", span));
    } else {
      return std::unexpected(span_error(fmt::format("scope only allows `==` or `in`, found `{}`", *op), span));
    }
  } else if (!op) {
    tail.form = ScopeTail::Form::Is;
  } else if (*op == "in") {
    tail.form = ScopeTail::Form::IsIn;
  } else {
    return std::unexpected(
        span_error(fmt::format("`is Type {} ...` is not valid; only `is Type in ...` is allowed", *op), span));
  }
  return tail;
}

// The constraint of `principal` or `resource` (named by `variable`).
[[nodiscard]] std::expected<cedar::EntityVarConstraint, RawParseError> entity_constraint(
    ScopeTail& tail, Span span, const cedar::SourceText& source, std::string_view variable) {
  // The lambda defers conversion, so the None and Is forms never dereference the empty operand.
  auto ref = [&]() { return expr_to_entity_ref(*tail.operand, span.start, span.end, source, variable); };
  switch (tail.form) {
    case ScopeTail::Form::None: return cedar::scope::Any{};
    // The type is moved out, which is why `tail` is taken by non-const reference; it is not usable
    // afterwards.
    case ScopeTail::Form::Is: return cedar::scope::Is{std::make_shared<const cedar::EntityType>(std::move(*tail.type))};
    case ScopeTail::Form::IsIn: {
      auto r = QUORREL_TRY(ref());
      return cedar::scope::IsIn{std::make_shared<const cedar::EntityType>(std::move(*tail.type)), std::move(r)};
    }
    case ScopeTail::Form::In: {
      auto r = QUORREL_TRY(ref());
      return cedar::scope::In{std::move(r)};
    }
    case ScopeTail::Form::Eq: {
      auto r = QUORREL_TRY(ref());
      return cedar::scope::Eq{std::move(r)};
    }
  }
  // Reached only if `form` holds a value outside the enum.
  return cedar::scope::Any{};
}

// The constraint of `action`: no `is`, and `in` takes one uid or a list.
[[nodiscard]] std::expected<cedar::ActionVarConstraint, RawParseError> action_constraint(
    const ScopeTail& tail, Span span, const cedar::SourceText& source) {
  // Is and IsIn are both rejected here, even when an operand follows (`action is T in A::"a"`).
  switch (tail.form) {
    case ScopeTail::Form::None: return cedar::scope::Any{};
    case ScopeTail::Form::Is:
    case ScopeTail::Form::IsIn:
      return std::unexpected(span_error("`action is Type` is not valid in the action scope", span));
    case ScopeTail::Form::In: {
      std::expected<std::vector<cedar::EntityUIDRef>, RawParseError> uids;
      // A set operand becomes a list of uids. Any other operand must be one uid, which is wrapped
      // into a one-element list, so `action in A::"r"` and `action in [A::"r"]` build the same
      // ActionIn.
      if (const auto* set = tail.operand->kind.get_if<ExprKind::Set>()) {
        uids = expr_to_action_uid_list(set->elements, span.start, span.end, source);
      } else {
        auto uid = QUORREL_TRY(expr_to_action_uid(*tail.operand, span.start, span.end, source));
        uids = std::vector<cedar::EntityUIDRef>{std::move(uid)};
      }
      // Propagates the list conversion's error; the single-uid branch has already returned on
      // failure.
      QUORREL_TRY(uids);
      return cedar::scope::ActionIn{std::move(*uids)};
    }
    case ScopeTail::Form::Eq: {
      auto uid = QUORREL_TRY(expr_to_action_uid(*tail.operand, span.start, span.end, source));
      return cedar::scope::ActionEq{std::move(uid)};
    }
  }
  return cedar::scope::Any{};
}

}  // namespace

[[nodiscard]] std::expected<ast::Scope, RawParseError> build_scope(peg::NodeRef scope_node,
                                                                   const cedar::SourceText& source) {
  ast::Scope scope;
  // The scope span covers the node as a whole; for `permit();` it is the empty 7..7.
  scope.span = node_span(scope_node);
  bool seen_principal = false, seen_action = false, seen_resource = false;

  for (peg::NodeRef def : scope_node.children()) {
    // Children that are not variable definitions, such as separators, are skipped.
    if (!def.is(Rule::variable_def)) continue;
    const Span span = variable_span(def);
    // Every error raised in this iteration is reported over this variable's span.
    auto fail = [&](std::string message) { return std::unexpected(span_error(std::move(message), span)); };

    if (def.child_count() == 0 || !def.child(0).is(Rule::any_ident)) return fail("scope variable is missing its name");
    const std::string variable(def.child(0).text());
    // The tail is read before the word is checked, so operand and operator errors take precedence
    // over unknown-variable and duplicate errors.
    auto tail = QUORREL_TRY(read_scope_tail(def, span, source));

    if (variable == "principal" || variable == "resource") {
      // A reference to the matching flag lets principal and resource share one path.
      bool& seen = variable == "principal" ? seen_principal : seen_resource;
      // The duplicate is reported at the second occurrence; the first one has already been stored.
      if (seen) return fail(fmt::format("duplicate `{}` in scope", variable));
      auto constraint = QUORREL_TRY(entity_constraint(tail, span, source, variable));
      (variable == "principal" ? scope.principal : scope.resource) = std::move(constraint);
      seen = true;
    } else if (variable == "action") {
      if (seen_action) return fail("duplicate `action` in scope");
      auto constraint = QUORREL_TRY(action_constraint(tail, span, source));
      scope.action = std::move(constraint);
      seen_action = true;
    } else if (seen_principal && seen_action && seen_resource) {
      return fail(fmt::format("this policy has an extra element in the scope: `{}`", variable));
    } else {
      return fail(
          fmt::format("unexpected scope variable `{}`; expected `principal`, `action`, or `resource`", variable));
    }
  }
  return scope;
}

}  // namespace quorrel::parser
