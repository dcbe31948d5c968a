#include "platform/cedar/expr.h"

#include "platform/base/tag.h"

namespace cedar {

using ET = Expr::Tag;
using quorrel::tag_count;
using quorrel::tag_names;
// Compilation fails if a `Tag` name and an `ExprKind` alternative fall out of step, which keeps
// the cast in `tag()` from `kind.index()` naming the right alternative.
static_assert(tag_names<ExprKind, ET::Lit, expr::Lit> && tag_names<ExprKind, ET::VarRef, expr::VarRef> &&
              tag_names<ExprKind, ET::SlotRef, expr::SlotRef> && tag_names<ExprKind, ET::If, expr::If> &&
              tag_names<ExprKind, ET::And, expr::And> && tag_names<ExprKind, ET::Or, expr::Or> &&
              tag_names<ExprKind, ET::UnaryApp, expr::UnaryApp> &&
              tag_names<ExprKind, ET::BinaryApp, expr::BinaryApp> &&
              tag_names<ExprKind, ET::ExtensionFunctionApp, expr::ExtensionFunctionApp> &&
              tag_names<ExprKind, ET::GetAttr, expr::GetAttr> && tag_names<ExprKind, ET::HasAttr, expr::HasAttr> &&
              tag_names<ExprKind, ET::Like, expr::Like> && tag_names<ExprKind, ET::Is, expr::Is> &&
              tag_names<ExprKind, ET::Set, expr::Set> && tag_names<ExprKind, ET::Record, expr::Record> &&
              tag_count<ExprKind, ET::Record>);

namespace {

using quorrel::Box;
using Todo = std::vector<std::pair<const Expr*, Expr*>>;

// Returns a box holding `Lit{false}` and queues the node inside it to be overwritten from `src`.
// The pointer from `mut()` must keep pointing at that node after the box is moved into its parent,
// because the copy loop writes through it later.
Box<Expr> placeholder(const Box<Expr>& src, Todo& todo) {
  Box<Expr> box(Expr(expr::Lit{false}));
  todo.emplace_back(src.get(), box.mut());
  return box;
}

// Every element exists before any address is taken, and `reserve` rules out reallocation. Moving
// the returned vector into its node keeps the element buffer, so the queued addresses stay valid.
std::vector<Expr> placeholders(const std::vector<Expr>& src, Todo& todo) {
  std::vector<Expr> out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) out.emplace_back(expr::Lit{false});
  for (std::size_t i = 0; i < src.size(); ++i) todo.emplace_back(&src[i], &out[i]);
  return out;
}

// A copy of `e`'s kind whose children are placeholders, registered in `todo`
// to be filled from the source children.
ExprKind shallow_copy(const Expr& e, Todo& todo) {
  return std::visit(
      [&](const auto& k) -> ExprKind {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, expr::Lit> || std::is_same_v<K, expr::VarRef> ||
                      std::is_same_v<K, expr::SlotRef>) {
          // Leaves hold no child expressions, so copying the payload copies the whole subtree.
          return k;
        } else if constexpr (std::is_same_v<K, expr::If>) {
          return expr::If{placeholder(k.cond, todo), placeholder(k.then_expr, todo), placeholder(k.else_expr, todo)};
        } else if constexpr (std::is_same_v<K, expr::And> || std::is_same_v<K, expr::Or>) {
          return K{placeholder(k.left, todo), placeholder(k.right, todo)};
        } else if constexpr (std::is_same_v<K, expr::UnaryApp>) {
          return expr::UnaryApp{k.op, placeholder(k.arg, todo)};
        } else if constexpr (std::is_same_v<K, expr::BinaryApp>) {
          return expr::BinaryApp{k.op, placeholder(k.left, todo), placeholder(k.right, todo)};
        } else if constexpr (std::is_same_v<K, expr::ExtensionFunctionApp>) {
          return expr::ExtensionFunctionApp{k.fn, placeholders(k.args, todo)};
        } else if constexpr (std::is_same_v<K, expr::GetAttr>) {
          // The hint is not passed along, so the copy's `PositionHint` starts at 0 rather than at
          // the position the source learned.
          return expr::GetAttr{placeholder(k.expr, todo), k.attr};
        } else if constexpr (std::is_same_v<K, expr::HasAttr>) {
          return expr::HasAttr{placeholder(k.expr, todo), k.attr};
        } else if constexpr (std::is_same_v<K, expr::Like>) {
          return expr::Like{placeholder(k.expr, todo), k.pattern};
        } else if constexpr (std::is_same_v<K, expr::Is>) {
          return expr::Is{placeholder(k.expr, todo), k.type};
        } else if constexpr (std::is_same_v<K, expr::Set>) {
          return expr::Set{placeholders(k.elems, todo)};
        } else if constexpr (std::is_same_v<K, expr::Record>) {
          expr::Record r;
          r.entries.reserve(k.entries.size());
          // Keys are copied in order, so the copy keeps the source's sorted, unique keys;
          // addresses are queued only after every entry exists.
          for (const auto& entry : k.entries) r.entries.emplace_back(entry.first, Expr(expr::Lit{false}));
          for (std::size_t i = 0; i < k.entries.size(); ++i)
            todo.emplace_back(&k.entries[i].second, &r.entries[i].second);
          return r;
        } else {
          // A new `ExprKind` alternative without a branch here fails to compile.
          static_assert(quorrel::unhandled<K>);
        }
      },
      e.kind);
}

// Moves the children `e` owns alone into `out`. A child shared with another
// tree is left in place: dropping `e` then only releases one reference, and
// nothing is copied or allocated for it.
void take_children(Expr& e, std::vector<Expr>& out) {
  // A child that another tree also holds is not moved; its box just drops one reference when this
  // node dies.
  const auto take = [&](Box<Expr>& b) {
    if (auto child = b.take_if_unique()) out.push_back(std::move(*child));
  };
  // Vector children are owned directly, so all of them are moved out; clearing leaves the node
  // with nothing for its own destruction to walk.
  const auto take_all = [&](std::vector<Expr>& v) {
    for (Expr& c : v) out.push_back(std::move(c));
    v.clear();
  };
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, expr::If>) {
          take(k.cond), take(k.then_expr), take(k.else_expr);
        } else if constexpr (std::is_same_v<K, expr::And> || std::is_same_v<K, expr::Or> ||
                             std::is_same_v<K, expr::BinaryApp>) {
          take(k.left), take(k.right);
        } else if constexpr (std::is_same_v<K, expr::UnaryApp>) {
          take(k.arg);
        } else if constexpr (std::is_same_v<K, expr::GetAttr> || std::is_same_v<K, expr::HasAttr> ||
                             std::is_same_v<K, expr::Like> || std::is_same_v<K, expr::Is>) {
          take(k.expr);
        } else if constexpr (std::is_same_v<K, expr::ExtensionFunctionApp>) {
          take_all(k.args);
        } else if constexpr (std::is_same_v<K, expr::Set>) {
          take_all(k.elems);
        } else if constexpr (std::is_same_v<K, expr::Record>) {
          for (auto& entry : k.entries) out.push_back(std::move(entry.second));
          k.entries.clear();
        } else if constexpr (std::is_same_v<K, expr::Lit> || std::is_same_v<K, expr::VarRef> ||
                             std::is_same_v<K, expr::SlotRef>) {
          // A leaf: nothing to take.
        } else {
          static_assert(quorrel::unhandled<K>);
        }
      },
      e.kind);
}

// Lets the destructor return before doing any work for leaves. Boxes that were emptied and vectors
// that were cleared count as no children.
bool has_children(const Expr& e) {
  bool any = false;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, expr::If>) {
          any = !k.cond.empty() || !k.then_expr.empty() || !k.else_expr.empty();
        } else if constexpr (std::is_same_v<K, expr::And> || std::is_same_v<K, expr::Or> ||
                             std::is_same_v<K, expr::BinaryApp>) {
          any = !k.left.empty() || !k.right.empty();
        } else if constexpr (std::is_same_v<K, expr::UnaryApp>) {
          any = !k.arg.empty();
        } else if constexpr (std::is_same_v<K, expr::GetAttr> || std::is_same_v<K, expr::HasAttr> ||
                             std::is_same_v<K, expr::Like> || std::is_same_v<K, expr::Is>) {
          any = !k.expr.empty();
        } else if constexpr (std::is_same_v<K, expr::ExtensionFunctionApp>) {
          any = !k.args.empty();
        } else if constexpr (std::is_same_v<K, expr::Set>) {
          any = !k.elems.empty();
        } else if constexpr (std::is_same_v<K, expr::Record>) {
          any = !k.entries.empty();
        } else if constexpr (std::is_same_v<K, expr::Lit> || std::is_same_v<K, expr::VarRef> ||
                             std::is_same_v<K, expr::SlotRef>) {
          // A leaf: `any` stays false.
        } else {
          static_assert(quorrel::unhandled<K>);
        }
      },
      e.kind);
  return any;
}

// Compares the payload of two nodes of the same kind, children excluded.
bool same_node(const Expr& a, const Expr& b) {
  // Differing alternatives never match; after this check, `std::get<K>(b.kind)` cannot throw.
  if (a.kind.index() != b.kind.index()) return false;
  return std::visit(
      [&](const auto& ka) -> bool {
        using K = std::decay_t<decltype(ka)>;
        const K& kb = std::get<K>(b.kind);
        if constexpr (std::is_same_v<K, expr::Lit>) {
          return literal_equal(ka.value, kb.value);
        } else if constexpr (std::is_same_v<K, expr::VarRef>) {
          return ka.var == kb.var;
        } else if constexpr (std::is_same_v<K, expr::SlotRef>) {
          return ka.slot == kb.slot;
        } else if constexpr (std::is_same_v<K, expr::UnaryApp>) {
          return ka.op == kb.op;
        } else if constexpr (std::is_same_v<K, expr::BinaryApp>) {
          return ka.op == kb.op;
        } else if constexpr (std::is_same_v<K, expr::ExtensionFunctionApp>) {
          // The argument counts are compared here so that `operator==` can pair the children by
          // index; the children themselves are queued by the caller.
          return ka.fn == kb.fn && ka.args.size() == kb.args.size();
        } else if constexpr (std::is_same_v<K, expr::GetAttr> || std::is_same_v<K, expr::HasAttr>) {
          return ka.attr == kb.attr;
        } else if constexpr (std::is_same_v<K, expr::Like>) {
          return ka.pattern == kb.pattern;
        } else if constexpr (std::is_same_v<K, expr::Is>) {
          return ka.type == kb.type;
        } else if constexpr (std::is_same_v<K, expr::Set>) {
          return ka.elems.size() == kb.elems.size();
        } else if constexpr (std::is_same_v<K, expr::Record>) {
          // Keys are compared position by position, which relies on both records keeping their
          // keys sorted.
          if (ka.entries.size() != kb.entries.size()) return false;
          for (std::size_t i = 0; i < ka.entries.size(); ++i) {
            if (ka.entries[i].first != kb.entries[i].first) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<K, expr::If> || std::is_same_v<K, expr::And> ||
                             std::is_same_v<K, expr::Or>) {
          // These nodes carry nothing besides their children.
          return true;
        } else {
          static_assert(quorrel::unhandled<K>);
        }
      },
      a.kind);
}

}  // namespace

// `kind` starts as `Lit{false}` only until `shallow_copy` replaces it. The loop takes the most
// recently queued pair first, so memory grows with the number of queued children, not with the
// depth of recursion.
Expr::Expr(const Expr& other) : kind(expr::Lit{false}), loc(other.loc) {
  Todo todo;
  kind = shallow_copy(other, todo);
  while (!todo.empty()) {
    auto [src, dst] = todo.back();
    todo.pop_back();
    // Each queued node gets its source's location; the root's location was set in the initializer.
    dst->loc = src->loc;
    dst->kind = shallow_copy(*src, todo);
  }
}

// The full copy is built before `*this` changes, so copying from a subtree of `*this` still reads
// live nodes.
Expr& Expr::operator=(const Expr& other) {
  if (this != &other) {
    Expr copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    // The old tree moves into `old` first. If `other` lies inside the old tree, `old` keeps it
    // alive while it is moved from. The old tree is then dropped through the iterative destructor
    // when the scope ends.
    Expr old(std::move(*this));
    kind = std::move(other.kind);
    loc = std::move(other.loc);
  }
  return *this;
}

// Each popped node has its owned children moved into `pending` before `e` goes out of scope. Its
// destructor therefore finds only emptied or shared boxes, and each level is unwound without
// recursion.
Expr::~Expr() {
  if (!has_children(*this)) return;
  std::vector<Expr> pending;
  take_children(*this, pending);
  while (!pending.empty()) {
    Expr e = std::move(pending.back());
    pending.pop_back();
    take_children(e, pending);
  }
}

// Pairs are taken in LIFO order, and the first differing node ends the walk. Locations and hints
// are never read; for example, a one-element set against a two-element set fails in `same_node` on
// its size.
bool operator==(const Expr& a, const Expr& b) {
  std::vector<std::pair<const Expr*, const Expr*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (!same_node(*x, *y)) return false;
    std::vector<const Expr*> xs, ys;
    for_each_child(*x, [&](const Expr& c) { xs.push_back(&c); });
    for_each_child(*y, [&](const Expr& c) { ys.push_back(&c); });
    if (xs.size() != ys.size()) return false;
    for (std::size_t i = 0; i < xs.size(); ++i) todo.emplace_back(xs[i], ys[i]);
  }
  return true;
}

// Children are pushed in reverse so the leftmost one is popped first, giving pre-order. In
// `(principal == ?resource) && ?principal`, the left subtree is searched first, so `?resource` is
// returned.
std::optional<SlotId> first_slot(const Expr& e) {
  std::vector<const Expr*> todo{&e};
  while (!todo.empty()) {
    const Expr* x = todo.back();
    todo.pop_back();
    if (const auto* s = x->as<expr::SlotRef>()) return s->slot;
    std::vector<const Expr*> children;
    for_each_child(*x, [&](const Expr& c) { children.push_back(&c); });
    for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back(*it);
  }
  return std::nullopt;
}

std::string_view binary_op_name(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq: return "==";
    case BinaryOp::Less: return "<";
    case BinaryOp::LessEq: return "<=";
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::In: return "in";
    case BinaryOp::Contains: return "contains";
    case BinaryOp::ContainsAll: return "containsAll";
    case BinaryOp::ContainsAny: return "containsAny";
    case BinaryOp::GetTag: return "getTag";
    case BinaryOp::HasTag: return "hasTag";
  }
  // A value outside the enum gets an empty name.
  return "";
}

}  // namespace cedar
