// Test helpers for validation: load a policy text against a Cedar schema and
// show findings with the source text they span.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/api/lower.h"
#include "src/api/service_schema.h"
#include "src/validate/findings.h"

namespace quorrel::validate::testing {

inline api::LoweredPolicySet load_or_die(const std::string& policies, const std::string& schema,
                                         const api::ServiceSchema& service = api::ServiceSchema::defaults()) {
  auto policy_schema = api::PolicySchema::from_cedarschema_str(schema);
  if (!policy_schema) throw std::runtime_error("schema: " + policy_schema.error().display());
  auto set = api::LoweredPolicySet::from_str(policies, service, *policy_schema);
  if (!set) throw std::runtime_error("load: " + set.error().display());
  return std::move(*set);
}

// "message @ `spanned text`".
inline std::string show(const ValidationError& e) {
  const error::SourceLoc& loc = e.loc();
  const std::string text = loc.src ? loc.src->substr(loc.offset, loc.length) : std::string();
  return fmt::format("{} @ `{}`", e.message(), text);
}

inline std::vector<std::string> show_all(const std::vector<ValidationError>& errors) {
  std::vector<std::string> out;
  for (const ValidationError& e : errors) out.push_back(show(e));
  return out;
}

}  // namespace quorrel::validate::testing
