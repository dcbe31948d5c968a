// Provider declarations: what a service says about the providers its policies
// may call. A declaration names the argument and result types of a provider,
// the methods that may follow it in a call chain and the script that computes
// its value.
//
// All four types are plain values: a copy is independent of its source (the
// nested types sit in copy-on-write boxes, so a copy behaves as a deep copy).
// Nothing changes a declaration once it is built; loading, lowering,
// validation and evaluation only read it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/box.h"

namespace quorrel::extension::provider {

// The declared type of a provider argument, result or method input. The names
// that carry a meaning are "string", "integer"/"long", "decimal",
// "bool"/"boolean", "set" and "record", matched exactly and case-sensitively;
// every other name is treated as text.
struct ParamType {
  std::string type_name;
  // The properties of a record type, in ascending byte order of the names;
  // empty for other types.
  std::map<std::string, Box<ParamType>> properties;
  // The element type of a set type; absent for other types.
  std::optional<Box<ParamType>> items;
  // The record properties that must be present; every other property is
  // optional. Names that match no property are ignored; duplicates are harmless.
  std::vector<std::string> required;

  // Whether the record property `name` is required.
  bool is_required(const std::string& name) const;

  // The Cedar schema type text of this type: "String", "Long", "decimal",
  // "Bool", "Set<...>" ("Set<String>" without an element type) or a record
  // "{ name: T, other?: U }" in property name order. Property names are written
  // unchanged, so a name that is no Cedar identifier gives text that is no valid
  // Cedar type; code that builds schemas should use the type itself rather
  // than parse this text. Never fails.
  std::string to_cedar_type() const;

  // The type as messages name it: its name, and for a name that means text
  // without saying so, what it stands for ("string (the type name `ip`
  // means text)").
  std::string display_name() const;

  friend bool operator==(const ParamType&, const ParamType&) = default;
};

// One declared method of a provider.
struct MethodDecl {
  // The method's own arguments in call order; the receiver is not among them.
  std::vector<ParamType> argument_types;
  // What the method returns; the type of the hoisted attribute when the method
  // ends a chain.
  ParamType result_type;
  // What the method expects from the preceding stage of the chain.
  std::optional<ParamType> input_type;

  friend bool operator==(const MethodDecl&, const MethodDecl&) = default;
};

// How a provider's value is computed.
struct Implementation {
  // The script that defines `evaluate` and one function per declared method.
  std::optional<std::string> script;
  // A reference to a file holding the script. Evaluation never reads it: only
  // `script` counts, and a missing script is an evaluation failure even when
  // this is set.
  std::optional<std::string> script_file;

  friend bool operator==(const Implementation&, const Implementation&) = default;
};

// One declared provider.
struct ProviderDecl {
  std::vector<ParamType> argument_types;
  // The type of the hoisted attribute when a call has no method chain.
  ParamType result_type;
  // Declared methods in ascending byte order of the names, looked up by exact
  // name.
  std::map<std::string, MethodDecl> methods;
  std::optional<Implementation> implementation;

  friend bool operator==(const ProviderDecl&, const ProviderDecl&) = default;
};

// The declarations of a service, keyed by provider name (the path segments
// joined with "::"), in ascending byte order of the names.
using ProviderDecls = std::map<std::string, ProviderDecl>;

}  // namespace quorrel::extension::provider
