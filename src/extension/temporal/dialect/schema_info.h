// The schema view of the temporal dialect: questions about the augmented
// Cedar schema asked in the temporal language's terms. Does an entity type or
// an action exist, which principal and resource types a rule's scope admits,
// what type an attribute path under `principal`, `resource` or `context` has,
// how an event predicate names an action, and what a Cedar type is called in
// a message (`rich_type`: "int", "string", "entity:User", "array<int>", ...).
//
// Every answer is a value: what the schema lacks gives an absent result or a
// result variant, never an error. The view only reads the schema; handles
// borrow the SchemaInfo (and through it the schema) they came from.
//
// Ids: action ids and enum ids are compared raw (as decoded from the policy
// text) with the schema's raw ids, never an escaped form with a raw one; they
// are escaped only for display.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cedar/schema/validator_schema.h"
#include "src/cedarify/lower_ctx.h"

namespace quorrel::extension::temporal {

using cedarify::ScopeConstraint;

struct ScopePath {
  struct Resolved {
    std::string type;
    friend bool operator==(const Resolved&, const Resolved&) = default;
  };
  struct MissingAttribute {
    std::vector<std::string> entity_types;  // sorted
    std::string segment;
    friend bool operator==(const MissingAttribute&, const MissingAttribute&) = default;
  };
  struct NonRecord {
    std::string segment;
    friend bool operator==(const NonRecord&, const NonRecord&) = default;
  };
  struct DifferentTypes {
    std::vector<std::string> types;  // two or more, sorted, distinct
    friend bool operator==(const DifferentTypes&, const DifferentTypes&) = default;
  };
  struct NotApplicable {
    friend bool operator==(const NotApplicable&, const NotApplicable&) = default;
  };
  enum class Tag : std::uint8_t {
    Resolved = 0,
    MissingAttribute = 1,
    NonRecord = 2,
    DifferentTypes = 3,
    NotApplicable = 4
  };
  std::variant<Resolved, MissingAttribute, NonRecord, DifferentTypes, NotApplicable> v;
  Tag tag() const { return static_cast<Tag>(v.index()); }
  friend bool operator==(const ScopePath&, const ScopePath&) = default;
};

struct ContextPath {
  struct Resolved {
    std::string type;
    friend bool operator==(const Resolved&, const Resolved&) = default;
  };
  struct NotApplicable {
    friend bool operator==(const NotApplicable&, const NotApplicable&) = default;
  };
  struct MissingAttribute {
    std::string segment;
    friend bool operator==(const MissingAttribute&, const MissingAttribute&) = default;
  };
  struct NonRecord {
    std::string segment;
    friend bool operator==(const NonRecord&, const NonRecord&) = default;
  };
  enum class Tag : std::uint8_t { Resolved = 0, NotApplicable = 1, MissingAttribute = 2, NonRecord = 3 };
  std::variant<Resolved, NotApplicable, MissingAttribute, NonRecord> v;
  Tag tag() const { return static_cast<Tag>(v.index()); }
  friend bool operator==(const ContextPath&, const ContextPath&) = default;
};

class SchemaInfo;

class EntityTypeHandle {
 public:
  explicit EntityTypeHandle(const cedar::ValidatorEntityType& entity_type) : entity_type_(&entity_type) {}
  // The permitted ids of an enumerated entity type (raw, declaration order);
  // nothing for any other entity type.
  std::optional<std::vector<std::string>> enum_eids() const;
  const cedar::ValidatorEntityType& entity_type() const { return *entity_type_; }

 private:
  const cedar::ValidatorEntityType* entity_type_;
};

class ActionHandle {
 public:
  ActionHandle(const cedar::ValidatorAction& action, const SchemaInfo& schema) : action_(&action), schema_(&schema) {}

  bool admits(const ScopeConstraint& constraint, std::string_view entity_type) const;
  // Absent constraints filter nothing. An action without principal (resource)
  // types admits no present principal (resource) constraint.
  bool admits_any_env(const ScopeConstraint* principal, const ScopeConstraint* resource) const;
  std::optional<std::string> scope_entity_type(const std::vector<std::string>& types,
                                               const ScopeConstraint* constraint) const;
  std::optional<std::string> principal_type_narrowed(const ScopeConstraint* constraint) const;
  std::optional<std::string> resource_type_narrowed(const ScopeConstraint* constraint) const;
  ScopePath resolve_scope_path(std::string_view root, const std::vector<std::string>& segments,
                               const ScopeConstraint* constraint) const;
  std::optional<std::string> scope_attribute_type(std::string_view root, const std::vector<std::string>& segments,
                                                  const ScopeConstraint* constraint) const;
  ContextPath resolve_context_path(const std::vector<std::string>& segments) const;
  // `Bank::withdraw` for the action withdraw of Bank::Action, `read` for an
  // action of the type Action; the id escaped as Cedar displays it.
  std::string predicate_ref() const;
  // The attributes of the context's `input` record, in ascending byte order.
  std::vector<std::string> input_field_names() const;
  std::vector<std::pair<std::string, const cedar::ValidatorType*>> input_fields() const;

  const cedar::ValidatorAction& action() const { return *action_; }

 private:
  const cedar::ValidatorAction* action_;
  const SchemaInfo* schema_;
};

class SchemaInfo {
 public:
  // Borrows the schema: it must outlive the view (one validation).
  static SchemaInfo from_validator_schema(const cedar::ValidatorSchema& schema) { return SchemaInfo(schema); }

  // The type "{namespace}::{name}" (the name alone without a namespace).
  std::optional<EntityTypeHandle> entity_type(const std::optional<std::string>& namespace_,
                                              std::string_view name) const;
  // The action `id` (raw) of the type "{namespace}::Action" ("Action" without
  // a namespace).
  std::optional<ActionHandle> action(const std::optional<std::string>& namespace_, std::string_view id) const;
  // The display texts of all declared entity types, in the order the schema
  // declared them.
  std::vector<std::string> known_entity_refs() const;

  const cedar::ValidatorSchema& schema() const { return *schema_; }

 private:
  explicit SchemaInfo(const cedar::ValidatorSchema& schema) : schema_(&schema) {}
  const cedar::ValidatorSchema* schema_;
};

}  // namespace quorrel::extension::temporal
