// Cedar's `duration` extension type: a signed 64-bit count of milliseconds.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/cedar/ext/ext_error.h"

namespace cedar {

struct Duration {
  std::int64_t ms = 0;

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// Cedar's reader: an optional `-`, then one or more quantity-unit pairs with
// the units `d`, `h`, `m`, `s`, `ms` each at most once and in that order,
// quantities of ASCII digits; the total must fit in 64 bits.
[[nodiscard]] std::expected<Duration, ExtError> parse_duration(std::string_view text);

// The conversions truncate toward zero.
inline std::int64_t duration_to_seconds(Duration d) { return d.ms / 1000; }
inline std::int64_t duration_to_minutes(Duration d) { return d.ms / 60000; }
inline std::int64_t duration_to_hours(Duration d) { return d.ms / 3600000; }
inline std::int64_t duration_to_days(Duration d) { return d.ms / 86400000; }

// `{ms}ms`, which `parse_duration` reads back.
std::string duration_to_string(Duration d);

}  // namespace cedar
