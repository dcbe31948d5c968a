/*
 * Checks `validate_impl` on small policy texts against one schema. The cases are an empty set, a
 * text with one finding from each stage, and a warning with no error. `append_cedar_report` is
 * also driven with a hand-built report, so label and policy spans can be checked without the Cedar
 * validator.
 */
#include "src/validate/pipeline/validate.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/validate/pipeline/cedar_side.h"
#include "src/validate/pipeline/testing.h"

namespace quorrel::validate {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::load_or_die;
using testing::show;
using testing::show_all;

constexpr const char* kSchema = R"(
entity User;
entity Doc { owner: User };
action read appliesTo { principal: User, resource: Doc, context: { input: { amount: Long }, ip: String } };
)";

// An empty set skips the Cedar stage entirely, and the dialects find nothing, so the result
// passes.
TEST(ValidateTest, EmptySetPasses) {
  ValidationResult r = validate_impl(load_or_die("", kSchema).lowered());
  EXPECT_THAT(r.errors, IsEmpty());
  EXPECT_THAT(r.warnings, IsEmpty());
  EXPECT_TRUE(r.passed());
}

// The Cedar error belongs to the second policy yet comes first. Stage order outranks the order of
// policies in the text.
TEST(ValidateTest, StageOrder) {
  // One Cedar error (policy 1), one temporal finding and one provider call
  // (policy 0): Cedar first, then temporal, then provider.
  const std::string text =
      "permit(principal, action, resource) when { temporal { Action::\"read\"::request{} && context.ip == \"a\" } "
      "&& ns::p(context.ip) == \"x\" };\n"
      "permit(principal, action, resource) when { context.nope == 1 };";
  ValidationResult r = validate_impl(load_or_die(text, kSchema).lowered());
  // On a count mismatch, every finding is printed with its spanned text.
  ASSERT_EQ(r.errors.size(), 3u) << ::testing::PrintToString(show_all(r.errors));
  EXPECT_EQ(r.errors[0].tag(), ValidationError::Tag::Cedar);
  // Only the span is checked here, since the message wording is the engine's own.
  EXPECT_THAT(show(r.errors[0]), ::testing::EndsWith("@ `context.nope`"));
  EXPECT_EQ(r.errors[1].tag(), ValidationError::Tag::Dialect);
  EXPECT_EQ(show(r.errors[1]),
            "this `when`/`unless` conjunct does not vary with the current timepoint; it monitors nothing @ "
            "`context.ip == \"a\"`");
  EXPECT_EQ(show(r.errors[2]), "provider `ns::p` is not present in the provider declarations @ `ns::p(context.ip)`");
  EXPECT_EQ(std::get<ValidationError::Dialect>(r.errors[2].v).dialect, "provider");
  EXPECT_FALSE(r.passed());
  // For both forms, an error's display text is exactly its message.
  for (const ValidationError& e : r.errors) EXPECT_EQ(e.to_string(), e.message());
}

// `principal is Doc` conflicts with the `read` action's principal type User. This gives a Cedar
// warning and no error, and warnings do not affect `passed`.
TEST(ValidateTest, CedarWarningAlonePasses) {
  const std::string text = "permit(principal, action, resource) when { principal is Doc };";
  ValidationResult r = validate_impl(load_or_die(text, kSchema).lowered());
  EXPECT_THAT(r.errors, IsEmpty());
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_EQ(r.warnings[0].tag(), ValidationWarning::Tag::Cedar);
  EXPECT_THAT(r.warnings[0].to_string(), ::testing::HasSubstr("policy is impossible"));
  EXPECT_TRUE(r.passed());
}

// The report is built by hand so each span rule of `append_cedar_report` can be fed an exact label
// offset and length.
TEST(CedarSideTest, SpansFromLabelsAndPolicies) {
  const std::string text =
      "permit(principal, action, resource);\n"
      "permit(principal, action, resource) when { true };";
  api::LoweredPolicySet set = load_or_die(text, kSchema);
  const api::Lowered& l = set.lowered();
  // Every finding shares the message "m" and help "h", so only policy ids and labels differ.
  auto finding = [](std::string policy, std::vector<cedar::validation::Label> labels) {
    return cedar::validation::Finding{cedar::validation::FindingKind::UnexpectedType, std::move(policy), "m",
                                      std::string("h"), std::move(labels)};
  };
  cedar::validation::ValidationReport report;
  report.errors.push_back(finding("policy_1", {}));
  report.errors.push_back(finding("policy_9", {}));
  // Two labels: only the first, with a text and length 0, decides the span and the label.
  report.errors.push_back(finding("policy_0", {{std::string("lbl"), 7, 0, l.source}, {std::nullopt, 1, 1, l.source}}));
  // Label cases at or past the end of the text: at the end with length 0, past the end, and at the
  // maximum offset with the maximum length.
  report.errors.push_back(finding("policy_0", {{std::nullopt, text.size(), 0, l.source}}));
  report.errors.push_back(finding("policy_0", {{std::nullopt, text.size() + 50, 9, l.source}}));
  report.errors.push_back(finding("policy_0", {{std::nullopt, SIZE_MAX, SIZE_MAX, l.source}}));
  report.warnings.push_back(finding("policy_0", {}));
  std::vector<ValidationError> errors;
  std::vector<ValidationWarning> warnings;
  append_cedar_report(l, report, errors, warnings);
  ASSERT_EQ(errors.size(), 6u);
  // No label: the whole second policy.
  EXPECT_EQ(errors[0].loc().offset, 37u);
  EXPECT_EQ(errors[0].loc().length, text.size() - 37);
  EXPECT_FALSE(errors[0].label());
  EXPECT_EQ(errors[0].help(), "h");
  // Unknown policy: offset 0, length 1.
  EXPECT_EQ(errors[1].loc().offset, 0u);
  EXPECT_EQ(errors[1].loc().length, 1u);
  // The first label decides; length 0 becomes 1.
  EXPECT_EQ(errors[2].label(), "lbl");
  EXPECT_EQ(errors[2].loc().offset, 7u);
  EXPECT_EQ(errors[2].loc().length, 1u);
  // Labels at or past the end are clamped to the source.
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(errors[i].loc().offset, text.size()) << i;
    EXPECT_EQ(errors[i].loc().length, 0u) << i;
  }
  // The location shares the lowered set's source text instead of holding its own copy.
  EXPECT_EQ(errors[2].loc().src, l.source);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].to_string(), "m");
  ASSERT_EQ(errors[0].tag(), ValidationError::Tag::Cedar);
  // The cause keeps the whole original finding, including the policy id the span was taken from.
  EXPECT_EQ(std::get<ValidationError::Cedar>(errors[0].v).cause->policy_id, "policy_1");
}

}  // namespace
}  // namespace quorrel::validate
