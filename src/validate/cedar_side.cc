/*
 * Turns a strict Cedar validation report into validation findings located in the policy source.
 * Each Cedar error becomes a ValidationError keeping the whole finding as a shared immutable
 * `cause`. Its span comes from the first label, or else from the span of the policy it names. Each
 * Cedar warning is kept whole as a ValidationWarning. `validate_cedar_side` produces the report
 * with `validate_strict` unless the policy set is empty.
 */
#include "src/validate/cedar_side.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

namespace quorrel::validate {
namespace {

// Caps at the maximum instead of wrapping. For example, a = max - 1 and b = 5 gives max, not 3, so
// a huge label offset still gives an end past the text for SourceLoc::of to clamp.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The span of a finding without a label: the whole policy it names, or
// offset 0 length 1 when the id is unknown.
error::SourceLoc policy_loc(const api::Lowered& lowered, const std::string& policy_id) {
  // A linear search that takes the first position holding the id.
  for (std::size_t i = 0; i < lowered.policy_ids.size(); ++i) {
    if (lowered.policy_ids[i] != policy_id) continue;
    // An id with no matching span entry falls through to the default location.
    if (i >= lowered.policy_spans.size()) break;
    const Span span = lowered.policy_spans[i];
    // An end before the start is replaced by the start, giving length 0 rather than a negative
    // span.
    return error::SourceLoc::of(lowered.source, span.start, span.end < span.start ? span.start : span.end);
  }
  return error::SourceLoc::of(lowered.source, 0, 1);
}

}  // namespace

void append_cedar_report(const api::Lowered& lowered, cedar::validation::ValidationReport report,
                         std::vector<ValidationError>& errors, std::vector<ValidationWarning>& warnings) {
  for (cedar::validation::Finding& finding : report.errors) {
    // The finding moves into a shared const copy. Every field the body needs is read through
    // `cause` before `cause` itself is moved into the error.
    auto cause = std::make_shared<const cedar::validation::Finding>(std::move(finding));
    FindingBody body;
    if (!cause->labels.empty()) {
      const cedar::validation::Label& first = cause->labels.front();
      body.label = first.text;
      // A zero length is raised to one so the location points at a character. For example, offset
      // 7 with length 0 becomes [7, 8).
      const std::uint64_t length = first.length == 0 ? 1 : first.length;
      body.loc = error::SourceLoc::of(lowered.source, first.offset, saturating_add(first.offset, length));
    } else {
      body.loc = policy_loc(lowered, cause->policy_id);
    }
    body.help = cause->help;
    body.message = cause->message;
    errors.push_back(ValidationError{ValidationError::Cedar{std::move(body), std::move(cause)}});
  }
  for (cedar::validation::Finding& warning : report.warnings) {
    warnings.push_back(ValidationWarning{
        ValidationWarning::Cedar{std::make_shared<const cedar::validation::Finding>(std::move(warning))}});
  }
}

void validate_cedar_side(const api::Lowered& lowered, const cedar::ValidatorSchema& schema,
                         std::vector<ValidationError>& errors, std::vector<ValidationWarning>& warnings) {
  // An empty set adds nothing and never calls the validator.
  if (lowered.policy_set.is_empty()) return;
  append_cedar_report(lowered, cedar::validation::validate_strict(schema, lowered.policy_set), errors, warnings);
}

}  // namespace quorrel::validate
