#include "platform/cedar/policy_set.h"

#include <fmt/format.h>
#include "platform/base/try.h"

namespace cedar {

[[nodiscard]] std::expected<void, PolicySetError> PolicySet::claim(const std::string& id) {
  if (!ids_.insert(id).second)
    return std::unexpected(PolicySetError{fmt::format("duplicate template or policy id `{}`", id)});
  return {};
}

[[nodiscard]] std::expected<void, PolicySetError> PolicySet::add(StaticPolicy policy) {
  QUORREL_TRY(claim(policy.id()));
  policies_.push_back(std::move(policy));
  return {};
}

[[nodiscard]] std::expected<void, PolicySetError> PolicySet::add_template(Template t) {
  QUORREL_TRY(claim(t.id));
  templates_.push_back(std::move(t));
  return {};
}

}  // namespace cedar
