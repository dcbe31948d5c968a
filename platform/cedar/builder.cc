/*
 * Builds Cedar expression nodes through make, so every node carries the builder's location. Most
 * methods only wrap their operands. and_ and or_ fold a pair of Boolean literals. has_attr_path
 * and is_in_entity_type expand into conjunctions of simpler nodes through the other methods.
 * record sorts its entries and refuses a repeated key.
 */
#include "platform/cedar/builder.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/assert.h"

namespace cedar {

using quorrel::Box;

Expr ExprBuilder::ite(Expr c, Expr t, Expr e) const {
  return make(expr::If{Box<Expr>(std::move(c)), Box<Expr>(std::move(t)), Box<Expr>(std::move(e))});
}

namespace {
// Returns nullptr when e is not a literal or holds a non-Boolean literal.
const bool* bool_literal(const Expr& e) {
  const auto* lit = e.as<expr::Lit>();
  return lit ? std::get_if<bool>(&lit->value) : nullptr;
}
}  // namespace

Expr ExprBuilder::and_(Expr l, Expr r) const {
  const bool* a = bool_literal(l);
  const bool* b = bool_literal(r);
  // Folding needs both sides to be literals: true && x stays an And node.
  if (a && b) return val(*a && *b);
  return make(expr::And{Box<Expr>(std::move(l)), Box<Expr>(std::move(r))});
}

Expr ExprBuilder::or_(Expr l, Expr r) const {
  const bool* a = bool_literal(l);
  const bool* b = bool_literal(r);
  if (a && b) return val(*a || *b);
  return make(expr::Or{Box<Expr>(std::move(l)), Box<Expr>(std::move(r))});
}

Expr ExprBuilder::unary(UnaryOp op, Expr e) const { return make(expr::UnaryApp{op, Box<Expr>(std::move(e))}); }

Expr ExprBuilder::binary(BinaryOp op, Expr l, Expr r) const {
  return make(expr::BinaryApp{op, Box<Expr>(std::move(l)), Box<Expr>(std::move(r))});
}

Expr ExprBuilder::call_extension_fn(Name fn, std::vector<Expr> args) const {
  return make(expr::ExtensionFunctionApp{std::move(fn), std::move(args)});
}

Expr ExprBuilder::get_attr(Expr e, Str attr) const {
  return make(expr::GetAttr{Box<Expr>(std::move(e)), std::move(attr)});
}

Expr ExprBuilder::has_attr(Expr e, Str attr) const {
  return make(expr::HasAttr{Box<Expr>(std::move(e)), std::move(attr)});
}

Expr ExprBuilder::has_attr_path(Expr e, std::span<const Str> path) const {
  QUORREL_ASSERT(!path.empty(), "an attribute path has at least one name");
  // e is copied here before it is moved into prefix, so this call must stay first.
  Expr result = has_attr(e, path[0]);
  Expr prefix = std::move(e);
  // For a.b.c, step 1 makes prefix e.a and adds (e.a has b), and step 2 makes e.a.b and adds
  // (e.a.b has c). Each new test becomes the right operand of the result so far.
  for (std::size_t i = 1; i < path.size(); ++i) {
    prefix = get_attr(std::move(prefix), path[i - 1]);
    // prefix is copied into the test because the next step extends it.
    result = and_(std::move(result), has_attr(prefix, path[i]));
  }
  return result;
}

Expr ExprBuilder::like(Expr e, Pattern pattern) const {
  return make(expr::Like{Box<Expr>(std::move(e)), std::move(pattern)});
}

Expr ExprBuilder::is_entity_type(Expr e, EntityType type) const {
  return make(expr::Is{Box<Expr>(std::move(e)), std::move(type)});
}

Expr ExprBuilder::is_in_entity_type(Expr e, EntityType type, Expr in) const {
  // e is copied into the type test and only then moved into the `in` test.
  Expr is = is_entity_type(e, std::move(type));
  return and_(std::move(is), is_in(std::move(e), std::move(in)));
}

[[nodiscard]] std::expected<Expr, DuplicateKeyError> ExprBuilder::record(std::vector<std::pair<Str, Expr>> entries,
                                                                         std::string_view context) const {
  // Stable, so the first of two equal keys is found first, as in source order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
  // After sorting, equal keys are neighbours, so one pass finds any repeat. An empty or one-entry
  // list passes. Keys order by their bytes, so "A" sorts before "a b", which sorts before "b".
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].first == entries[i - 1].first) {
      return std::unexpected(DuplicateKeyError{fmt::format("duplicate key `{}` {}", entries[i].first.view(), context)});
    }
  }
  return make(expr::Record{std::move(entries)});
}

}  // namespace cedar
