// The address readers follow the standard library readers Cedar relies on:
// IPv4 is exactly four octets of one to three digits, no leading zero, at
// most 255; IPv6 is up to eight groups of one to four hex digits, at most one
// `::` that stands for at least one zero group, and optionally a trailing
// IPv4 address in place of the last two groups. Cedar then refuses an IPv6
// text that contains a `.` (embedded IPv4) with its own message.
//
// Order of checks (Cedar's): split at the first `/`; read the address; the
// embedded-IPv4 refusal; then the prefix (length, digits, leading zero,
// value, limit).
#include "platform/cedar/ext/ipaddr.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/base/text.h"
#include "platform/base/try.h"

namespace cedar {
namespace {

constexpr std::string_view kHelp =
    "valid IP strings are IPv4/IPv6 addresses or CIDR ranges like `127.0.0.1`, `127.0.0.1/24`, or "
    "`ffee::/64`";

ExtError err(std::string message) { return ExtError{std::move(message), std::string(kHelp)}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads an IPv4 address starting at `pos`; on success advances `pos`.
bool read_v4(std::string_view s, std::size_t& pos, std::uint8_t out[4]) {
  std::size_t p = pos;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p >= s.size() || s[p] != '.') return false;
      ++p;
    }
    std::size_t start = p;
    unsigned v = 0;
    while (p < s.size() && is_digit(s[p]) && p - start < 3) v = v * 10 + static_cast<unsigned>(s[p++] - '0');
    const std::size_t n = p - start;
    if (n == 0) return false;
    if (n > 1 && s[start] == '0') return false;
    if (v > 255) return false;
    out[i] = static_cast<std::uint8_t>(v);
  }
  pos = p;
  return true;
}

bool parse_v4(std::string_view s, IpAddr& a) {
  std::size_t pos = 0;
  std::uint8_t b[4];
  if (!read_v4(s, pos, b) || pos != s.size()) return false;
  a = IpAddr{};
  for (int i = 0; i < 4; ++i) a.bytes[static_cast<std::size_t>(i)] = b[i];
  a.prefix = 32;
  return true;
}

// Reads up to `limit` groups separated by `:` (an IPv4 tail counts as two
// groups when at least two remain); returns the groups read.
std::vector<std::uint16_t> read_groups(std::string_view s, std::size_t& pos, std::size_t limit) {
  std::vector<std::uint16_t> groups;
  while (groups.size() < limit) {
    std::size_t p = pos;
    if (!groups.empty()) {
      if (p >= s.size() || s[p] != ':') break;
      ++p;
    }
    // An IPv4 tail, where two groups are left.
    if (groups.size() + 2 <= limit) {
      std::size_t q = p;
      std::uint8_t b[4];
      if (read_v4(s, q, b)) {
        groups.push_back(static_cast<std::uint16_t>(b[0] << 8 | b[1]));
        groups.push_back(static_cast<std::uint16_t>(b[2] << 8 | b[3]));
        pos = q;
        break;
      }
    }
    std::size_t start = p;
    unsigned v = 0;
    while (p < s.size() && p - start < 4 && quorrel::hex_digit_value(s[p]) >= 0)
      v = v * 16 + static_cast<unsigned>(quorrel::hex_digit_value(s[p++]));
    if (p == start) break;
    groups.push_back(static_cast<std::uint16_t>(v));
    pos = p;
  }
  return groups;
}

bool parse_v6(std::string_view s, IpAddr& a) {
  std::size_t pos = 0;
  std::vector<std::uint16_t> head = read_groups(s, pos, 8);
  std::vector<std::uint16_t> all(8, 0);
  if (head.size() == 8) {
    all = head;
  } else {
    if (s.substr(pos, 2) != "::") return false;
    pos += 2;
    const std::size_t limit = 8 - (head.size() + 1);
    std::vector<std::uint16_t> tail = read_groups(s, pos, limit);
    for (std::size_t i = 0; i < head.size(); ++i) all[i] = head[i];
    for (std::size_t i = 0; i < tail.size(); ++i) all[8 - tail.size() + i] = tail[i];
  }
  if (pos != s.size()) return false;
  a = IpAddr{};
  a.v6 = true;
  for (std::size_t i = 0; i < 8; ++i) {
    a.bytes[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    a.bytes[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xff);
  }
  a.prefix = 128;
  return true;
}

bool parse_addr(std::string_view s, IpAddr& a) { return parse_v4(s, a) || parse_v6(s, a); }

[[nodiscard]] std::expected<std::uint8_t, ExtError> parse_prefix(std::string_view s, unsigned max,
                                                                 std::size_t max_len) {
  if (s.size() > max_len)
    return std::unexpected(err(fmt::format("error parsing prefix: string length {} is too large", s.size())));
  for (char c : s) {
    if (!is_digit(c)) return std::unexpected(err(fmt::format("error parsing prefix `{}`: encountered non-digit", s)));
  }
  if (s.size() > 1 && s.front() == '0') {
    return std::unexpected(err(fmt::format("error parsing prefix `{}`: leading zero(s)", s)));
  }
  if (s.empty()) {
    return std::unexpected(err("error parsing prefix from the string ``: cannot parse integer from empty string"));
  }
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v > max) return std::unexpected(err(fmt::format("error parsing prefix: {} is larger than the limit {}", v, max)));
  return static_cast<std::uint8_t>(v);
}

// Whether the first `bits` bits of the two addresses agree.
bool same_prefix(const IpAddr& a, const IpAddr& b, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned byte = i / 8, shift = 7 - i % 8;
    if (((a.bytes[byte] >> shift) & 1) != ((b.bytes[byte] >> shift) & 1)) return false;
  }
  return true;
}

}  // namespace

std::expected<IpAddr, ExtError> parse_ipaddr(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view addr_text = text.substr(0, slash);
  IpAddr a;
  if (!parse_addr(addr_text, a)) {
    if (slash == std::string_view::npos) return std::unexpected(err(fmt::format("invalid IP address: {}", text)));
    return std::unexpected(
        err(fmt::format("error parsing IP address from the string `{}`: invalid IP address syntax", addr_text)));
  }
  if (a.v6 && addr_text.find('.') != std::string_view::npos) {
    return std::unexpected(
        err(fmt::format("error parsing IP address from string: We do not accept IPv4 embedded in IPv6 (e.g., "
                        "::ffff:127.0.0.1). Found: `{}`",
                        text)));
  }
  if (slash != std::string_view::npos) {
    auto prefix =
        QUORREL_TRY(a.v6 ? parse_prefix(text.substr(slash + 1), 128, 3) : parse_prefix(text.substr(slash + 1), 32, 2));
    a.prefix = prefix;
  }
  return a;
}

bool ip_in_range(const IpAddr& a, const IpAddr& b) {
  if (a.v6 != b.v6) return false;
  return b.prefix <= a.prefix && same_prefix(a, b, b.prefix);
}

bool ip_is_loopback(const IpAddr& a) {
  IpAddr range;
  if (a.v6) {
    range.v6 = true;
    range.bytes[15] = 1;
    range.prefix = 128;
  } else {
    range.bytes[0] = 127;
    range.prefix = 8;
  }
  return ip_in_range(a, range);
}

bool ip_is_multicast(const IpAddr& a) {
  IpAddr range;
  if (a.v6) {
    range.v6 = true;
    range.bytes[0] = 0xff;
    range.prefix = 8;
  } else {
    range.bytes[0] = 224;
    range.prefix = 4;
  }
  return ip_in_range(a, range);
}

std::string ipaddr_to_string(const IpAddr& a) {
  std::string out;
  if (!a.v6) {
    out = fmt::format("{}.{}.{}.{}", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
  } else {
    for (std::size_t i = 0; i < 8; ++i) {
      if (i > 0) out += ':';
      out += fmt::format("{:x}", a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
    }
  }
  return fmt::format("{}/{}", out, a.prefix);
}

}  // namespace cedar
