/*
 * Turns a failure of the grammar run into a single message line. format_parse_error passes on a
 * message the failure already carries. Otherwise it reads the token at the failure position with
 * extract_token and tries the targeted cases: a policy keyword without the scope's parenthesis, a
 * macro definition without its parameter list, and a `{` or end of input after a `)`. Failing
 * those it falls back to "unexpected token" or "unexpected end of input", naming the expected
 * rules only when there are one to three distinct display names.
 */
#include "src/parser/errors_internal.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/base/text.h"
#include "src/parser/error_text_internal.h"
#include "src/parser/grammar.h"
#include "src/parser/helpers_internal.h"

namespace quorrel::parser {
namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// UTF-8 continuation bytes have the form 10xxxxxx; no token can start at one.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether the rule's id is among the rules the failure expected.
bool expects(const peg::Failure& failure, Rule rule) {
  const peg::RuleId id = peg::rule_id(rule);
  return std::find(failure.expected.begin(), failure.expected.end(), id) != failure.expected.end();
}

std::string join(const std::vector<std::string_view>& texts) {
  std::string out;
  for (std::string_view t : texts) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// Whether the text before `pos`, without its trailing white space, ends with `)`.
bool follows_close_paren(std::string_view text, std::size_t pos) {
  const std::string_view before = trim_end(text.substr(0, std::min(pos, text.size())));
  return !before.empty() && before.back() == ')';
}

// Case a: `permit principal ...` without the scope's parenthesis.
std::optional<std::string> missing_scope_paren(const std::string& token, const peg::Failure& failure,
                                               std::string_view text) {
  // Applies only when the failure is at the top level, where a policy was expected.
  if ((token != "permit" && token != "forbid") || !expects(failure, Rule::policies)) return std::nullopt;
  const std::size_t after = std::min<std::size_t>(failure.pos + token.size(), text.size());
  const std::string_view rest = trim_start(text.substr(after));
  // A parenthesis after the keyword means the failure lies elsewhere.
  if (!rest.empty() && rest.front() == '(') return std::nullopt;
  std::string found = "end of input";
  if (!rest.empty()) {
    if (auto t = extract_token(rest, 0)) found = *t;
  }
  return fmt::format("expected `(` after `{}` to begin the scope, found `{}`", token, found);
}

// Case b: `def cedar m {...}` without the parameter list.
std::optional<std::string> missing_param_list(const std::string& token, const peg::Failure& failure,
                                              std::string_view text) {
  if (token != "def" || !expects(failure, Rule::policies)) return std::nullopt;
  const std::string_view rest = trim_start(text.substr(std::min<std::size_t>(failure.pos, text.size())));
  const std::vector<std::string_view> pieces = split_pieces(rest);
  // At least "def", the kind and a name are needed; the fourth piece, if any, is the uncut rest.
  if (pieces.size() < 3 || pieces[0] != "def" || (pieces[1] != "cedar" && pieces[1] != "temporal")) {
    return std::nullopt;
  }
  const std::string_view name = pieces[2];
  // name is a view into rest, so the pointer difference gives its offset: in "def cedar m {" the
  // name starts at 10 and ends at 11.
  const std::size_t name_end = static_cast<std::size_t>(name.data() - rest.data()) + name.size();
  const std::string_view after = trim_start(rest.substr(name_end));
  if (!after.empty() && after.front() == '(') return std::nullopt;
  const std::string found = after.empty() ? end_of_input_text() : char_text(after);
  return fmt::format("expected `(` after macro name `{}`, found `{}`", name, found);
}

}  // namespace

std::optional<std::string> extract_token(std::string_view text, std::size_t offset) {
  // No token is read past the end of the text or in the middle of a multi-byte character.
  if (offset >= text.size() || is_continuation_byte(text[offset])) return std::nullopt;
  const std::string_view rest = text.substr(offset);
  const char c = rest.front();
  auto run = [&](std::size_t from, auto pred) {
    std::size_t end = from;
    while (end < rest.size() && pred(rest[end])) ++end;
    return std::string(rest.substr(0, end));
  };
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return run(0, is_word_char);
  if (c == '?') return run(1, is_word_char);
  if (c >= '0' && c <= '9') return run(0, [](char d) { return d >= '0' && d <= '9'; });
  if (c == '"') return std::string(string_token(rest));
  // The two-byte operators are matched before falling back to a single character.
  if (rest.size() >= 2) {
    const std::string_view two = rest.substr(0, 2);
    for (std::string_view op : {"::", "==", "!=", "<=", ">=", "||", "&&"}) {
      if (two == op) return std::string(two);
    }
  }
  return char_text(rest);
}

std::string format_parse_error(const peg::Failure& failure, std::string_view text) {
  // A message the failure already carries wins over every case below.
  if (failure.message) return *failure.message;
  const std::size_t pos = static_cast<std::size_t>(failure.pos);
  const std::optional<std::string> token = extract_token(text, pos);

  if (token) {
    if (auto m = missing_scope_paren(*token, failure, text)) return *m;
    if (auto m = missing_param_list(*token, failure, text)) return *m;
    // A `{` just after a `)` suggests a condition body written without `when` or `unless`.
    if (*token == "{" && follows_close_paren(text, pos)) {
      return "expected `when` or `unless` before `{`; condition bodies must be preceded by a keyword";
    }
  } else if (follows_close_paren(text, pos)) {
    return "unexpected end of input; expected `;` to end the policy, or `when`/`unless` to add a "
           "condition";
  }

  if (!failure.unexpected.empty()) {
    if (token) return fmt::format("unexpected token `{}`", *token);
    std::vector<std::string_view> shown;
    for (Rule r : failure.unexpected_as<Rule>()) shown.push_back(rule_display(r));
    return fmt::format("unexpected {}", join(shown));
  }
  if (failure.expected.empty()) {
    if (token) return fmt::format("unexpected token `{}`", *token);
    return "unexpected end of input";
  }
  std::vector<std::string_view> shown;
  for (Rule r : failure.expected_as<Rule>()) shown.push_back(rule_display(r));
  // Different rules can share a display name, so the names are sorted and each appears once.
  if (shown.size() >= 2) {
    std::sort(shown.begin(), shown.end());
    shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  }
  // Four or more names are too many to list, so the message falls back to the generic form.
  if (shown.size() >= 4) {
    if (token) return fmt::format("unexpected token `{}`", *token);
    return "unexpected end of input";
  }
  if (token) return fmt::format("unexpected token `{}`, expected {}", *token, join(shown));
  return fmt::format("unexpected end of input, expected {}", join(shown));
}

}  // namespace quorrel::parser
