#include "platform/base/box.h"

#include <gtest/gtest.h>

#include <string>

namespace quorrel {
namespace {

TEST(BoxTest, CopiesBehaveAsDeepCopies) {
  Box<std::string> a(std::string("left"));
  Box<std::string> b = a;
  EXPECT_TRUE(a.shares_with(b));
  *b = "right";  // copy on write
  EXPECT_FALSE(a.shares_with(b));
  EXPECT_EQ(*std::as_const(a), "left");
  EXPECT_EQ(*std::as_const(b), "right");
  a = b;
  *b = "changed";
  EXPECT_EQ(*std::as_const(a), "right");
  EXPECT_FALSE(a == b);
}

TEST(BoxTest, ConstReadsNeverCopy) {
  Box<std::string> a(std::string("x"));
  const Box<std::string> b = a;
  EXPECT_EQ(b->size(), 1u);
  EXPECT_TRUE(a.shares_with(b));
  EXPECT_FALSE(a.unique());
}

TEST(BoxTest, MoveAndRelease) {
  Box<std::string> a(std::string("x"));
  Box<std::string> b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.unique());
  Box<std::string> c = b;
  auto raw = b.release_unique();  // shared: hands over a copy
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(*raw, "x");
  EXPECT_TRUE(c.unique());
  EXPECT_EQ(*c.release_unique(), "x");
}

TEST(BoxTest, NullUniquePtrIsAnInvariantViolation) {
  EXPECT_THROW(Box<int>(std::unique_ptr<int>()), InvariantViolation);
}

}  // namespace
}  // namespace quorrel
