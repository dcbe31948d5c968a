// The decimal reader follows Cedar's order of checks: first the shape
// `-?\d+\.\d+` (Unicode decimal digits, like Cedar's regular expression),
// then the integer part as a signed 64-bit number times 10^4 (a failure of
// either is an overflow; a non-ASCII digit fails the conversion, so it is an
// overflow too), then the number of fraction digits (bytes, at most four),
// then the fraction, added with the sign of the text.
#include "platform/cedar/ext/decimal.h"

#include <charconv>

#include <unicode/uchar.h>

#include "platform/base/utf8.h"

namespace cedar {
namespace {

constexpr std::string_view kHelpShape =
    "valid decimal strings look like `12.34`: digits are required on both sides of `.`, up to 4 "
    "fractional digits are allowed, and the value must be in range -922337203685477.5808 to "
    "922337203685477.5807";
constexpr std::string_view kHelpRange = "the value must be in range -922337203685477.5808 to 922337203685477.5807";

// Whether `text` is one or more Unicode decimal digits.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = quorrel::decode_utf8(text, pos);
    if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return false;
  }
  return true;
}

std::optional<std::int64_t> ascii_to_i64(std::string_view text) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

ExtError overflow() { return {"overflow when converting to decimal", std::string(kHelpRange)}; }

}  // namespace

std::expected<Decimal, ExtError> parse_decimal(std::string_view text) {
  const std::size_t dot = text.find('.');
  bool shape = dot != std::string_view::npos;
  std::string_view left, right;
  if (shape) {
    left = text.substr(0, dot);
    right = text.substr(dot + 1);
    std::string_view digits = left;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    shape = all_digits(digits) && all_digits(right);
  }
  if (!shape) {
    return std::unexpected(
        ExtError{"`" + std::string(text) + "` is not a well-formed decimal value", std::string(kHelpShape)});
  }
  auto l = ascii_to_i64(left);
  if (!l) return std::unexpected(overflow());
  std::int64_t scaled = 0;
  if (__builtin_mul_overflow(*l, std::int64_t{10000}, &scaled)) return std::unexpected(overflow());
  if (right.size() > 4) {
    return std::unexpected(
        ExtError{"too many digits after the decimal in `" + std::string(text) + "`", "at most 4 digits are supported"});
  }
  auto r = ascii_to_i64(right);
  if (!r) return std::unexpected(overflow());
  std::int64_t frac = *r;
  for (std::size_t i = right.size(); i < 4; ++i) frac *= 10;
  std::int64_t out = 0;
  const bool negative = left.front() == '-';
  if (negative ? __builtin_sub_overflow(scaled, frac, &out) : __builtin_add_overflow(scaled, frac, &out)) {
    return std::unexpected(overflow());
  }
  return Decimal{out};
}

std::optional<std::int64_t> cedar_decimal_value(std::string_view text) {
  auto d = parse_decimal(text);
  if (!d) return std::nullopt;
  return d->value;
}

std::string decimal_to_string(Decimal d) {
  // Work in unsigned magnitude so the minimum value has a magnitude too.
  const bool negative = d.value < 0;
  const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(d.value) : static_cast<std::uint64_t>(d.value);
  std::string frac = std::to_string(mag % 10000);
  frac.insert(0, 4 - frac.size(), '0');
  return (negative ? "-" : "") + std::to_string(mag / 10000) + "." + frac;
}

}  // namespace cedar
