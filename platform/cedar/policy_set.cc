#include "platform/cedar/policy_set.h"

#include <fmt/format.h>

namespace cedar {

std::expected<void, std::string> PolicySet::claim(const std::string& id) {
  if (!ids_.insert(id).second) return std::unexpected(fmt::format("duplicate template or policy id `{}`", id));
  return {};
}

std::expected<void, std::string> PolicySet::add(StaticPolicy policy) {
  if (auto ok = claim(policy.id()); !ok) return ok;
  policies_.push_back(std::move(policy));
  return {};
}

std::expected<void, std::string> PolicySet::add_template(Template t) {
  if (auto ok = claim(t.id); !ok) return ok;
  templates_.push_back(std::move(t));
  return {};
}

}  // namespace cedar
