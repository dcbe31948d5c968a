// Printing a policy tree as text. Every node becomes a sequence of pieces
// (literal text and child nodes) pushed on one work stack in reverse, so the
// text comes out left to right without recursion, whatever the depth; a Close
// item behind each node's pieces writes its closing parenthesis and records
// its span.
//
// Parentheses follow from the operand, not from a precedence table: an
// operand is wrapped unless it prints as an atom (see needs_parens), which
// over-parenthesizes exactly where Cedar's printer does. The one exception is
// the left operand of `&&`, `||`, `+`, `-` and `*`: when it has the same
// operator it stays bare, so a left-leaning chain prints flat (while
// `a + b - c` prints as `(a + b) - c`). A negative literal is parenthesized
// wherever it appears.
#include "platform/cedar/printer.h"

#include <fmt/format.h>

#include "platform/base/tag.h"
#include "platform/cedar/escape.h"
#include "platform/cedar/extensions.h"

namespace cedar {
namespace {

// Only Long literals below zero count. open wraps these wherever they appear, even where
// needs_parens or the caller says otherwise, so -5 always prints as (-5).
bool is_negative_literal(const Expr& e) {
  const auto* lit = e.as<expr::Lit>();
  if (!lit) return false;
  const auto* n = std::get_if<std::int64_t>(&lit->value);
  return n && *n < 0;
}

// These five ops print as methods on their left operand, like a.contains(b); every other op prints
// infix between its operands. The final return only catches values outside the listed enumerators.
bool is_builtin_method(BinaryOp op) {
  switch (op) {
    case BinaryOp::Contains:
    case BinaryOp::ContainsAll:
    case BinaryOp::ContainsAny:
    case BinaryOp::GetTag:
    case BinaryOp::HasTag: return true;
    case BinaryOp::Eq:
    case BinaryOp::Less:
    case BinaryOp::LessEq:
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::In: return false;
  }
  return false;
}

// An extension call prints as a method only when its name is unqualified, it has at least one
// argument to act as receiver, and the registry lists it with method style; any other call prints
// as fn(args).
bool is_method_call(const expr::ExtensionFunctionApp& app) {
  if (!app.fn.is_unqualified() || app.args.empty()) return false;
  const ExtensionFunction* f = find_extension_function(app.fn.basename().view());
  return f && f->style == CallStyle::Method;
}

// Whether `e` as an operand is wrapped in parentheses.
bool needs_parens(const Expr& e) {
  // Nodes that print as atoms or end in their own closing bracket stay bare: isEmpty and the
  // builtin binary methods among unary and binary apps. Every other unary and binary op is
  // wrapped, e.g. a Not under a Not prints as !(!x), and so are if, &&, ||, has, like and is.
  return std::visit(
      [](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, expr::Lit> || std::is_same_v<K, expr::VarRef> ||
                      std::is_same_v<K, expr::SlotRef> || std::is_same_v<K, expr::Set> ||
                      std::is_same_v<K, expr::Record> || std::is_same_v<K, expr::GetAttr> ||
                      std::is_same_v<K, expr::ExtensionFunctionApp>) {
          return false;
        } else if constexpr (std::is_same_v<K, expr::UnaryApp>) {
          return k.op != UnaryOp::IsEmpty;
        } else if constexpr (std::is_same_v<K, expr::BinaryApp>) {
          return !is_builtin_method(k.op);
        } else if constexpr (std::is_same_v<K, expr::If> || std::is_same_v<K, expr::And> ||
                             std::is_same_v<K, expr::Or> || std::is_same_v<K, expr::HasAttr> ||
                             std::is_same_v<K, expr::Like> || std::is_same_v<K, expr::Is>) {
          return true;
        } else {
          // Reached only by an expression kind not listed in the branches above.
          static_assert(quorrel::unhandled<K>);
        }
      },
      e.kind);
}

// Names that need quoting are written as quoted strings, as in record keys and after has.
void append_attr_name(std::string& out, std::string_view attr) {
  if (needs_quoting_as_attr(attr)) {
    append_quoted(out, attr);
  } else {
    out += attr;
  }
}

// One entry of the work stack. Text is written as it is; Node is expanded by open, with paren
// saying whether the caller wants it wrapped; Close finishes a node, where start is the output
// offset just after its opening parenthesis. node points into the tree, so the tree must outlive
// the printing.
struct Item {
  enum class Kind { Text, Node, Close } kind;
  std::string text;
  const Expr* node = nullptr;
  bool paren = false;
  std::size_t start = 0;
};

class Printer {
 public:
  explicit Printer(std::string& out, std::vector<NodeSpan>* spans) : out_(out), spans_(spans) {}

  // Entries are taken from the back, so pieces pushed in reverse on top of their Close come out
  // left to right before the node is closed. The depth of the tree only grows this heap vector,
  // never the call stack.
  void print(const Expr& root) {
    stack_.push_back(node(root, false));
    while (!stack_.empty()) {
      Item item = std::move(stack_.back());
      stack_.pop_back();
      switch (item.kind) {
        case Item::Kind::Text: out_ += item.text; break;
        case Item::Kind::Close:
          // The span is recorded before the `)` is written, and its start was taken after the `(`,
          // so it covers the node's text without its parentheses; for (-5) the span is "-5".
          if (spans_) spans_->push_back(NodeSpan{item.node, item.start, out_.size() - item.start});
          if (item.paren) out_.push_back(')');
          break;
        case Item::Kind::Node: open(*item.node, item.paren); break;
      }
    }
  }

 private:
  static Item text(std::string t) { return Item{Item::Kind::Text, std::move(t)}; }
  static Item node(const Expr& e, bool paren) { return Item{Item::Kind::Node, {}, &e, paren}; }
  // Whether to wrap depends on the child's own kind, not on the operator of its parent.
  static Item operand(const Expr& e) { return node(e, needs_parens(e)); }

  // Writes the node's opening, and pushes the rest of its text.
  void open(const Expr& e, bool paren) {
    // A negative literal is wrapped even where the caller asked for no parentheses, such as an if
    // branch or a set element.
    paren = paren || is_negative_literal(e);
    if (paren) out_.push_back('(');
    std::vector<Item> seq;
    pieces(e, seq);
    // Close goes on the stack below the pieces, so it is popped only after every piece and all of
    // their descendants are written.
    stack_.push_back(Item{Item::Kind::Close, {}, &e, paren, out_.size()});
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) stack_.push_back(std::move(*it));
  }

  // With left_same the left child is printed bare, so a left-leaning a && b && c prints flat; the
  // right child always goes through operand, so a right-leaning chain prints a && (b && c). In (a
  // + b) - c the left op Add differs from Sub, so it is wrapped.
  static void chain(std::vector<Item>& seq, const Expr& left, bool left_same, std::string_view op, const Expr& right) {
    seq.push_back(left_same ? node(left, false) : operand(left));
    seq.push_back(text(fmt::format(" {} ", op)));
    seq.push_back(operand(right));
  }

  // The elements are separated by ", " and printed bare, since commas and brackets already delimit
  // them; from skips a method call's receiver.
  static void list(std::vector<Item>& seq, const std::vector<Expr>& elems, std::size_t from) {
    for (std::size_t i = from; i < elems.size(); ++i) {
      if (i > from) seq.push_back(text(", "));
      seq.push_back(node(elems[i], false));
    }
  }

  // The pieces of each kind of node: one overload per alternative of
  // `ExprKind`, so a kind without one fails to compile in `pieces`.
  static void pieces(const Expr& e, std::vector<Item>& seq) {
    // The visit dispatches to the add overload for the active alternative; without one for some
    // kind, this call does not compile.
    std::visit([&](const auto& k) { add(k, seq); }, e.kind);
  }

  static void add(const expr::Lit& k, std::vector<Item>& seq) { seq.push_back(text(literal_to_string(k.value))); }

  static void add(const expr::VarRef& k, std::vector<Item>& seq) { seq.push_back(text(std::string(var_name(k.var)))); }

  static void add(const expr::SlotRef& k, std::vector<Item>& seq) {
    seq.push_back(text(std::string(slot_name(k.slot))));
  }

  // Keywords delimit the three parts, so none is wrapped; the if as a whole is wrapped where it is
  // an operand.
  static void add(const expr::If& k, std::vector<Item>& seq) {
    seq.push_back(text("if "));
    seq.push_back(node(*k.cond, false));
    seq.push_back(text(" then "));
    seq.push_back(node(*k.then_expr, false));
    seq.push_back(text(" else "));
    seq.push_back(node(*k.else_expr, false));
  }

  static void add(const expr::And& k, std::vector<Item>& seq) {
    chain(seq, *k.left, k.left->as<expr::And>() != nullptr, "&&", *k.right);
  }

  static void add(const expr::Or& k, std::vector<Item>& seq) {
    chain(seq, *k.left, k.left->as<expr::Or>() != nullptr, "||", *k.right);
  }

  // Neg writes its own -( and ) around a bare argument, so negating the largest Long prints
  // -(9223372036854775807); Not wraps its argument only as an operand; isEmpty prints as a method
  // on its receiver.
  static void add(const expr::UnaryApp& k, std::vector<Item>& seq) {
    switch (k.op) {
      case UnaryOp::Not:
        seq.push_back(text("!"));
        seq.push_back(operand(*k.arg));
        break;
      case UnaryOp::Neg:
        seq.push_back(text("-("));
        seq.push_back(node(*k.arg, false));
        seq.push_back(text(")"));
        break;
      case UnaryOp::IsEmpty:
        seq.push_back(operand(*k.arg));
        seq.push_back(text(".isEmpty()"));
        break;
    }
  }

  // A builtin method prints its receiver as an operand and its argument bare inside the call
  // parentheses. Add, Sub and Mul keep a same-op left operand bare; Eq, Less, LessEq and In wrap
  // both sides by their kind alone. binary_op_name supplies the operator or method text.
  static void add(const expr::BinaryApp& k, std::vector<Item>& seq) {
    const std::string_view name = binary_op_name(k.op);
    if (is_builtin_method(k.op)) {
      seq.push_back(operand(*k.left));
      seq.push_back(text(fmt::format(".{}(", name)));
      seq.push_back(node(*k.right, false));
      seq.push_back(text(")"));
    } else if (k.op == BinaryOp::Add || k.op == BinaryOp::Sub || k.op == BinaryOp::Mul) {
      const auto* left = k.left->as<expr::BinaryApp>();
      chain(seq, *k.left, left && left->op == k.op, name, *k.right);
    } else {
      chain(seq, *k.left, false, name, *k.right);
    }
  }

  // As a method, args[0] becomes the receiver and the remaining args follow the name; as a
  // function, all args are listed. One `)` closes both forms.
  static void add(const expr::ExtensionFunctionApp& k, std::vector<Item>& seq) {
    const std::string fn = k.fn.to_string();
    if (is_method_call(k)) {
      seq.push_back(operand(k.args[0]));
      seq.push_back(text(fmt::format(".{}(", fn)));
      list(seq, k.args, 1);
    } else {
      seq.push_back(text(fn + "("));
      list(seq, k.args, 0);
    }
    seq.push_back(text(")"));
  }

  // A name that needs quoting uses the bracket form e["a b"]; any other uses the dot form e.a.
  static void add(const expr::GetAttr& k, std::vector<Item>& seq) {
    seq.push_back(operand(*k.expr));
    std::string access;
    if (needs_quoting_as_attr(k.attr.view())) {
      access = "[";
      append_quoted(access, k.attr.view());
      access += "]";
    } else {
      access = "." + k.attr.str();
    }
    seq.push_back(text(std::move(access)));
  }

  static void add(const expr::HasAttr& k, std::vector<Item>& seq) {
    seq.push_back(operand(*k.expr));
    std::string has = " has ";
    append_attr_name(has, k.attr.view());
    seq.push_back(text(std::move(has)));
  }

  // Pattern::to_string escapes the pattern's characters; only the surrounding quotes are added
  // here.
  static void add(const expr::Like& k, std::vector<Item>& seq) {
    seq.push_back(operand(*k.expr));
    seq.push_back(text(" like \"" + k.pattern.to_string() + "\""));
  }

  static void add(const expr::Is& k, std::vector<Item>& seq) {
    seq.push_back(operand(*k.expr));
    seq.push_back(text(" is " + k.type.to_string()));
  }

  static void add(const expr::Set& k, std::vector<Item>& seq) {
    seq.push_back(text("["));
    list(seq, k.elems, 0);
    seq.push_back(text("]"));
  }

  // The separator goes in front of each key after the first, so the output reads {a: 1, b: 2};
  // values are printed bare.
  static void add(const expr::Record& k, std::vector<Item>& seq) {
    seq.push_back(text("{"));
    for (std::size_t i = 0; i < k.entries.size(); ++i) {
      std::string key = i > 0 ? ", " : "";
      append_attr_name(key, k.entries[i].first.view());
      key += ": ";
      seq.push_back(text(std::move(key)));
      seq.push_back(node(k.entries[i].second, false));
    }
    seq.push_back(text("}"));
  }

  std::string& out_;
  std::vector<NodeSpan>* spans_;
  std::vector<Item> stack_;
};

// Gives the uid's text, or else the slot's name such as ?principal.
std::string reference_text(const EntityReference& ref) {
  if (const auto* uid = std::get_if<EntityUIDRef>(&ref)) return (*uid)->to_string();
  return std::string(slot_name(std::get<Slot>(ref).id));
}

// Annotations come out in map order, so sorted by key, one per line with the value quoted. The
// condition always sits in one when { ... }, even when it is just true. Span offsets count from
// the start of out, head text included.
void print_into(const Template& policy, std::string& out, std::vector<NodeSpan>* spans) {
  for (const auto& [key, annotation] : policy.annotations) {
    out += "@";
    out += key.view();
    out += "(";
    append_quoted(out, annotation.value.view());
    out += ")\n";
  }
  out += policy.effect == Effect::Permit ? "permit(" : "forbid(";
  out += print_entity_constraint("principal", policy.principal);
  out += ", ";
  out += print_action_constraint(policy.action);
  out += ", ";
  out += print_entity_constraint("resource", policy.resource);
  out += ") when { ";
  Printer(out, spans).print(policy.condition);
  out += " };";
}

}  // namespace

// Any adds nothing, leaving only the variable name, since the visitor has no branch for it.
std::string print_entity_constraint(std::string_view var, const EntityVarConstraint& c) {
  std::string out(var);
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, scope::In>) {
          out += " in " + reference_text(k.ref);
        } else if constexpr (std::is_same_v<K, scope::Eq>) {
          out += " == " + reference_text(k.ref);
        } else if constexpr (std::is_same_v<K, scope::Is>) {
          out += " is " + k.type->to_string();
        } else if constexpr (std::is_same_v<K, scope::IsIn>) {
          out += " is " + k.type->to_string() + " in " + reference_text(k.ref);
        }
      },
      c);
  return out;
}

// A single uid prints without brackets, an empty list prints as action in [], and Any prints as
// action alone.
std::string print_action_constraint(const ActionVarConstraint& c) {
  std::string out = "action";
  if (const auto* eq = std::get_if<scope::ActionEq>(&c)) {
    out += " == " + eq->uid->to_string();
  } else if (const auto* in = std::get_if<scope::ActionIn>(&c)) {
    if (in->uids.size() == 1) {
      out += " in " + in->uids[0]->to_string();
    } else {
      out += " in [";
      for (std::size_t i = 0; i < in->uids.size(); ++i) {
        if (i > 0) out += ", ";
        out += in->uids[i]->to_string();
      }
      out += "]";
    }
  }
  return out;
}

std::string print_expr(const Expr& e) {
  std::string out;
  // No spans are collected here.
  Printer(out, nullptr).print(e);
  return out;
}

std::string print_policy(const Template& policy) {
  std::string out;
  print_into(policy, out, nullptr);
  return out;
}

PrintedPolicy print_policy_with_spans(const Template& policy) {
  PrintedPolicy printed;
  print_into(policy, printed.text, &printed.spans);
  return printed;
}

// A line feed goes only between policies, so there is none at the end; templates are not printed.
std::string print_policy_set(const PolicySet& set) {
  std::string out;
  for (const StaticPolicy& p : set.policies()) {
    if (!out.empty()) out.push_back('\n');
    print_into(p.body(), out, nullptr);
  }
  return out;
}

}  // namespace cedar
