#include "platform/base/box.h"

#include <gtest/gtest.h>

#include <string>

namespace quorrel {
namespace {

TEST(BoxTest, CopiesAreDeepAndIndependent) {
  Box<std::string> a(std::string("left"));
  Box<std::string> b = a;
  *b = "right";
  EXPECT_EQ(*a, "left");
  EXPECT_EQ(*b, "right");
  a = b;
  *b = "changed";
  EXPECT_EQ(*a, "right");
  EXPECT_FALSE(a == b);
}

TEST(BoxTest, MoveLeavesSourceEmpty) {
  Box<std::string> a(std::string("x"));
  Box<std::string> b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(*b, "x");
  auto raw = b.release_unique();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(*raw, "x");
}

TEST(BoxTest, NullUniquePtrIsAnInvariantViolation) {
  EXPECT_THROW(Box<int>(std::unique_ptr<int>()), InvariantViolation);
}

}  // namespace
}  // namespace quorrel
