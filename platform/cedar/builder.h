// ExprBuilder: builds Cedar expression nodes, every node with the builder's
// location (if one is set), applying the rewrites Cedar's own builder applies:
//   - `and`/`or` of two Boolean literals is the literal of the result;
//   - `!=`, `>`, `>=` are built as !(l == r), !(l <= r), !(l < r);
//   - `has` over an attribute path a.b.c is (e has a) && (e.a has b) &&
//     (e.a.b has c), folded to the left;
//   - `e is T in x` is (e is T) && (e in x);
//   - a record refuses a duplicate key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/cedar/expr.h"

namespace cedar {

// A record built with a key twice: "duplicate key `{key}` {context}".
struct DuplicateKeyError {
  std::string message;

  friend bool operator==(const DuplicateKeyError&, const DuplicateKeyError&) = default;
};

class ExprBuilder {
 public:
  ExprBuilder() = default;
  explicit ExprBuilder(std::optional<Loc> loc) : loc_(std::move(loc)) {}
  ExprBuilder with_loc(std::optional<Loc> loc) const { return ExprBuilder(std::move(loc)); }
  const std::optional<Loc>& loc() const { return loc_; }

  Expr val(bool b) const { return make(expr::Lit{b}); }
  Expr val(std::int64_t n) const { return make(expr::Lit{n}); }
  Expr val(Str s) const { return make(expr::Lit{std::move(s)}); }
  Expr val(EntityUIDRef uid) const { return make(expr::Lit{std::move(uid)}); }
  Expr val(Literal lit) const { return make(expr::Lit{std::move(lit)}); }
  Expr var(Var v) const { return make(expr::VarRef{v}); }
  Expr slot(SlotId s) const { return make(expr::SlotRef{s}); }

  Expr ite(Expr c, Expr t, Expr e) const;
  Expr and_(Expr l, Expr r) const;
  Expr or_(Expr l, Expr r) const;
  Expr not_(Expr e) const { return unary(UnaryOp::Not, std::move(e)); }
  Expr neg(Expr e) const { return unary(UnaryOp::Neg, std::move(e)); }
  Expr is_empty(Expr e) const { return unary(UnaryOp::IsEmpty, std::move(e)); }

  Expr is_eq(Expr l, Expr r) const { return binary(BinaryOp::Eq, std::move(l), std::move(r)); }
  Expr noteq(Expr l, Expr r) const { return not_(is_eq(std::move(l), std::move(r))); }
  Expr less(Expr l, Expr r) const { return binary(BinaryOp::Less, std::move(l), std::move(r)); }
  Expr lesseq(Expr l, Expr r) const { return binary(BinaryOp::LessEq, std::move(l), std::move(r)); }
  Expr greater(Expr l, Expr r) const { return not_(lesseq(std::move(l), std::move(r))); }
  Expr greatereq(Expr l, Expr r) const { return not_(less(std::move(l), std::move(r))); }
  Expr add(Expr l, Expr r) const { return binary(BinaryOp::Add, std::move(l), std::move(r)); }
  Expr sub(Expr l, Expr r) const { return binary(BinaryOp::Sub, std::move(l), std::move(r)); }
  Expr mul(Expr l, Expr r) const { return binary(BinaryOp::Mul, std::move(l), std::move(r)); }
  Expr is_in(Expr l, Expr r) const { return binary(BinaryOp::In, std::move(l), std::move(r)); }
  Expr contains(Expr l, Expr r) const { return binary(BinaryOp::Contains, std::move(l), std::move(r)); }
  Expr contains_all(Expr l, Expr r) const { return binary(BinaryOp::ContainsAll, std::move(l), std::move(r)); }
  Expr contains_any(Expr l, Expr r) const { return binary(BinaryOp::ContainsAny, std::move(l), std::move(r)); }
  Expr get_tag(Expr l, Expr r) const { return binary(BinaryOp::GetTag, std::move(l), std::move(r)); }
  Expr has_tag(Expr l, Expr r) const { return binary(BinaryOp::HasTag, std::move(l), std::move(r)); }
  Expr unary(UnaryOp op, Expr e) const;
  Expr binary(BinaryOp op, Expr l, Expr r) const;

  Expr call_extension_fn(Name fn, std::vector<Expr> args) const;

  Expr get_attr(Expr e, Str attr) const;
  Expr has_attr(Expr e, Str attr) const;
  // `e has a.b.c`; `path` must not be empty.
  Expr has_attr_path(Expr e, std::span<const Str> path) const;
  Expr like(Expr e, Pattern pattern) const;
  Expr is_entity_type(Expr e, EntityType type) const;
  Expr is_in_entity_type(Expr e, EntityType type, Expr in) const;

  Expr set(std::vector<Expr> elems) const { return make(expr::Set{std::move(elems)}); }
  // Entries in any order; they are sorted by key. A repeated key is refused
  // with "duplicate key `{key}` {context}" (Cedar's builder gives the context,
  // e.g. "in record literal").
  [[nodiscard]] std::expected<Expr, DuplicateKeyError> record(std::vector<std::pair<Str, Expr>> entries,
                                                              std::string_view context = "in record literal") const;

 private:
  Expr make(ExprKind kind) const { return Expr(std::move(kind), loc_); }
  std::optional<Loc> loc_;
};

}  // namespace cedar
