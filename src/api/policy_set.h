// Loading a policy text: parsing it, merging the macro library into it,
// expanding every macro call, and refusing array constants in temporal
// blocks. The result, a ParsedPolicySet, is what the lowering reads.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "platform/cedar/loc.h"
#include "src/api/service_schema.h"
#include "src/ast/policy.h"

namespace quorrel::api {

struct ParsedPolicySet {
  ServiceSchema schema;
  ast::PolicySet policies;  // expanded; no macro definitions left
  cedar::SourceText source;

  // Parses `text`, merges the service's macro library (the policy text's own
  // definitions win), checks and expands. Errors: Error::Parse (policy or
  // library text), Error::Macro.
  [[nodiscard]] static std::expected<ParsedPolicySet, Error> parse(std::string_view text, const ServiceSchema& schema);

  // Error::Cedarify, located at the first temporal block that holds an array
  // constant in a predicate argument or as a comparison operand.
  [[nodiscard]] std::expected<void, Error> reject_temporal_arrays() const;
};

}  // namespace quorrel::api
