/*
 * Table-driven checks of Decimal: each parsing text goes through both parsers, arithmetic and
 * rounding cases compare printed results, and a last group covers ordering, integer conversion,
 * conversion from a double and normalisation. Results are compared as text, so the scale and
 * trailing zeros are checked along with the value, and a failed operation shows as none.
 */
#include "platform/rhai/decimal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rhai {
namespace {

// Prints a value, or none for a failure, so both outcomes fit in the same string table as the
// expected text.
std::string show(const std::optional<Decimal>& d) { return d ? d->to_string() : "none"; }

TEST(Decimal, Parsing) {
  struct {
    const char* text;
    const char* plain;       // Decimal::parse
    const char* scientific;  // Decimal::parse_scientific
  } cases[] = {
      {"1.5", "1.5", "none"},
      {"1.50", "1.50", "none"},
      {"-0.25", "-0.25", "none"},
      {"+7", "7", "none"},
      {"1_000.5", "1000.5", "none"},
      {"1.5e3", "none", "1500"},
      {"1.5E-2", "none", "0.015"},
      {"-2e2", "none", "-200"},
      {"abc", "none", "none"},
      {"", "none", "none"},
      {"1.", "none", "none"},
      {".5", "none", "none"},
      {"1e", "none", "none"},
      {"1..2", "none", "none"},
      {"1234567890123456789012345678901", "none", "none"},  // 31 digits: too large
      {"79228162514264337593543950335", "79228162514264337593543950335", "none"},
      {"79228162514264337593543950336", "none", "none"},
      {"1e400", "none", "none"},
      {"1e-40", "none", "0.0000000000000000000000000000"},
      {"0.12345678901234567890123456789", "0.1234567890123456789012345679", "none"},
      {"1.23456789012345678901234567890123", "1.2345678901234567890123456789", "none"},
  };
  // Every text goes through both parsers: plain texts must fail the scientific parser, and texts
  // with an exponent must fail the plain one.
  for (const auto& c : cases) {
    EXPECT_EQ(show(Decimal::parse(c.text)), c.plain) << c.text;
    EXPECT_EQ(show(Decimal::parse_scientific(c.text)), c.scientific) << c.text;
  }
}

// Dereferences without checking, so pass only texts known to parse.
Decimal d(const char* text) { return *Decimal::parse(text); }

// Each result is computed when the table is built. The expected strings carry the scale, so 1.50 +
// 1 must print 2.50 and 1.5 * -2 must print -3.0.
TEST(Decimal, Arithmetic) {
  struct {
    std::optional<Decimal> result;
    const char* expected;
  } cases[] = {
      {d("1.5").add(d("1.25")), "2.75"},
      {d("1.50").add(d("1")), "2.50"},
      {d("1").sub(d("1.5")), "-0.5"},
      {d("-1.5").sub(d("-1.5")), "0.0"},
      {d("1.5").mul(d("-2")), "-3.0"},
      {d("0.001").mul(d("0.001")), "0.000001"},
      {d("10").div(d("4")), "2.5"},
      {d("1.50").div(d("1")), "1.50"},
      {d("1").div(d("3")), "0.3333333333333333333333333333"},
      {d("-2").div(d("3")), "-0.6666666666666666666666666667"},
      {d("1").div(d("0")), "none"},
      {d("7.5").rem(d("2")), "1.5"},
      {d("-7.5").rem(d("2")), "-1.5"},
      {d("79228162514264337593543950335").add(d("1")), "none"},
      {d("79228162514264337593543950335").mul(d("0.5")), "39614081257132168796771975168"},
      {d("79228162514264337593543950335").mul(d("2")), "none"},
      {d("0.0000000000000000000000000001").mul(d("0.1")), "0.0000000000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.result), c.expected);
}

TEST(Decimal, RoundingAndComparison) {
  using R = Decimal::Rounding;
  struct {
    const char* text;
    std::uint32_t dp;
    R mode;
    const char* expected;
  } cases[] = {
      {"2.5", 0, R::HalfEven, "2"},
      {"3.5", 0, R::HalfEven, "4"},
      {"-2.5", 0, R::HalfEven, "-2"},
      {"1.235", 2, R::HalfEven, "1.24"},
      {"1.2351", 2, R::HalfEven, "1.24"},
      {"1.231", 2, R::AwayFromZero, "1.24"},
      {"-1.231", 2, R::AwayFromZero, "-1.24"},
      {"1.239", 2, R::TowardZero, "1.23"},
      {"1.225", 2, R::HalfAwayFromZero, "1.23"},
      {"1.225", 2, R::HalfTowardZero, "1.22"},
      {"-1.5", 0, R::Floor, "-2"},
      {"-1.5", 0, R::Ceiling, "-1"},
      {"1.5", 0, R::Ceiling, "2"},
      {"1.5", 3, R::HalfEven, "1.5"},
      {"9.99", 1, R::HalfEven, "10.0"},
  };
  // Each row rounds one text to dp places with one mode; the text and dp are printed on failure.
  for (const auto& c : cases)
    EXPECT_EQ(d(c.text).round_dp(c.dp, c.mode).to_string(), c.expected) << c.text << " to " << c.dp;

  // Equality is numeric: trailing zeros and a minus sign on zero make no difference.
  EXPECT_EQ(d("1.50"), d("1.5"));
  EXPECT_LT(d("-2"), d("1"));
  EXPECT_LT(d("-2"), d("-1.99"));
  EXPECT_GT(d("0.10"), d("0.099"));
  EXPECT_EQ(d("0"), d("-0.000"));
  EXPECT_EQ(d("12.9").to_int(), 12);
  EXPECT_EQ(d("-12.9").to_int(), -12);
  // 2^63 does not fit int64 when positive, but its negative is exactly INT64_MIN.
  EXPECT_EQ(d("9223372036854775808").to_int(), std::nullopt);
  EXPECT_EQ(d("-9223372036854775808").to_int(), INT64_MIN);
  EXPECT_EQ(Decimal::from_int(INT64_MIN).to_string(), "-9223372036854775808");
  // from_double gives the shortest form that reads back as the same double, not all seventeen
  // digits.
  EXPECT_EQ(show(Decimal::from_double(0.1)), "0.1");
  EXPECT_EQ(d("1.500").normalize().to_string(), "1.5");
}

}  // namespace
}  // namespace rhai
