// A recursive-descent JSON reader over the bytes of the text.
//
// Each parse function starts at the byte it looks at and leaves `pos_` after
// what it read. The nesting depth is counted before a container is entered,
// so the recursion never goes deeper than kMaxJsonNesting frames. A failure
// records the problem and the byte it concerns; the message's line and column
// are computed from that byte only once, when the read has failed.
//
// Why not nlohmann's SAX reader with a depth counter: its start-of-container
// events carry no position, so the nesting limit could not be reported where
// it was hit, and it reports a syntax error after the whole offending token,
// in its own wording. The messages here name the problem in the context where
// it occurs (a list, an object, a string, a number) and the character where
// it occurs.
#include "src/authorize/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/base/assert.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"

namespace quorrel::authorize {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";

// An object switches from a linear scan for duplicate names to an index once
// it has this many members.
constexpr std::size_t kIndexedMembers = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The character that a one-letter escape stands for, or 0 for no escape.
char simple_escape(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] std::expected<JsonValue, JsonError> read() {
    skip_white_space();
    std::optional<JsonValue> value = parse_value(0);
    if (value) {
      skip_white_space();
      if (!at_end()) fail("trailing characters", pos_);
    }
    if (problem_.empty()) return std::move(*value);
    return std::unexpected(JsonError{message()});
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_white_space() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Records the first problem, at the byte `at` (the text's size when the
  // text ended too early). Always yields no value, so callers return it.
  std::nullopt_t fail(std::string_view problem, std::size_t at) {
    if (problem_.empty()) {
      problem_ = problem;
      problem_at_ = at;
    }
    return std::nullopt;
  }
  std::nullopt_t fail_eof(std::string_view problem) { return fail(problem, text_.size()); }
  // The same for the steps that answer whether they succeeded.
  bool refuse(std::string_view problem, std::size_t at) {
    fail(problem, at);
    return false;
  }
  bool refuse_eof(std::string_view problem) { return refuse(problem, text_.size()); }

  // "<problem> at line L column C", the place counted up to and including
  // the character that starts at the problem's byte. Columns count
  // characters: every byte that is not a UTF-8 continuation byte.
  std::string message() const {
    const std::size_t end = std::min(problem_at_ + 1, text_.size());
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < end; ++i) {
      const auto byte = static_cast<unsigned char>(text_[i]);
      if (byte == '\n') {
        ++line;
        column = 0;
      } else if ((byte & 0xC0) != 0x80) {
        ++column;
      }
    }
    return fmt::format("{} at line {} column {}", problem_, line, column);
  }

  // `depth` is the number of containers around the value.
  std::optional<JsonValue> parse_value(std::size_t depth) {
    if (at_end()) return fail_eof(kEofValue);
    switch (peek()) {
      case 'n':
        if (!parse_word("null")) return std::nullopt;
        return JsonValue();
      case 't':
        if (!parse_word("true")) return std::nullopt;
        return JsonValue(true);
      case 'f':
        if (!parse_word("false")) return std::nullopt;
        return JsonValue(false);
      case '"': {
        std::optional<std::string> s = parse_string();
        if (!s) return std::nullopt;
        return JsonValue(std::move(*s));
      }
      case '[':
      case '{':
        if (depth + 1 > kMaxJsonNesting) return fail("recursion limit exceeded", pos_);
        return peek() == '[' ? parse_array(depth + 1) : parse_object(depth + 1);
      default:
        if (peek() == '-' || is_digit(peek())) return parse_number();
        return fail("expected value", pos_);
    }
  }

  bool parse_word(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return refuse_eof(kEofValue);
      if (peek() != expected) return refuse("expected value", pos_);
      ++pos_;
    }
    return true;
  }

  // At '['.
  std::optional<JsonValue> parse_array(std::size_t depth) {
    ++pos_;
    JsonValue::Array items;
    skip_white_space();
    if (at_end()) return fail_eof(kEofList);
    if (peek() == ']') {
      ++pos_;
      return JsonValue(std::move(items));
    }
    while (true) {
      std::optional<JsonValue> item = parse_value(depth);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skip_white_space();
      if (at_end()) return fail_eof(kEofList);
      if (peek() == ']') {
        ++pos_;
        return JsonValue(std::move(items));
      }
      if (peek() != ',') return fail("expected `,` or `]`", pos_);
      ++pos_;
      skip_white_space();
      if (!at_end() && peek() == ']') return fail("trailing comma", pos_);
    }
  }

  // At '{'.
  std::optional<JsonValue> parse_object(std::size_t depth) {
    ++pos_;
    JsonValue::Object members;
    std::unordered_map<std::string, std::size_t> index;  // built for large objects
    skip_white_space();
    if (at_end()) return fail_eof(kEofObject);
    if (peek() == '}') {
      ++pos_;
      return JsonValue(std::move(members));
    }
    while (true) {
      // At the start of a member: after '{' or after ',' and white space.
      if (at_end()) return fail_eof(kEofValue);
      if (peek() != '"') return fail("key must be a string", pos_);
      std::optional<std::string> name = parse_string();
      if (!name) return std::nullopt;
      skip_white_space();
      if (at_end()) return fail_eof(kEofObject);
      if (peek() != ':') return fail("expected `:`", pos_);
      ++pos_;
      skip_white_space();
      std::optional<JsonValue> value = parse_value(depth);
      if (!value) return std::nullopt;
      put_member(members, index, std::move(*name), std::move(*value));
      skip_white_space();
      if (at_end()) return fail_eof(kEofObject);
      if (peek() == '}') {
        ++pos_;
        return JsonValue(std::move(members));
      }
      if (peek() != ',') return fail("expected `,` or `}`", pos_);
      ++pos_;
      skip_white_space();
      if (!at_end() && peek() == '}') return fail("trailing comma", pos_);
    }
  }

  // Adds a member, or replaces the value of an earlier one of that name.
  static void put_member(JsonValue::Object& members, std::unordered_map<std::string, std::size_t>& index,
                         std::string name, JsonValue value) {
    if (members.size() < kIndexedMembers) {
      for (JsonMember& m : members) {
        if (m.name == name) {
          m.value = std::move(value);
          return;
        }
      }
    } else {
      if (index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].name, i);
      }
      auto [it, inserted] = index.emplace(name, members.size());
      if (!inserted) {
        members[it->second].value = std::move(value);
        return;
      }
    }
    members.push_back(JsonMember{std::move(name), std::move(value)});
  }

  // At '"': the decoded contents of the string.
  std::optional<std::string> parse_string() {
    ++pos_;
    std::string out;
    while (true) {
      // Copy the run of plain ASCII characters in one go.
      const std::size_t start = pos_;
      while (!at_end()) {
        const auto byte = static_cast<unsigned char>(peek());
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
        ++pos_;
      }
      out.append(text_, start, pos_ - start);
      if (at_end()) return fail_eof(kEofString);
      const auto byte = static_cast<unsigned char>(peek());
      if (byte == '"') {
        ++pos_;
        return out;
      }
      if (byte < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      }
      if (byte == '\\') {
        if (!parse_escape(out)) return std::nullopt;
        continue;
      }
      char32_t cp = 0;
      const std::size_t len = decode_utf8_at(text_, pos_, cp);
      if (len == 0) return fail("invalid unicode code point", pos_);
      out.append(text_, pos_, len);
      pos_ += len;
    }
  }

  // At '\\' inside a string: appends the escaped character.
  bool parse_escape(std::string& out) {
    ++pos_;
    if (at_end()) return refuse_eof(kEofString);
    const char c = peek();
    ++pos_;
    if (c != 'u') {
      const char decoded = simple_escape(c);
      if (decoded == 0) return refuse("invalid escape", pos_ - 1);
      out.push_back(decoded);
      return true;
    }
    std::optional<char32_t> unit = parse_hex4();
    if (!unit) return false;
    char32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // A trailing surrogate with no leading one before it.
      return refuse("invalid unicode code point", pos_ - 1);
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Only the escape of a trailing surrogate may follow.
      constexpr std::string_view kLone = "lone leading surrogate in hex escape";
      if (at_end()) return refuse_eof(kEofString);
      if (peek() != '\\') return refuse(kLone, pos_);
      ++pos_;
      if (at_end()) return refuse_eof(kEofString);
      if (peek() != 'u') return refuse(kLone, pos_);
      ++pos_;
      std::optional<char32_t> low = parse_hex4();
      if (!low) return false;
      if (*low < 0xDC00 || *low > 0xDFFF) return refuse(kLone, pos_ - 1);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // The four hex digits of a \u escape.
  std::optional<char32_t> parse_hex4() {
    char32_t unit = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_eof(kEofString);
      const int digit = hex_digit_value(peek());
      if (digit < 0) return fail("invalid escape", pos_);
      unit = unit * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    return unit;
  }

  // At '-' or a digit. The grammar is -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  std::optional<JsonValue> parse_number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail_eof(kEofValue);
    if (!is_digit(peek())) return fail("invalid number", pos_);
    const std::size_t int_start = pos_;
    if (peek() == '0') {
      ++pos_;
      // A leading zero stands alone.
      if (!at_end() && is_digit(peek())) return fail("invalid number", pos_);
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    const std::size_t int_end = pos_;
    bool integer = true;
    if (!at_end() && peek() == '.') {
      integer = false;
      ++pos_;
      if (!digits()) return std::nullopt;
    }
    std::int64_t exponent = 0;  // clamped; only its sign and size matter
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++pos_;
      bool exp_negative = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        exp_negative = peek() == '-';
        ++pos_;
      }
      const std::size_t exp_start = pos_;
      if (!digits()) return std::nullopt;
      for (std::size_t i = exp_start; i < pos_ && exponent < 1'000'000'000; ++i) {
        exponent = exponent * 10 + (text_[i] - '0');
      }
      if (exp_negative) exponent = -exponent;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (integer) {
      if (std::optional<JsonValue> n = integer_value(text_.substr(int_start, int_end - int_start), negative)) {
        return n;
      }
    }
    double x = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), x);
    QUORREL_ASSERT(end == token.data() + token.size() && (ec == std::errc() || ec == std::errc::result_out_of_range),
                   "a JSON number token reads whole as a double");
    if (ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(int_start, int_end, exponent) > 0) {
        return fail("number out of range", pos_ - 1);
      }
      x = negative ? -0.0 : 0.0;  // too small: underflows to zero
    }
    return JsonValue(x);
  }

  // One or more digits.
  bool digits() {
    if (at_end()) return refuse_eof(kEofValue);
    if (!is_digit(peek())) return refuse("invalid number", pos_);
    while (!at_end() && is_digit(peek())) ++pos_;
    return true;
  }

  // An integer literal's value when it fits a Long, or is above the Long
  // range within the unsigned 64-bit range; none otherwise.
  static std::optional<JsonValue> integer_value(std::string_view digits, bool negative) {
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    constexpr auto kLongMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
      if (magnitude > kLongMax + 1) return std::nullopt;
      // -(magnitude) computed in unsigned arithmetic, so -2^63 does not overflow.
      return JsonValue(static_cast<std::int64_t>(~magnitude + 1));
    }
    if (magnitude <= kLongMax) return JsonValue(static_cast<std::int64_t>(magnitude));
    return JsonValue(magnitude);
  }

  // The decimal exponent, plus one, of the first non-zero digit of a number
  // whose integer digits are [int_start, int_end) (the fraction, if any,
  // follows after a point) and whose exponent is `exponent`: positive for
  // numbers of magnitude 1 or more. Only called for numbers that are out of
  // the double range, which have a non-zero digit.
  std::int64_t decimal_magnitude(std::size_t int_start, std::size_t int_end, std::int64_t exponent) const {
    std::int64_t place = 0;
    if (text_[int_start] != '0') {
      place = static_cast<std::int64_t>(int_end - int_start);
    } else {
      // 0.000ddd: each zero after the point lowers the magnitude by one.
      for (std::size_t i = int_end + 1; i < text_.size() && text_[i] == '0'; ++i) --place;
    }
    return place + exponent;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view problem_;  // empty while no problem was found
  std::size_t problem_at_ = 0;
};

}  // namespace

std::expected<JsonValue, JsonError> read_json(std::string_view text) { return Reader(text).read(); }

std::string float_text(double x) {
  QUORREL_ASSERT(std::isfinite(x), "only finite numbers have a JSON text");
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  // The shortest round-trip digits, as d.ddde±XX.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::abs(x), std::chars_format::scientific);
  QUORREL_ASSERT(ec == std::errc(), "a double's shortest scientific text fits 64 bytes");
  const std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out = x < 0 ? "-" : "";
  const auto n = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const int int_digits = exponent + 1;
      if (n <= int_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(int_digits - n), '0');
        out += ".0";
      } else {
        out.append(digits, 0, static_cast<std::size_t>(int_digits));
        out += '.';
        out.append(digits, static_cast<std::size_t>(int_digits));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  return out;
}

}  // namespace quorrel::authorize
