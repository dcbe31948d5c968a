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

std::expected<Decimal, PlainDecimalRefusal> decimal_from_plain(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view whole = negative ? text.substr(1) : text;
  std::string_view fraction;
  const std::size_t dot = whole.find('.');
  if (dot != std::string_view::npos) {
    fraction = whole.substr(dot + 1);
    whole = whole.substr(0, dot);
    if (fraction.empty()) return std::unexpected(PlainDecimalRefusal::NotPlain);
  }
  auto ascii_digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (whole.empty() || !ascii_digits(whole) || !ascii_digits(fraction)) {
    return std::unexpected(PlainDecimalRefusal::NotPlain);
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (fraction.size() > 4) return std::unexpected(PlainDecimalRefusal::TooManyFractionDigits);
  // The magnitude in ten-thousandths; a negative value reaches one further.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t mag = 0;
  for (char c : whole) {
    if (__builtin_mul_overflow(mag, std::uint64_t{10}, &mag) ||
        __builtin_add_overflow(mag, static_cast<std::uint64_t>(c - '0'), &mag) || mag > limit) {
      return std::unexpected(PlainDecimalRefusal::OutOfRange);
    }
  }
  std::uint64_t frac = 0;
  for (std::size_t i = 0; i < 4; ++i) frac = frac * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  if (__builtin_mul_overflow(mag, std::uint64_t{10000}, &mag) || __builtin_add_overflow(mag, frac, &mag) ||
      mag > limit) {
    return std::unexpected(PlainDecimalRefusal::OutOfRange);
  }
  return Decimal{negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag)};
}

std::string decimal_to_short_string(Decimal d) {
  std::string text = decimal_to_string(d);
  // Four fraction digits: keep the first whatever it is.
  std::size_t end = text.size();
  while (end > text.size() - 3 && text[end - 1] == '0') --end;
  text.resize(end);
  return text;
}

}  // namespace cedar
