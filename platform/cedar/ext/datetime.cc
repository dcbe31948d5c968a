// The datetime reader checks, in Cedar's order: the shape first (ten bytes
// `DDDD-DD-DD` of ASCII digits, else "invalid date pattern"; when more
// follows, `THH:MM:SS`, else "invalid hour/minute/second pattern"; then one
// of the four suffix forms, else "invalid millisecond and/or offset
// pattern"), then the values: a calendar date ("invalid date: ..."), a time
// of day ("invalid hour/minute/second: ..."), the offset range.
#include "platform/cedar/ext/datetime.h"

#include <fmt/format.h>

namespace cedar {
namespace {

// Attached as the help text to every reader error through `err`; the overflow errors from the
// methods carry none.
constexpr std::string_view kHelp =
    "valid datetime strings start with `YYYY-MM-DD` and may optionally include `THH:MM:SS` plus `Z`, "
    "`.SSSZ`, or an offset like `+0700`";
// Milliseconds in a day: 24 × 3600 × 1000.
constexpr std::int64_t kDayMs = 86400000;

ExtError err(std::string message) { return ExtError{std::move(message), std::string(kHelp)}; }

// The bounds check lets callers test positions past the end: `digits("2024-0", 5, 2)` is false.
bool digits(std::string_view s, std::size_t from, std::size_t n) {
  if (from + n > s.size()) return false;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}
// The caller must check the bytes with `digits` first; at most four digits are read, so 9999 fits
// in an `int`.
int num(std::string_view s, std::size_t from, std::size_t n) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// For example, 1900 is not a leap year and 2000 is.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that February's leap day falls last. For 1970-01-01: y =
  // 1969, era = 4, yoe = 369, doy = 306, and doe = 135,080. Adding 584,388 and subtracting 719,468
  // gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Rounds toward negative infinity: `floor_div(-1, 86400000)` is -1, where `/` gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::expected<Datetime, ExtError> parse_datetime(std::string_view s) {
  if (s.size() < 10 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2)) {
    return std::unexpected(err("invalid date pattern"));
  }
  const int year = num(s, 0, 4), month = num(s, 5, 2), day = num(s, 8, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool valid_date =
      month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  auto date_error = [&] { return std::unexpected(err(fmt::format("invalid date: {}", s.substr(0, 10)))); };
  std::int64_t ms = 0;
  // The milliseconds are computed only for a valid date; a date error waits until the pattern
  // checks below have passed.
  if (valid_date) ms = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kDayMs;
  if (s.size() == 10) {
    if (!valid_date) return date_error();
    return Datetime{ms};
  }
  if (s.size() < 19 || s[10] != 'T' || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' ||
      !digits(s, 17, 2)) {
    return std::unexpected(err("invalid hour/minute/second pattern"));
  }
  const int h = num(s, 11, 2), mi = num(s, 14, 2), sec = num(s, 17, 2);
  std::string_view rest = s.substr(19);
  int millis = 0;
  // Milliseconds count only with a dot and three digits; a dot in any other form is rejected next.
  if (rest.size() >= 4 && rest[0] == '.' && digits(rest, 1, 3)) {
    millis = num(rest, 1, 3);
    rest.remove_prefix(4);
  } else if (!rest.empty() && rest[0] == '.') {
    return std::unexpected(err("invalid millisecond and/or offset pattern"));
  }
  std::int64_t offset_ms = 0;
  if (rest == "Z") {
  } else if (rest.size() == 5 && (rest[0] == '+' || rest[0] == '-') && digits(rest, 1, 4)) {
    offset_ms = 1;  // read below, once the values are checked
  } else {
    return std::unexpected(err("invalid millisecond and/or offset pattern"));
  }
  // The date is checked only here, so a malformed suffix is reported before a bad calendar date.
  if (!valid_date) return date_error();
  if (h > 23 || mi > 59 || sec > 59) {
    return std::unexpected(err(fmt::format("invalid hour/minute/second: {}", s.substr(11, 8))));
  }
  ms += (h * 3600 + mi * 60 + sec) * std::int64_t{1000};
  if (offset_ms != 0) {
    const int oh = num(rest, 1, 2), om = num(rest, 3, 2);
    if (oh >= 24 || om >= 60) return std::unexpected(err(fmt::format("invalid offset range: {}{}", oh, om)));
    // Example: `+0730` gives (7 × 60 + 30) × 60000 = 27,000,000 ms, which is subtracted to reach
    // UTC.
    offset_ms = (oh * 60 + om) * std::int64_t{60000};
    if (rest[0] == '-') offset_ms = -offset_ms;
  }
  // Example: `2024-01-01T00:00:00+0100` gives that day's midnight minus 3,600,000 ms, which is
  // 23:00 UTC on the day before.
  return Datetime{ms + millis - offset_ms};
}

std::expected<Datetime, ExtError> datetime_offset(Datetime dt, Duration d) {
  std::int64_t out = 0;
  // The builtin reports whether the exact sum fits in 64 bits, which rules out a wrapped result.
  if (__builtin_add_overflow(dt.ms, d.ms, &out)) {
    return std::unexpected(
        ExtError{fmt::format("overflows when adding an offset: {}+({})", datetime_to_string(dt), duration_to_string(d)),
                 std::nullopt});
  }
  return Datetime{out};
}

std::expected<Duration, ExtError> datetime_duration_since(Datetime a, Datetime b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a.ms, b.ms, &out)) {
    return std::unexpected(ExtError{fmt::format("overflows when computing the duration between {} and {}",
                                                datetime_to_string(a), datetime_to_string(b)),
                                    std::nullopt});
  }
  return Duration{out};
}

std::expected<Datetime, ExtError> datetime_to_date(Datetime dt) {
  // Flooring sends times before 1970 to the start of their own day: -1 ms becomes -86,400,000.
  const std::int64_t days = floor_div(dt.ms, kDayMs);
  std::int64_t out = 0;
  // `days × kDayMs` never exceeds `dt.ms`, so it can overflow only near the negative limit of
  // `int64_t`.
  if (__builtin_mul_overflow(days, kDayMs, &out)) {
    return std::unexpected(
        ExtError{fmt::format("overflows when computing the date of {}", datetime_to_string(dt)), std::nullopt});
  }
  return Datetime{out};
}

Duration datetime_to_time(Datetime dt) {
  // `%` truncates toward zero, so a negative remainder is moved up by a day: -1 becomes
  // 86,399,999.
  std::int64_t r = dt.ms % kDayMs;
  if (r < 0) r += kDayMs;
  return Duration{r};
}

std::string datetime_to_string(Datetime dt) {
  // Printing an offset from the epoch needs no calendar conversion and covers every 64-bit value.
  return fmt::format("datetime(\"1970-01-01\").offset(duration(\"{}ms\"))", dt.ms);
}

}  // namespace cedar
