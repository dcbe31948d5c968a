// RawParseError: one refusal of the policy parser before the source text is
// attached: a message and the half-open byte range [start, end) it concerns in
// the text that was parsed. The loader pairs it with the shared policy text.
#pragma once

#include <cstdint>
#include <string>

namespace quorrel::error {

struct RawParseError {
  std::string message;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const RawParseError&, const RawParseError&) = default;
};

}  // namespace quorrel::error
