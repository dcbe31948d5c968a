// The syntax tree of the temporal condition language: what the body of a
// `temporal` block or of a `def temporal` definition becomes after parsing.
//
// Every tagged type is a struct holding a std::variant `v` whose alternatives
// are listed in the tag order the language fixes, so `v.index()` is the tag
// (pinned by static_asserts in ast.cc). Alternatives are nested types named as
// the design names them (`ConditionKind::And`, `Term::Var`); where a variant
// carries another tree type whole, the nested name is an alias of it
// (`ConditionKind::Predicate` is `Predicate`, `CallArg::Term` is `Term`).
//
// Ownership: a tree owns its children through quorrel::Box, which shares an
// unchanged subtree between copies and copies on write. So copying a tree is
// cheap, never recursive, and behaves like a deep copy: changing a copy never
// changes its source. Texts and lists are owned values.
//
// Depth: `c1 && c2 && ... && cN` gives a tree as deep as the chain is long,
// though the chain counts as one level of nesting (check_nesting, check.h).
// Destruction and equality of Condition are iterative, so long chains are safe
// to drop and compare; so are the walkers below (for_each_condition,
// rewrite_bottom_up). Other walks recurse once per level of nesting, which
// check_nesting bounds, and follow a chain's spine with a loop
// (chain_operands).
//
// Spans are byte offsets into the text that was parsed (one block body or one
// macro body), never into the whole policy text; Temporal::start places a
// block body in the policy source.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/base/box.h"
#include "platform/base/tag.h"
#include "src/error/span.h"

namespace quorrel::extension::temporal {

using quorrel::Box;
using quorrel::Span;

// ---------------------------------------------------------------------------
// Windows

enum class TimeUnit : std::uint8_t { Seconds = 0, Minutes = 1, Hours = 2, Days = 3 };

// 1, 60, 3600 or 86400.
std::int64_t unit_seconds(TimeUnit unit);
// 's', 'm', 'h' or 'd'.
char unit_letter(TimeUnit unit);

// A window length: `value` units. Also the event schema's `max_window`.
struct Interval {
  std::int64_t value = 0;
  TimeUnit unit = TimeUnit::Seconds;

  // The value in signed decimal followed by the unit letter: "24h", "-5m".
  std::string render() const;

  friend bool operator==(const Interval&, const Interval&) = default;
};

enum class CmpOp : std::uint8_t { Le = 0, Lt = 1, Ge = 2, Gt = 3, Eq = 4, Ne = 5 };

// "<=", "<", ">=", ">", "==" or "!=".
std::string_view cmp_op_text(CmpOp op);

// ---------------------------------------------------------------------------
// Binders

// A binder type: the built-in `Timepoint`, or an entity or primitive type path.
// A one-segment path `Timepoint` is always Type::Timepoint.
struct Type {
  struct Timepoint {
    friend bool operator==(const Timepoint&, const Timepoint&) = default;
  };
  struct Path {
    std::vector<std::string> segments;
    friend bool operator==(const Path&, const Path&) = default;
  };
  std::variant<Timepoint, Path> v;

  // "Timepoint", or the segments joined by "::".
  std::string render() const;

  friend bool operator==(const Type&, const Type&) = default;
};

// A binder position. Macro parameter and binder names are stored without
// their sigil; the alternative says which sigil was written.
struct BinderSlot {
  struct Name {  // a plain variable name
    std::string name;
    friend bool operator==(const Name&, const Name&) = default;
  };
  struct Param {  // `?name`, replaced by an identifier at the call site
    std::string name;
    friend bool operator==(const Param&, const Param&) = default;
  };
  struct Binder {  // `$name`, renamed to a fresh name by expansion
    std::string name;
    friend bool operator==(const Binder&, const Binder&) = default;
  };
  std::variant<Name, Param, Binder> v;

  // The plain name. Only for expanded trees: a slot that still holds a macro
  // parameter or binder is a broken invariant and throws InvariantViolation
  // with "BinderSlot::name: still a ?{} after expansion (...)".
  const std::string& name() const;
  // Whether the slot is a `?` parameter or a `$` binder.
  bool has_sigil() const { return v.index() != 0; }
  // The slot as written: "x", "?x" or "$x".
  std::string written() const;

  friend bool operator==(const BinderSlot&, const BinderSlot&) = default;
};

// One binder of `exists` or of a `for` list: `(slot: ty)`.
struct TypedBinder {
  BinderSlot slot;
  Type ty;
  friend bool operator==(const TypedBinder&, const TypedBinder&) = default;
};

// The window of `formerly`, `previous` and `since`.
struct WithinClause {
  using Interval = temporal::Interval;
  struct Param {  // `?name`, replaced by an interval at expansion
    std::string name;
    friend bool operator==(const Param&, const Param&) = default;
  };
  std::variant<Interval, Param> v;

  // The interval. Only for expanded trees: a parameter is a broken invariant
  // and throws InvariantViolation with "WithinClause::interval: still a ?{} ...".
  const Interval& interval() const;

  friend bool operator==(const WithinClause&, const WithinClause&) = default;
};

// ---------------------------------------------------------------------------
// Values

struct AggExpr;
struct Condition;
struct CallArg;

// A value: literals, paths, variables, aggregations and macro placeholders.
// Terms carry no span.
struct Term {
  // No default member initializers in the alternatives: they would keep Term
  // from being default-constructible (as Long 0) while Term is incomplete.
  struct Long {
    std::int64_t value;
    friend bool operator==(const Long&, const Long&) = default;
  };
  // String values (literals, decimal texts, entity and action ids) are the
  // text between the quotes with its backslash escapes decoded.
  struct Decimal {  // `decimal("...")`: the text between the quotes, not validated
    std::string text;
    friend bool operator==(const Decimal&, const Decimal&) = default;
  };
  struct String {
    std::string value;
    friend bool operator==(const String&, const String&) = default;
  };
  struct Bool {
    bool value;
    friend bool operator==(const Bool&, const Bool&) = default;
  };
  struct ContextField {  // `context.a.b`: the segments after `context`
    std::vector<std::string> path;
    friend bool operator==(const ContextField&, const ContextField&) = default;
  };
  struct ScopeField {  // `principal.a`: the root `principal`/`resource` first
    std::vector<std::string> path;
    friend bool operator==(const ScopeField&, const ScopeField&) = default;
  };
  struct Var {
    std::string name;
    friend bool operator==(const Var&, const Var&) = default;
  };
  struct Wildcard {  // `*` or `_`
    friend bool operator==(const Wildcard&, const Wildcard&) = default;
  };
  struct Array {
    std::vector<Term> items;
    friend bool operator==(const Array& a, const Array& b);
  };
  struct Agg {
    Box<AggExpr> agg;
    friend bool operator==(const Agg& a, const Agg& b);
  };
  struct Param {  // `?name` in term position
    std::string name;
    friend bool operator==(const Param&, const Param&) = default;
  };
  struct BinderRef {  // `$name` in term position
    std::string name;
    friend bool operator==(const BinderRef&, const BinderRef&) = default;
  };
  struct Entity {             // `Ns::Type::"id"`
    std::string entity_type;  // the type's identifiers joined by "::"
    std::string id;
    friend bool operator==(const Entity&, const Entity&) = default;
  };
  std::variant<Long, Decimal, String, Bool, ContextField, ScopeField, Var, Wildcard, Array, Agg, Param, BinderRef,
               Entity>
      v;
  // One name per alternative, in the order of `v` (pinned in ast.cc).
  enum class Tag : std::uint8_t {
    Long,
    Decimal,
    String,
    Bool,
    ContextField,
    ScopeField,
    Var,
    Wildcard,
    Array,
    Agg,
    Param,
    BinderRef,
    Entity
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

  Term clone() const { return *this; }

  friend bool operator==(const Term& a, const Term& b);
};

// One field binding `path: value` of a predicate or a field-injection block.
struct NamedArg {
  std::string path;  // identifiers joined by "."
  Term value;
  friend bool operator==(const NamedArg&, const NamedArg&) = default;
};

// An event predicate `Ns::Action::"id"::kind{ field: value, ... }`.
struct Predicate {
  std::vector<std::string> action_path;  // segments before the quoted id, at least one
  std::string action;                    // the action id
  std::string kind;                      // the event kind
  std::vector<NamedArg> args;            // source order; lowering appends pins
  Span span;
  friend bool operator==(const Predicate&, const Predicate&) = default;
};

// An unexpanded macro call `name(arg, ...)`.
struct Call {
  std::string name;
  std::vector<CallArg> args;
  Span span;
  friend bool operator==(const Call& a, const Call& b);
};

// ---------------------------------------------------------------------------
// Conditions

struct ConditionKind {
  using Predicate = temporal::Predicate;
  using Call = temporal::Call;

  struct And {  // a chain `a && b && c` nests to the left
    Box<Condition> lhs;
    Box<Condition> rhs;
  };
  struct Or {  // built only by the event-schema relativization
    Box<Condition> lhs;
    Box<Condition> rhs;
  };
  struct Not {  // one node per `!` written
    Box<Condition> inner;
  };
  struct Formerly {
    WithinClause within;
    Box<Condition> body;
  };
  struct Previous {
    WithinClause within;
    Box<Condition> body;
  };
  struct Since {  // `lhs since within W anchor`
    Box<Condition> lhs;
    WithinClause within;
    Box<Condition> anchor;
  };
  struct Comparison {
    Term lhs;
    Term rhs;
    CmpOp op = CmpOp::Eq;
    friend bool operator==(const Comparison&, const Comparison&) = default;
  };
  struct Exists {
    TypedBinder binder;
    Box<Condition> body;
  };
  struct Tp {
    BinderSlot slot;
    friend bool operator==(const Tp&, const Tp&) = default;
  };
  struct Param {  // `?name` as a whole condition; is_binder 1 marks `$name`
    std::string name;
    std::uint8_t is_binder = 0;
    friend bool operator==(const Param&, const Param&) = default;
  };
  struct Refinement {  // field blocks after a predicate or a macro parameter
    Box<Condition> body;
    std::vector<NamedArg> fields;
    Span span;
  };

  std::variant<And, Or, Not, Formerly, Previous, Since, Predicate, Comparison, Exists, Tp, Call, Param, Refinement> v;
  // One name per alternative, in the order of `v` (pinned in ast.cc).
  enum class Tag : std::uint8_t {
    And,
    Or,
    Not,
    Formerly,
    Previous,
    Since,
    Predicate,
    Comparison,
    Exists,
    Tp,
    Call,
    Param,
    Refinement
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

  // Defined below CallArg: copying a Call needs the complete CallArg.
  ConditionKind clone() const;

  // The wording with which messages name the kind: "a conjunction (`&&`)",
  // "a `since` operator", "an unexpanded macro call", ...
  std::string_view describe() const;
};

// One node of a temporal condition.
struct Condition {
  ConditionKind kind;
  Span span;

  Condition(ConditionKind kind, Span span);
  Condition(const Condition&) = default;
  Condition(Condition&&) noexcept = default;
  Condition& operator=(const Condition&) = default;
  Condition& operator=(Condition&&) noexcept = default;
  // Takes apart the children this node owns alone with an explicit stack, so
  // dropping a chain of any length never recurses per link.
  ~Condition();

  Condition clone() const;

  // Field-by-field equality, spans included; iterative over child conditions.
  friend bool operator==(const Condition& a, const Condition& b);
};

// One argument of a macro call; the grammar decides the kind.
struct CallArg {
  using Condition = temporal::Condition;
  using Interval = temporal::Interval;
  using Term = temporal::Term;
  std::variant<Condition, Interval, Term> v;

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&v);
  }

  friend bool operator==(const CallArg&, const CallArg&) = default;
};

// ---------------------------------------------------------------------------
// Walkers: the one traversal facility of the condition tree. A pass that has
// to reach the conditions of a tree uses these instead of its own dispatch on
// the kind.
//
// The children of a condition are the conditions its own fields hold, in
// declared field order: `And` and `Or` lhs then rhs; `Not` inner; `Formerly`,
// `Previous`, `Exists` and `Refinement` body; `Since` lhs then anchor. A
// condition inside a term (an aggregation body) or in a macro call's
// arguments is not a child; a pass over terms reaches it through the term.

namespace detail {

// Calls `slot(box)` on each child slot of `kind` (a ConditionKind, const or
// not), in order.
template <typename Kind, typename G>
void for_each_child_slot(Kind& kind, G&& slot) {
  std::visit(
      [&](auto& k) {
        using T = std::remove_cvref_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ConditionKind::And> || std::is_same_v<T, ConditionKind::Or>) {
          slot(k.lhs);
          slot(k.rhs);
        } else if constexpr (std::is_same_v<T, ConditionKind::Not>) {
          slot(k.inner);
        } else if constexpr (std::is_same_v<T, ConditionKind::Formerly> || std::is_same_v<T, ConditionKind::Previous> ||
                             std::is_same_v<T, ConditionKind::Exists> || std::is_same_v<T, ConditionKind::Refinement>) {
          slot(k.body);
        } else if constexpr (std::is_same_v<T, ConditionKind::Since>) {
          slot(k.lhs);
          slot(k.anchor);
        } else if constexpr (std::is_same_v<T, ConditionKind::Predicate> ||
                             std::is_same_v<T, ConditionKind::Comparison> || std::is_same_v<T, ConditionKind::Tp> ||
                             std::is_same_v<T, ConditionKind::Call> || std::is_same_v<T, ConditionKind::Param>) {
          // No child condition (a call's arguments are not children).
        } else {
          static_assert(quorrel::unhandled<T>);
        }
      },
      kind.v);
}

}  // namespace detail

// Calls `f(child)` on each child of `cond`, in order. Read-only.
template <typename F>
void for_each_child(const Condition& cond, F&& f) {
  detail::for_each_child_slot(cond.kind, [&](const Box<Condition>& child) { f(*child); });
}

// Calls `f(box)` on the Box of each child of `cond`, in order, so that a pass
// writes (through `box.mut()`) only into the children it changes; an
// unchanged child stays shared.
template <typename F>
void for_each_child_box(Condition& cond, F&& f) {
  detail::for_each_child_slot(cond.kind, [&](Box<Condition>& child) { f(child); });
}

// Replaces each child of `cond`, in order, by `f(child)`. `f` gets the child
// by value (moved out when `cond` owns it alone, a copy when it is shared) and
// returns what takes its place. One level: a pass recursing through it
// recurses once per level; use rewrite_bottom_up for trees of unknown depth.
template <typename F>
void map_children(Condition& cond, F&& f) {
  detail::for_each_child_slot(cond.kind, [&](Box<Condition>& child) { child = Box<Condition>(f(child.take())); });
}

// Calls `f(node)` on `cond` and on every condition below it, a parent before
// its children, children in order. Iterative.
template <typename F>
void for_each_condition(const Condition& cond, F&& f) {
  std::vector<const Condition*> stack{&cond};
  std::vector<const Condition*> children;
  while (!stack.empty()) {
    const Condition* node = stack.back();
    stack.pop_back();
    f(*node);
    children.clear();
    for_each_child(*node, [&](const Condition& child) { children.push_back(&child); });
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

// Rebuilds `cond` bottom-up: each node goes to `f` by value once its children
// have been replaced by what `f` returned for them, and what `f` returns for
// it takes its place. Children in order, a node after its children.
// Iterative, so a tree of any depth is rewritten without recursion.
template <typename F>
Condition rewrite_bottom_up(Condition cond, F&& f) {
  struct Pending {
    Condition node;
    bool children_queued;
  };
  std::vector<Pending> stack;
  stack.push_back({std::move(cond), false});
  std::vector<Condition> done;  // rewritten nodes whose parent is still pending
  std::vector<Condition> children;
  while (!stack.empty()) {
    if (!stack.back().children_queued) {
      stack.back().children_queued = true;
      children.clear();
      detail::for_each_child_slot(stack.back().node.kind,
                                  [&](Box<Condition>& child) { children.push_back(child.take()); });
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({std::move(*it), false});
      continue;
    }
    Condition node = std::move(stack.back().node);
    stack.pop_back();
    std::size_t count = 0;
    detail::for_each_child_slot(node.kind, [&](const Box<Condition>&) { ++count; });
    std::size_t next = done.size() - count;
    detail::for_each_child_slot(node.kind,
                                [&](Box<Condition>& child) { child = Box<Condition>(std::move(done[next++])); });
    done.erase(done.end() - static_cast<std::ptrdiff_t>(count), done.end());
    done.push_back(f(std::move(node)));
  }
  return std::move(done.back());
}

// Chains. `a && b && c` builds And(And(a, b), c), and the relativization
// joins alternatives into Or chains the same way, so a chain is as deep as it
// is long. Its links count as one level of nesting (check_nesting), so every
// walk that may recurse into a condition follows a chain's left spine with a
// loop (these helpers) and recurses only into its operands.

// Whether `lhs`, the left operand of `parent`, continues `parent`'s chain:
// both are `&&`, or both are `||`.
bool continues_chain(const ConditionKind& parent, const Condition& lhs);

// The operands of the chain that `cond` ends, in source order: And(And(a, b),
// c) gives a, b, c. A condition that is neither `&&` nor `||` is a chain of
// one operand, itself. Iterative.
std::vector<const Condition*> chain_operands(const Condition& cond);

// The same, for writing: every node of the spine is made private first (see
// Box::mut), so writing through the pointers changes only `cond`. `links`,
// when given, receives the `&&`/`||` nodes of the spine, `cond` first.
std::vector<Condition*> chain_operands_mut(Condition& cond, std::vector<Condition*>* links = nullptr);

inline Condition::Condition(ConditionKind kind_, Span span_) : kind(std::move(kind_)), span(span_) {}
inline ConditionKind ConditionKind::clone() const { return *this; }
inline Condition Condition::clone() const { return *this; }

// ---------------------------------------------------------------------------
// Aggregations

struct AggExprKind {
  using Call = temporal::Call;

  // `sum var for (x: T), ... . where body`
  struct Sum {
    BinderSlot var;
    std::vector<TypedBinder> binders;
    Box<Condition> body;
    friend bool operator==(const Sum&, const Sum&) = default;
  };
  // `count for (x: T), ... . where body`
  struct Count {
    std::vector<TypedBinder> binders;
    Box<Condition> body;
    friend bool operator==(const Count&, const Count&) = default;
  };
  std::variant<Sum, Count, Call> v;
  // One name per alternative, in the order of `v` (pinned in ast.cc).
  enum class Tag : std::uint8_t { Sum, Count, Call };
  Tag tag() const { return static_cast<Tag>(v.index()); }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&v);
  }

  AggExprKind clone() const { return *this; }

  friend bool operator==(const AggExprKind&, const AggExprKind&) = default;
};

struct AggExpr {
  AggExprKind kind;
  Span span;
  friend bool operator==(const AggExpr&, const AggExpr&) = default;
};

// ---------------------------------------------------------------------------
// Blocks

// Why the body of a `temporal` block or of a `def temporal` definition is
// refused: one message without any position.
struct BodyError {
  std::string message;

  friend bool operator==(const BodyError&, const BodyError&) = default;
};

// One parsed `temporal` block: its checked condition and where the block body
// lies in the policy text. Spans inside `condition` are relative to the body.
struct Temporal {
  Condition condition;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  // Parses, builds and checks the body of a `temporal` block (parse.cc).
  // `start` and `end` are stored as given. On failure: one message without
  // any position; the caller locates it at the whole block body.
  [[nodiscard]] static std::expected<Temporal, BodyError> parse(std::string_view body, std::uint64_t start,
                                                                std::uint64_t end);

  friend bool operator==(const Temporal&, const Temporal&) = default;
};

// ---------------------------------------------------------------------------
// Debug dumps: one line per tree, spans included ("And@0..9(Var x ...)").
// For tests and diagnostics; they recurse once per level.

std::string debug_string(const Condition& cond);
std::string debug_string(const Term& term);
std::string debug_string(const AggExpr& agg);

// Test printers (GoogleTest finds them by argument-dependent lookup).
void PrintTo(const Condition& cond, std::ostream* os);
void PrintTo(const Term& term, std::ostream* os);
void PrintTo(const AggExpr& agg, std::ostream* os);

}  // namespace quorrel::extension::temporal
