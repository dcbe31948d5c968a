// The trace reader works line by line and section by section with plain
// scanning, no grammar: each section is cut out by its closing parenthesis
// (the scope section by the first ")", the others by the matching one), and
// argument lists and values are split at top-level commas and colons. Values
// recurse only through sets and records, and a value deeper than
// kMaxLoggedValueDepth is refused before any work, so the recursion is
// bounded whatever the input.
#include "src/interpreter/log_parse.h"
#include "src/interpreter/log_parse_internal.h"

#include <fmt/format.h>

#include <cstdint>
#include <unordered_set>

#include "platform/base/assert.h"
#include "platform/base/text.h"
#include "platform/base/try.h"
#include "platform/base/utf8.h"

namespace quorrel::interpreter::log_parse {
namespace {

std::unexpected<TraceError> fail(std::string message) { return std::unexpected(TraceError{std::move(message)}); }

// The length of the white-space character at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  char32_t cp;
  std::size_t len = decode_utf8_at(s, i, cp);
  return len != 0 && is_white_space(cp) ? len : 0;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// Reads a signed 64-bit integer: an optional sign, then one or more ASCII
// digits, within range.
std::optional<std::int64_t> read_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(value, c - '0', &value) : __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A floating-point literal: optional sign, digits with exactly one point and
// at least one digit, then an optional exponent (e or E, optional sign, one
// or more digits). The magnitude is not limited.
bool is_float_literal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (is_digit(text[i])) {
      ++digits;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!point || digits == 0) return false;
  if (i == text.size()) return true;
  if (text[i] != 'e' && text[i] != 'E') return false;
  ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

// Removes one opening and one closing double quote, when present. (Removing
// whole runs would eat the quote of an escaped \" at the end.)
std::string_view strip_one_quote(std::string_view text) {
  if (!text.empty() && text.front() == '"') text.remove_prefix(1);
  if (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// The first occurrence of `::"` from which a walk over the bytes (a backslash
// skips itself and the next byte) meets its first unskipped double quote at
// the last character of the text.
std::optional<std::size_t> qualifying_entity_sep(std::string_view text) {
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find("::\"", from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 3;
    while (i < text.size()) {
      if (text[i] == '\\') {
        i += 2;
        continue;
      }
      if (text[i] == '"') break;
      ++i;
    }
    if (i == text.size() - 1) return at;
    from = at + 3;
  }
}

// The scanning state shared by the three top-level scanners.
struct Scanner {
  bool quoted = false;
  bool escaped = false;
  long depth = 0;

  // Advances over `c`; returns true when `c` is outside quotes and is not a
  // quote itself (so it may split).
  bool step(char c) {
    if (quoted) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      return false;
    }
    switch (c) {
      case '"': quoted = true; return false;
      case '(':
      case '[':
      case '{': ++depth; return false;
      case ')':
      case ']':
      case '}': --depth; return false;
      default: return true;
    }
  }
};

// Named entries collected in text order: a repeated name is refused as it is
// added, and the map is sorted once at the end (inserting each entry into a
// sorted map would cost quadratic time on a long line).
template <class Map>
class UniqueEntries {
 public:
  UniqueEntries() { entries_.reserve(8); }

  using Mapped = typename Map::mapped_type;
  // False, adding nothing, when the name was added before.
  bool add(std::string name, Mapped value) {
    if (entries_.size() < kLinearLimit) {
      for (const auto& entry : entries_) {
        if (entry.first == name) return false;
      }
    } else {
      if (names_.empty()) {
        for (const auto& entry : entries_) names_.insert(entry.first);
      }
      if (!names_.insert(name).second) return false;
    }
    entries_.emplace_back(std::move(name), std::move(value));
    return true;
  }
  Map finish() && { return Map::from_entries(std::move(entries_)); }

 private:
  // Short lists (nearly all of them) are searched; longer ones hashed.
  static constexpr std::size_t kLinearLimit = 16;
  std::unordered_set<std::string> names_;
  std::vector<std::pair<std::string, Mapped>> entries_;
};

std::string line_error(std::size_t line, std::string_view message) { return fmt::format("line {}: {}", line, message); }

// One entry of an entities section, stored into `entities`.
std::optional<TraceError> read_entity_entry(std::string_view entry, UniqueEntries<EntityRecords>& entities) {
  // 1. The first "{" outside quotes at depth 0.
  std::size_t open = std::string_view::npos;
  {
    Scanner scan;
    for (std::size_t i = 0; i < entry.size(); ++i) {
      if (!scan.quoted && entry[i] == '{' && scan.depth == 0) {
        open = i;
        break;
      }
      scan.step(entry[i]);
    }
  }
  if (open == std::string_view::npos) {
    return TraceError{fmt::format("entities entry `{}` missing an attribute record `{{ ... }}`", entry)};
  }
  // 2. The key before it, ending with ":".
  std::string_view head = trim_end(entry.substr(0, open));
  if (head.empty() || head.back() != ':') {
    return TraceError{fmt::format("entities entry `{}` missing `:` before `{{`", entry)};
  }
  std::string_view key = trim(head.substr(0, head.size() - 1));
  // 3. The "}" closing the record, counting only braces outside quotes (the
  // scanner tracks the quotes; its bracket depth is not used here).
  std::size_t close = std::string_view::npos;
  {
    Scanner scan;
    long count = 0;
    for (std::size_t i = open; i < entry.size(); ++i) {
      const char c = entry[i];
      const bool quoted = scan.quoted;
      scan.step(c);
      if (quoted || c == '"') continue;
      if (c == '{') {
        ++count;
      } else if (c == '}' && --count == 0) {
        close = i;
        break;
      }
    }
  }
  if (close == std::string_view::npos) {
    return TraceError{fmt::format("entities entry `{}` has an unterminated `{{ ... }}`", entry)};
  }
  // 4. The record, then 5. the parents, then 6. the key.
  auto record = parse_value_depth(entry.substr(open, close + 1 - open), 0);
  if (!record) return record.error();
  QUORREL_ASSERT(record->as_record() != nullptr, "a braced logged value reads as a record");
  EntityRecord out;
  out.attrs = *record->as_record();

  std::string_view tail = trim(entry.substr(close + 1));
  if (!tail.empty()) {
    if (tail.size() < 2 || !starts_with(tail, "in")) {
      return TraceError{
          fmt::format("entities entry `{}` has trailing text after its record; expected `in [ ... ]`, "
                      "found `{}`",
                      key, tail)};
    }
    std::string_view list = trim_start(tail.substr(2));
    if (list.size() < 2 || list.front() != '[' || list.back() != ']') {
      return TraceError{
          fmt::format("entities entry `{}` parents must be a bracketed list `in [ ... ]`, found `{}`", key, list)};
    }
    for (std::string_view piece : split_top_level(list.substr(1, list.size() - 2))) {
      piece = trim(piece);
      if (piece.empty()) continue;
      auto parent = parse_value_depth(piece, 0);
      if (!parent) return parent.error();
      if (!parent->as_entity()) {
        return TraceError{
            fmt::format("entities entry `{}` parent `{}` is not an entity ref `Ns::Type::\"id\"`", key, piece)};
      }
      out.parents.push_back(std::move(*parent));
    }
  }
  auto entity = parse_value_depth(key, 0);
  if (!entity) return entity.error();
  if (!entity->as_entity()) {
    return TraceError{fmt::format("entities entry `{}` key is not an entity ref `Ns::Type::\"id\"`", key)};
  }
  std::optional<std::string> uid = value::value_uid_string(*entity);
  QUORREL_ASSERT(uid.has_value(), "a Value::Entity always renders to a uid string");
  if (!entities.add(std::move(*uid), std::move(out))) {
    return TraceError{fmt::format("entities envelope has a duplicate uid `{}`", key)};
  }
  return std::nullopt;
}

// A trace usually repeats a request's inputs in its fields and its request
// context, and its principal and resource in the fields "callerPrincipal" and
// "callerResource" (the request event holds them so). Equal values are made
// to share their payload, as the request event's do, so a logged trace costs
// what the live requests cost. Invisible to readers: values are copied on
// write, and only structurally equal values (decimal texts byte for byte)
// are joined.
void share_repeated_values(Event& event) {
  Fields& context = event.data.request_context;
  for (auto it = event.data.fields.begin(); it != event.data.fields.end(); ++it) {
    auto in_context = context.find(it->first);
    if (in_context != context.end() && in_context->second == it->second) it->second = in_context->second;
  }
  auto share_scope = [&](std::optional<Value>& scope, std::string_view field) {
    if (!scope) return;
    auto it = event.data.fields.find(field);
    if (it != event.data.fields.end() && it->second == *scope) scope = it->second;
  };
  share_scope(event.scope.principal, "callerPrincipal");
  share_scope(event.scope.resource, "callerResource");
}

// Reads one trimmed, non-empty event line.
[[nodiscard]] std::expected<Event, TraceError> read_event_line(std::string_view line) {
  if (!starts_with(line, "@")) return fail("timepoint must start with `@`");
  std::size_t i = 1;
  std::size_t space = 0;
  while (i < line.size()) {
    space = space_at(line, i);
    if (space != 0) break;
    ++i;
  }
  if (i == line.size()) return fail("expected whitespace after timestamp");
  std::string_view stamp = line.substr(1, i - 1);
  std::optional<std::int64_t> timestamp = read_i64(stamp);
  if (!timestamp) return fail(fmt::format("bad timestamp `{}`", stamp));
  std::string_view rest = trim(line.substr(i + space));

  Event event;
  event.timestamp = *timestamp;

  if (starts_with(rest, "scope(")) {
    std::string_view inner = rest.substr(6);
    std::size_t close = inner.find(')');
    if (close == std::string_view::npos) return fail("scope missing `)`");
    auto args = QUORREL_TRY(parse_args(inner.substr(0, close)));
    if (auto it = args.find("principal"); it != args.end()) event.scope.principal = it->second;
    if (auto it = args.find("resource"); it != args.end()) event.scope.resource = it->second;
    rest = trim(inner.substr(close + 1));
  }
  if (starts_with(rest, "entities(")) {
    std::string_view inner = rest.substr(9);
    std::optional<std::size_t> close = matching_paren(inner);
    if (!close) return fail("entities missing `)`");
    UniqueEntries<EntityRecords> entities;
    for (std::string_view piece : split_top_level(inner.substr(0, *close))) {
      piece = trim(piece);
      if (piece.empty()) continue;
      if (auto error = read_entity_entry(piece, entities)) return std::unexpected(std::move(*error));
    }
    event.data.entities = std::move(entities).finish();
    rest = trim(inner.substr(*close + 1));
  }
  if (starts_with(rest, "request_context(")) {
    std::string_view inner = rest.substr(16);
    std::optional<std::size_t> close = matching_paren(inner);
    if (!close) return fail("request_context missing `)`");
    auto args = QUORREL_TRY(parse_args(inner.substr(0, *close)));
    event.data.request_context = std::move(args);
    rest = trim(inner.substr(*close + 1));
  }

  std::size_t open = rest.find('(');
  if (open == std::string_view::npos) return fail("event missing `(`");
  std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return fail("event missing `)`");
  if (close < open) return fail("event group `(` and `)` are out of order");
  auto head = QUORREL_TRY(parse_event_head(trim(rest.substr(0, open))));
  auto fields = QUORREL_TRY(parse_args(rest.substr(open + 1, close - open - 1)));
  event.data.set_head(std::move(head));
  event.data.fields = std::move(fields);
  share_repeated_values(event);
  return event;
}

}  // namespace

std::vector<std::string_view> split_top_level(std::string_view text) {
  std::vector<std::string_view> pieces;
  Scanner scan;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (scan.step(text[i]) && text[i] == ',' && scan.depth == 0) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::optional<std::pair<std::string_view, std::string_view>> split_top_level_once(std::string_view text) {
  Scanner scan;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (scan.step(text[i]) && text[i] == ':' && scan.depth == 0) {
      return std::pair{text.substr(0, i), text.substr(i + 1)};
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> matching_paren(std::string_view text) {
  Scanner scan;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!scan.quoted && text[i] == ')' && scan.depth == 0) return i;
    scan.step(text[i]);
  }
  return std::nullopt;
}

std::string unquote(std::string_view text) { return unescape(strip_one_quote(trim(text))); }

[[nodiscard]] std::expected<Fields, TraceError> parse_args(std::string_view text) {
  UniqueEntries<Fields> args;
  for (std::string_view piece : split_top_level(text)) {
    piece = trim(piece);
    if (piece.empty()) continue;
    auto parts = split_top_level_once(piece);
    if (!parts) return fail(fmt::format("argument `{}` missing `:`", piece));
    std::string_view name = trim(parts->first);
    auto value = QUORREL_TRY(parse_value_depth(parts->second, 0));
    if (!args.add(std::string(name), std::move(value))) {
      return fail(fmt::format("duplicate field `{}`", name));
    }
  }
  return std::move(args).finish();
}

[[nodiscard]] std::expected<Value, TraceError> parse_value_depth(std::string_view text, std::size_t depth) {
  if (depth > kMaxLoggedValueDepth) {
    return fail(fmt::format("logged value nested deeper than the limit of {}", kMaxLoggedValueDepth));
  }
  text = trim(text);
  if (text.empty()) return Value::string("");
  if (text == "null") return Value::null();
  if (text == "true") return Value::boolean(true);
  if (text == "false") return Value::boolean(false);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    SetItems items;
    for (std::string_view piece : split_top_level(text.substr(1, text.size() - 2))) {
      piece = trim(piece);
      if (piece.empty()) continue;
      auto item = QUORREL_TRY(parse_value_depth(piece, depth + 1));
      items.push_back(std::move(item));
    }
    return Value::set(std::move(items));
  }
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    UniqueEntries<Fields> fields;
    for (std::string_view piece : split_top_level(text.substr(1, text.size() - 2))) {
      piece = trim(piece);
      if (piece.empty()) continue;
      auto parts = split_top_level_once(piece);
      if (!parts) return fail(fmt::format("object field `{}` missing `:`", piece));
      std::string name = unescape(strip_one_quote(trim(parts->first)));
      auto value = QUORREL_TRY(parse_value_depth(parts->second, depth + 1));
      if (!fields.add(name, std::move(value))) {
        return fail(fmt::format("record has a duplicate field `{}`", name));
      }
    }
    return Value::record(std::move(fields).finish());
  }
  if (text.back() == '"') {
    if (std::optional<std::size_t> at = qualifying_entity_sep(text)) {
      std::string_view id = text.substr(*at + 3, text.size() - (*at + 3) - 1);
      return Value::entity(std::string(text.substr(0, *at)), unescape(id));
    }
  }
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return Value::string(unescape(text.substr(1, text.size() - 2)));
  }
  if (std::optional<std::int64_t> n = read_i64(text)) return Value::long_value(*n);
  if (text.find('.') != std::string_view::npos && is_float_literal(text)) {
    return Value::decimal(std::string(text));
  }
  return Value::string(std::string(text));
}

[[nodiscard]] std::expected<EventHead, TraceError> parse_event_head(std::string_view head) {
  std::size_t sep = head.find("::\"");
  if (sep == std::string_view::npos) {
    return fail(fmt::format("event head `{}` is missing a quoted action id", head));
  }
  std::size_t i = sep + 3;
  while (i < head.size() && head[i] != '"') i += head[i] == '\\' ? 2 : 1;
  if (i >= head.size()) {
    return fail(fmt::format("event head `{}` has an unterminated action id", head));
  }
  EventHead out;
  std::string_view path = head.substr(0, sep);
  std::size_t start = 0;
  while (true) {
    std::size_t at = path.find("::", start);
    out.action_path.emplace_back(path.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  out.action = unescape(head.substr(sep + 3, i - sep - 3));
  std::string_view after = trim(head.substr(i + 1));
  std::string_view kind = starts_with(after, "::") ? trim(after.substr(2)) : std::string_view();
  if (kind.empty()) {
    return fail(fmt::format("event head `{}` is missing a `::kind` segment", head));
  }
  out.kind = std::string(kind);
  return out;
}

[[nodiscard]] std::expected<std::vector<Event>, TraceError> parse_trace(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<Event> events;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) continue;
    auto event = read_event_line(line);
    if (!event) return fail(line_error(number, event.error().message));
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace quorrel::interpreter::log_parse
