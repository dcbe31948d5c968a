// The duration reader scans the units in their fixed order; each unit's
// quantity is scaled and summed with overflow checks. The sign applies to
// every term, so partial sums move one way and a total that fits never
// overflows on the way (the minimum, -9223372036854775808ms, is accepted).
#include "platform/cedar/ext/duration.h"

#include <array>
#include <utility>

namespace cedar {
namespace {

constexpr std::string_view kHelp =
    "valid duration strings are concatenated quantity-unit pairs with an optional leading `-`, for "
    "example `1d2h3m4s50ms`";

ExtError pattern_error() { return ExtError{"invalid duration pattern", std::string(kHelp)}; }
ExtError overflow_error() { return ExtError{"Duration overflows internal representation", std::string(kHelp)}; }

}  // namespace

std::expected<Duration, ExtError> parse_duration(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 5> kUnits{
      {{"d", 86400000}, {"h", 3600000}, {"m", 60000}, {"s", 1000}, {"ms", 1}}};
  std::size_t pos = 0;
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) pos = 1;
  std::size_t next_unit = 0;
  bool any = false, overflow = false;
  __int128 total = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    __int128 quantity = 0;
    bool big = false;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (!big) {
        quantity = quantity * 10 + (text[pos] - '0');
        if (quantity > (static_cast<__int128>(1) << 64)) big = true;
      }
      ++pos;
    }
    if (pos == start) return std::unexpected(pattern_error());
    // The unit: `ms` before `m`, and only units after the previous one.
    std::size_t unit = kUnits.size();
    for (std::size_t u = next_unit; u < kUnits.size(); ++u) {
      const std::string_view name = kUnits[u].first;
      if (text.substr(pos, name.size()) != name) continue;
      if (name == "m" && text.substr(pos, 2) == "ms") continue;
      unit = u;
      break;
    }
    if (unit == kUnits.size()) return std::unexpected(pattern_error());
    pos += kUnits[unit].first.size();
    next_unit = unit + 1;
    any = true;
    if (big) {
      overflow = true;
    } else if (!overflow) {
      total += quantity * kUnits[unit].second;
      if (total > (static_cast<__int128>(1) << 64)) overflow = true;
    }
  }
  if (!any) return std::unexpected(pattern_error());
  if (negative) total = -total;
  if (overflow || total > INT64_MAX || total < INT64_MIN) return std::unexpected(overflow_error());
  return Duration{static_cast<std::int64_t>(total)};
}

std::string duration_to_string(Duration d) { return std::to_string(d.ms) + "ms"; }

}  // namespace cedar
