/*
 * Tests Box's copy on write: copies share a pointee until mut() is called, reads never separate
 * them, moves and takes leave a Box empty, and a null unique_ptr is refused.
 */
#include "platform/base/box.h"

#include <gtest/gtest.h>

#include <string>

namespace quorrel {
namespace {

TEST(BoxTest, CopiesBehaveAsDeepCopies) {
  Box<std::string> a(std::string("left"));
  Box<std::string> b = a;
  EXPECT_TRUE(a.shares_with(b));
  *b.mut() = "right";  // copy on write
  EXPECT_FALSE(a.shares_with(b));
  EXPECT_EQ(*std::as_const(a), "left");
  EXPECT_EQ(*std::as_const(b), "right");
  // Assignment makes a and b share again; the next mut() on b gives b its own copy, so a keeps
  // "right".
  a = b;
  *b.mut() = "changed";
  EXPECT_EQ(*std::as_const(a), "right");
  // Equality falls back to comparing values when the pointees differ, so it is false here because
  // the strings differ.
  EXPECT_FALSE(a == b);
}

TEST(BoxTest, ReadsNeverCopy) {
  Box<std::string> a(std::string("x"));
  Box<std::string> b = a;  // not const: reads still share
  EXPECT_EQ(b->size(), 1u);
  EXPECT_EQ(*b, "x");
  EXPECT_EQ(b.get(), a.get());
  EXPECT_TRUE(a.shares_with(b));
  EXPECT_FALSE(a.unique());
}

TEST(BoxTest, MoveAndTake) {
  Box<std::string> a(std::string("x"));
  Box<std::string> b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.unique());
  Box<std::string> c = b;
  EXPECT_EQ(b.take_if_unique(), std::nullopt);  // shared: left alone
  EXPECT_TRUE(b.shares_with(c));
  // The copy handed over releases b's reference, which leaves c as the only owner.
  EXPECT_EQ(b.take(), "x");  // shared: hands over a copy
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.take_if_unique(), std::nullopt);
  EXPECT_TRUE(c.unique());
  EXPECT_EQ(c.take_if_unique(), "x");
  EXPECT_TRUE(c.empty());
}

TEST(BoxTest, AWriteAfterACopyGoesToTheWriter) {
  Box<std::string> a(std::string("x"));
  Box<std::string> b = a;
  *a.mut() += "y";
  EXPECT_EQ(*a, "xy");
  EXPECT_EQ(*b, "x");
}

TEST(BoxTest, NullUniquePtrIsAnInvariantViolation) {
  EXPECT_THROW(Box<int>(std::unique_ptr<int>()), InvariantViolation);
}

}  // namespace
}  // namespace quorrel
