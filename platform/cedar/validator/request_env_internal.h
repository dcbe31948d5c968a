// The request environments a policy is typechecked in: every action of the
// schema with each of its principal and resource types, and for a template
// each entity type its slots may take.
#pragma once

#include <functional>
#include <string>

#include "platform/cedar/policy.h"
#include "platform/cedar/schema/validator_schema.h"

namespace cedar::validation {

struct Env {
  const std::string* principal;
  const ValidatorAction* action;
  const std::string* resource;
  // The entity type a slot is taken to hold in this environment; none: any
  // entity type.
  const std::string* principal_slot = nullptr;
  const std::string* resource_slot = nullptr;
};

// Calls `f` once per environment of `policy`, in schema order (actions, then
// principal types, then resource types, then slot types). `env` lives for the
// call only.
void for_each_request_env(const ValidatorSchema& schema, const Template& policy,
                          const std::function<void(const Env& env)>& f);

}  // namespace cedar::validation
