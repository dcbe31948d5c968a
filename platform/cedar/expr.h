// Cedar expressions: a tree of nodes, each with an optional source location.
//
// Children are owned by value (Box or vectors of Expr). Trees can be deep
// even for flat input (a && b && ... builds a left-nested chain), so copying,
// destroying and comparing a tree are iterative: none of them recurses per
// node, and any depth is safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/box.h"
#include "platform/base/tag.h"
#include "platform/cedar/literal.h"
#include "platform/cedar/loc.h"
#include "platform/cedar/name.h"
#include "platform/cedar/pattern.h"
#include "platform/cedar/str.h"
#include "platform/cedar/var.h"

namespace cedar {

enum class UnaryOp : std::uint8_t { Not = 0, Neg = 1, IsEmpty = 2 };

enum class BinaryOp : std::uint8_t {
  Eq = 0,
  Less = 1,
  LessEq = 2,
  Add = 3,
  Sub = 4,
  Mul = 5,
  In = 6,
  Contains = 7,
  ContainsAll = 8,
  ContainsAny = 9,
  GetTag = 10,
  HasTag = 11,
};

struct Expr;

// Where a lookup of an attribute by name last found it in a record: the next
// lookup tries that position first, so evaluating one policy against records
// of one layout (the contexts of an authorizer's requests) costs one compare
// of keys instead of a search. Part of the tree but not of its meaning
// (equality and copies of trees ignore it). Several threads may evaluate one
// tree, so the position is a relaxed atomic: whichever thread wrote it last,
// it is only a guess, checked before use; a wrong one costs the search.
class PositionHint {
 public:
  PositionHint() = default;
  PositionHint(const PositionHint& other) : at_(other.get()) {}
  PositionHint& operator=(const PositionHint& other) {
    set(other.get());
    return *this;
  }

  std::uint32_t get() const { return at_.load(std::memory_order_relaxed); }
  void set(std::uint32_t at) const { at_.store(at, std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::uint32_t> at_{0};
};

namespace expr {

struct Lit {
  Literal value;
};
struct VarRef {
  Var var;
};
struct SlotRef {
  SlotId slot;
};
struct If {
  quorrel::Box<Expr> cond, then_expr, else_expr;
};
struct And {
  quorrel::Box<Expr> left, right;
};
struct Or {
  quorrel::Box<Expr> left, right;
};
struct UnaryApp {
  UnaryOp op;
  quorrel::Box<Expr> arg;
};
struct BinaryApp {
  BinaryOp op;
  quorrel::Box<Expr> left, right;
};
struct ExtensionFunctionApp {
  Name fn;
  std::vector<Expr> args;
};
struct GetAttr {
  quorrel::Box<Expr> expr;
  Str attr;
  PositionHint hint{};
};
struct HasAttr {
  quorrel::Box<Expr> expr;
  Str attr;
  PositionHint hint{};
};
struct Like {
  quorrel::Box<Expr> expr;
  Pattern pattern;
};
struct Is {
  quorrel::Box<Expr> expr;
  EntityType type;
};
struct Set {
  std::vector<Expr> elems;
};
// Entries sorted by key (byte order), keys unique.
struct Record {
  std::vector<std::pair<Str, Expr>> entries;
};

}  // namespace expr

using ExprKind = std::variant<expr::Lit, expr::VarRef, expr::SlotRef, expr::If, expr::And, expr::Or, expr::UnaryApp,
                              expr::BinaryApp, expr::ExtensionFunctionApp, expr::GetAttr, expr::HasAttr, expr::Like,
                              expr::Is, expr::Set, expr::Record>;
static_assert(std::variant_size_v<ExprKind> == 15);
static_assert(std::is_same_v<std::variant_alternative_t<14, ExprKind>, expr::Record>);

struct Expr {
  // One name per alternative of `ExprKind`, in its order (pinned in expr.cc).
  enum class Tag : std::uint8_t {
    Lit,
    VarRef,
    SlotRef,
    If,
    And,
    Or,
    UnaryApp,
    BinaryApp,
    ExtensionFunctionApp,
    GetAttr,
    HasAttr,
    Like,
    Is,
    Set,
    Record
  };

  ExprKind kind;
  std::optional<Loc> loc;

  Expr(ExprKind k, std::optional<Loc> l = std::nullopt) : kind(std::move(k)), loc(std::move(l)) {}
  Expr(const Expr& other);
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();

  Tag tag() const { return static_cast<Tag>(kind.index()); }

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }

  // Structural equality; locations are not compared.
  friend bool operator==(const Expr& a, const Expr& b);
};

// Calls `f(child)` for each direct child, in source order.
template <typename F>
void for_each_child(const Expr& e, F&& f) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, expr::If>) {
          f(*k.cond), f(*k.then_expr), f(*k.else_expr);
        } else if constexpr (std::is_same_v<K, expr::And> || std::is_same_v<K, expr::Or> ||
                             std::is_same_v<K, expr::BinaryApp>) {
          f(*k.left), f(*k.right);
        } else if constexpr (std::is_same_v<K, expr::UnaryApp>) {
          f(*k.arg);
        } else if constexpr (std::is_same_v<K, expr::GetAttr> || std::is_same_v<K, expr::HasAttr> ||
                             std::is_same_v<K, expr::Like> || std::is_same_v<K, expr::Is>) {
          f(*k.expr);
        } else if constexpr (std::is_same_v<K, expr::ExtensionFunctionApp>) {
          for (const Expr& a : k.args) f(a);
        } else if constexpr (std::is_same_v<K, expr::Set>) {
          for (const Expr& a : k.elems) f(a);
        } else if constexpr (std::is_same_v<K, expr::Record>) {
          for (const auto& [key, v] : k.entries) f(v);
        } else if constexpr (std::is_same_v<K, expr::Lit> || std::is_same_v<K, expr::VarRef> ||
                             std::is_same_v<K, expr::SlotRef>) {
          // A leaf.
        } else {
          static_assert(quorrel::unhandled<K>);
        }
      },
      e.kind);
}

// The first slot in pre-order, if any (iterative).
std::optional<SlotId> first_slot(const Expr& e);

std::string_view binary_op_name(BinaryOp op);

}  // namespace cedar
