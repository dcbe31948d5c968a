/*
 * Tests QUORREL_TRY on std::expected results. Helpers that succeed or fail on a flag feed
 * functions that chain two tries, apply one to a named result, move a move-only value out, and
 * convert the error type. The tests then check the values, which error comes back first, and how
 * many times the argument is evaluated.
 */
#include "platform/base/try.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace quorrel {
namespace {

[[nodiscard]] std::expected<int, std::string> number(bool ok) {
  if (!ok) return std::unexpected(std::string("no number"));
  return 7;
}

[[nodiscard]] std::expected<void, std::string> check(bool ok) {
  if (!ok) return std::unexpected(std::string("check failed"));
  return {};
}

// Counts how often QUORREL_TRY evaluates its argument.
int calls = 0;
[[nodiscard]] std::expected<std::unique_ptr<int>, std::string> counted(bool ok) {
  ++calls;
  if (!ok) return std::unexpected(std::string("counted failed"));
  return std::make_unique<int>(3);
}

[[nodiscard]] std::expected<int, std::string> sum(bool a, bool b) {
  // With a true, x is 7 and the result is 8. With a false, the error returns here and check never
  // runs.
  int x = QUORREL_TRY(number(a));
  QUORREL_TRY(check(b));
  return x + 1;
}

[[nodiscard]] std::expected<int, std::string> held(bool ok) {
  auto parsed = number(ok);
  // The argument is a named result, so the next line can still read it: 7 doubled is 14.
  QUORREL_TRY(parsed);
  return *parsed * 2;  // a held result keeps its value
}

[[nodiscard]] std::expected<int, std::string> move_only(bool ok) {
  // A unique_ptr cannot be copied, so the success value has to be moved out of the result.
  std::unique_ptr<int> p = QUORREL_TRY(counted(ok));
  return *p;
}

// The enclosing error type only needs to be constructible from the callee's.
struct Wrapped {
  std::string text;
  Wrapped(std::string t) : text(std::move(t)) {}  // NOLINT: converting on purpose
};
// The callee's std::string error becomes a Wrapped through its converting constructor.
[[nodiscard]] std::expected<int, Wrapped> converted(bool ok) { return QUORREL_TRY(number(ok)); }

TEST(Try, YieldsValuesAndPropagatesTheFirstError) {
  EXPECT_EQ(sum(true, true), 8);
  EXPECT_EQ(sum(false, true).error(), "no number");
  EXPECT_EQ(sum(true, false).error(), "check failed");
  EXPECT_EQ(held(true), 14);
  EXPECT_EQ(held(false).error(), "no number");
  EXPECT_EQ(converted(false).error().text, "no number");
  EXPECT_EQ(*converted(true), 7);
}

TEST(Try, EvaluatesItsArgumentOnceAndMovesTheValue) {
  // calls is global, so it is reset before counting.
  calls = 0;
  EXPECT_EQ(move_only(true), 3);
  EXPECT_EQ(move_only(false).error(), "counted failed");
  // There is one call per move_only, on success and on failure alike.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace quorrel
