// A set of static policies and templates, each kept in insertion order, with
// unique ids across both.
#pragma once

#include <expected>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/cedar/policy.h"

namespace cedar {

class PolicySet {
 public:
  // Refused with "duplicate template or policy id `{id}`" when the id is taken.
  [[nodiscard]] std::expected<void, PolicySetError> add(StaticPolicy policy);
  [[nodiscard]] std::expected<void, PolicySetError> add_template(Template t);

  // Holds neither static policies nor templates.
  bool is_empty() const { return policies_.empty() && templates_.empty(); }
  const std::vector<StaticPolicy>& policies() const { return policies_; }
  const std::vector<Template>& templates() const { return templates_; }

 private:
  [[nodiscard]] std::expected<void, PolicySetError> claim(const std::string& id);
  std::vector<StaticPolicy> policies_;
  std::vector<Template> templates_;
  std::unordered_set<std::string> ids_;
};

}  // namespace cedar
