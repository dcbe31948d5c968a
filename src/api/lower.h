// Lowering a loaded policy set to Cedar, and the lowered policy set.
//
// `lower` derives the concrete events, emits every policy as one Cedar static
// policy (hoisting temporal blocks and provider calls into generated context
// attributes), augments the service's Cedar schema with those attributes,
// injects event pins into every hoisted condition and relativizes a copy of
// each to the requesting principal. The Lowered it returns owns everything
// and shares the policy source; its users only read it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cedar/policy_set.h"
#include "platform/cedar/schema/fragment.h"
#include "platform/cedar/schema/validator_schema.h"
#include "src/api/policy_set.h"
#include "src/cedarify/lower_ctx.h"
#include "src/event_schema/derive.h"
#include "src/event_schema/relativize.h"

namespace quorrel::api {

using cedarify::ScopeConstraint;

// One schema action: the namespace (absent for the default one) and the raw id.
struct ActionRef {
  std::optional<std::string> namespace_;
  std::string id;
  friend bool operator==(const ActionRef&, const ActionRef&) = default;
};

struct ActionScope {
  struct Any {
    friend bool operator==(const Any&, const Any&) = default;
  };
  struct One {
    ActionRef action;
    friend bool operator==(const One&, const One&) = default;
  };
  struct List {
    std::vector<ActionRef> actions;
    friend bool operator==(const List&, const List&) = default;
  };
  std::variant<Any, One, List> v;
  friend bool operator==(const ActionScope&, const ActionScope&) = default;
};

struct TemporalField {
  std::string name;
  std::vector<ActionRef> actions;
  ActionScope scope;
  ScopeConstraint principal;
  ScopeConstraint resource;
  extension::temporal::Temporal temporal;
  // For a relativized field, the side table of the operators its rewrite
  // replaced (empty for a field as written); an evaluator may use it.
  std::vector<event_schema::relativize::RelativizedOperator> relativized_operators;
};

struct ProviderField {
  std::string name;
  std::vector<ActionRef> actions;
  cedarify::Invocation invocation;
  std::vector<cedarify::MethodCall> methods;
  std::optional<extension::provider::ProviderDecl> decl;
  ActionScope scope;
  std::uint64_t span_offset = 0;
};

// A pinned field: path, source path, and whether the source is the context.
struct PartitionKey {
  std::vector<std::string> field_path;
  std::vector<std::string> source_path;
  bool is_context = false;
  friend bool operator==(const PartitionKey&, const PartitionKey&) = default;
};
using EventPin = PartitionKey;

struct EventFieldPath {
  std::vector<std::string> path;
  event_schema::FieldType field_type;
};

struct EventSignature {
  std::vector<std::string> action_path;
  std::string action;
  std::string kind;
  std::vector<EventFieldPath> fields;
  std::vector<EventPin> pins;
  bool decision = false;
};

struct Lowered {
  cedar::PolicySet policy_set;
  cedar::ValidatorSchema schema;
  cedar::SchemaFragment fragment;
  std::vector<TemporalField> temporal_fields;     // pins injected, as written
  std::vector<TemporalField> relativized_fields;  // same order, relativized
  std::vector<ProviderField> provider_fields;
  std::vector<PartitionKey> partition_keys;
  event_schema::DerivedEventSchema events;
  std::vector<std::string> policy_ids;
  std::vector<Span> policy_spans;
  std::vector<std::string> decision_kinds;
  cedar::SourceText source;

  // One signature per derived event, in derived order; computed on demand.
  std::vector<EventSignature> event_signatures() const;
};

// `distincter`, when given, prefixes the policy ids ("{}_{}") and must be a
// Cedar identifier.
[[nodiscard]] std::expected<Lowered, Error> lower(const ParsedPolicySet& parsed, std::string_view policy_schema,
                                                  const std::optional<std::string>& distincter = std::nullopt);

class LoweredPolicySet {
 public:
  // The whole load: parse with the macro library, reject temporal arrays,
  // lower.
  [[nodiscard]] static std::expected<LoweredPolicySet, Error> from_str(std::string_view text,
                                                                       const ServiceSchema& service,
                                                                       const PolicySchema& policy_schema);

  const Lowered& lowered() const { return lowered_; }
  // The lowered set itself, for the runtime that takes it over.
  Lowered into_lowered() && { return std::move(lowered_); }
  // The lowered Cedar policies as text, in insertion order.
  std::string cedar_policies_str() const;
  // The augmented Cedar schema as text; Error::SchemaSerialize when the
  // fragment cannot be written.
  [[nodiscard]] std::expected<std::string, Error> cedar_schema_str() const;

 private:
  explicit LoweredPolicySet(Lowered lowered) : lowered_(std::move(lowered)) {}
  Lowered lowered_;
};

}  // namespace quorrel::api
