#include "platform/cedar/validator/validator.h"

#include <gtest/gtest.h>

namespace cedar::validation {
namespace {

TEST(FuzzySearch, SmallestDistanceThenByteOrder) {
  EXPECT_EQ(fuzzy_search("Usr", {"Group", "User"}), "User");
  EXPECT_EQ(fuzzy_search("zzz", {"view", "edit"}), "edit");
  EXPECT_EQ(fuzzy_search("", {"a"}), std::nullopt);
  EXPECT_EQ(fuzzy_search("a", {}), std::nullopt);
}

}  // namespace
}  // namespace cedar::validation
