// Cedar's `ipaddr` extension type: an IPv4 or IPv6 address with a prefix
// length (32 or 128 when none is written). The address is kept as written,
// not masked, so `ip("10.0.0.1/24") != ip("10.0.0.0/24")`; equality and
// order look at family, address bytes and prefix.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/cedar/ext/ext_error.h"

namespace cedar {

struct IpAddr {
  bool v6 = false;
  // IPv4 addresses use the first four bytes; the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t prefix = 32;

  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
};

// Cedar's reader: `a.b.c.d` (four decimal octets without leading zeros) or
// an IPv6 address (hex groups, one `::`, no zone, no embedded IPv4), each
// optionally followed by `/prefix` (decimal, no leading zeros).
[[nodiscard]] std::expected<IpAddr, ExtError> parse_ipaddr(std::string_view text);

// Whether every address of `a`'s range lies in `b`'s range (same family).
bool ip_in_range(const IpAddr& a, const IpAddr& b);
bool ip_is_loopback(const IpAddr& a);   // within 127.0.0.0/8 or ::1/128
bool ip_is_multicast(const IpAddr& a);  // within 224.0.0.0/4 or ff00::/8

// The address in its usual text with the prefix, e.g. `10.0.0.1/24`.
std::string ipaddr_to_string(const IpAddr& a);

}  // namespace cedar
