#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "src/engine/differential.h"

namespace quorrel::engine {
namespace {

// Cases of the shapes' family (aggregates over `formerly`, on logs whose
// clocks disagree) singled out from long differential runs: each made the
// engine count a window asked behind the newest timepoint from state that
// holds timepoints after it, a slip the short slices of the differential
// test do not meet.
TEST(WindowedAggregates, CountAsTheReferenceBehindTheNewestTimepoint) {
  for (const std::uint64_t seed : {1720U, 32275U, 34776U, 35777U, 35457U, 36839U}) {
    const differential::Case c = differential::generate(seed, differential::Family::Shapes);
    const std::optional<std::string> failure = differential::check(c);
    EXPECT_FALSE(failure.has_value()) << *failure;
  }
}

}  // namespace
}  // namespace quorrel::engine
