// The policy expression builder (see build_expr_internal.h for the levels and the
// depth rule). Every internal step returns the built node together with its
// height, so the nesting limit is checked where each node is made, without a
// walk over what was built before.
#include "src/parser/build_expr_internal.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/base/assert.h"
#include "platform/base/limits.h"
#include "platform/base/text.h"
#include "platform/base/try.h"
#include "platform/cedar/uid.h"
#include "platform/cedar/utf8.h"
#include "src/parser/grammar.h"
#include "src/parser/helpers_internal.h"
#include "src/parser/string_literal_internal.h"

namespace quorrel::parser {
namespace {

using ast::BinaryOp;
using ast::Expr;
using ast::ExprKind;
using ast::UnaryOp;

// The one int64 value whose magnitude has no positive int64 counterpart. It is the literal value
// stood for by the digits in kTwoTo63.
constexpr std::int64_t kMinLong = std::numeric_limits<std::int64_t>::min();
// The decimal digits that `literal` reads as kMinLong. They are allowed only when a minus sign is
// taken from the run in front of them.
constexpr std::string_view kTwoTo63 = "9223372036854775808";

// A built node together with the height of its tree. A leaf has height 1, and each node is one
// above its highest child, except that a chain of links is counted as one level.
struct Built {
  Expr expr;
  std::size_t height;
};

using Result = std::expected<Built, RawParseError>;

// Parse errors carry the start and end bytes of the span separately.
RawParseError error_at(std::string message, Span span) {
  return RawParseError{std::move(message), span.start, span.end};
}

// Marked noreturn so that the Builder's methods can end on it without a return value.
[[noreturn]] void unreachable(std::string_view what, std::string_view detail) {
  invariant_failed(fmt::format("internal error: entered unreachable code: {}{}", what, detail));
}

std::string_view rule_text(peg::NodeRef node) { return rule_name(node.rule<Rule>()); }

// A node of the given kind and span over children whose greatest height is
// `child_height`; refused when it would make the tree too high.
[[nodiscard]] Result make(ExprKind kind, Span span, std::size_t child_height) {
  // Example: a leaf is 0 + 1 = 1, and `!x` over that leaf is 2. A node taller than kMaxNesting is
  // refused at its own span, so a failure is found while building instead of by a later walk.
  const std::size_t height = child_height + 1;
  if (height > kMaxNesting) return std::unexpected(error_at(nesting_message(), span));
  return Built{Expr(std::move(kind), span), height};
}

[[nodiscard]] Result leaf(ExprKind kind, Span span) { return make(std::move(kind), span, 0); }

// A comparison: one level above its higher operand, also when it follows
// another (`a < b < c`): lowering turns `!=` into a negation and swaps the
// operands of `>`, so no later walk sees comparisons as a chain.
[[nodiscard]] Result comparison_node(BinaryOp op, Built lhs, Built rhs, Span span) {
  // Example: in `a < b < c` with leaf operands, the first node is max(1, 1) + 1 = 2 and the second
  // max(2, 1) + 1 = 3, so each comparison adds a level.
  const std::size_t h = std::max(lhs.height, rhs.height);
  return make(ExprKind{ExprKind::Binary{op, Box<Expr>(std::move(lhs.expr)), Box<Expr>(std::move(rhs.expr))}}, span, h);
}

// A link of a left-folded chain (`||`, `&&`, `+`/`-`, `*`).
// The links of one chain are a single level of nesting, however many there
// are: the node stands one level above the chain's highest operand so far,
// which `operands` carries from link to link (the first operand's height
// before the first link).
[[nodiscard]] Result link(BinaryOp op, Built lhs, Built rhs, Span span, std::size_t& operands) {
  // The lhs height is ignored because it is the previous link of the same chain. Example: `a && b
  // && c` over leaves starts `operands` at 1, and both links get height 2, so a chain of any
  // length stays height 2.
  operands = std::max(operands, rhs.height);
  return make(ExprKind{ExprKind::Binary{op, Box<Expr>(std::move(lhs.expr)), Box<Expr>(std::move(rhs.expr))}}, span,
              operands);
}

// Each unary node adds a level, so a run of 100000 `!` over a leaf reaches 100001 and is refused
// once it passes kMaxNesting.
[[nodiscard]] Result unary(UnaryOp op, Built operand, Span span) {
  const std::size_t h = operand.height;
  return make(ExprKind{ExprKind::Unary{op, Box<Expr>(std::move(operand.expr))}}, span, h);
}

// Built expressions of a list, with their greatest height.
struct BuiltList {
  std::vector<Expr> exprs;
  // Zero for an empty list, so an empty set or a call with no arguments is built at height 1.
  std::size_t height = 0;
};

// Only direct children are collected, in the order the parse tree gives them.
std::vector<peg::NodeRef> children_of(peg::NodeRef node, Rule rule) {
  std::vector<peg::NodeRef> out;
  for (peg::NodeRef child : node.children()) {
    if (child.is(rule)) out.push_back(child);
  }
  return out;
}

// The number of sign characters in a `!` or `-` run, comments left out.
std::size_t count_signs(std::string_view run, char sign) {
  // Example: the run `!// a!\n!` counts 2, because the `!` inside the line comment is skipped
  // along with the rest of that line.
  std::size_t count = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (run[i] == '/' && i + 1 < run.size() && run[i + 1] == '/') {
      while (i < run.size() && run[i] != '\n' && run[i] != '\r') ++i;
      continue;
    }
    if (run[i] == sign) ++count;
  }
  return count;
}

// Only these four names become unary nodes. Any other called name falls through to a Call node in
// function_call.
std::optional<UnaryOp> unary_function(std::string_view name) {
  if (name == "decimal") return UnaryOp::Decimal;
  if (name == "datetime") return UnaryOp::Datetime;
  if (name == "duration") return UnaryOp::Duration;
  if (name == "ip") return UnaryOp::Ip;
  return std::nullopt;
}

// Linear search over a small table. A name that is not here may still be a one-argument method in
// unary_method, or a generic MethodCall.
std::optional<UnaryOp> nullary_method(std::string_view name) {
  static constexpr std::pair<std::string_view, UnaryOp> kTable[] = {
      {"isEmpty", UnaryOp::IsEmpty},         {"isIpv4", UnaryOp::IsIpv4},
      {"isIpv6", UnaryOp::IsIpv6},           {"isLoopback", UnaryOp::IsLoopback},
      {"isMulticast", UnaryOp::IsMulticast}, {"toDate", UnaryOp::ToDate},
      {"toTime", UnaryOp::ToTime},           {"toMilliseconds", UnaryOp::ToMilliseconds},
      {"toSeconds", UnaryOp::ToSeconds},     {"toMinutes", UnaryOp::ToMinutes},
      {"toHours", UnaryOp::ToHours},         {"toDays", UnaryOp::ToDays},
  };
  for (const auto& [n, op] : kTable) {
    if (n == name) return op;
  }
  return std::nullopt;
}

std::optional<BinaryOp> unary_method(std::string_view name) {
  static constexpr std::pair<std::string_view, BinaryOp> kTable[] = {
      {"contains", BinaryOp::Contains},       {"containsAll", BinaryOp::ContainsAll},
      {"containsAny", BinaryOp::ContainsAny}, {"getTag", BinaryOp::GetTag},
      {"hasTag", BinaryOp::HasTag},           {"isInRange", BinaryOp::IsInRange},
      {"offset", BinaryOp::Offset},           {"durationSince", BinaryOp::DurationSince},
      {"lessThan", BinaryOp::LessThan},       {"lessThanOrEqual", BinaryOp::LessThanOrEqual},
      {"greaterThan", BinaryOp::GreaterThan}, {"greaterThanOrEqual", BinaryOp::GreaterThanOrEqual},
  };
  for (const auto& [n, op] : kTable) {
    if (n == name) return op;
  }
  return std::nullopt;
}

// `=` is absent on purpose: `comparisons` refuses it with a hint before this lookup.
std::optional<BinaryOp> comparison(std::string_view op) {
  if (op == "==") return BinaryOp::Eq;
  if (op == "!=") return BinaryOp::Ne;
  if (op == "<") return BinaryOp::Lt;
  if (op == "<=") return BinaryOp::Le;
  if (op == ">") return BinaryOp::Gt;
  if (op == ">=") return BinaryOp::Ge;
  if (op == "in") return BinaryOp::In;
  return std::nullopt;
}

// The pattern of `like`, read from the raw text between the quotes of its
// string literal (not through decode_string: `\*` must stay a literal star
// while `*` is the wildcard).
std::vector<cedar::PatternElem> read_pattern(std::string_view raw) {
  // The raw text is decoded to code points first, so an escape is always recognised on whole
  // characters and a multi-byte character is one literal.
  std::vector<char32_t> chars;
  for (std::size_t pos = 0; pos < raw.size();) chars.push_back(cedar::decode_utf8(raw, pos));
  std::vector<cedar::PatternElem> out;
  auto lit = [&](char32_t c) { out.push_back(cedar::PatternElem::literal(c)); };
  // Example: the raw text `a\*b*` yields literal a, literal `*`, literal b and then one wildcard.
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (c == U'*') {
      out.push_back(cedar::PatternElem::wildcard());
      ++i;
      continue;
    }
    if (c != U'\\') {
      lit(c);
      ++i;
      continue;
    }
    if (i + 1 >= chars.size()) {  // a backslash at the very end
      lit(U'\\');
      ++i;
      continue;
    }
    const char32_t e = chars[i + 1];
    switch (e) {
      case U'"':
        lit(U'"');
        i += 2;
        continue;
      case U'\'':
        lit(U'\'');
        i += 2;
        continue;
      case U'*':
        lit(U'*');
        i += 2;
        continue;
      case U'0':
        lit(U'\0');
        i += 2;
        continue;
      case U'\\':
        lit(U'\\');
        i += 2;
        continue;
      case U'n':
        lit(U'\n');
        i += 2;
        continue;
      case U'r':
        lit(U'\r');
        i += 2;
        continue;
      case U't':
        lit(U'\t');
        i += 2;
        continue;
      case U'u': break;
      // An unknown escape such as `\q` keeps only the character after the backslash.
      default:
        lit(e);
        i += 2;
        continue;
    }
    // `\u`
    if (i + 2 >= chars.size() || chars[i + 2] != U'{') {
      lit(U'\\');
      lit(U'u');
      i += 2;
      continue;
    }
    std::size_t j = i + 3;
    std::string digits;
    // Collects the characters up to the closing brace, or up to the end of the text if no brace
    // follows.
    while (j < chars.size() && chars[j] != U'}') {
      cedar::append_utf8(digits, chars[j]);
      ++j;
    }
    const bool closed = j < chars.size();
    const std::optional<std::uint32_t> value = closed ? parse_hex_u32(digits) : std::nullopt;
    // A missing brace, text that parse_hex_u32 rejects, or a value that is not a Unicode scalar
    // all keep the whole escape as literal characters. The closing brace is added back only if it
    // was there.
    if (value && is_scalar_value(*value)) {
      lit(static_cast<char32_t>(*value));
    } else {
      lit(U'\\');
      lit(U'u');
      lit(U'{');
      for (std::size_t k = i + 3; k < j; ++k) lit(chars[k]);
      if (closed) lit(U'}');
    }
    // Moves past the closing brace, or stops at the end when there was none.
    i = closed ? j + 1 : j;
  }
  return out;
}

class Builder {
 public:
  // Keeps its own copy of the context, so the Builder does not depend on the caller's object
  // staying alive.
  explicit Builder(const BuildContext& context) : context_(context) {}

  [[nodiscard]] Result expr(peg::NodeRef node) {
    QUORREL_ASSERT(node.child_count() == 1, "expr has one alternative");
    const peg::NodeRef child = node.child(0);
    if (child.is(Rule::if_expr)) return if_expr(child);
    // The top-level `||` chain recurses through `&&` chains into `rel`.
    if (child.is(Rule::or_)) return chain(child, Rule::and_, BinaryOp::Or, "or has an and");
    unreachable("unexpected expr child: ", rule_text(child));
  }

  // `or` and `and`: links of one rule folded to the left.
  [[nodiscard]] Result chain(peg::NodeRef node, Rule operand_rule, BinaryOp op, const char* missing) {
    // The span is computed only once a second operand appears, so a single operand passes through
    // unchanged and costs no span work.
    std::optional<Span> span;  // computed at the first link
    std::optional<Built> acc;
    std::size_t operands = 0;
    for (peg::NodeRef child : node.children()) {
      if (!child.is(operand_rule)) continue;
      // An `or` node's operands are `and` chains, and an `and` node's operands are rel nodes. The
      // operand rule chooses which.
      Result next = operand_rule == Rule::and_ ? chain(child, Rule::rel, BinaryOp::And, "and has a rel") : rel(child);
      QUORREL_TRY(next);
      if (!acc) {
        // Seeds the chain's height with the first operand's height, as `link` expects.
        operands = next->height;
        acc = std::move(*next);
        continue;
      }
      if (!span) span = chain_span(node);
      Result folded = link(op, std::move(*acc), std::move(*next), *span, operands);
      QUORREL_TRY(folded);
      acc = std::move(*folded);
    }
    QUORREL_ASSERT(acc.has_value(), missing);
    return std::move(*acc);
  }

  [[nodiscard]] Result if_expr(peg::NodeRef node) {
    const std::vector<peg::NodeRef> parts = children_of(node, Rule::expr);
    QUORREL_ASSERT(parts.size() >= 1, "if condition");
    QUORREL_ASSERT(parts.size() >= 2, "then branch");
    QUORREL_ASSERT(parts.size() >= 3, "else branch");
    Result c = expr(parts[0]);
    QUORREL_TRY(c);
    Result t = expr(parts[1]);
    QUORREL_TRY(t);
    Result e = expr(parts[2]);
    QUORREL_TRY(e);
    // An `if` stands one level above its highest part, whether that is the condition or a branch.
    const std::size_t h = std::max({c->height, t->height, e->height});
    return make(ExprKind{ExprKind::If{Box<Expr>(std::move(c->expr)), Box<Expr>(std::move(t->expr)),
                                      Box<Expr>(std::move(e->expr))}},
                node_span(node), h);
  }

  [[nodiscard]] Result rel(peg::NodeRef node) {
    QUORREL_ASSERT(node.child_count() >= 1 && node.child(0).is(Rule::add), "rel has an add");
    Result lhs = add(node.child(0));
    // A rel with no tail is just its add. A failed add is returned as is.
    if (!lhs || node.child_count() == 1) return lhs;
    const peg::NodeRef tail = node.child(1);
    if (tail.is(Rule::rel_op_tail)) return comparisons(node, tail, std::move(*lhs));
    if (tail.is(Rule::has_tail)) return has(node, tail, std::move(*lhs));
    if (tail.is(Rule::like_tail)) return like(node, tail, std::move(*lhs));
    if (tail.is(Rule::is_tail)) return is(node, tail, std::move(*lhs));
    unreachable("unexpected rel tail: ", rule_text(tail));
  }

  [[nodiscard]] Result comparisons(peg::NodeRef rel_node, peg::NodeRef tail, Built lhs) {
    // Every comparison node in one rel gets the span of the whole rel.
    const Span span = chain_span(rel_node);
    Built acc = std::move(lhs);
    const std::size_t n = tail.child_count();
    for (std::size_t i = 0; i < n; ++i) {
      const peg::NodeRef op_node = tail.child(i);
      if (!op_node.is(Rule::rel_op)) continue;
      const std::string_view op_text = trim(op_node.text());
      // A single `=` is refused with a hint, at the span of the operator.
      if (op_text == "=") {
        return std::unexpected(
            error_at("`=` is not a valid operator in this scope; did you mean `==`?", node_span(op_node)));
      }
      const std::optional<BinaryOp> op = comparison(op_text);
      if (!op) unreachable("unexpected rel_op `", fmt::format("{}`", op_text));
      // The tail alternates operator and operand. The `++i` at the end of the loop skips the add
      // used here.
      QUORREL_ASSERT(i + 1 < n && tail.child(i + 1).is(Rule::add), "rel_op is followed by an add");
      Result rhs = add(tail.child(i + 1));
      QUORREL_TRY(rhs);
      Result folded = comparison_node(*op, std::move(acc), std::move(*rhs), span);
      QUORREL_TRY(folded);
      acc = std::move(*folded);
      ++i;
    }
    return acc;
  }

  // `x has a.b.c`: the operand must be an attribute path, a one-segment name
  // or a string literal followed by `.name` accesses (or `if` and accesses).
  [[nodiscard]] Result has(peg::NodeRef rel_node, peg::NodeRef tail, Built lhs) {
    const Span tail_span = node_span(tail);
    // Every refusal in `has` is located at the tail, not at the whole rel.
    auto refuse = [&](const char* message) { return std::unexpected(error_at(message, tail_span)); };
    const std::optional<peg::NodeRef> rhs = tail.first_child(Rule::has_rhs);
    if (!rhs) return refuse("`has` is missing an attribute");
    QUORREL_ASSERT(rhs->child_count() >= 1, "has_rhs has a child");
    const peg::NodeRef form = rhs->child(0);
    std::vector<std::string> path;
    std::vector<peg::NodeRef> accesses;
    if (form.is(Rule::has_if_rhs)) {
      // `x has if.a` starts its path with the keyword as the first attribute name.
      path.emplace_back("if");
      accesses = children_of(form, Rule::mem_access);
    } else if (form.is(Rule::add)) {
      // The operand must reduce to one member. Anything larger, such as a sum, is refused as not a
      // path.
      const std::optional<peg::NodeRef> member = sole_descendant(form, Rule::member);
      if (!member) return refuse("expected an attribute path");
      QUORREL_ASSERT(member->child_count() >= 1 && member->child(0).is(Rule::primary), "member has a primary");
      const peg::NodeRef primary = member->child(0);
      QUORREL_ASSERT(primary.child_count() == 1, "primary has a child");
      const peg::NodeRef first = primary.child(0);
      if (first.is(Rule::name)) {
        // Only a one-segment name is an attribute. `a::b` is refused.
        if (first.child_count() != 1) return refuse("expected an attribute path");
        path.emplace_back(first.child(0).text());
      } else if (first.is(Rule::literal)) {
        const std::optional<peg::NodeRef> s = first.first_child(Rule::string);
        if (!s) return refuse("expected an attribute name");
        // A string literal supplies its decoded text as the first name, so `x has "a b".c` gives
        // the path ["a b", "c"].
        path.push_back(decode_string(s->text()));
      } else if (first.is(Rule::slot)) {
        return refuse("expected an attribute name");
      } else {
        return refuse("expected an attribute path");
      }
      accesses = children_of(*member, Rule::mem_access);
    } else {
      unreachable("unexpected has_rhs child: ", rule_text(form));
    }
    for (peg::NodeRef access : accesses) {
      QUORREL_ASSERT(access.child_count() == 1, "mem_access has a child");
      // Only `.name` accesses extend the path. An index or a call after the first name is refused.
      if (!access.child(0).is(Rule::access_field)) return refuse("expected an attribute path");
      path.push_back(field_name(access.child(0)));
    }
    if (path.empty()) return refuse("expected an attribute name");
    // Example: `x has a.b.c` gives the path ["a", "b", "c"], three names, refused only if that is
    // more than kMaxHasPath.
    if (path.size() > kMaxHasPath) return std::unexpected(error_at(has_path_message(), tail_span));
    const std::size_t h = lhs.height;
    return make(ExprKind{ExprKind::Has{Box<Expr>(std::move(lhs.expr)), std::move(path)}}, node_span(rel_node), h);
  }

  // `x like "pattern"`: the operand must be one string literal, parentheses
  // allowed; any other operand is refused rather than searched for a literal.
  [[nodiscard]] Result like(peg::NodeRef rel_node, peg::NodeRef tail, Built lhs) {
    const std::optional<peg::NodeRef> operand = tail.first_child(Rule::add);
    QUORREL_ASSERT(operand.has_value(), "like has an add");
    const std::optional<peg::NodeRef> s = sole_string_node(*operand);
    if (!s) {
      return std::unexpected(
          error_at(fmt::format("`like` requires a string-literal pattern, but got `{}`", trim(operand->text())),
                   node_span(rel_node)));
    }
    const std::string_view token = s->text();
    // The token includes its quotes, and substr drops the first and last characters before
    // read_pattern sees the raw escapes.
    std::vector<cedar::PatternElem> pattern = read_pattern(token.substr(1, token.size() - 2));
    const std::size_t h = lhs.height;
    return make(ExprKind{ExprKind::Like{Box<Expr>(std::move(lhs.expr)), std::move(pattern)}}, node_span(rel_node), h);
  }

  [[nodiscard]] Result is(peg::NodeRef rel_node, peg::NodeRef tail, Built lhs) {
    const std::vector<peg::NodeRef> operands = children_of(tail, Rule::add);
    QUORREL_ASSERT(!operands.empty(), "is has a type operand");
    const Span span = node_span(rel_node);
    // The first operand must name an entity type. A second operand, if present, is the `in` target
    // and is built as an ordinary add.
    auto type = QUORREL_TRY(extract_entity_type(operands[0], span.start, span.end));
    std::optional<Box<Expr>> in;
    std::size_t h = lhs.height;
    if (operands.size() >= 2) {
      Result in_expr = add(operands[1]);
      QUORREL_TRY(in_expr);
      // The `is` node stands above the higher of its operand and its `in` target.
      h = std::max(h, in_expr->height);
      in = Box<Expr>(std::move(in_expr->expr));
    }
    return make(
        ExprKind{ExprKind::Is{Box<Expr>(std::move(lhs.expr)), Box<cedar::EntityType>(std::move(type)), std::move(in)}},
        span, h);
  }

  [[nodiscard]] Result add(peg::NodeRef node) {
    QUORREL_ASSERT(node.child_count() >= 1 && node.child(0).is(Rule::mult), "add has a mult");
    Result acc = mult(node.child(0));
    QUORREL_TRY(acc);
    const std::size_t n = node.child_count();
    if (n == 1) return acc;
    const Span span = chain_span(node);
    // Children alternate operand and operator and are left-folded. `a - b + c` becomes `(a - b) +
    // c`, one chain level above its highest operand.
    std::size_t operands = acc->height;
    for (std::size_t i = 1; i < n; ++i) {
      const peg::NodeRef op_node = node.child(i);
      if (!op_node.is(Rule::add_op)) continue;
      const std::string_view op_text = trim(op_node.text());
      BinaryOp op;
      if (op_text == "+") {
        op = BinaryOp::Add;
      } else if (op_text == "-") {
        op = BinaryOp::Sub;
      } else {
        unreachable("unexpected add_op `", fmt::format("{}`", op_text));
      }
      QUORREL_ASSERT(i + 1 < n && node.child(i + 1).is(Rule::mult), "add_op followed by mult");
      Result rhs = mult(node.child(i + 1));
      QUORREL_TRY(rhs);
      acc = link(op, std::move(*acc), std::move(*rhs), span, operands);
      QUORREL_TRY(acc);
      ++i;
    }
    return acc;
  }

  [[nodiscard]] Result mult(peg::NodeRef node) {
    QUORREL_ASSERT(node.child_count() >= 1 && node.child(0).is(Rule::unary), "mult has a unary");
    Result acc = unary_node(node.child(0));
    QUORREL_TRY(acc);
    const std::size_t n = node.child_count();
    if (n == 1) return acc;
    const Span span = chain_span(node);
    std::size_t operands = acc->height;
    for (std::size_t i = 1; i < n; ++i) {
      const peg::NodeRef op_node = node.child(i);
      if (!op_node.is(Rule::mult_op)) continue;
      const std::string_view op_text = trim(op_node.text());
      // Only `*` is built. Any other text matched by mult_op is refused at the operator's span.
      if (op_text != "*") {
        return std::unexpected(error_at(fmt::format("`{}` is not a supported operator", op_text), node_span(op_node)));
      }
      QUORREL_ASSERT(i + 1 < n && node.child(i + 1).is(Rule::unary), "mult_op followed by unary");
      Result rhs = unary_node(node.child(i + 1));
      QUORREL_TRY(rhs);
      acc = link(BinaryOp::Mul, std::move(*acc), std::move(*rhs), span, operands);
      QUORREL_TRY(acc);
      ++i;
    }
    return acc;
  }

  [[nodiscard]] Result unary_node(peg::NodeRef node) {
    std::optional<UnaryOp> sign;
    std::size_t count = 0;
    std::optional<peg::NodeRef> member;
    // Records the sign of the run and how many signs it holds, leaving out comments, along with
    // the operand member.
    for (peg::NodeRef child : node.children()) {
      if (child.is(Rule::bang_run)) {
        sign = UnaryOp::Not;
        count = count_signs(child.text(), '!');
      } else if (child.is(Rule::dash_run)) {
        sign = UnaryOp::Neg;
        count = count_signs(child.text(), '-');
      } else if (child.is(Rule::member)) {
        member = child;
      }
    }
    QUORREL_ASSERT(member.has_value(), "unary has a member");
    // The text of the operand when it is a bare number literal with no accesses. Otherwise it is
    // empty, and no folding or 2^63 handling applies.
    const std::optional<std::string> bare = bare_number_text(*member);
    // `-9223372036854775808`: one minus sign belongs to the literal.
    bool took_minus = false;
    // Example: `-9223372036854775808` lowers the count to 0 and lets build_member accept the
    // kMinLong literal, so the result is that literal with no unary node.
    if (sign == UnaryOp::Neg && count > 0 && bare == kTwoTo63) {
      --count;
      took_minus = true;
    }
    Result current = build_member(*member, took_minus);
    // A count of zero also covers an operand with no sign run at all, so `*sign` below is reached
    // only when a run was seen.
    if (!current || count == 0) return current;
    const Span span = chain_span(node);
    // Minus signs in front of a bare number fold into the literal: `-5` becomes the literal -5 and
    // `--5` the literal 5, with no added height.
    if (*sign == UnaryOp::Neg && bare) {
      for (std::size_t i = 0; i < count; ++i) {
        auto* lit = current->expr.kind.get_if<ExprKind::Lit>();
        auto* value = lit ? std::get_if<std::int64_t>(&lit->value) : nullptr;
        // kMinLong cannot be negated in place, and once a Neg node wraps the literal it is no
        // longer a literal. Each remaining sign then adds a Neg node, so `--9223372036854775808`
        // is Neg over the kMinLong literal.
        if (value && *value != kMinLong) {
          *value = -*value;
          continue;
        }
        current = unary(UnaryOp::Neg, std::move(*current), span);
        QUORREL_TRY(current);
      }
      return current;
    }
    // `!` runs, and minus runs over anything other than a bare number, add one unary node per
    // sign.
    for (std::size_t i = 0; i < count; ++i) {
      current = unary(*sign, std::move(*current), span);
      QUORREL_TRY(current);
    }
    return current;
  }

  [[nodiscard]] Result build_member(peg::NodeRef member, bool took_minus) {
    QUORREL_ASSERT(member.child_count() >= 1 && member.child(0).is(Rule::primary), "member has a primary");
    const peg::NodeRef primary_node = member.child(0);
    // The accesses are the member's other children, in order (read in place:
    // a member is built for nearly every operand, so no list is made).
    const std::size_t access_count = member.child_count() - 1;
    auto access_at = [&member](std::size_t i) {
      const peg::NodeRef child = member.child(i + 1);
      QUORREL_ASSERT(child.is(Rule::mem_access), "a member holds a primary and then its accesses");
      QUORREL_ASSERT(child.child_count() == 1, "mem_access has a child");
      return child.child(0);
    };
    // The member's span as the accesses give it: from the primary to the end
    // of the last access.
    const Span member_span{member.start(), access_count == 0 ? primary_node.end() : access_at(access_count - 1).end()};

    std::size_t next = 0;
    std::optional<Built> current;
    QUORREL_ASSERT(primary_node.child_count() >= 1, "primary has a child");
    // A name followed directly by a call is a function call. Its span runs from the name to the
    // end of the call, and the first access is consumed.
    if (primary_node.child(0).is(Rule::name) && access_count > 0 && access_at(0).is(Rule::access_call)) {
      const peg::NodeRef name = primary_node.child(0);
      const peg::NodeRef call = access_at(0);
      next = 1;
      auto args = QUORREL_TRY(arguments(call));
      const std::string callee = join_segments(name_node_segments(name));
      const Span span{name.start(), call.end()};
      Result built = function_call(callee, std::move(args), span);
      QUORREL_TRY(built);
      current = std::move(*built);
    } else {
      Result built = primary(primary_node);
      QUORREL_TRY(built);
      // The digits of 2^63 read as the most negative integer are valid only
      // as the whole operand of a minus run.
      if (!took_minus) {
        if (auto digits = integer_literal_digits(primary_node)) {
          const auto* lit = built->expr.kind.get_if<ExprKind::Lit>();
          const auto* value = lit ? std::get_if<std::int64_t>(&lit->value) : nullptr;
          // `literal` turns the digits of 2^63 into kMinLong. Unless a minus was taken, that value
          // is refused here, so `9223372036854775808` alone, or with accesses after it, is out of
          // range.
          if (value && *value == kMinLong) {
            return std::unexpected(
                error_at(fmt::format("integer literal `{}` is out of range", digits->text()), node_span(*digits)));
          }
        }
      }
      current = std::move(*built);
    }

    while (next < access_count) {
      const peg::NodeRef access = access_at(next);
      if (access.is(Rule::access_field)) {
        std::string name = field_name(access);
        // A field followed by a call is a method call that uses both accesses. Its span runs from
        // the member start to the end of that call.
        if (next + 1 < access_count && access_at(next + 1).is(Rule::access_call)) {
          const peg::NodeRef call = access_at(next + 1);
          next += 2;
          Result built = method_call(std::move(*current), std::move(name), call, Span{member.start(), call.end()});
          QUORREL_TRY(built);
          current = std::move(*built);
          continue;
        }
        ++next;
        const std::size_t h = current->height;
        Result built =
            make(ExprKind{ExprKind::GetAttr{Box<Expr>(std::move(current->expr)), std::move(name)}}, member_span, h);
        QUORREL_TRY(built);
        current = std::move(*built);
      } else if (access.is(Rule::access_index)) {
        ++next;
        const Span index_span = node_span(access);
        const std::optional<peg::NodeRef> key = access.first_child(Rule::expr);
        if (!key) return std::unexpected(error_at("empty index access", index_span));
        // An index key must be a string literal. `r["f"]` then builds the same GetAttr as `r.f`.
        std::optional<std::string> attr = string_literal_of(*key);
        if (!attr) {
          return std::unexpected(
              error_at("index access requires a string-literal key, e.g. `record[\"field\"]`", index_span));
        }
        const std::size_t h = current->height;
        Result built =
            make(ExprKind{ExprKind::GetAttr{Box<Expr>(std::move(current->expr)), std::move(*attr)}}, member_span, h);
        QUORREL_TRY(built);
        current = std::move(*built);
      } else if (access.is(Rule::access_call)) {
        // A call not preceded by a field or a bare name, such as `f(1)(2)` or `x[\"a\"](1)`, is
        // refused.
        return std::unexpected(
            error_at("unexpected call: only extension functions and methods can be called", node_span(access)));
      } else {
        unreachable("unexpected mem_access child: ", rule_text(access));
      }
    }
    return std::move(*current);
  }

  // `name(args)`: an extension function of one argument, or a call that
  // macro expansion or the lowering resolves later.
  [[nodiscard]] static Result function_call(const std::string& callee, BuiltList args, Span span) {
    if (const std::optional<UnaryOp> op = unary_function(callee)) {
      // A known extension function needs exactly one argument, and the error quotes the count
      // given.
      if (args.exprs.size() != 1) {
        return std::unexpected(
            error_at(fmt::format("`{}` takes exactly one argument, got {}", callee, args.exprs.size()), span));
      }
      return make(ExprKind{ExprKind::Unary{*op, Box<Expr>(std::move(args.exprs[0]))}}, span, args.height);
    }
    // Any other name becomes a Call node. Its height is one above its highest argument, or 1 with
    // no arguments.
    return make(ExprKind{ExprKind::Call{callee, std::move(args.exprs)}}, span, args.height);
  }

  [[nodiscard]] Result method_call(Built receiver, std::string name, peg::NodeRef call, Span span) {
    auto args = QUORREL_TRY(arguments(call));
    const std::size_t n = args.exprs.size();
    // The node stands above the higher of the receiver and its tallest argument.
    const std::size_t h = std::max(receiver.height, args.height);
    if (const std::optional<UnaryOp> op = nullary_method(name)) {
      if (n != 0) return std::unexpected(error_at(fmt::format("`{}` takes no arguments, got {}", name, n), span));
      return make(ExprKind{ExprKind::Unary{*op, Box<Expr>(std::move(receiver.expr))}}, span, h);
    }
    if (const std::optional<BinaryOp> op = unary_method(name)) {
      if (n != 1) {
        return std::unexpected(error_at(fmt::format("`{}` takes exactly one argument, got {}", name, n), span));
      }
      return make(
          ExprKind{ExprKind::Binary{*op, Box<Expr>(std::move(receiver.expr)), Box<Expr>(std::move(args.exprs[0]))}},
          span, h);
    }
    // A method name not in either table is kept as a generic MethodCall with all its arguments.
    return make(
        ExprKind{ExprKind::MethodCall{Box<Expr>(std::move(receiver.expr)), std::move(name), std::move(args.exprs)}},
        span, h);
  }

  [[nodiscard]] std::expected<BuiltList, RawParseError> arguments(peg::NodeRef node) {
    BuiltList out;
    // Reserves room for every `expr` child before building any of them.
    out.exprs.reserve(node.count_children(Rule::expr));
    for (peg::NodeRef child : node.children()) {
      if (!child.is(Rule::expr)) continue;
      Result built = expr(child);
      QUORREL_TRY(built);
      out.height = std::max(out.height, built->height);
      out.exprs.push_back(std::move(built->expr));
    }
    return out;
  }

  // The `number` node of a primary that is an integer literal.
  static std::optional<peg::NodeRef> integer_literal_digits(peg::NodeRef primary_node) {
    // Reports the `number` node so that an out-of-range error can point at the digits alone.
    if (primary_node.child_count() < 1) return std::nullopt;
    const peg::NodeRef lit = primary_node.child(0);
    if (!lit.is(Rule::literal) || lit.child_count() < 1 || !lit.child(0).is(Rule::number)) return std::nullopt;
    return lit.child(0);
  }

  [[nodiscard]] Result primary(peg::NodeRef node) {
    QUORREL_ASSERT(node.child_count() >= 1, "primary has a child");
    const peg::NodeRef child = node.child(0);
    const Span span = node_span(node);
    switch (child.rule<Rule>()) {
      case Rule::extension_marker: {
        ExprResult block = build_extension_marker(child);
        QUORREL_TRY(block);
        // A temporal block is a leaf of height 1 here, whatever the depth of the temporal content
        // inside it.
        return Built{std::move(*block), 1};
      }
      case Rule::literal: return literal(child, span);
      case Rule::slot: {
        QUORREL_ASSERT(child.child_count() >= 1, "slot has a child");
        const peg::NodeRef slot = child.child(0);
        if (slot.is(Rule::slot_principal)) return leaf(ExprKind{ExprKind::Slot{cedar::SlotId::Principal}}, span);
        if (slot.is(Rule::slot_resource)) return leaf(ExprKind{ExprKind::Slot{cedar::SlotId::Resource}}, span);
        if (slot.is(Rule::slot_other)) {
          std::string_view name = slot.text();
          while (!name.empty() && name.front() == '?') name.remove_prefix(1);
          return leaf(ExprKind{ExprKind::Param{std::string(name)}}, span);
        }
        unreachable("unexpected slot child: ", rule_text(slot));
      }
      case Rule::ref_: return entity_ref(child, span);
      case Rule::name: return name(child, span);
      case Rule::paren_expr: {
        const std::optional<peg::NodeRef> inner = child.first_child(Rule::expr);
        QUORREL_ASSERT(inner.has_value(), "paren has an expr");
        // Parentheses return the inner expression's result unchanged and add no level.
        return expr(*inner);
      }
      case Rule::list: {
        auto elements = QUORREL_TRY(arguments(child));
        // A set stands one level above its tallest element, or at height 1 when empty.
        return make(ExprKind{ExprKind::Set{std::move(elements.exprs)}}, span, elements.height);
      }
      case Rule::record: return record(child, span);
      default: unreachable("unexpected primary child: ", rule_text(child));
    }
  }

  [[nodiscard]] Result literal(peg::NodeRef node, Span span) {
    QUORREL_ASSERT(node.child_count() >= 1, "literal has a child");
    const peg::NodeRef child = node.child(0);
    switch (child.rule<Rule>()) {
      case Rule::kw_true: return leaf(ExprKind{ExprKind::Lit{true}}, span);
      case Rule::kw_false: return leaf(ExprKind{ExprKind::Lit{false}}, span);
      case Rule::number: {
        const std::string_view digits = child.text();
        std::uint64_t value = 0;
        bool overflow = false;
        for (char d : digits) {
          const auto digit = static_cast<std::uint64_t>(d - '0');
          // Stops before value * 10 + digit could pass the uint64 maximum, so very long digit
          // strings are refused without wrapping.
          if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            overflow = true;
            break;
          }
          value = value * 10 + digit;
        }
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // Example: `9223372036854775807` is the int64 maximum; `9223372036854775808` is allowed
        // here only as kMinLong, for build_member to judge; `9223372036854775809` is refused at
        // the digits' span.
        if (overflow || value > kMax + 1) {
          return std::unexpected(
              error_at(fmt::format("integer literal `{}` is out of range", digits), node_span(child)));
        }
        const std::int64_t lit = value == kMax + 1 ? kMinLong : static_cast<std::int64_t>(value);
        return leaf(ExprKind{ExprKind::Lit{lit}}, span);
      }
      case Rule::string: return leaf(ExprKind{ExprKind::Lit{cedar::Str(decode_string(child.text()))}}, span);
      default: unreachable("unexpected literal child: ", rule_text(child));
    }
  }

  [[nodiscard]] Result name(peg::NodeRef node, Span span) {
    // One segment: the child's text, as name_node_segments would give it.
    if (node.child_count() <= 1) {
      // Zero children falls back to the node's trimmed text. Only the four request variables are
      // valid single-segment names.
      const std::string_view word = node.child_count() == 1 ? node.child(0).text() : trim(node.text());
      if (word == "principal") return leaf(ExprKind{ExprKind::Var{cedar::Var::Principal}}, span);
      if (word == "action") return leaf(ExprKind{ExprKind::Var{cedar::Var::Action}}, span);
      if (word == "resource") return leaf(ExprKind{ExprKind::Var{cedar::Var::Resource}}, span);
      if (word == "context") return leaf(ExprKind{ExprKind::Var{cedar::Var::Context}}, span);
      return std::unexpected(error_at(fmt::format("`{}` is not a valid variable", trim(node.text())), span));
    }
    const std::string_view text = trim(node.text());
    // A multi-segment name is never an expression. Inside the policy scope the error suggests an
    // entity reference or an `is` test instead.
    if (context_.in_scope) {
      return std::unexpected(
          error_at(fmt::format("`{0}` is not a valid entity reference; try `{0}::\"<id>\"` for a specific entity, or "
                               "`is {0}` to match by type",
                               text),
                   span));
    }
    return std::unexpected(error_at(fmt::format("`{}` is not a valid expression", text), span));
  }

  [[nodiscard]] Result entity_ref(peg::NodeRef node, Span span) {
    std::optional<peg::NodeRef> type;
    std::optional<std::string> id;
    for (peg::NodeRef child : node.children()) {
      if (child.is(Rule::name)) {
        type = child;
      } else if (child.is(Rule::string)) {
        id = decode_string(child.text());
      } else if (child.is(Rule::ref_record)) {
        // A record after `Type::` is refused at the record's own span.
        return std::unexpected(
            error_at("entity initializer syntax `Type::{ \xE2\x80\xA6 }` is not supported", node_span(child)));
      }
    }
    const Span ref_span = node_span(node);
    if (!type) return std::unexpected(error_at("entity reference is missing a type", ref_span));
    if (!id) return std::unexpected(error_at("entity reference is missing an id", ref_span));
    // The entity type comes from the name node. Its errors are located at the whole reference.
    auto entity_type = QUORREL_TRY(name_entity_type(*type, ref_span.start, ref_span.end));
    std::optional<cedar::Loc> loc;
    // A source location is attached only when the context supplies the source text, and it covers
    // the primary's span.
    if (context_.source != nullptr) loc = cedar::Loc::from_range(*context_.source, span.start, span.end);
    return leaf(ExprKind{ExprKind::Lit{
                    cedar::EntityUID::make(std::move(entity_type), cedar::Str(std::move(*id)), std::move(loc))}},
                span);
  }

  // The key of a record entry written as an expression: a string literal, or
  // an identifier read from the parse tree (so a comment beside it is no part
  // of the key).
  static std::optional<std::string> record_key(peg::NodeRef key) {
    if (auto s = string_literal_of(key)) return s;
    // A multi-segment name such as `a::b` is not a key.
    if (auto name = sole_descendant(key, Rule::name)) {
      if (name->child_count() == 1) return std::string(name->child(0).text());
      return std::nullopt;
    }
    if (auto lit = sole_descendant(key, Rule::literal)) {
      // The keywords `true` and `false` are accepted as keys under their own text.
      if (lit->child_count() == 1 && (lit->child(0).is(Rule::kw_true) || lit->child(0).is(Rule::kw_false))) {
        return std::string(lit->child(0).text());
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] Result record(peg::NodeRef node, Span span) {
    std::map<std::string, Expr> entries;
    std::size_t h = 0;
    for (peg::NodeRef init : node.children()) {
      if (!init.is(Rule::rec_init)) continue;
      QUORREL_ASSERT(init.child_count() >= 1, "rec_init has a child");
      const peg::NodeRef entry = init.child(0);
      std::string key;
      peg::NodeRef value_node = entry;
      // An `if` entry has the keyword as its key, so it never goes through record_key.
      if (entry.is(Rule::rec_init_if)) {
        const std::optional<peg::NodeRef> value = entry.first_child(Rule::expr);
        QUORREL_ASSERT(value.has_value(), "rec_init_if has a value");
        key = "if";
        value_node = *value;
      } else if (entry.is(Rule::rec_init_expr)) {
        const std::vector<peg::NodeRef> parts = children_of(entry, Rule::expr);
        QUORREL_ASSERT(parts.size() >= 1, "record key");
        QUORREL_ASSERT(parts.size() >= 2, "record value");
        std::optional<std::string> k = record_key(parts[0]);
        // An unusable key is refused at the span of the whole record.
        if (!k) return std::unexpected(error_at("record keys must be identifiers or string literals", span));
        key = std::move(*k);
        value_node = parts[1];
      } else {
        unreachable("unexpected rec_init child: ", rule_text(entry));
      }
      Result value = expr(value_node);
      QUORREL_TRY(value);
      h = std::max(h, value->height);
      // A repeated key keeps the later value. The map holds entries in key byte order, not source
      // order.
      entries.insert_or_assign(std::move(key), std::move(value->expr));
    }
    return make(ExprKind{ExprKind::Record{std::move(entries)}}, span, h);
  }

 private:
  BuildContext context_;
};

// Drops the height once a top-level build succeeds. A failure passes through unchanged.
[[nodiscard]] ExprResult strip(Result r) {
  QUORREL_TRY(r);
  return std::move(r->expr);
}

}  // namespace

std::string nesting_message() {
  return fmt::format("expression is nested too deeply (more than {} levels)", kMaxNesting);
}

std::string has_path_message() {
  return fmt::format("`has` path is too long (more than {} attribute names)", kMaxHasPath);
}

[[nodiscard]] ExprResult build_expr(peg::NodeRef expr, const BuildContext& context) {
  return strip(Builder(context).expr(expr));
}

// Each entry point starts a fresh Builder, so heights and the nesting limit count from the given
// node only.
[[nodiscard]] ExprResult build_or(peg::NodeRef node, const BuildContext& context) {
  return strip(Builder(context).chain(node, Rule::and_, BinaryOp::Or, "or has an and"));
}

[[nodiscard]] ExprResult build_and(peg::NodeRef node, const BuildContext& context) {
  return strip(Builder(context).chain(node, Rule::rel, BinaryOp::And, "and has a rel"));
}

[[nodiscard]] ExprResult build_rel(peg::NodeRef node, const BuildContext& context) {
  return strip(Builder(context).rel(node));
}
[[nodiscard]] ExprResult build_add(peg::NodeRef node, const BuildContext& context) {
  return strip(Builder(context).add(node));
}
[[nodiscard]] ExprResult build_mult(peg::NodeRef node, const BuildContext& context) {
  return strip(Builder(context).mult(node));
}
[[nodiscard]] ExprResult build_unary(peg::NodeRef node, const BuildContext& context) {
  return strip(Builder(context).unary_node(node));
}
[[nodiscard]] ExprResult build_primary(peg::NodeRef node, const BuildContext& context) {
  return strip(Builder(context).primary(node));
}

// Builds the arguments of a call node on its own, with the same depth limit as any other build.
[[nodiscard]] std::expected<std::vector<ast::Expr>, RawParseError> call_args(peg::NodeRef access_call,
                                                                             const BuildContext& context) {
  auto args = QUORREL_TRY(Builder(context).arguments(access_call));
  return std::move(args.exprs);
}

[[nodiscard]] ExprResult build_extension_marker(peg::NodeRef marker) {
  const Span span = node_span(marker);
  bool is_temporal = false;
  std::optional<peg::NodeRef> body;
  for (peg::NodeRef child : marker.children()) {
    if (child.is(Rule::dialect_tag)) {
      // Only the dialect tag `temporal` is recognised.
      is_temporal = child.text() == "temporal";
    } else if (child.is(Rule::block_inner)) {
      body = child;
    }
  }
  // A missing body is reported before an unknown dialect.
  if (!body) return std::unexpected(error_at("extension marker is missing a body", span));
  if (!is_temporal) return std::unexpected(error_at("unrecognized extension marker", span));
  // The body is parsed with its own start and end offsets. A parse failure is reported over the
  // whole body, keeping only the temporal parser's message.
  auto temporal = extension::temporal::Temporal::parse(body->text(), body->start(), body->end());
  if (!temporal) return std::unexpected(RawParseError{std::move(temporal.error().message), body->start(), body->end()});
  return Expr(ExprKind{ExprKind::TemporalBlock{Box<extension::temporal::Temporal>(std::move(*temporal))}}, span);
}

std::optional<std::string> bare_number_text(peg::NodeRef member) {
  // Any access after the number disqualifies the member, so only a bare number literal qualifies
  // for sign folding and the 2^63 handling in unary_node.
  if (member.child_count() != 1) return std::nullopt;
  const peg::NodeRef primary = member.child(0);
  if (!primary.is(Rule::primary) || primary.child_count() < 1) return std::nullopt;
  const peg::NodeRef lit = primary.child(0);
  if (!lit.is(Rule::literal) || lit.child_count() < 1 || !lit.child(0).is(Rule::number)) return std::nullopt;
  return std::string(lit.child(0).text());
}

}  // namespace quorrel::parser
