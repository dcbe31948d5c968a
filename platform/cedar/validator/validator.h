// Strict validation of a Cedar policy set against a validator schema, with
// Cedar 4.13's findings: display texts, help texts, labelled spans and the
// policy each finding concerns.
//
// Each policy goes through the scope checks (unknown entity types, enum ids
// and actions, with "did you mean" suggestions; the applicable-action
// warning), then the typechecker once per request environment (every action
// of the schema with each of its principal and resource types). The
// typechecker reads the policy as its scope constraints and its condition
// joined with `&&`, so an environment the scope rules out types as `false`
// and its condition is not checked; a policy that is `false` in every
// environment gets the impossible-policy warning (also when it has errors: an
// environment counts by the type its check ends with). A template is checked
// once more per type its slots may take: a slot after `==` has the type of
// its variable, a slot after `in` (or `is T in`) each declared type the
// variable may be in.
//
// Order: Cedar reports findings in hash order; ours is deterministic. Policies
// in set order (static policies, then templates); within a policy the scope
// findings, then the type findings in the order of first discovery
// (environments in schema order, the expression in evaluation order), with
// repeats (the same finding from several environments) reported once.
//
// Lints: string literals, `like` patterns and identifiers (attribute names,
// record keys, entity ids) with BIDI control characters or mixed scripts
// give warnings, after the policy's other warnings. Identifiers are not
// checked against the General Security Profile: Cedar 4.13 reports nothing
// for ids such as `a b@c` that such a check would refuse.
//
// Spans: each label is the location of the expression or name the finding is
// about, clamped to the source text it indexes. A finding without a location
// has no label.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/cedar/policy_set.h"
#include "platform/cedar/schema/validator_schema.h"

namespace cedar::validation {

// The kind of a finding, as Cedar names it.
enum class FindingKind {
  UnrecognizedEntityType,
  UnrecognizedActionId,
  InvalidEnumEntity,
  UnexpectedType,
  IncompatibleTypes,
  UnsafeAttributeAccess,
  UnsafeOptionalAttributeAccess,
  UnsafeTagAccess,
  NoTagsAllowed,
  UndefinedFunction,
  WrongNumberArguments,
  FunctionArgumentValidation,
  EmptySetForbidden,
  NonLitExtConstructor,
  NestingLimit,
  // Warnings.
  InvalidActionApplication,
  ImpossiblePolicy,
  BidiCharacters,
  NonIdentifierCharacter,
  MixedScripts,
};

struct Label {
  std::optional<std::string> text;  // Cedar's findings carry none
  std::size_t offset = 0;
  std::size_t length = 0;
  SourceText src;

  friend bool operator==(const Label& a, const Label& b) {
    return a.text == b.text && a.offset == b.offset && a.length == b.length;
  }
};

struct Finding {
  FindingKind kind;
  std::string policy_id;
  std::string message;  // the display text
  std::optional<std::string> help;
  std::vector<Label> labels;

  friend bool operator==(const Finding& a, const Finding& b) {
    return a.kind == b.kind && a.policy_id == b.policy_id && a.message == b.message && a.help == b.help &&
           a.labels == b.labels;
  }
};

struct ValidationReport {
  std::vector<Finding> errors;
  std::vector<Finding> warnings;
};

// Validates in strict mode. Never fails: every problem is a finding.
ValidationReport validate_strict(const ValidatorSchema& schema, const PolicySet& policies);

// One policy (static or template), appending to `report`.
void validate_policy_strict(const ValidatorSchema& schema, const Template& policy, ValidationReport& report);

// Cedar's suggestion: the candidate at the smallest edit distance (in
// characters) from `key`; ties go to the smallest candidate in byte order.
// Nothing for an empty key or no candidates.
std::optional<std::string> fuzzy_search(std::string_view key, const std::vector<std::string>& candidates);

}  // namespace cedar::validation
