/*
 * Checks that a false QUORREL_ASSERT throws InvariantViolation carrying its message, and that a
 * true one throws nothing.
 */
#include "platform/base/assert.h"

#include <gtest/gtest.h>

namespace quorrel {
namespace {

TEST(AssertTest, CarriesTheInvariantAsMessage) {
  try {
    QUORREL_ASSERT(1 + 1 == 3, "arithmetic still works");
    FAIL() << "no exception";
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "arithmetic still works");
  }
  EXPECT_NO_THROW(QUORREL_ASSERT(true, "never raised"));
}

}  // namespace
}  // namespace quorrel
