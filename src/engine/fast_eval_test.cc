#include "src/engine/fast_eval.h"

#include <gtest/gtest.h>

#include "src/engine/differential.h"

namespace quorrel::engine::fast {
namespace {

TEST(FastEvalDifferential, AgreesWithTheReferenceOnRandomCases) {
  differential::Summary s = differential::run(1, 400);
  for (const std::string& f : s.failures) ADD_FAILURE() << f;
  EXPECT_GT(s.relativized, 0u);
}

}  // namespace
}  // namespace quorrel::engine::fast
