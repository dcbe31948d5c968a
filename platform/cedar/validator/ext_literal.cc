/*
 * Checks the string arguments of Cedar's decimal, ip, datetime and duration constructors without
 * building their values. check_extension_literal picks a checker by constructor name and turns a
 * refusal into an ExtLiteralError with message and help text. Each checker is a hand-written
 * scanner over the bytes, doing range checks in 128-bit arithmetic so that long digit runs cannot
 * overflow. Names other than these four pass unchecked.
 */
#include "platform/cedar/validator/ext_literal.h"

#include <cstdint>
#include <vector>

#include "platform/base/text.h"
#include "platform/cedar/escape.h"

namespace cedar::validation {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Wraps the escaped text as `"..."` in backticks, the form in which the messages quote the
// literal.
std::string quoted(std::string_view text) { return "`\"" + escape_debug(text) + "\"`"; }

// Malformed covers any shape error; the other two are told apart so the help text can name the
// exact limit.
enum class DecimalCheck : std::uint8_t { Valid, Malformed, TooManyFractionalDigits, OutOfRange };

// Shape is judged before the fractional digit count, and the count before range, so "1.23456"
// reports too many digits even if its value is also out of range.
DecimalCheck check_decimal(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') neg = true, ++i;
  std::size_t int_start = i;
  while (i < s.size() && digit(s[i])) ++i;
  // No integer digits (".5") or no '.' after them ("12") is malformed.
  if (i == int_start || i >= s.size() || s[i] != '.') return DecimalCheck::Malformed;
  std::string_view int_part = s.substr(int_start, i - int_start);
  ++i;
  std::size_t frac_start = i;
  while (i < s.size() && digit(s[i])) ++i;
  // Trailing non-digits ("1.5x") or an empty fraction ("1.") are malformed.
  if (i != s.size() || i == frac_start) return DecimalCheck::Malformed;
  std::string_view frac = s.substr(frac_start);
  if (frac.size() > 4) return DecimalCheck::TooManyFractionalDigits;
  // value * 10^4 must fit in i64 (negative side one larger).
  unsigned __int128 v = 0;
  for (char c : int_part) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Once the integer part passes 2^64 the value is out of range anyway; stopping here keeps the
    // 128-bit value from overflowing on a long run of digits.
    if (v > (static_cast<unsigned __int128>(1) << 64)) return DecimalCheck::OutOfRange;
  }
  // Scales to units of 10^-4, padding missing fractional digits with zeros: "1.5" gives 1, then
  // 15, 150, 1500, 15000.
  for (std::size_t k = 0; k < 4; ++k) v = v * 10 + (k < frac.size() ? static_cast<unsigned>(frac[k] - '0') : 0);
  // The negative bound is one larger, so "-922337203685477.5808" (v = 2^63) passes while the same
  // text without '-' is out of range.
  unsigned __int128 limit =
      neg ? (static_cast<unsigned __int128>(1) << 63) : ((static_cast<unsigned __int128>(1) << 63) - 1);
  return v > limit ? DecimalCheck::OutOfRange : DecimalCheck::Valid;
}

// Reads an unsigned decimal of 1 to 5 digits no greater than max; out is written only on success.
bool parse_u(std::string_view s, unsigned max, bool allow_leading_zero, unsigned& out) {
  if (s.empty() || s.size() > 5) return false;
  // With leading zeros refused, "0" alone still passes but "01" does not.
  if (!allow_leading_zero && s.size() > 1 && s[0] == '0') return false;
  unsigned v = 0;
  for (char c : s) {
    if (!digit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// Splits on every '.', so an empty part ("1..2.3") fails parse_u; exactly four parts are needed.
bool ipv4(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view p = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    unsigned v;
    // Each part is at most three digits, at most 255, with no leading zero, so "256" and "010"
    // both fail.
    if (p.size() > 3 || !parse_u(p, 255, false, v)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool hex(char c) { return quorrel::hex_digit_value(c) >= 0; }

bool ipv6(std::string_view s) {
  // Groups of 1-4 hex digits, at most one `::`, optionally an IPv4 tail.
  std::size_t dc = s.find("::");
  // A second `::` anywhere after the first refuses the text, ":::" included.
  if (dc != std::string_view::npos && s.find("::", dc + 1) != std::string_view::npos) return false;
  // Counts the colon-separated groups of one side of the `::`; an empty side counts zero groups,
  // while an empty group inside a side fails. A dotted last group is checked as IPv4 and counts as
  // two groups.
  auto groups = [](std::string_view part, int& count, bool allow_v4_tail) {
    count = 0;
    if (part.empty()) return true;
    std::size_t start = 0;
    while (true) {
      std::size_t colon = part.find(':', start);
      std::string_view g = part.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (colon == std::string_view::npos && allow_v4_tail && g.find('.') != std::string_view::npos) {
        if (!ipv4(g)) return false;
        count += 2;
        return true;
      }
      if (g.empty() || g.size() > 4) return false;
      for (char c : g) {
        if (!hex(c)) return false;
      }
      ++count;
      if (colon == std::string_view::npos) return true;
      start = colon + 1;
    }
  };
  int n1 = 0, n2 = 0;
  // Without `::` exactly eight groups are needed.
  if (dc == std::string_view::npos) return groups(s, n1, true) && n1 == 8;
  if (!groups(s.substr(0, dc), n1, false) || !groups(s.substr(dc + 2), n2, true)) return false;
  // With `::` the two sides hold at most seven groups, since the `::` stands for at least one zero
  // group: "ffee::" is 1 + 0.
  return n1 + n2 <= 7;
}

// The address is the text before the first '/'; a colon in it selects the IPv6 rules, otherwise
// IPv4.
bool check_ip(std::string_view s) {
  std::size_t slash = s.find('/');
  std::string_view addr = s.substr(0, slash);
  bool v4 = addr.find(':') == std::string_view::npos;
  // IPv6 text with an embedded IPv4 tail is refused, as Cedar refuses it.
  if (!v4 && addr.find('.') != std::string_view::npos) return false;
  if (v4 ? !ipv4(addr) : !ipv6(addr)) return false;
  if (slash == std::string_view::npos) return true;
  unsigned prefix;
  std::string_view p = s.substr(slash + 1);
  return p.size() <= 3 && parse_u(p, v4 ? 32 : 128, false, prefix);
}

// Reads exactly n digits starting at at, failing if the text is too short or any byte is not a
// digit.
bool fixed_digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!digit(s[i])) return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  out = v;
  return true;
}

// Each s[...] read comes after a length check earlier in the same condition, relying on
// left-to-right evaluation of ||.
bool check_datetime(std::string_view s) {
  unsigned y, mo, d;
  if (!fixed_digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !fixed_digits(s, 5, 2, mo) || s[7] != '-' ||
      !fixed_digits(s, 8, 2, d)) {
    return false;
  }
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Day limits follow the Gregorian leap rule: 2024-02-29 and 2000-02-29 pass, 1900-02-29 fails.
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  if (s.size() == 10) return true;
  unsigned h, mi, se;
  if (s[10] != 'T' || !fixed_digits(s, 11, 2, h) || s.size() < 19 || s[13] != ':' || !fixed_digits(s, 14, 2, mi) ||
      s[16] != ':' || !fixed_digits(s, 17, 2, se)) {
    return false;
  }
  if (h > 23 || mi > 59 || se > 59) return false;
  std::size_t i = 19;
  // Optional milliseconds are exactly three digits after '.'.
  if (i < s.size() && s[i] == '.') {
    unsigned ms;
    if (!fixed_digits(s, i + 1, 3, ms)) return false;
    i += 4;
  }
  // A time must be followed by a zone, either 'Z' ending the text or a sign and four digits, so
  // "2024-01-01T10:00:00" alone fails.
  if (i >= s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  unsigned oh, om;
  if (!fixed_digits(s, i + 1, 2, oh) || !fixed_digits(s, i + 3, 2, om) || i + 5 != s.size()) return false;
  // Offsets go up to 2359: hour below 24, minute below 60.
  return oh < 24 && om < 60;
}

// Sums the pairs in milliseconds in 128 bits, refusing the text once the total can no longer fit a
// signed 64-bit count.
bool check_duration(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') neg = true, ++i;
  if (i >= s.size()) return false;
  static constexpr std::string_view kUnits[] = {"d", "h", "m", "s", "ms"};
  static constexpr std::int64_t kMs[] = {86400000, 3600000, 60000, 1000, 1};
  int next_unit = 0;
  __int128 total = 0;
  while (i < s.size()) {
    std::size_t start = i;
    __int128 q = 0;
    while (i < s.size() && digit(s[i])) {
      q = q * 10 + (s[i] - '0');
      // Quantities beyond 2^64 stop early so q * kMs[unit] stays well inside 128 bits.
      if (q > (static_cast<__int128>(1) << 64)) return false;
      ++i;
    }
    // A unit with no digits before it ("d") or digits with no unit after them ("5") fail.
    if (i == start || i >= s.size()) return false;
    int unit = -1;
    // "ms" is tried before the one-letter units so that "50ms" is not read as 50 minutes.
    if (s.substr(i, 2) == "ms") {
      unit = 4, i += 2;
    } else {
      for (int u = 0; u < 4; ++u) {
        if (s[i] == kUnits[u][0]) unit = u;
      }
      if (unit < 0) return false;
      ++i;
    }
    // Units must follow d, h, m, s, ms order, each at most once: "1h1d" and "1s1s" fail.
    if (unit < next_unit) return false;
    next_unit = unit + 1;
    total += q * kMs[unit];
    if (total > (static_cast<__int128>(1) << 64)) return false;
  }
  // As for decimal, the negative side allows one more.
  __int128 limit = neg ? (static_cast<__int128>(1) << 63) : ((static_cast<__int128>(1) << 63) - 1);
  return total <= limit;
}

}  // namespace

// Each of the four names returns on all of its paths; any other name falls through to the final
// nullopt.
std::optional<ExtLiteralError> check_extension_literal(std::string_view name, std::string_view text) {
  if (name == "decimal") {
    switch (check_decimal(text)) {
      case DecimalCheck::Valid: return std::nullopt;
      case DecimalCheck::TooManyFractionalDigits:
        return ExtLiteralError{"failed to parse as a decimal value: " + quoted(text), "at most 4 digits are supported"};
      case DecimalCheck::OutOfRange:
        return ExtLiteralError{"failed to parse as a decimal value: " + quoted(text),
                               "the value must be in range -922337203685477.5808 to 922337203685477.5807"};
      case DecimalCheck::Malformed:
        return ExtLiteralError{
            "failed to parse as a decimal value: " + quoted(text),
            "valid decimal strings look like `12.34`: digits are required on both sides of `.`, up to 4 fractional "
            "digits are allowed, and the value must be in range -922337203685477.5808 to 922337203685477.5807"};
    }
  }
  if (name == "ip") {
    if (check_ip(text)) return std::nullopt;
    return ExtLiteralError{"failed to parse as IP address: " + quoted(text),
                           "valid IP strings are IPv4/IPv6 addresses or CIDR ranges like `127.0.0.1`, "
                           "`127.0.0.1/24`, or `ffee::/64`"};
  }
  if (name == "datetime") {
    if (check_datetime(text)) return std::nullopt;
    return ExtLiteralError{"failed to parse as a datetime value: " + quoted(text),
                           "valid datetime strings start with `YYYY-MM-DD` and may optionally include `THH:MM:SS` "
                           "plus `Z`, `.SSSZ`, or an offset like `+0700`"};
  }
  if (name == "duration") {
    if (check_duration(text)) return std::nullopt;
    return ExtLiteralError{"failed to parse as a duration value: " + quoted(text),
                           "valid duration strings are concatenated quantity-unit pairs with an optional leading "
                           "`-`, for example `1d2h3m4s50ms`"};
  }
  return std::nullopt;
}

}  // namespace cedar::validation
