// Cedar's `datetime` extension type: a signed 64-bit count of milliseconds
// since 1970-01-01T00:00:00Z.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/cedar/ext/duration.h"
#include "platform/cedar/ext/ext_error.h"

namespace cedar {

struct Datetime {
  std::int64_t ms = 0;

  friend auto operator<=>(const Datetime&, const Datetime&) = default;
};

// Cedar's reader: `YYYY-MM-DD`, optionally followed by `THH:MM:SS` and then
// `Z`, `.SSSZ`, `±hhmm` or `.SSS±hhmm` (offset hours below 24, minutes
// below 60; the offset is subtracted to give UTC).
[[nodiscard]] std::expected<Datetime, ExtError> parse_datetime(std::string_view text);

// The methods; a failure is an overflow with Cedar's message (no help).
[[nodiscard]] std::expected<Datetime, ExtError> datetime_offset(Datetime dt, Duration d);
[[nodiscard]] std::expected<Duration, ExtError> datetime_duration_since(Datetime a, Datetime b);
[[nodiscard]] std::expected<Datetime, ExtError> datetime_to_date(Datetime dt);  // floor to the day
Duration datetime_to_time(Datetime dt);                                         // time since the day began

// Cedar's display form: `datetime("1970-01-01").offset(duration("{ms}ms"))`.
std::string datetime_to_string(Datetime dt);

}  // namespace cedar
