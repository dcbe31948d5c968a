/*
 * Reads temporal text into checked trees and turns grammar failures into one-line messages.
 * Temporal::parse reads condition_entry and builds a Condition with TreeBuilder. It then runs four
 * checks in a fixed order, and the first builder error or check failure becomes the BodyError.
 * parse_macro_body reads temporal_macro_body_entry, builds either a Condition or an AggExpr, and
 * runs only the nesting check. A failed grammar run goes through enhance_temporal_error. That
 * function prefers the parser's own message, then the `let` hint, then the token at the failure
 * with at most three expected descriptions.
 */
#include "src/extension/temporal/parse.h"
#include "src/extension/temporal/parse_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/base/assert.h"
#include "platform/base/text.h"
#include "platform/base/try.h"
#include "src/extension/temporal/builder.h"
#include "src/extension/temporal/check.h"
#include "src/extension/temporal/check_internal.h"

namespace quorrel::extension::temporal {
namespace {

// Returned instead of the generic report whenever the text before the failure ends with the word
// `let`.
constexpr std::string_view kLetHint =
    "`let` is not recognized; to bind an aggregation result, use `exists (var: Type). "
    "((count/sum …) == var && …)`";

// Only ASCII letters, digits and underscore count; every byte at or above 0x80 is a non-word byte.
bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit_byte(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether the text before the failure ends with the word `let`.
bool ends_with_let(std::string_view before) {
  std::string_view trimmed = trim_end(before);
  if (!trimmed.ends_with("let")) return false;
  if (trimmed.size() == 3) return true;
  return !is_word_byte(static_cast<unsigned char>(trimmed[trimmed.size() - 4]));
}

// The byte length of the UTF-8 character at the start of `text` (1 for a byte
// that starts none), clamped to the text.
std::size_t char_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t n = 1;
  if (lead >= 0xF0 && lead < 0xF8)
    n = 4;
  else if (lead >= 0xE0)
    n = lead < 0xF0 ? 3 : 1;
  else if (lead >= 0xC0)
    n = 2;
  return std::min(n, text.size());
}

// Returns the index just past the run starting at `from`, not its length. Callers start at offset
// 0 or 1 of `r` and take r.substr(0, result).
std::size_t run_length(std::string_view text, std::size_t from, bool (*accept)(unsigned char)) {
  std::size_t i = from;
  while (i < text.size() && accept(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

std::string joined(const std::vector<std::string_view>& texts) { return fmt::format("{}", fmt::join(texts, ", ")); }

// The single `condition`/`agg_expr` child of an entry node.
std::optional<peg::NodeRef> body_child(peg::NodeRef entry) {
  for (peg::NodeRef child : entry.children()) {
    if (child.is(Rule::condition) || child.is(Rule::agg_expr)) return child;
  }
  return std::nullopt;
}

}  // namespace

// For "$b.x" the result is "$b", and for "? " it is "?", since the word run after a sigil may be
// empty. For "-5m" it is "-5", while "- 5" gives just "-". For "12.5" it is "12", because only
// digits follow a leading digit.
std::optional<std::string_view> extract_temporal_token(std::string_view text, std::uint64_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const std::string_view r = text.substr(pos);
  const auto c = static_cast<unsigned char>(r[0]);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return r.substr(0, run_length(r, 0, is_word_byte));
  if (c == '$' || c == '?') return r.substr(0, run_length(r, 1, is_word_byte));
  if (is_digit_byte(c)) return r.substr(0, run_length(r, 1, is_digit_byte));
  if (c == '-' && r.size() >= 2 && is_digit_byte(static_cast<unsigned char>(r[1])))
    return r.substr(0, run_length(r, 1, is_digit_byte));
  if (c == '"') {
    // The first quote after the opening one closes the token; backslashes are not escapes here, so
    // "\"a\\\"b\"" yields "\"a\\\"".
    if (std::size_t close = r.find('"', 1); close != std::string_view::npos) return r.substr(0, close + 1);
    // Unterminated: the characters that start at offsets 0 to 20.
    std::size_t end = 0;
    while (end < r.size() && end <= 20) end += char_length(r.substr(end));
    return r.substr(0, end);
  }
  const std::size_t first = char_length(r);
  // Only one character is left, so it is the token, even when it is a truncated multibyte
  // sequence.
  if (first == r.size()) return r;
  // Only these two-byte operators are kept whole; anything else is a single character, so "||"
  // gives "|" and "=>" gives "=".
  static constexpr std::string_view kPairs[] = {"::", "==", "!=", "<=", ">=", "&&"};
  for (std::string_view pair : kPairs) {
    if (r.starts_with(pair)) return r.substr(0, 2);
  }
  return r.substr(0, first);
}

// Several rules share one display text. Sorting the texts and then removing adjacent repeats
// collapses them: condition, conjunct_or_since, neg_conjunct and conjunct all become "temporal
// condition".
std::vector<std::string_view> deduplicate_temporal_descriptions(std::span<const Rule> rules) {
  std::vector<std::string_view> texts;
  texts.reserve(rules.size());
  for (Rule rule : rules) texts.push_back(temporal_rule_display(rule));
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

// Precedence: the parser's own message wins, then the `let` hint, then the unexpected set, then
// the expected set. If the failure has a token, the message names it. At end of input, an
// unexpected set is listed in full. Expected descriptions are listed only when there are at most
// three distinct ones.
std::string enhance_temporal_error(const peg::Failure& failure, std::string_view text) {
  if (failure.message) return *failure.message;
  // Clamped so that the substr calls below never start past the end of the text.
  const std::uint64_t pos = std::min<std::uint64_t>(failure.pos, text.size());
  if (ends_with_let(text.substr(0, pos))) return std::string(kLetHint);
  const std::optional<std::string_view> token = extract_temporal_token(text, pos);
  const std::vector<Rule> unexpected = failure.unexpected_as<Rule>();
  if (!unexpected.empty()) {
    if (!token) return "unexpected " + joined(deduplicate_temporal_descriptions(unexpected));
    // When a token exists, the message names only the token and leaves out the unexpected rules.
    return fmt::format("unexpected token `{}`", *token);
  }
  const std::vector<Rule> expected = failure.expected_as<Rule>();
  if (!expected.empty()) {
    const std::vector<std::string_view> texts = deduplicate_temporal_descriptions(expected);
    if (!token) {
      if (texts.size() <= 3) return "unexpected end of input, expected " + joined(texts);
      return "unexpected end of input";
    }
    if (texts.size() <= 3) return fmt::format("unexpected token `{}`, expected {}", *token, joined(texts));
    return fmt::format("unexpected token `{}`", *token);
  }
  if (!token) return "unexpected end of input";
  return fmt::format("unexpected token `{}`", *token);
}

// Only `body` is parsed; `start` and `end` are stored in the result unchanged. The condition's own
// spans stay relative to `body`.
[[nodiscard]] std::expected<Temporal, BodyError> Temporal::parse(std::string_view body, std::uint64_t start,
                                                                 std::uint64_t end) {
  auto parsed = TemporalParser::read(Rule::condition_entry, body);
  if (!parsed) return std::unexpected(BodyError{enhance_temporal_error(parsed.error(), body)});
  // The entry rule yields exactly one root, and that root holds a condition node; these assertions
  // rely on the grammar's shape.
  QUORREL_ASSERT(parsed->roots().size() == 1, "condition_entry yields one pair");
  peg::NodeRef entry = parsed->root();
  std::optional<peg::NodeRef> cond_node = entry.first_child(Rule::condition);
  QUORREL_ASSERT(cond_node.has_value(), "condition_entry contains a condition");

  TreeBuilder builder;
  Condition cond = builder.build_condition(*cond_node);
  // The builder records its first error instead of failing at once, for example an integer literal
  // beyond the signed 64-bit range. It is checked right after the build.
  if (builder.error()) return std::unexpected(BodyError{*builder.error()});
  // Depth first: the checks below recurse once per level.
  QUORREL_TRY(with_message(check_nesting(cond)));
  // The top level starts with no bound variables. kRefuse turns any `?` or `$` reference in a
  // binder position into a "stray macro" message.
  QUORREL_TRY(with_message(check_condition(cond, VarSet{}, SigilSlots::kRefuse)));
  QUORREL_TRY(with_message(check_leaf_closed(cond)));
  QUORREL_TRY(with_message(check_chain(cond, VarSet{})));
  return Temporal{std::move(cond), start, end};
}

// Unlike Temporal::parse, only check_nesting runs here, so sigil slots and free variables are
// allowed in the body.
[[nodiscard]] std::expected<TemporalMacroBody, BodyError> parse_macro_body(std::string_view body) {
  auto parsed = TemporalParser::read(Rule::temporal_macro_body_entry, body);
  if (!parsed) return std::unexpected(BodyError{enhance_temporal_error(parsed.error(), body)});
  QUORREL_ASSERT(parsed->roots().size() == 1, "temporal_macro_body_entry yields one pair");
  std::optional<peg::NodeRef> child = body_child(parsed->root());
  QUORREL_ASSERT(child.has_value(), "temporal_macro_body_entry contains an agg_expr or condition");

  TreeBuilder builder;
  // The variant's active member follows the node kind: a condition node gives Condition, and
  // anything else is built as AggExpr.
  if (child->is(Rule::condition)) {
    Condition cond = builder.build_condition(*child);
    if (builder.error()) return std::unexpected(BodyError{*builder.error()});
    QUORREL_TRY(with_message(check_nesting(cond)));
    return TemporalMacroBody{std::in_place_type<Condition>, std::move(cond)};
  }
  AggExpr agg = builder.build_agg_expr(*child);
  if (builder.error()) return std::unexpected(BodyError{*builder.error()});
  QUORREL_TRY(with_message(check_nesting(agg)));
  return TemporalMacroBody{std::in_place_type<AggExpr>, std::move(agg)};
}

}  // namespace quorrel::extension::temporal
