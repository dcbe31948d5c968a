/*
 * Checks each extension reader against expected values and Cedar's exact messages, mostly as
 * tables of input text and outcome. Every loop streams the input into its failure output, so a
 * failing row names itself. Decimal cases cover both readers and the round trip from each writer
 * back through cedar_decimal_value. Address, datetime and duration cases check accepted forms,
 * refusals in Cedar's wording, and values at the edges of the 64-bit range.
 */
#include <gtest/gtest.h>

#include "platform/cedar/ext/datetime.h"
#include "platform/cedar/ext/decimal.h"
#include "platform/cedar/ext/duration.h"
#include "platform/cedar/ext/ipaddr.h"

namespace cedar {
namespace {

// The two range rows trace the sign handling: 922337203685477 × 10000 is 9223372036854770000, so
// adding 5808 passes INT64_MAX and is refused, while subtracting 5808 for the negative text lands
// exactly on INT64_MIN.
TEST(Decimal, Values) {
  struct Case {
    std::string_view text;
    // Empty when the reader must refuse the text; otherwise the value in ten-thousandths.
    std::optional<std::int64_t> value;
  } cases[] = {
      {"1.5", 15000},
      {"-0.5", -5000},
      {"007.5", 75000},
      {"0.0001", 1},
      {"922337203685477.5807", INT64_MAX},
      {"-922337203685477.5808", INT64_MIN},
      {"922337203685477.5808", std::nullopt},
      {"1", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"-.5", std::nullopt},
      {"+1.5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.23456", std::nullopt},
      {"1e5", std::nullopt},
      {"1.5e0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cedar_decimal_value(c.text), c.value) << c.text;
}

TEST(Decimal, ErrorsInCedarOrder) {
  // The integer part overflows before the fraction is counted.
  EXPECT_EQ(parse_decimal("99999999999999999999.12345").error().message, "overflow when converting to decimal");
  EXPECT_EQ(parse_decimal("1.23456").error().message, "too many digits after the decimal in `1.23456`");
  // With no `.` the shape check fails before any conversion is tried.
  EXPECT_EQ(parse_decimal("1").error().message, "`1` is not a well-formed decimal value");
}

TEST(Decimal, TextReadsBack) {
  // INT64_MIN is included because its magnitude has no signed form; decimal_to_string writes it as
  // -922337203685477.5808, and parse_decimal reaches it by subtraction.
  for (std::int64_t v : {INT64_MIN, INT64_MIN + 1, std::int64_t{-5000}, std::int64_t{0}, std::int64_t{5}, INT64_MAX}) {
    EXPECT_EQ(cedar_decimal_value(decimal_to_string(Decimal{v})), v);
  }
}

// Plain decimals as other decimal arithmetic writes them (whole numbers
// without a point, trailing zeros kept) read as the same number, and their
// short text is one Cedar's reader takes.
TEST(Decimal, FromPlainText) {
  using R = PlainDecimalRefusal;
  // `-0` ends as 0.0 with no sign because the value 0 is not negative when written back;
  // `1000000000000000` is refused because 10^15 times 10000 is 10^19, past INT64_MAX.
  struct Case {
    std::string_view text;
    // Either the short text the value must produce or the refusal decimal_from_plain must give.
    std::expected<std::string_view, R> short_text;
  } cases[] = {
      {"5", "5.0"},
      {"1.50000", "1.5"},
      {"1.5", "1.5"},
      {"-0.25", "-0.25"},
      {"0.0001", "0.0001"},
      {"12.340000000000000000000", "12.34"},
      {"007", "7.0"},
      {"-0", "0.0"},
      {"-0.000", "0.0"},
      {"922337203685477.5807", "922337203685477.5807"},
      {"-922337203685477.5808", "-922337203685477.5808"},
      {"-922337203685477.58080000", "-922337203685477.5808"},
      {"00000000000000000000000000001.5", "1.5"},
      {"0.00001", std::unexpected(R::TooManyFractionDigits)},
      {"0.3333333333333333333333333333", std::unexpected(R::TooManyFractionDigits)},
      {"922337203685477.5808", std::unexpected(R::OutOfRange)},
      {"-922337203685477.5809", std::unexpected(R::OutOfRange)},
      {"79228162514264337593543950335", std::unexpected(R::OutOfRange)},
      {"1000000000000000", std::unexpected(R::OutOfRange)},
      {"", std::unexpected(R::NotPlain)},
      {"-", std::unexpected(R::NotPlain)},
      {"1.", std::unexpected(R::NotPlain)},
      {".5", std::unexpected(R::NotPlain)},
      {"+1", std::unexpected(R::NotPlain)},
      {"1e3", std::unexpected(R::NotPlain)},
      {"1_000", std::unexpected(R::NotPlain)},
      {"1.2.3", std::unexpected(R::NotPlain)},
      {"--1", std::unexpected(R::NotPlain)},
      {"\xd9\xa1", std::unexpected(R::NotPlain)},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    auto d = decimal_from_plain(c.text);
    if (!c.short_text) {
      // Comparing whole expected values checks the kind of refusal, not only that there was one.
      EXPECT_EQ(d, std::unexpected(c.short_text.error())) << c.text;
      continue;
    }
    // ASSERT ends the test here instead of dereferencing an empty result.
    ASSERT_TRUE(d.has_value()) << c.text;
    const std::string short_text = decimal_to_short_string(*d);
    EXPECT_EQ(short_text, *c.short_text) << c.text;
    // The short text must also read back through Cedar's reader, so trimming zeros keeps a form
    // Cedar accepts.
    EXPECT_EQ(cedar_decimal_value(short_text), d->value) << c.text;
  }
}

TEST(IpAddr, Forms) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"10.0.0.1", true},        {"0.0.0.0/0", true},         {"::", true},
      {"1:2:3:4:5:6:7::", true}, {"FFFF::1", true},           {"0000::", true},
      {"01.2.3.4", false},       {"1.2.3.256", false},        {"1.2.3", false},
      {"::ffff:1.2.3.4", false}, {"1::2:3:4:5:6:7:8", false}, {"00000::", false},
      {"1.2.3.4/33", false},     {"1.2.3.4/01", false},       {"::1/129", false},
      {"::1%eth0", false},       {"1.2.3.4/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipaddr(c.text).has_value(), c.ok) << c.text;
}

TEST(IpAddr, EqualityKeepsTheWrittenAddress) {
  EXPECT_EQ(*parse_ipaddr("10.0.0.1"), *parse_ipaddr("10.0.0.1/32"));
  // Addresses are kept unmasked, so the host bytes still differ.
  EXPECT_NE(*parse_ipaddr("10.0.0.1/24"), *parse_ipaddr("10.0.0.0/24"));
  EXPECT_TRUE(ip_in_range(*parse_ipaddr("10.0.0.1/24"), *parse_ipaddr("10.0.0.0/8")));
  EXPECT_FALSE(ip_in_range(*parse_ipaddr("10.0.0.0/7"), *parse_ipaddr("10.0.0.0/8")));
  EXPECT_FALSE(ip_is_loopback(*parse_ipaddr("127.0.0.0/7")));
  EXPECT_TRUE(ip_is_multicast(*parse_ipaddr("ff02::1")));
}

TEST(Datetime, Forms) {
  EXPECT_EQ(parse_datetime("2024-01-01T01:00:00+0100")->ms, parse_datetime("2024-01-01")->ms);
  EXPECT_EQ(parse_datetime("1970-01-01T00:00:00.001Z")->ms, 1);
  EXPECT_EQ(parse_datetime("1969-12-31")->ms, -86400000);
  EXPECT_TRUE(parse_datetime("2024-02-29").has_value());
  EXPECT_EQ(parse_datetime("2023-02-29").error().message, "invalid date: 2023-02-29");
  EXPECT_EQ(parse_datetime("2024-01-01T00:00:00+2400").error().message, "invalid offset range: 240");
  EXPECT_EQ(parse_datetime("2024-01-01T00:00:00").error().message, "invalid millisecond and/or offset pattern");
  // -1 ms is just before the epoch, so its date is the previous day and its time of day is that
  // day's last millisecond.
  EXPECT_EQ(datetime_to_date(Datetime{-1})->ms, -86400000);
  EXPECT_EQ(datetime_to_time(Datetime{-1}).ms, 86399999);
  EXPECT_FALSE(datetime_to_date(Datetime{INT64_MIN}).has_value());
  EXPECT_FALSE(datetime_offset(Datetime{1}, Duration{INT64_MAX}).has_value());
}

TEST(Duration, Forms) {
  // 86400000 + 7200000 + 180000 + 4000 + 5 = 93784005.
  EXPECT_EQ(parse_duration("1d2h3m4s5ms")->ms, 93784005);
  // The sign is applied to the whole total, so the minimum fits even though its magnitude does
  // not.
  EXPECT_EQ(parse_duration("-9223372036854775808ms")->ms, INT64_MIN);
  EXPECT_EQ(duration_to_seconds(*parse_duration("-1ms")), 0);
  // The pattern refusals are a missing unit, units out of order or repeated, a second sign and a
  // non-digit quantity.
  for (std::string_view bad : {"", "-", "1", "1h1d", "1d1d", "1.5h", "1D", "-1d-1h", "1ms1s"}) {
    EXPECT_EQ(parse_duration(bad).error().message, "invalid duration pattern") << bad;
  }
  // 106751991168 days is 9223372036915200000 ms, just past INT64_MAX; the last quantity is flagged
  // as too big before it is scaled.
  for (std::string_view big : {"9223372036854775808ms", "106751991168d", "99999999999999999999999999999999d"}) {
    EXPECT_EQ(parse_duration(big).error().message, "Duration overflows internal representation") << big;
  }
}

}  // namespace
}  // namespace cedar
