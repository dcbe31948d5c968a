// The policy expression tree: every expression of a policy text (a `when` or
// `unless` body, a scope operand, a `def cedar` body) as a tree of `Expr`
// nodes, each an `ExprKind` and the `Span` of its source text.
//
// Tagged types follow the temporal syntax tree's convention: a struct holding
// a std::variant `v` whose alternatives are nested types listed in the tag
// order the language fixes, so `v.index()` is the tag (pinned in expr.cc).
//
// Ownership: a node owns its children. A single child sits in a quorrel::Box,
// which shares an unchanged subtree between copies and copies on write; lists
// and the record map hold their `Expr` values directly. The only parts shared
// by design are immutable Cedar values: entity uids of literals, the namespace
// path of an `Is` type and the source text of its location, string literals
// (`cedar::Str`). So a copy behaves exactly like a deep copy: changing a copy
// never changes its source.
//
// Depth: flat input such as `a || b || ...`, `!!!x` or `x.a.a.a` builds trees
// as deep as the input is long. Copying, destroying and comparing an `Expr` are
// iterative (explicit work lists), so they never recurse per level, whatever
// the shape. `debug_string` recurses and is meant for tests.
//
// Size: parsing makes one allocation per boxed node (the node together with
// its reference count), so a node is kept within 96 bytes: the temporal block
// and the `Is` type sit in Boxes of their own. At that size a node and its
// count stay within the allocator's lists for small blocks, which are filled
// and emptied several times faster than its general ones. Pinned in expr.cc.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/box.h"
#include "platform/base/tag.h"
#include "platform/cedar/literal.h"
#include "platform/cedar/name.h"
#include "platform/cedar/pattern.h"
#include "platform/cedar/var.h"
#include "src/error/span.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::ast {

using quorrel::Box;
using quorrel::Span;

// The operator of ExprKind::Unary: `!`, `-`, and the one-operand extension
// functions and methods.
enum class UnaryOp : std::uint8_t {
  Not = 0,
  Neg = 1,
  IsEmpty = 2,
  Decimal = 3,
  Datetime = 4,
  Duration = 5,
  Ip = 6,
  IsIpv4 = 7,
  IsIpv6 = 8,
  IsLoopback = 9,
  IsMulticast = 10,
  ToDate = 11,
  ToTime = 12,
  ToMilliseconds = 13,
  ToSeconds = 14,
  ToMinutes = 15,
  ToHours = 16,
  ToDays = 17,
};

// The operator of ExprKind::Binary: comparisons, `&&`, `||`, arithmetic, `in`
// and the two-operand extension methods.
enum class BinaryOp : std::uint8_t {
  Eq = 0,
  Ne = 1,
  Lt = 2,
  Le = 3,
  Gt = 4,
  Ge = 5,
  And = 6,
  Or = 7,
  Add = 8,
  Sub = 9,
  Mul = 10,
  In = 11,
  Contains = 12,
  ContainsAll = 13,
  ContainsAny = 14,
  GetTag = 15,
  HasTag = 16,
  IsInRange = 17,
  Offset = 18,
  DurationSince = 19,
  LessThan = 20,
  LessThanOrEqual = 21,
  GreaterThan = 22,
  GreaterThanOrEqual = 23,
};

// The operator's name in debug dumps ("Not", "ContainsAll").
std::string_view op_name(UnaryOp op);
std::string_view op_name(BinaryOp op);

struct Expr;

// The sixteen node kinds.
struct ExprKind {
  // A Cedar literal: Boolean, Long, String, or a shared entity uid.
  struct Lit {
    // Spelled out rather than a member initializer, so that the kind (whose
    // first alternative this is) is default-constructible inside ExprKind.
    Lit() : value(false) {}
    Lit(cedar::Literal value) : value(std::move(value)) {}
    cedar::Literal value;
  };
  // One of the four request variables (codes 0 to 3).
  struct Var {
    cedar::Var var = cedar::Var::Principal;
  };
  // A template slot: `?principal` 0, `?resource` 1.
  struct Slot {
    cedar::SlotId slot = cedar::SlotId::Principal;
  };
  // A `temporal` block inside an expression. The Temporal keeps its own
  // offsets: condition spans relative to the block body, the body's start and
  // end in the policy text. Boxed, like the `Is` type, to keep every node
  // small (see the size note below).
  struct TemporalBlock {
    Box<extension::temporal::Temporal> temporal;
  };
  struct Unary {
    UnaryOp op = UnaryOp::Not;
    Box<Expr> operand;
  };
  struct Binary {
    BinaryOp op = BinaryOp::Eq;
    Box<Expr> lhs;
    Box<Expr> rhs;
  };
  // Attribute access, by a dotted name or a string-literal index.
  struct GetAttr {
    Box<Expr> expr;
    std::string attr;
  };
  // The `has` test; `path` holds at least one name, outermost first.
  struct Has {
    Box<Expr> expr;
    std::vector<std::string> path;
  };
  // The `like` test against a pattern of literal characters and wildcards.
  struct Like {
    Box<Expr> expr;
    std::vector<cedar::PatternElem> pattern;
  };
  // `expr is T`, optionally followed by `in` and an operand.
  struct Is {
    Box<Expr> expr;
    Box<cedar::EntityType> entity_type;
    std::optional<Box<Expr>> in;
  };
  struct If {
    Box<Expr> cond;
    Box<Expr> then_expr;
    Box<Expr> else_expr;
  };
  // A set literal, elements in source order.
  struct Set {
    std::vector<Expr> elements;
  };
  // A record literal; keys are distinct and iterate in ascending byte order.
  struct Record {
    std::map<std::string, Expr> entries;
  };
  // A call by name that is no built-in extension function: a macro call, or
  // a provider call when the name holds `::` (written as in the source).
  struct Call {
    std::string name;
    std::vector<Expr> args;
  };
  // A method call that is no built-in extension method (a provider method).
  struct MethodCall {
    Box<Expr> receiver;
    std::string method;
    std::vector<Expr> args;
  };
  // A use of a macro parameter `?name`, stored without the `?`.
  struct Param {
    std::string name;
  };

  std::variant<Lit, Var, Slot, TemporalBlock, Unary, Binary, GetAttr, Has, Like, Is, If, Set, Record, Call, MethodCall,
               Param>
      v;
  // One name per alternative, in the order of `v` (pinned in expr.cc).
  enum class Tag : std::uint8_t {
    Lit,
    Var,
    Slot,
    TemporalBlock,
    Unary,
    Binary,
    GetAttr,
    Has,
    Like,
    Is,
    If,
    Set,
    Record,
    Call,
    MethodCall,
    Param
  };
  Tag tag() const { return static_cast<Tag>(v.index()); }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&v);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }

  // An independent kind equal to this one part for part. Defined below
  // Expr: copying a list of expressions needs the complete Expr.
  ExprKind clone() const;

  // The variant's name ("Lit", "MethodCall").
  std::string_view name() const;
};

// One node of the policy expression tree.
struct Expr {
  ExprKind kind;
  Span span;

  Expr(ExprKind kind, Span span) : kind(std::move(kind)), span(span) {}
  // Copies node by node with a work list; children in Boxes are shared until
  // either side changes them.
  Expr(const Expr& other);
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&&) noexcept = default;
  // Takes apart the children this node owns alone with a work list, so a tree
  // of any depth is dropped without recursion.
  ~Expr();

  // An independent node equal to this one, span included.
  Expr clone() const { return *this; }

  // Part-for-part equality, spans included; literals compare by value (entity
  // uids by type and id), `Is` types by name. Iterative.
  friend bool operator==(const Expr& a, const Expr& b);
};

inline ExprKind ExprKind::clone() const { return *this; }

// ---------------------------------------------------------------------------
// Walkers: the one traversal facility of the expression tree. New passes use
// these (and for_each_node, policy.h) instead of their own dispatch.
//
// The children of a node, in order: operands left to right (Is: the operand,
// then the `in` operand; If: condition, then, else), set elements and call
// arguments in order, record values in ascending key order, a method call's
// receiver before its arguments. Temporal blocks hold no policy expressions.

namespace detail {

// Calls `slot(child)` on each child slot of `kind` (an ExprKind, const or
// not), in order; a slot is a Box<Expr> or an Expr held by value.
template <typename Kind, typename G>
void for_each_child_slot(Kind& kind, G&& slot) {
  std::visit(
      [&](auto& k) {
        using T = std::remove_cvref_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ExprKind::Unary>) {
          slot(k.operand);
        } else if constexpr (std::is_same_v<T, ExprKind::Binary>) {
          slot(k.lhs);
          slot(k.rhs);
        } else if constexpr (std::is_same_v<T, ExprKind::GetAttr> || std::is_same_v<T, ExprKind::Has> ||
                             std::is_same_v<T, ExprKind::Like>) {
          slot(k.expr);
        } else if constexpr (std::is_same_v<T, ExprKind::Is>) {
          slot(k.expr);
          if (k.in) slot(*k.in);
        } else if constexpr (std::is_same_v<T, ExprKind::If>) {
          slot(k.cond);
          slot(k.then_expr);
          slot(k.else_expr);
        } else if constexpr (std::is_same_v<T, ExprKind::Set>) {
          for (auto& e : k.elements) slot(e);
        } else if constexpr (std::is_same_v<T, ExprKind::Record>) {
          for (auto& entry : k.entries) slot(entry.second);
        } else if constexpr (std::is_same_v<T, ExprKind::Call>) {
          for (auto& e : k.args) slot(e);
        } else if constexpr (std::is_same_v<T, ExprKind::MethodCall>) {
          slot(k.receiver);
          for (auto& e : k.args) slot(e);
        } else if constexpr (std::is_same_v<T, ExprKind::Lit> || std::is_same_v<T, ExprKind::Var> ||
                             std::is_same_v<T, ExprKind::Slot> || std::is_same_v<T, ExprKind::TemporalBlock> ||
                             std::is_same_v<T, ExprKind::Param>) {
          // A leaf (a temporal block holds no policy expression).
        } else {
          static_assert(quorrel::unhandled<T>);
        }
      },
      kind.v);
}

inline const Expr& slot_child(const Box<Expr>& slot) { return *slot; }
inline const Expr& slot_child(const Expr& slot) { return slot; }
// The child moved out of its slot (a copy when a Box shares it).
inline Expr take_slot(Box<Expr>& slot) { return slot.take(); }
inline Expr take_slot(Expr& slot) { return std::move(slot); }
inline void put_slot(Box<Expr>& slot, Expr child) { slot = Box<Expr>(std::move(child)); }
inline void put_slot(Expr& slot, Expr child) { slot = std::move(child); }

}  // namespace detail

// Calls `f(child)` on each child of `expr`, in order. Read-only.
template <typename F>
void for_each_child(const Expr& expr, F&& f) {
  detail::for_each_child_slot(expr.kind, [&](const auto& slot) { f(detail::slot_child(slot)); });
}

// Replaces each child of `expr`, in order, by `f(child)`. `f` gets the child
// by value (moved out when `expr` owns it alone, a copy when a Box shares it)
// and returns what takes its place. One level: use rewrite_bottom_up for trees
// of unknown depth.
template <typename F>
void map_children(Expr& expr, F&& f) {
  detail::for_each_child_slot(expr.kind, [&](auto& slot) { detail::put_slot(slot, f(detail::take_slot(slot))); });
}

// Rebuilds `expr` bottom-up: each node goes to `f` by value once its children
// have been replaced by what `f` returned for them, and what `f` returns for
// it takes its place. Children in order, a node after its children.
// Iterative, so a tree of any depth is rewritten without recursion.
template <typename F>
Expr rewrite_bottom_up(Expr expr, F&& f) {
  struct Pending {
    Expr node;
    bool children_queued;
  };
  std::vector<Pending> stack;
  stack.push_back({std::move(expr), false});
  std::vector<Expr> done;  // rewritten nodes whose parent is still pending
  std::vector<Expr> children;
  while (!stack.empty()) {
    if (!stack.back().children_queued) {
      stack.back().children_queued = true;
      children.clear();
      detail::for_each_child_slot(stack.back().node.kind,
                                  [&](auto& slot) { children.push_back(detail::take_slot(slot)); });
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({std::move(*it), false});
      continue;
    }
    Expr node = std::move(stack.back().node);
    stack.pop_back();
    std::size_t count = 0;
    detail::for_each_child_slot(node.kind, [&](const auto&) { ++count; });
    std::size_t next = done.size() - count;
    detail::for_each_child_slot(node.kind, [&](auto& slot) { detail::put_slot(slot, std::move(done[next++])); });
    done.erase(done.end() - static_cast<std::ptrdiff_t>(count), done.end());
    done.push_back(f(std::move(node)));
  }
  return std::move(done.back());
}

// Folds `root` bottom-up into one value: `f(node, values)` gets a node and
// the values its children folded to, in child order, and returns the node's
// value or an error, which ends the walk and is returned. A node for which
// `descend(node)` is false keeps its children unvisited and gets no values.
// Nodes are visited in the order a recursive walk would finish them, so the
// error returned is the one such a walk would meet first. Iterative, so a
// tree of any depth is folded without recursion.
template <typename R, typename E, typename Descend, typename F>
[[nodiscard]] std::expected<R, E> fold_bottom_up(const Expr& root, Descend&& descend, F&& f) {
  struct Pending {
    const Expr* node;
    bool children_queued;
    std::size_t first_value;  // where its children's values start in `values`
  };
  std::vector<Pending> stack{{&root, false, 0}};
  std::vector<R> values;  // values of finished nodes whose parent is pending
  std::vector<const Expr*> children;
  while (!stack.empty()) {
    Pending& top = stack.back();
    if (!top.children_queued) {
      top.children_queued = true;
      top.first_value = values.size();
      if (!descend(*top.node)) continue;
      children.clear();
      for_each_child(*top.node, [&](const Expr& child) { children.push_back(&child); });
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, false, 0});
      continue;
    }
    const Expr& node = *top.node;
    const std::size_t first = top.first_value;
    stack.pop_back();
    std::expected<R, E> value = f(node, std::span<R>(values.data() + first, values.size() - first));
    if (!value) return std::unexpected(std::move(value.error()));
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(first), values.end());
    values.push_back(std::move(*value));
  }
  return std::move(values.back());
}

// The nesting depth of `expr`: a node is one level deeper than its parent,
// except the left operand that continues its parent's chain (see
// continues_chain), which stands at the parent's level. Iterative.
std::size_t nesting_depth(const Expr& expr);

// A one-line rendering with spans, for tests and diagnostics:
// `Binary@0..6(And, Var@0..1(principal), Lit@5..6(true))`. Recurses once per
// level of the tree.
std::string debug_string(const Expr& expr);

}  // namespace quorrel::ast
