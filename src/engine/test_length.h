// How long the engine's slow test slices run, per build.
#pragma once

#include <cstdint>

namespace quorrel::engine::slices {

// Under the sanitizers a call costs some ten times what it costs in the
// release build, and the longest slices took 80 s to over 300 s there
// on a loaded machine. They count work or compare with the reference, never
// time, so their length is chosen per build: the release build runs every
// seed and event; the instrumented build runs a share of them, enough for
// the sanitizers to check the paths, and stays far inside the ctest timeout
// on two loaded cores.
// (g++ names AddressSanitizer with a macro, clang with a feature.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORREL_ADDRESS_SANITIZER
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(QUORREL_ADDRESS_SANITIZER)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif
constexpr std::uint64_t length(std::uint64_t release, std::uint64_t instrumented) {
  return kInstrumented ? instrumented : release;
}

}  // namespace quorrel::engine::slices
