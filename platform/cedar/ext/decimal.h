// Cedar's `decimal` extension type: a signed 64-bit count of ten-thousandths
// (four fraction digits), so 1.5 is 15000 and the range is
// -922337203685477.5808 to 922337203685477.5807.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cedar/ext/ext_error.h"

namespace cedar {

struct Decimal {
  std::int64_t value = 0;  // ten-thousandths

  friend auto operator<=>(const Decimal&, const Decimal&) = default;
};

// Cedar's decimal reader: digits (any Unicode decimal digits pass the shape
// check, as in Cedar, but only ASCII digits convert), a `.`, one to four
// fraction digits, an optional leading `-`, and the value in range.
[[nodiscard]] std::expected<Decimal, ExtError> parse_decimal(std::string_view text);

// The text's value in ten-thousandths, or none when Cedar's decimal reader
// refuses it.
std::optional<std::int64_t> cedar_decimal_value(std::string_view text);

// A text that `parse_decimal` reads back to the same value: the integer
// part, a `.` and four fraction digits (`-0.5000` for -0.5).
std::string decimal_to_string(Decimal d);

// Why a plain decimal text has no Cedar decimal of the same number.
enum class PlainDecimalRefusal {
  NotPlain,               // not an optional `-`, digits, and optionally `.` and digits
  TooManyFractionDigits,  // more than four once trailing zeros are dropped
  OutOfRange,
};

// The Cedar decimal of the same number as a plain decimal text of any
// precision, as other decimal arithmetic writes it: an optional `-`, ASCII
// digits, and optionally a `.` followed by digits. Trailing fraction zeros
// carry no value, so `5` is 5.0 and `1.50000` is 1.5; nothing is rounded.
[[nodiscard]] std::expected<Decimal, PlainDecimalRefusal> decimal_from_plain(std::string_view text);

// The shortest text `parse_decimal` reads back to the same value: trailing
// fraction zeros dropped down to one digit (`5.0`, `1.5`, `-0.25`).
std::string decimal_to_short_string(Decimal d);

}  // namespace cedar
