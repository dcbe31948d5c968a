// The script engine's decimal number: a 96-bit unsigned mantissa, a sign and
// a scale of 0 to 28 decimal places. The value is mantissa / 10^scale. Trailing
// zeros are part of the value's form (1.50 keeps scale 2) but not of its
// numeric value (1.50 == 1.5).
//
// Arithmetic is exact while the result fits; otherwise the least significant
// fraction digits are rounded away (half to even), and a result whose integer
// part does not fit in 96 bits is an overflow (none).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rhai {

class Decimal {
 public:
  static constexpr std::uint32_t kMaxScale = 28;
  using u128 = unsigned __int128;

  enum class Rounding {
    HalfEven,  // banker's rounding
    HalfAwayFromZero,
    HalfTowardZero,
    AwayFromZero,
    TowardZero,
    Floor,    // toward negative infinity
    Ceiling,  // toward positive infinity
  };

  Decimal() = default;
  static Decimal from_int(std::int64_t n);
  // From parts; none when the mantissa needs more than 96 bits or the scale
  // is past 28.
  static std::optional<Decimal> from_parts(u128 mantissa, std::uint32_t scale, bool negative);

  // The plain form: an optional sign, digits (underscores between them are
  // allowed), an optional point followed by digits. No exponent. Fraction
  // digits beyond what fits are rounded away; an integer part that does not
  // fit is a failure.
  static std::optional<Decimal> parse(std::string_view text);
  // The scientific form mantissa[eE]exponent, lossy: digits that cannot be
  // kept are rounded away; only a value too large to hold fails.
  static std::optional<Decimal> parse_scientific(std::string_view text);
  // Nearest decimal to a finite double; none for NaN, infinities and values
  // out of range.
  static std::optional<Decimal> from_double(double d);

  // Plain text, never an exponent; trailing zeros kept (1.50), "-" only for
  // a non-zero value.
  std::string to_string() const;
  double to_double() const;
  // The integer part, none when it does not fit in 64 bits.
  std::optional<std::int64_t> to_int() const;

  u128 mantissa() const { return mantissa_; }
  std::uint32_t scale() const { return scale_; }
  bool is_negative() const { return negative_ && mantissa_ != 0; }
  bool is_zero() const { return mantissa_ == 0; }

  std::optional<Decimal> add(const Decimal& o) const;
  std::optional<Decimal> sub(const Decimal& o) const;
  std::optional<Decimal> mul(const Decimal& o) const;
  // None on division by zero or overflow (check is_zero first to tell them apart).
  std::optional<Decimal> div(const Decimal& o) const;
  std::optional<Decimal> rem(const Decimal& o) const;
  Decimal neg() const;
  Decimal abs() const;

  // Rounds to `dp` fraction digits; a value with no more digits than that is
  // returned unchanged.
  Decimal round_dp(std::uint32_t dp, Rounding mode) const;
  // Removes trailing fraction zeros.
  Decimal normalize() const;

  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

 private:
  u128 mantissa_ = 0;  // < 2^96
  std::uint32_t scale_ = 0;
  bool negative_ = false;
};

}  // namespace rhai
