/*
 * Exercises the run loop of QuorrelDialect through a fake dialect, and the span clamping of
 * validate::dialect_error. The fake turns each item into one finding, flagged as a warning when
 * the item starts with "w", and run must file every rendered finding in the matching list with its
 * order kept.
 */
#include "src/extension/dialect/dialect.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorrel::extension::dialect {
namespace {

struct Finding {
  std::string message;
  bool warning = false;
};

// Renders findings flagged as warnings as warnings, the others as errors.
class FakeDialect : public QuorrelDialect<FakeDialect, std::string, Finding> {
 public:
  std::vector<Finding> validate(std::span<const std::string> items, const DialectContext&) const {
    std::vector<Finding> out;
    for (const std::string& item : items) out.push_back({item, item.starts_with("w")});
    return out;
  }
  // Every finding is placed at bytes 10 to 15; a warning reuses the Dialect alternative of the
  // built error, so both kinds carry the same message and location.
  DialectDiagnostic render(Finding finding, const cedar::SourceText& source) const {
    validate::ValidationError e =
        validate::dialect_error("fake", std::move(finding.message), std::nullopt, 10, 15, source);
    if (!finding.warning) return DialectDiagnostic{DialectDiagnostic::Error{std::move(e)}};
    return DialectDiagnostic{
        DialectDiagnostic::Warning{validate::ValidationWarning{std::get<validate::ValidationError::Dialect>(e.v)}}};
  }
};

TEST(DialectTest, RunFilesFindingsInOrder) {
  cedar::ValidatorSchema schema;
  event_schema::DerivedEventSchema events;
  cedar::SourceText source = std::make_shared<const std::string>(std::string(20, 'x'));
  const DialectContext ctx{schema, events, source};

  DialectRun empty = FakeDialect{}.run({}, ctx);
  EXPECT_TRUE(empty.errors.empty());
  EXPECT_TRUE(empty.warnings.empty());

  // e1 and e3 become errors in that order, and w2 becomes the one warning.
  const std::vector<std::string> items = {"e1", "w2", "e3"};
  DialectRun run = FakeDialect{}.run(items, ctx);
  ASSERT_EQ(run.errors.size(), 2u);
  EXPECT_EQ(run.errors[0].to_string(), "e1");
  EXPECT_EQ(run.errors[1].to_string(), "e3");
  ASSERT_EQ(run.warnings.size(), 1u);
  EXPECT_EQ(run.warnings[0].to_string(), "w2");
  // The source is shared, never copied.
  EXPECT_EQ(run.errors[0].loc().src, source);
  // Length 5 is end 15 minus start 10.
  EXPECT_EQ(run.errors[0].loc().offset, 10u);
  EXPECT_EQ(run.errors[0].loc().length, 5u);
}

TEST(DialectTest, DialectErrorSpans) {
  cedar::SourceText source = std::make_shared<const std::string>(std::string(20, 'x'));
  // An end of 7 before the start of 10 gives an empty span that keeps its offset.
  EXPECT_EQ(validate::dialect_error("d", "m", std::nullopt, 10, 7, source).loc().length, 0u);
  EXPECT_EQ(validate::dialect_error("d", "m", std::nullopt, 10, 7, source).loc().offset, 10u);
  // Spans never reach past the source.
  const auto past = validate::dialect_error("d", "m", std::nullopt, 18, 40, source).loc();
  // Start 18 to end 40 on a 20-byte source is cut to 20 minus 18, so length 2.
  EXPECT_EQ(past.offset, 18u);
  EXPECT_EQ(past.length, 2u);
}

}  // namespace
}  // namespace quorrel::extension::dialect
