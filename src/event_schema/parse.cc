// The event-schema grammar and the tree builder over its parse trees.
//
// The grammar is a direct transcription of the language's 36 rules; the rule
// numbers are part of the contract (error texts name rules, selectors are
// rule number minus 31). The builder walks the single `schema_entry` node and
// stops at the first failure. Before the grammar runs, a linear scan refuses
// record types nested deeper than `kMaxRecordNesting`, so neither the parser
// nor the recursive builder ever sees deeper input than that.
#include "src/event_schema/parse.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/assert.h"
#include "platform/base/limits.h"
#include "platform/base/try.h"
#include "platform/peg/parse_tree.h"
#include "platform/peg/parser.h"
#include "src/event_schema/ast_internal.h"

namespace quorrel::event_schema {

std::string_view selector_keyword(Selector selector) {
  switch (selector) {
    case Selector::Inputs: return "inputs";
    case Selector::Outputs: return "outputs";
    case Selector::PrincipalType: return "principalType";
    case Selector::ResourceType: return "resourceType";
  }
  QUORREL_ASSERT(false, "a selector is one of its four keywords");
}

std::vector<EventDecl> EventDecl::clone(const std::vector<EventDecl>& decls) {
  // Every member is an owning value, so the copy is deep.
  return decls;
}

namespace parse {
namespace {

std::unexpected<EventSchemaError> fail(std::string message) {
  return std::unexpected(EventSchemaError{std::move(message)});
}

using peg::NodeRef;

// !(a letter, a digit or "_"): the next character does not continue a word.
peg::Expr word_end() {
  using namespace peg;
  return neg(choice(range('a', 'z'), range('A', 'Z'), range('0', '9'), lit("_")));
}

// `keyword` matches the literal only when no word character follows it. For example, in `pinned:
// T` the `kw_pin` match fails, so `pinned` is read as an ordinary field name.
peg::Expr keyword(std::string_view word) { return peg::seq(peg::lit(word), word_end()); }

peg::Grammar build_grammar() {
  using namespace peg;
  using R = Rule;
  // The builder is sized to `kRuleCount`, and each `Rule` id below is given exactly one rule.
  GrammarBuilder b(kRuleCount);
  // This grammar has no display texts: its errors name rules by their names.
  auto rule = [&b](R r, std::string_view name, Kind kind, Expr body) { b.rule(r, name, name, kind, std::move(body)); };
  rule(R::EOI, "EOI", Kind::Normal, eoi());
  rule(R::WHITESPACE, "WHITESPACE", Kind::SilentAtomic, choice(lit(" "), lit("\t"), lit("\r"), lit("\n")));
  // A comment runs up to, but does not consume, the next `\n` or `\r`, so the line break is left
  // for WHITESPACE.
  rule(R::COMMENT, "COMMENT", Kind::SilentAtomic, seq(lit("//"), star(seq(neg(choice(lit("\n"), lit("\r"))), any()))));
  // An identifier starts with a letter or `_` and continues with letters, digits or `_`. For
  // example, `_a1` matches and `1a` does not.
  rule(R::ident, "ident", Kind::Atomic,
       seq(choice(range('a', 'z'), range('A', 'Z'), lit("_")),
           star(choice(range('a', 'z'), range('A', 'Z'), range('0', '9'), lit("_")))));
  // `max_window` may appear only before the first event; after one it fails the parse at EOI, as
  // does any other trailing text.
  rule(R::schema_entry, "schema_entry", Kind::Normal,
       seq(soi(), opt(ref(R::max_window_decl)), star(ref(R::event_decl)), ref(R::EOI)));
  rule(R::max_window_decl, "max_window_decl", Kind::Normal, seq(ref(R::kw_max_window), lit("="), ref(R::interval)));
  rule(R::kw_max_window, "kw_max_window", Kind::Atomic, keyword("max_window"));
  rule(R::interval, "interval", Kind::Normal, seq(ref(R::integer), ref(R::time_unit)));
  // The digit run is unbounded here; `build_window` rejects amounts above the int64 maximum.
  rule(R::integer, "integer", Kind::Atomic, plus(range('0', '9')));
  rule(R::time_unit, "time_unit", Kind::Normal, choice(lit("s"), lit("m"), lit("h"), lit("d")));
  // Accepts text such as `decision event<a>::Login { ... }`, where the `decision` marker is
  // optional and the braces may be empty.
  rule(R::event_decl, "event_decl", Kind::Normal,
       seq(opt(ref(R::decision_marker)), ref(R::kw_event), lit("<"), ref(R::binder), lit(">"), lit("::"),
           ref(R::event_kind), lit("{"), opt(ref(R::field_list)), lit("}")));
  rule(R::decision_marker, "decision_marker", Kind::Normal, ref(R::kw_decision));
  rule(R::kw_decision, "kw_decision", Kind::Atomic, keyword("decision"));
  rule(R::kw_event, "kw_event", Kind::Atomic, keyword("event"));
  rule(R::binder, "binder", Kind::Normal, ref(R::ident));
  rule(R::event_kind, "event_kind", Kind::Normal, ref(R::ident));
  // A trailing comma after the last field is accepted.
  rule(R::field_list, "field_list", Kind::Normal,
       seq(ref(R::field), star(seq(lit(","), ref(R::field))), opt(lit(","))));
  rule(R::field, "field", Kind::Normal, choice(ref(R::spread), ref(R::named_field)));
  rule(R::spread, "spread", Kind::Normal, seq(lit("..."), ref(R::selector), lit("("), ref(R::binder_ref), lit(")")));
  rule(R::named_field, "named_field", Kind::Normal,
       seq(opt(ref(R::pin_marker)), ref(R::ident), lit(":"), ref(R::type_expr), opt(ref(R::pin_rhs))));
  // The lookahead requires an identifier and a colon after `pin`. In `pin: T` it fails, the
  // optional marker backs off, and `pin` becomes the field name.
  rule(R::pin_marker, "pin_marker", Kind::Normal, seq(ref(R::kw_pin), pos(seq(ref(R::ident), lit(":")))));
  rule(R::kw_pin, "kw_pin", Kind::Atomic, keyword("pin"));
  // `pin_scope` is tried before `pin_context`. The two cannot both match, because a scope root
  // must be `principal` or `resource`.
  rule(R::pin_rhs, "pin_rhs", Kind::Normal, seq(lit("="), choice(ref(R::pin_scope), ref(R::pin_context))));
  rule(R::pin_scope, "pin_scope", Kind::Normal, seq(ref(R::pin_scope_root), star(seq(lit("."), ref(R::ident)))));
  // `word_end` keeps a name like `principals` from being taken as a scope root.
  rule(R::pin_scope_root, "pin_scope_root", Kind::Atomic, seq(choice(lit("principal"), lit("resource")), word_end()));
  // At least one `.ident` must follow `context`, so a bare `context` is rejected.
  rule(R::pin_context, "pin_context", Kind::Normal, seq(lit("context"), plus(seq(lit("."), ref(R::ident)))));
  // The order matters. If `concrete_type` came first it would take `inputs` from `inputs(a)` as a
  // plain type name and then fail at `(`.
  rule(R::type_expr, "type_expr", Kind::Normal,
       choice(ref(R::selector_call), ref(R::record_type), ref(R::concrete_type)));
  rule(R::selector_call, "selector_call", Kind::Normal, seq(ref(R::selector), lit("("), ref(R::binder_ref), lit(")")));
  rule(R::record_type, "record_type", Kind::Normal, seq(lit("{"), opt(ref(R::field_list)), lit("}")));
  rule(R::concrete_type, "concrete_type", Kind::Normal, seq(ref(R::ident), star(seq(lit("::"), ref(R::ident)))));
  rule(R::selector, "selector", Kind::Normal,
       choice(ref(R::sel_inputs), ref(R::sel_outputs), ref(R::sel_principal_type), ref(R::sel_resource_type)));
  rule(R::sel_inputs, "sel_inputs", Kind::Atomic, keyword("inputs"));
  rule(R::sel_outputs, "sel_outputs", Kind::Atomic, keyword("outputs"));
  rule(R::sel_principal_type, "sel_principal_type", Kind::Atomic, keyword("principalType"));
  rule(R::sel_resource_type, "sel_resource_type", Kind::Atomic, keyword("resourceType"));
  rule(R::binder_ref, "binder_ref", Kind::Normal, ref(R::ident));
  return std::move(b).build();
}

// This prefix is added only to nesting and grammar failures; errors raised by the tree builders
// are returned without it.
const std::string_view kParseErrorPrefix = "event schema parse error: ";

// Braces open only events and record types (comments aside), so the brace
// depth less the event's own brace is the record nesting. Returns whether the
// text stays within the limit. Linear, no recursion.
bool record_nesting_within_limit(std::string_view text) {
  // With a limit of N, the event brace plus N record braces reaches depth N + 1 and is accepted;
  // brace N + 2 returns false immediately.
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Braces inside a `//` comment are skipped, so commented-out text never counts toward the
    // depth.
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
      continue;
    }
    if (c == '{') {
      if (++depth > kMaxRecordNesting + 1) return false;
    } else if (c == '}' && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::string text_of(NodeRef node) { return std::string(node.text()); }

NodeRef only_child(NodeRef node, const char* invariant) {
  // A tree shape the grammar cannot produce is treated as an assertion failure, not a user error.
  QUORREL_ASSERT(node.child_count() == 1, invariant);
  return node.child(0);
}

// For example, `where` "spread", `arg` "b" and `binder` "a" give "in spread: selector argument `b`
// does not name the declared action binder `a` (write `a`)".
std::string selector_mismatch(std::string_view where, std::string_view arg, std::string_view binder) {
  return fmt::format(
      "in {0}: selector argument `{1}` does not name the declared action binder `{2}` (write "
      "`{2}`)",
      where, arg, binder);
}

Selector build_selector(NodeRef selector) {
  QUORREL_ASSERT(selector.child_count() >= 1, "selector child");
  NodeRef child = selector.child(0);
  // The range check requires the four `sel_` rules to be consecutive rule ids.
  auto rule = static_cast<unsigned>(child.rule_id());
  QUORREL_ASSERT(
      rule >= static_cast<unsigned>(Rule::sel_inputs) && rule <= static_cast<unsigned>(Rule::sel_resource_type),
      fmt::format("unexpected selector child: {}", grammar().name_id(child.rule_id())));
  // The cast relies on `Selector` listing Inputs, Outputs, PrincipalType and ResourceType in the
  // same order as the `sel_` rules; the match on `sel_outputs` gives index 1.
  return static_cast<Selector>(rule - static_cast<unsigned>(Rule::sel_inputs));
}

PinValue build_pin_rhs(NodeRef pin_rhs) {
  PinValue pin;
  // The span covers the whole right-hand side, including the `=`.
  pin.span = Span{pin_rhs.start(), pin_rhs.end()};
  std::optional<NodeRef> value;
  for (NodeRef child : pin_rhs.children()) {
    if (child.is(Rule::pin_scope) || child.is(Rule::pin_context)) value = child;
  }
  QUORREL_ASSERT(value.has_value(), "pin_rhs has a pin_scope or pin_context");
  pin.is_context = value->is(Rule::pin_context);
  for (NodeRef part : value->children()) {
    // `context` is a bare literal and produces no node, so it is not kept. For example, `=
    // context.user.id` gives path [user, id] with `is_context` true, while `= principal.org` gives
    // [principal, org] with `is_context` false.
    if (part.is(Rule::pin_scope_root) || part.is(Rule::ident)) pin.path.push_back(text_of(part));
  }
  return pin;
}

// Declared ahead because `build_type` and `build_field` call each other through record types. The
// pre-parse nesting scan bounds this recursion.
[[nodiscard]] std::expected<FieldSpec, EventSchemaError> build_field(NodeRef field, std::string_view binder);

[[nodiscard]] std::expected<TypeExpr, EventSchemaError> build_type(NodeRef type_expr, std::string_view binder) {
  NodeRef child = only_child(type_expr, "type_expr has one child");
  if (child.is(Rule::selector_call)) {
    std::optional<NodeRef> selector = child.first_child(Rule::selector);
    QUORREL_ASSERT(selector.has_value(), "selector_call has a selector");
    // The selector argument must spell exactly the event's binder; a match by text alone is
    // enough.
    if (std::optional<NodeRef> arg = child.first_child(Rule::binder_ref); arg && arg->text() != binder) {
      return fail(selector_mismatch("field type", arg->text(), binder));
    }
    return TypeExpr{TypeExpr::Selector{build_selector(*selector)}};
  }
  if (child.is(Rule::record_type)) {
    TypeExpr::Record record;
    if (std::optional<NodeRef> list = child.first_child(Rule::field_list)) {
      for (NodeRef item : list->children()) {
        // Only `field` nodes are built; anything else in the list is skipped.
        if (!item.is(Rule::field)) continue;
        // The first failing nested field ends the whole record, and its error is passed up
        // unchanged.
        auto built = QUORREL_TRY(build_field(item, binder));
        record.fields.push_back(std::move(built));
      }
    }
    return TypeExpr{std::move(record)};
  }
  QUORREL_ASSERT(child.is(Rule::concrete_type),
                 fmt::format("unexpected type_expr child: {}", grammar().name_id(child.rule_id())));
  TypeExpr::Concrete concrete;
  for (NodeRef segment : child.children()) {
    // Each `::`-separated identifier is kept in order. For example, `a::b::C` gives segments [a,
    // b, C].
    if (segment.is(Rule::ident)) concrete.segments.push_back(text_of(segment));
  }
  return TypeExpr{std::move(concrete)};
}

[[nodiscard]] std::expected<FieldSpec, EventSchemaError> build_field(NodeRef field, std::string_view binder) {
  // The span is taken from the outer `field` node, so it covers the whole field text.
  const Span span{field.start(), field.end()};
  NodeRef child = only_child(field, "field has one child");
  if (child.is(Rule::spread)) {
    std::optional<NodeRef> selector = child.first_child(Rule::selector);
    QUORREL_ASSERT(selector.has_value(), "spread has a selector");
    Selector sel = build_selector(*selector);
    if (std::optional<NodeRef> arg = child.first_child(Rule::binder_ref); arg && arg->text() != binder) {
      return fail(selector_mismatch("spread", arg->text(), binder));
    }
    return FieldSpec{FieldSpec::Spread{sel}, span};
  }
  QUORREL_ASSERT(child.is(Rule::named_field),
                 fmt::format("unexpected field child: {}", grammar().name_id(child.rule_id())));
  // The grammar lets the `pin` marker and the `= ...` value appear independently, so the
  // consistency checks below enforce their pairing.
  bool marked = false;
  std::string name;
  std::optional<TypeExpr> type;
  std::optional<PinValue> pin;
  for (NodeRef part : child.children()) {
    if (part.is(Rule::pin_marker)) {
      marked = true;
    } else if (part.is(Rule::ident)) {
      name = text_of(part);
    } else if (part.is(Rule::type_expr)) {
      auto built = QUORREL_TRY(build_type(part, binder));
      type = std::move(built);
    } else if (part.is(Rule::pin_rhs)) {
      pin = build_pin_rhs(part);
    }
  }
  QUORREL_ASSERT(type.has_value(), "named_field has a type");
  // This check runs first, so `pin r: { ... }` with no value reports the missing value, not the
  // record rule.
  if (marked && !pin) {
    return fail(
        fmt::format("pinned field `{0}` is missing its pin value; write `pin {0}: <type> = context.<...>`", name));
  }
  // A pinned record is rejected only when it carries a value, because the previous check already
  // caught the case without one.
  if (marked && std::holds_alternative<TypeExpr::Record>(type->kind)) {
    return fail(
        fmt::format("field `{}` is a record group and cannot be pinned; pin a leaf field inside it instead", name));
  }
  if (!marked && pin) {
    return fail(
        fmt::format("field `{0}` has a `= context.<...>` value but is not marked `pin`; write `pin {0}: "
                    "<type> = \u2026`",
                    name));
  }
  return FieldSpec{FieldSpec::Named{std::move(name), std::move(pin), std::move(*type)}, span};
}

[[nodiscard]] std::expected<Interval, EventSchemaError> build_window(NodeRef decl) {
  std::optional<NodeRef> interval = decl.first_child(Rule::interval);
  QUORREL_ASSERT(interval.has_value(), "max_window_decl has an interval");
  std::int64_t amount = 0;
  std::optional<TimeUnit> unit;
  for (NodeRef part : interval->children()) {
    if (part.is(Rule::integer)) {
      std::string_view digits = part.text();
      std::uint64_t value = 0;
      // The text holds only digits, so a parse failure here can only be overflow beyond uint64.
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc() || end != digits.data() + digits.size() ||
          value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(fmt::format("max_window amount `{}` is out of range", digits));
      }
      amount = static_cast<std::int64_t>(value);
    } else if (part.is(Rule::time_unit)) {
      std::string_view u = part.text();
      if (u == "s") {
        unit = TimeUnit::Seconds;
      } else if (u == "m") {
        unit = TimeUnit::Minutes;
      } else if (u == "h") {
        unit = TimeUnit::Hours;
      } else if (u == "d") {
        unit = TimeUnit::Days;
      }
      // Inside the loop this assertion checks each unit token as it is read; the assertion after
      // the loop covers an interval with no unit node.
      QUORREL_ASSERT(unit.has_value(), "time_unit rule yields a valid unit token");
    }
  }
  QUORREL_ASSERT(unit.has_value(), "time_unit rule yields a valid unit token");
  // A leading-zero spelling such as `000h` also parses to zero and is refused here.
  if (amount == 0) {
    return fail(
        std::string("max_window must be greater than zero; a zero window would forbid every temporal "
                    "`within` clause. Omit `max_window` to use the default cap, or set a positive interval "
                    "like `max_window = 24h`"));
  }
  Interval window;
  window.value = amount;
  window.unit = *unit;
  return window;
}

[[nodiscard]] std::expected<EventDecl, EventSchemaError> build_event(NodeRef node) {
  EventDecl decl;
  decl.span = Span{node.start(), node.end()};
  std::optional<NodeRef> fields;
  // The first pass only collects parts. Fields are built afterwards, so `decl.binder` is already
  // set when selector arguments are compared against it.
  for (NodeRef child : node.children()) {
    if (child.is(Rule::decision_marker)) {
      decl.decision = true;
    } else if (child.is(Rule::binder)) {
      decl.binder = std::string(child.text());
    } else if (child.is(Rule::event_kind)) {
      decl.kind = std::string(child.text());
    } else if (child.is(Rule::field_list)) {
      fields = child;
    }
  }
  if (fields) {
    // Field errors stop the event at its first bad field; fields built before it are discarded
    // along with the declaration.
    for (NodeRef item : fields->children()) {
      if (!item.is(Rule::field)) continue;
      auto built = QUORREL_TRY(build_field(item, decl.binder));
      decl.fields.push_back(std::move(built));
    }
  }
  return decl;
}

}  // namespace

const peg::Grammar& grammar() {
  // The grammar is a function-local static, so it is built once, on first use, with thread-safe
  // initialisation.
  static const peg::Grammar g = build_grammar();
  return g;
}

[[nodiscard]] std::expected<EventSchema, EventSchemaError> parse_event_schema(std::string_view text) {
  // A leading UTF-8 byte-order mark is stripped, so spans are offsets into the text after the
  // mark.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!record_nesting_within_limit(text)) {
    return fail(fmt::format("{}record types nested deeper than {} levels", kParseErrorPrefix, kMaxRecordNesting));
  }
  // Each record level costs five nested rule calls (field_list, field,
  // named_field, type_expr, record_type); the scan above bounds the levels, so
  // the parser's own nesting limit only has to cover them.
  peg::Options options;
  // The limit is the larger of the default `kMaxNesting` and five calls per record level plus 64
  // of headroom for the rules outside records.
  options.max_nesting = std::max<std::size_t>(kMaxNesting, 5 * kMaxRecordNesting + 64);
  auto tree = peg::parse(grammar(), Rule::schema_entry, text, options);
  if (!tree) {
    // `render_failure` turns the parser's failure into text, which here names the rules involved.
    return fail(fmt::format("{}{}", kParseErrorPrefix, peg::render_failure(grammar(), text, tree.error())));
  }
  QUORREL_ASSERT(tree->roots().size() == 1 && tree->roots()[0].is(Rule::schema_entry), "schema_entry yields one pair");
  NodeRef entry = tree->roots()[0];
  EventSchema schema;
  // Events are appended in source order. At most one `max_window_decl` can occur, because the
  // grammar makes it optional and allows it only first.
  for (NodeRef child : entry.children()) {
    if (child.is(Rule::max_window_decl)) {
      // A builder error is returned as is, without `kParseErrorPrefix`.
      auto window = QUORREL_TRY(build_window(child));
      schema.max_window = window;
    } else if (child.is(Rule::event_decl)) {
      auto decl = QUORREL_TRY(build_event(child));
      schema.events.push_back(std::move(decl));
    }
  }
  return schema;
}

}  // namespace parse
}  // namespace quorrel::event_schema
