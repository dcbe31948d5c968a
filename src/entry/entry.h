// The entry points the Python module calls: each loads the policy set from
// its texts and answers with plain values, or with the failure the caller
// raises (a library error's display text, or a refused request input).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/api/lower.h"
#include "src/authorize/runtime/authorizer.h"

namespace quorrel::api {

// A failed call: `input` marks the caller's malformed request input
// (ValueError); everything else is a library error (RuntimeError).
struct CallError {
  std::string text;
  bool input = false;
  friend bool operator==(const CallError&, const CallError&) = default;
};

// The shared first step: the service schema (the built-in defaults when no
// event-schema text is given; an empty text is given, and refused), the
// policy schema, then loading and lowering.
[[nodiscard]] std::expected<LoweredPolicySet, CallError> load(std::string_view policy_source,
                                                              std::string_view policy_schema_source,
                                                              std::optional<std::string_view> event_schema_source);

[[nodiscard]] std::expected<std::string, CallError> lower_to_cedar(std::string_view policy_source,
                                                                   std::string_view policy_schema_source,
                                                                   std::optional<std::string_view> event_schema_source);

[[nodiscard]] std::expected<std::string, CallError> cedar_schema(std::string_view policy_source,
                                                                 std::string_view policy_schema_source,
                                                                 std::optional<std::string_view> event_schema_source);

struct ValidationReport {
  bool passed = false;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

[[nodiscard]] std::expected<ValidationReport, CallError> validate_policy(
    std::string_view policy_source, std::string_view policy_schema_source,
    std::optional<std::string_view> event_schema_source);

[[nodiscard]] std::expected<std::string, CallError> replay(std::string_view policy_source,
                                                           std::string_view policy_schema_source,
                                                           std::string_view trace_source,
                                                           std::optional<std::string_view> event_schema_source);

struct RequestTexts {
  std::string_view action, principal, resource, input_json;
};

// A fresh authorizer per call: nothing survives it. Loading comes before the
// request input is read.
[[nodiscard]] std::expected<std::string_view, CallError> authorize_request(
    std::string_view policy_source, std::string_view policy_schema_source, const RequestTexts& request,
    std::optional<std::string_view> event_schema_source);

// The authorizer a long-lived caller keeps: its history grows with every
// request it decides.
[[nodiscard]] std::expected<authorize::Authorizer, CallError> new_authorizer(
    std::string_view policy_source, std::string_view policy_schema_source,
    std::optional<std::string_view> event_schema_source);

// One request through a kept authorizer. A refused input adds no event.
[[nodiscard]] std::expected<std::string_view, CallError> authorize_with(authorize::Authorizer& authorizer,
                                                                        const RequestTexts& request);

}  // namespace quorrel::api
