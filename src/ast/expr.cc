// Copy, destruction and equality of the policy expression tree, each with an
// explicit work list so that the depth of a tree never turns into native call
// depth.
//
// Children come in two shapes: single children in a Box (Unary, Binary,
// GetAttr, Has, Like, Is, If, MethodCall) and lists of nodes held by value
// (Set, Call, MethodCall arguments, Record values).
//  - Copy: a Box child is copied by sharing (copy on write keeps the copy
//    independent), so only the by-value lists need walking: the copy of a
//    node gets placeholder elements that the work list then fills in.
//  - Destruction: the children a node owns alone are moved out onto a stack
//    before the node dies, so every node is dropped with no children left.
//  - Equality: pairs of nodes to compare go on a stack; Boxes that share one
//    node are equal without looking inside.
#include "src/ast/expr.h"
#include "src/ast/expr_internal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "platform/base/assert.h"
#include "platform/base/overloaded.h"
#include "platform/base/tag.h"

namespace quorrel::ast {
namespace {

using Kinds = decltype(ExprKind::v);

// The tag order other modules dispatch on.
static_assert(std::variant_size_v<Kinds> == 16);
// Each alternative is pinned to its index, so reordering the variant fails to build here.
// ExprKind::tag() casts v.index() straight to Tag, which holds only while these indexes stay as
// listed.
static_assert(std::is_same_v<std::variant_alternative_t<0, Kinds>, ExprKind::Lit>);
static_assert(std::is_same_v<std::variant_alternative_t<1, Kinds>, ExprKind::Var>);
static_assert(std::is_same_v<std::variant_alternative_t<2, Kinds>, ExprKind::Slot>);
static_assert(std::is_same_v<std::variant_alternative_t<3, Kinds>, ExprKind::TemporalBlock>);
static_assert(std::is_same_v<std::variant_alternative_t<4, Kinds>, ExprKind::Unary>);
static_assert(std::is_same_v<std::variant_alternative_t<5, Kinds>, ExprKind::Binary>);
static_assert(std::is_same_v<std::variant_alternative_t<6, Kinds>, ExprKind::GetAttr>);
static_assert(std::is_same_v<std::variant_alternative_t<7, Kinds>, ExprKind::Has>);
static_assert(std::is_same_v<std::variant_alternative_t<8, Kinds>, ExprKind::Like>);
static_assert(std::is_same_v<std::variant_alternative_t<9, Kinds>, ExprKind::Is>);
static_assert(std::is_same_v<std::variant_alternative_t<10, Kinds>, ExprKind::If>);
static_assert(std::is_same_v<std::variant_alternative_t<11, Kinds>, ExprKind::Set>);
static_assert(std::is_same_v<std::variant_alternative_t<12, Kinds>, ExprKind::Record>);
static_assert(std::is_same_v<std::variant_alternative_t<13, Kinds>, ExprKind::Call>);
static_assert(std::is_same_v<std::variant_alternative_t<14, Kinds>, ExprKind::MethodCall>);
static_assert(std::is_same_v<std::variant_alternative_t<15, Kinds>, ExprKind::Param>);
using ET = ExprKind::Tag;
// These checks tie the Tag enumerators to the variant alternatives of the same names, so tag() and
// the switches on Tag below stay in step with the std::visit branches.
static_assert(tag_names<Kinds, ET::Lit, ExprKind::Lit> && tag_names<Kinds, ET::Var, ExprKind::Var> &&
              tag_names<Kinds, ET::Slot, ExprKind::Slot> &&
              tag_names<Kinds, ET::TemporalBlock, ExprKind::TemporalBlock> &&
              tag_names<Kinds, ET::Unary, ExprKind::Unary> && tag_names<Kinds, ET::Binary, ExprKind::Binary> &&
              tag_names<Kinds, ET::GetAttr, ExprKind::GetAttr> && tag_names<Kinds, ET::Has, ExprKind::Has> &&
              tag_names<Kinds, ET::Like, ExprKind::Like> && tag_names<Kinds, ET::Is, ExprKind::Is> &&
              tag_names<Kinds, ET::If, ExprKind::If> && tag_names<Kinds, ET::Set, ExprKind::Set> &&
              tag_names<Kinds, ET::Record, ExprKind::Record> && tag_names<Kinds, ET::Call, ExprKind::Call> &&
              tag_names<Kinds, ET::MethodCall, ExprKind::MethodCall> && tag_names<Kinds, ET::Param, ExprKind::Param> &&
              tag_count<Kinds, ET::Param>);

// A node and its reference count fit the allocator's small-block lists (see
// expr.h): the largest kind is a method call.
static_assert(sizeof(Expr) <= 96);

// The one-byte codes of the operators, variables and slots.
static_assert(sizeof(UnaryOp) == 1 && sizeof(BinaryOp) == 1);
// The highest unary code is 17, so op_name's table needs exactly 18 entries; adding an operator
// breaks this check until the table grows too.
static_assert(static_cast<int>(UnaryOp::ToDays) == 17);
// Likewise the highest binary code is 23, matching the 24 names in op_name's binary table.
static_assert(static_cast<int>(BinaryOp::GreaterThanOrEqual) == 23);
// The header documents these codes (variables 0 to 3, slots 0 and 1), and they are checked here so
// a change to the Cedar enums shows up at build time.
static_assert(sizeof(cedar::Var) == 1 && static_cast<int>(cedar::Var::Principal) == 0 &&
              static_cast<int>(cedar::Var::Action) == 1 && static_cast<int>(cedar::Var::Resource) == 2 &&
              static_cast<int>(cedar::Var::Context) == 3);
static_assert(sizeof(cedar::SlotId) == 1 && static_cast<int>(cedar::SlotId::Principal) == 0 &&
              static_cast<int>(cedar::SlotId::Resource) == 1);

// --- Copy -----------------------------------------------------------------------

using CopyWork = std::vector<std::pair<const Expr*, Expr*>>;

// A Lit(false) node with an empty span, since Lit is the variant's first alternative; copy_node
// overwrites both kind and span before the copy constructor returns.
Expr placeholder() { return Expr(ExprKind{}, Span{}); }

// A list of placeholders, one per source element, each queued to be filled.
std::vector<Expr> queue_list(const std::vector<Expr>& src, CopyWork& work) {
  // The pointers queued on `work` point into this vector's buffer. Moving a std::vector hands over
  // its buffer, so they stay valid when the vector is returned and moved into the new node's list,
  // as long as nothing resizes that list before the work list drains.
  std::vector<Expr> out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) out.push_back(placeholder());
  // Pointers are taken only after every push_back, so no later growth of `out` can move the
  // placeholders they name.
  for (std::size_t i = 0; i < src.size(); ++i) work.emplace_back(&src[i], &out[i]);
  return out;
}

// Gives `dst` the span and kind of `src`; by-value child lists are filled with
// placeholders that are queued on `work`.
void copy_node(const Expr& src, Expr& dst, CopyWork& work) {
  // For the root the constructor has already set the span; for each queued placeholder this is
  // where its span is filled in.
  dst.span = src.span;
  std::visit(Overloaded{
                 [&](const ExprKind::Set& s) {
                   auto& d = dst.kind.v.emplace<ExprKind::Set>();
                   d.elements = queue_list(s.elements, work);
                 },
                 [&](const ExprKind::Call& s) {
                   auto& d = dst.kind.v.emplace<ExprKind::Call>();
                   d.name = s.name;
                   d.args = queue_list(s.args, work);
                 },
                 [&](const ExprKind::MethodCall& s) {
                   // The receiver Box is shared with the source, like every other Box; only the
                   // by-value argument list is queued.
                   dst.kind.v.emplace<ExprKind::MethodCall>(
                       ExprKind::MethodCall{s.receiver, s.method, queue_list(s.args, work)});
                 },
                 [&](const ExprKind::Record& s) {
                   auto& d = dst.kind.v.emplace<ExprKind::Record>();
                   for (const auto& [key, value] : s.entries) {
                     // The source map iterates in ascending key order, so hinting at end() places
                     // each key in constant time. std::map never moves its elements, so
                     // &it->second stays valid while later entries are added.
                     auto it = d.entries.emplace_hint(d.entries.end(), key, placeholder());
                     work.emplace_back(&value, &it->second);
                   }
                 },
                 [&](const auto& other) {
                   // No child held by value: copying the kind shares its Boxes.
                   using K = std::decay_t<decltype(other)>;
                   // Every kind with no by-value list is named here; a kind added to the variant
                   // that is missing from both this list and the branches above reaches the
                   // static_assert and fails to compile.
                   if constexpr (std::is_same_v<K, ExprKind::Lit> || std::is_same_v<K, ExprKind::Var> ||
                                 std::is_same_v<K, ExprKind::Slot> || std::is_same_v<K, ExprKind::TemporalBlock> ||
                                 std::is_same_v<K, ExprKind::Unary> || std::is_same_v<K, ExprKind::Binary> ||
                                 std::is_same_v<K, ExprKind::GetAttr> || std::is_same_v<K, ExprKind::Has> ||
                                 std::is_same_v<K, ExprKind::Like> || std::is_same_v<K, ExprKind::Is> ||
                                 std::is_same_v<K, ExprKind::If> || std::is_same_v<K, ExprKind::Param>) {
                     // Copy-assigning the kind copies its Boxes, which share their nodes
                     // (including a temporal block's Temporal) until one side changes them.
                     dst.kind.v = other;
                   } else {
                     static_assert(quorrel::unhandled<K>);
                   }
                 },
             },
             src.kind.v);
}

// --- Destruction -------------------------------------------------------------------

// Boxed children still to drop, and children held by value that were moved
// out of their lists (their own children still attached).
struct DropWork {
  std::vector<Box<Expr>> boxes;
  std::vector<Expr> values;
};

// Moves the children `kind` owns alone out of it: Boxes as they are (moving a
// Box copies a pointer, not the node), children held by value out of their
// lists. A Box shared with another tree is left in place: dropping it only
// releases one reference, and nothing is allocated for it.
void detach_children(ExprKind& kind, DropWork& work) {
  detail::for_each_child_slot(kind, Overloaded{
                                        [&work](Box<Expr>& box) {
                                          // A unique Box is moved onto the stack, so the node it
                                          // leaves behind no longer owns that subtree and its own
                                          // destruction stays shallow.
                                          if (box.unique()) work.boxes.push_back(std::move(box));
                                        },
                                        [&work](Expr& child) { work.values.push_back(std::move(child)); },
                                    });
}

// Whether a node of this kind can hold children (a moved-from or emptied
// node of such a kind holds none, which detach_children finds cheaply).
bool may_have_children(const ExprKind& kind) {
  // The switch lists every Tag with no default, so a new tag must be placed in one of the two
  // groups here.
  switch (kind.tag()) {
    case ET::Lit:
    case ET::Var:
    case ET::Slot:
    case ET::TemporalBlock:
    // Leaf kinds let the destructor return at once; a temporal block's Box holds a Temporal, not
    // policy expressions, and is released by the Box itself.
    case ET::Param: return false;
    case ET::Unary:
    case ET::Binary:
    case ET::GetAttr:
    case ET::Has:
    case ET::Like:
    case ET::Is:
    case ET::If:
    case ET::Set:
    case ET::Record:
    case ET::Call:
    case ET::MethodCall: return true;
  }
  // Reached only for a Tag value outside the enumerators; true sends the destructor down the
  // work-list path rather than skipping it.
  return true;
}

// --- Equality ----------------------------------------------------------------------

using EqWork = std::vector<std::pair<const Expr*, const Expr*>>;

// Always true: a pair of boxes is never unequal by itself, so this only queues and never cuts the
// caller's && chain short. Boxes sharing one node are equal without being queued, e.g. after `Expr
// b = a;` the roots' Boxes are shared and a == b checks only the root.
bool same_boxes(const Box<Expr>& a, const Box<Expr>& b, EqWork& work) {
  if (!a.shares_with(b)) work.emplace_back(a.get(), b.get());
  return true;
}

bool same_lists(const std::vector<Expr>& a, const std::vector<Expr>& b, EqWork& work) {
  // Lists of different length are unequal at once; otherwise the element pairs are queued in
  // order.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) work.emplace_back(&a[i], &b[i]);
  return true;
}

// Compares the node's own parts and queues its child pairs.
bool same_node(const ExprKind& a, const ExprKind& b, EqWork& work) {
  // Equal indexes make every std::get on `b` below name the alternative `b` really holds.
  if (a.v.index() != b.v.index()) return false;
  return std::visit(
      Overloaded{
          [&](const ExprKind::Lit& x) { return cedar::literal_equal(x.value, std::get<ExprKind::Lit>(b.v).value); },
          [&](const ExprKind::Var& x) { return x.var == std::get<ExprKind::Var>(b.v).var; },
          [&](const ExprKind::Slot& x) { return x.slot == std::get<ExprKind::Slot>(b.v).slot; },
          [&](const ExprKind::TemporalBlock& x) {
            return x.temporal == std::get<ExprKind::TemporalBlock>(b.v).temporal;
          },
          [&](const ExprKind::Unary& x) {
            const auto& y = std::get<ExprKind::Unary>(b.v);
            return x.op == y.op && same_boxes(x.operand, y.operand, work);
          },
          [&](const ExprKind::Binary& x) {
            const auto& y = std::get<ExprKind::Binary>(b.v);
            return x.op == y.op && same_boxes(x.lhs, y.lhs, work) && same_boxes(x.rhs, y.rhs, work);
          },
          [&](const ExprKind::GetAttr& x) {
            const auto& y = std::get<ExprKind::GetAttr>(b.v);
            return x.attr == y.attr && same_boxes(x.expr, y.expr, work);
          },
          [&](const ExprKind::Has& x) {
            const auto& y = std::get<ExprKind::Has>(b.v);
            return x.path == y.path && same_boxes(x.expr, y.expr, work);
          },
          [&](const ExprKind::Like& x) {
            const auto& y = std::get<ExprKind::Like>(b.v);
            return x.pattern == y.pattern && same_boxes(x.expr, y.expr, work);
          },
          [&](const ExprKind::Is& x) {
            const auto& y = std::get<ExprKind::Is>(b.v);
            // Both sides must agree on having an `in` operand before *y.in can be read.
            if (!(x.entity_type == y.entity_type) || x.in.has_value() != y.in.has_value()) {
              return false;
            }
            // The result is ignored because same_boxes never returns false.
            if (x.in) same_boxes(*x.in, *y.in, work);
            return same_boxes(x.expr, y.expr, work);
          },
          [&](const ExprKind::If& x) {
            const auto& y = std::get<ExprKind::If>(b.v);
            return same_boxes(x.cond, y.cond, work) && same_boxes(x.then_expr, y.then_expr, work) &&
                   same_boxes(x.else_expr, y.else_expr, work);
          },
          [&](const ExprKind::Set& x) { return same_lists(x.elements, std::get<ExprKind::Set>(b.v).elements, work); },
          [&](const ExprKind::Record& x) {
            const auto& y = std::get<ExprKind::Record>(b.v);
            // With equal sizes and both maps in ascending key order, stepping through them
            // together pairs entries by position; {a, b} against {a, c} fails on the second key, b
            // against c.
            if (x.entries.size() != y.entries.size()) return false;
            auto it = y.entries.begin();
            for (const auto& [key, value] : x.entries) {
              if (key != it->first) return false;
              work.emplace_back(&value, &it->second);
              ++it;
            }
            return true;
          },
          [&](const ExprKind::Call& x) {
            const auto& y = std::get<ExprKind::Call>(b.v);
            return x.name == y.name && same_lists(x.args, y.args, work);
          },
          [&](const ExprKind::MethodCall& x) {
            const auto& y = std::get<ExprKind::MethodCall>(b.v);
            return x.method == y.method && same_lists(x.args, y.args, work) && same_boxes(x.receiver, y.receiver, work);
          },
          [&](const ExprKind::Param& x) { return x.name == std::get<ExprKind::Param>(b.v).name; },
      },
      a.v);
}

// --- Debug dumps -------------------------------------------------------------------

std::string dump(const Expr& e);

// Recurses through dump for each element, so its depth follows the tree's.
std::string dump_list(const std::vector<Expr>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += dump(list[i]);
  }
  return out + "]";
}

std::string dump_literal(const cedar::Literal& lit) {
  return std::visit(
      Overloaded{
          [](bool b) { return std::string(b ? "true" : "false"); },
          [](std::int64_t i) { return fmt::format("{}", i); },
          [](const cedar::Str& s) { return cedar::literal_to_string(cedar::Literal(s)); },
          [](const cedar::EntityUIDRef& uid) { return uid ? uid->to_string() : std::string("<null uid>"); },
      },
      lit);
}

std::string dump_pattern(const std::vector<cedar::PatternElem>& pattern) {
  return fmt::format("\"{}\"", cedar::Pattern(pattern).to_string());
}

std::string dump(const Expr& e) {
  // For example a set literal `[1]` spanning 0..3 with its element at 1..2 renders as
  // `Set@0..3([Lit@1..2(1)])`: the head, then the body from dump_list in parentheses.
  const std::string head = fmt::format("{}@{}..{}", e.kind.name(), e.span.start, e.span.end);
  const std::string body = std::visit(
      Overloaded{
          [](const ExprKind::Lit& k) { return dump_literal(k.value); },
          [](const ExprKind::Var& k) { return std::string(cedar::var_name(k.var)); },
          [](const ExprKind::Slot& k) { return std::string(cedar::slot_name(k.slot)); },
          [](const ExprKind::TemporalBlock& k) {
            return fmt::format("{}..{}, {}", k.temporal->start, k.temporal->end,
                               extension::temporal::debug_string(k.temporal->condition));
          },
          [](const ExprKind::Unary& k) { return fmt::format("{}, {}", op_name(k.op), dump(*k.operand)); },
          [](const ExprKind::Binary& k) {
            return fmt::format("{}, {}, {}", op_name(k.op), dump(*k.lhs), dump(*k.rhs));
          },
          [](const ExprKind::GetAttr& k) { return fmt::format("{}, {:?}", dump(*k.expr), k.attr); },
          [](const ExprKind::Has& k) { return fmt::format("{}, {}", dump(*k.expr), fmt::join(k.path, ".")); },
          [](const ExprKind::Like& k) { return fmt::format("{}, {}", dump(*k.expr), dump_pattern(k.pattern)); },
          [](const ExprKind::Is& k) {
            std::string out = fmt::format("{}, {}", dump(*k.expr), k.entity_type->to_string());
            if (k.in) out += fmt::format(", in {}", dump(**k.in));
            return out;
          },
          [](const ExprKind::If& k) {
            return fmt::format("{}, {}, {}", dump(*k.cond), dump(*k.then_expr), dump(*k.else_expr));
          },
          [](const ExprKind::Set& k) { return dump_list(k.elements); },
          [](const ExprKind::Record& k) {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, value] : k.entries) {
              if (!first) out += ", ";
              first = false;
              out += fmt::format("{:?}: {}", key, dump(value));
            }
            return out + "}";
          },
          [](const ExprKind::Call& k) { return fmt::format("{}, {}", k.name, dump_list(k.args)); },
          [](const ExprKind::MethodCall& k) {
            return fmt::format("{}, {}, {}", dump(*k.receiver), k.method, dump_list(k.args));
          },
          [](const ExprKind::Param& k) { return "?" + k.name; },
      },
      e.kind.v);
  return fmt::format("{}({})", head, body);
}

}  // namespace

std::string_view op_name(UnaryOp op) {
  static constexpr std::string_view kNames[] = {"Not",         "Neg",     "IsEmpty", "Decimal",        "Datetime",
                                                "Duration",    "Ip",      "IsIpv4",  "IsIpv6",         "IsLoopback",
                                                "IsMulticast", "ToDate",  "ToTime",  "ToMilliseconds", "ToSeconds",
                                                "ToMinutes",   "ToHours", "ToDays"};
  const auto i = static_cast<std::size_t>(op);
  // An out-of-range byte cast to UnaryOp would read past the table; the assertion catches it
  // first.
  QUORREL_ASSERT(i < std::size(kNames), "a unary operator code is below 18");
  return kNames[i];
}

std::string_view op_name(BinaryOp op) {
  static constexpr std::string_view kNames[] = {"Eq",          "Ne",
                                                "Lt",          "Le",
                                                "Gt",          "Ge",
                                                "And",         "Or",
                                                "Add",         "Sub",
                                                "Mul",         "In",
                                                "Contains",    "ContainsAll",
                                                "ContainsAny", "GetTag",
                                                "HasTag",      "IsInRange",
                                                "Offset",      "DurationSince",
                                                "LessThan",    "LessThanOrEqual",
                                                "GreaterThan", "GreaterThanOrEqual"};
  const auto i = static_cast<std::size_t>(op);
  // Same guard for binary codes, checked against the 24 names.
  QUORREL_ASSERT(i < std::size(kNames), "a binary operator code is below 24");
  return kNames[i];
}

std::string_view ExprKind::name() const {
  static constexpr std::string_view kNames[] = {
      "Lit",  "Var", "Slot", "TemporalBlock", "Unary",  "Binary", "GetAttr",    "Has",
      "Like", "Is",  "If",   "Set",           "Record", "Call",   "MethodCall", "Param"};
  static_assert(std::size(kNames) == std::variant_size_v<Kinds>);
  // v.index() is always below the variant size, which the static_assert ties to the table length.
  return kNames[v.index()];
}

// The kind starts as a default Lit and is replaced by copy_node. The loop pops the last queued
// pair each time, so native stack depth stays constant whatever the tree's depth; filling one
// placeholder only writes into that placeholder's own kind, so no other queued pointer moves.
Expr::Expr(const Expr& other) : span(other.span) {
  CopyWork work;
  copy_node(other, *this, work);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    copy_node(*src, *dst, work);
  }
}

Expr& Expr::operator=(const Expr& other) {
  // The copy is finished before *this is overwritten, so `other` may even be a node inside this
  // node's own tree.
  if (this != &other) *this = Expr(other);
  return *this;
}

Expr::~Expr() {
  // Leaves have no children to take apart, so they skip building the work lists.
  if (!may_have_children(kind)) return;
  DropWork work;
  detach_children(kind, work);
  // Each round takes one node off a list and strips its children onto the lists. The node then
  // dies with nothing deep left, and its own ~Expr goes no further than that one node.
  while (!work.boxes.empty() || !work.values.empty()) {
    if (!work.values.empty()) {
      Expr node = std::move(work.values.back());
      work.values.pop_back();
      detach_children(node.kind, work);
      continue;  // `node` dies with no children left
    }
    Box<Expr> box = std::move(work.boxes.back());
    work.boxes.pop_back();
    // Owned alone, so mut() copies nothing: the node is emptied, then dies.
    detach_children(box.mut()->kind, work);
  }
}

bool operator==(const Expr& a, const Expr& b) {
  EqWork work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // Identical addresses mean the same node (e.g. a == a), equal without visiting it.
    if (x == y) continue;
    // Spans are compared before kinds; the first mismatch found ends the walk with false.
    if (x->span != y->span || !same_node(x->kind, y->kind, work)) return false;
  }
  return true;
}

namespace {

// The chain an operator links, or 0 for one that builds no chain.
int chain_family(BinaryOp op) {
  switch (op) {
    case BinaryOp::Or: return 1;
    case BinaryOp::And: return 2;
    case BinaryOp::Add:
    case BinaryOp::Sub: return 3;
    case BinaryOp::Mul: return 4;
    case BinaryOp::Eq:
    case BinaryOp::Ne:
    case BinaryOp::Lt:
    case BinaryOp::Le:
    case BinaryOp::Gt:
    case BinaryOp::Ge:
    case BinaryOp::In:
    case BinaryOp::Contains:
    case BinaryOp::ContainsAll:
    case BinaryOp::ContainsAny:
    case BinaryOp::GetTag:
    case BinaryOp::HasTag:
    case BinaryOp::IsInRange:
    case BinaryOp::Offset:
    case BinaryOp::DurationSince:
    case BinaryOp::LessThan:
    case BinaryOp::LessThanOrEqual:
    case BinaryOp::GreaterThan:
    case BinaryOp::GreaterThanOrEqual: return 0;
  }
  return 0;
}

}  // namespace

// True only when `lhs` is a Binary of the same nonzero family: for Binary(Or, Binary(Or, a, b), c)
// the left operand continues, for Binary(Or, Binary(And, a, b), c) it does not.
bool continues_chain(BinaryOp op, const Expr& lhs) {
  const auto* inner = lhs.kind.get_if<ExprKind::Binary>();
  return inner != nullptr && chain_family(op) != 0 && chain_family(inner->op) == chain_family(op);
}

// Worked example: Binary(Or, Binary(Or, a, b), c) gives the root depth 1, the left Or also 1 as it
// continues the chain, and a, b and c depth 2, so the result is 2. With And in place of the inner
// Or, that node gets depth 2 and a and b get 3.
std::size_t nesting_depth(const Expr& expr) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Expr*, std::size_t>> stack{{&expr, 1}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    const auto* binary = node->kind.get_if<ExprKind::Binary>();
    bool first = true;  // a Binary's first child is its left operand
    for_each_child(*node, [&](const Expr& child) {
      // Only a Binary's left operand can stay at its parent's level; a right-nested chain such as
      // `a || (b || c)` counts one level per operator.
      const bool same_level = binary != nullptr && first && continues_chain(binary->op, child);
      first = false;
      stack.emplace_back(&child, same_level ? depth : depth + 1);
    });
  }
  return deepest;
}

// Each element goes through the iterative copy constructor; its boxed children are shared until
// either side changes them.
std::vector<Expr> clone_list(const std::vector<Expr>& list) {
  std::vector<Expr> out;
  out.reserve(list.size());
  for (const Expr& e : list) out.push_back(e.clone());
  return out;
}

// Recurses once per level through dump, unlike the iterative copy, comparison and destruction
// above.
std::string debug_string(const Expr& expr) { return dump(expr); }

}  // namespace quorrel::ast
