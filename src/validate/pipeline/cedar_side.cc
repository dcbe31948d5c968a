#include "src/validate/pipeline/cedar_side.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorrel::validate {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The span of a finding without a label: the whole policy it names, or
// offset 0 length 1 when the id is unknown. The index from id to position is
// built on first use, so a report with many such findings stays linear.
class PolicyLocs {
 public:
  explicit PolicyLocs(const api::Lowered& lowered) : lowered_(lowered) {}

  error::SourceLoc of(const std::string& policy_id) {
    if (index_.empty()) {
      for (std::size_t i = 0; i < lowered_.policy_ids.size(); ++i) index_.emplace(lowered_.policy_ids[i], i);
    }
    auto it = index_.find(policy_id);
    if (it != index_.end() && it->second < lowered_.policy_spans.size()) {
      const Span span = lowered_.policy_spans[it->second];
      return error::SourceLoc::of(lowered_.source, span.start, span.end < span.start ? span.start : span.end);
    }
    return error::SourceLoc::of(lowered_.source, 0, 1);
  }

 private:
  const api::Lowered& lowered_;
  // The first position of each id, as a search from the front finds it.
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

void append_cedar_report(const api::Lowered& lowered, cedar::validation::ValidationReport report,
                         std::vector<ValidationError>& errors, std::vector<ValidationWarning>& warnings) {
  PolicyLocs policy_locs(lowered);
  for (cedar::validation::Finding& finding : report.errors) {
    auto cause = std::make_shared<const cedar::validation::Finding>(std::move(finding));
    FindingBody body;
    if (!cause->labels.empty()) {
      const cedar::validation::Label& first = cause->labels.front();
      body.label = first.text;
      const std::uint64_t length = first.length == 0 ? 1 : first.length;
      body.loc = error::SourceLoc::of(lowered.source, first.offset, saturating_add(first.offset, length));
    } else {
      body.loc = policy_locs.of(cause->policy_id);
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
  if (lowered.policy_set.is_empty()) return;
  append_cedar_report(lowered, cedar::validation::validate_strict(schema, lowered.policy_set), errors, warnings);
}

}  // namespace quorrel::validate
