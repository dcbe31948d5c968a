// The state of one lowering run and the records it hoists.
//
// Lowering turns each policy into one Cedar static policy. What Cedar does not
// have is hoisted into generated context attributes: every `temporal` block
// becomes a ContextField (a Boolean attribute the temporal engine computes),
// every provider call a HoistedProviderField (an attribute of the context
// record `providers`). The records collect in the LowerCtx across all
// policies; the driver completes their target actions and turns them into
// the lowered set's descriptors.
//
// Actions are named by (namespace text, action id) pairs. The id is kept
// exactly as the policy or schema writes it (raw, not escaped): it is compared
// with schema action names as it is, and escaped only where text is produced.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cedar/loc.h"
#include "platform/cedar/policy.h"
#include "src/error/span.h"
#include "src/extension/provider/declarations.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::cedarify {

// (namespace text, action id): "" for the default namespace, else the Cedar
// name as the engine displays it ("Files"); the id raw.
using ActionPair = std::pair<std::string, std::string>;

struct ScopedAction {
  struct Any {
    friend bool operator==(const Any&, const Any&) = default;
  };
  struct One {
    ActionPair action;
    friend bool operator==(const One&, const One&) = default;
  };
  struct List {
    std::vector<ActionPair> actions;  // in the order of the constraint
    friend bool operator==(const List&, const List&) = default;
  };
  enum class Tag : std::uint8_t { Any = 0, One = 1, List = 2 };
  std::variant<Any, One, List> v;
  Tag tag() const { return static_cast<Tag>(v.index()); }
  friend bool operator==(const ScopedAction&, const ScopedAction&) = default;
};

// A principal or resource constraint, by entity type only.
struct ScopeConstraint {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Is {
    std::string entity_type;
    friend bool operator==(const Is&, const Is&) = default;
  };
  struct Entity {
    std::string entity_type;
    bool is_in = false;
    friend bool operator==(const Entity&, const Entity&) = default;
  };
  enum class Tag : std::uint8_t { None = 0, Is = 1, Entity = 2 };
  std::variant<None, Is, Entity> v;
  Tag tag() const { return static_cast<Tag>(v.index()); }
  friend bool operator==(const ScopeConstraint&, const ScopeConstraint&) = default;
};

// One hoisted `temporal` block.
struct ContextField {
  std::string name;                 // "{policy id}__temporal_{n}"
  std::vector<ActionPair> actions;  // empty until the driver fills in the targets
  ScopedAction scope;
  ScopeConstraint principal;
  ScopeConstraint resource;
  extension::temporal::Temporal temporal;
};

// One provider argument.
struct Arg {
  struct Path {
    std::vector<std::string> segments;  // "principal", "resource" or "context" first
    friend bool operator==(const Path&, const Path&) = default;
  };
  struct String {
    std::string value;
    friend bool operator==(const String&, const String&) = default;
  };
  struct Long {
    std::int64_t value = 0;
    friend bool operator==(const Long&, const Long&) = default;
  };
  struct Decimal {
    std::string text;  // not validated
    friend bool operator==(const Decimal&, const Decimal&) = default;
  };
  struct Bool {
    bool value = false;
    friend bool operator==(const Bool&, const Bool&) = default;
  };
  struct Set {
    std::vector<Arg> items;
    friend bool operator==(const Set&, const Set&) = default;
  };
  enum class Tag : std::uint8_t { Path = 0, String = 1, Long = 2, Decimal = 3, Bool = 4, Set = 5 };
  std::variant<Path, String, Long, Decimal, Bool, Set> v;
  Tag tag() const { return static_cast<Tag>(v.index()); }
  friend bool operator==(const Arg&, const Arg&) = default;
};

// One provider call as written.
struct Invocation {
  std::vector<std::string> path;  // the name split at "::"
  std::vector<Arg> args;
  Span span;
  // The provider name: the path joined with "::".
  std::string name() const;
  friend bool operator==(const Invocation&, const Invocation&) = default;
};

struct MethodCall {
  std::string name;
  std::vector<Arg> args;
  Span span;
  friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

// One hoisted provider call.
struct HoistedProviderField {
  std::vector<ActionPair> actions;  // empty until the driver fills in the targets
  std::string name;                 // "{policy id}_p_{n}"
  std::string cedar_type;           // of the result; "String" when undeclared
  // The declared result type, when the declarations give one: schema
  // augmentation builds the attribute's type from it directly.
  std::optional<extension::provider::ParamType> result_type;
  Invocation invocation;
  std::vector<MethodCall> methods;  // application order
  ScopedAction scope;
  std::uint64_t span_offset = 0;
};

struct LowerCtx {
  std::vector<ContextField> temporal_fields;
  std::vector<HoistedProviderField> provider_fields;
  std::string policy_id;
  ScopeConstraint principal;
  ScopeConstraint resource;
  cedar::SourceText src;
  std::uint64_t counter = 0;
  std::optional<extension::provider::ProviderDecls> providers;
};

// A bag holding at most one list per element type.
class HoistedLeaves {
 public:
  template <typename T>
  void insert(std::vector<T> list) {
    lists_[std::type_index(typeid(T))] = std::make_shared<std::vector<T>>(std::move(list));
  }
  template <typename T>
  std::vector<T> take() {
    auto it = lists_.find(std::type_index(typeid(T)));
    if (it == lists_.end()) return {};
    std::vector<T> out = std::move(*std::static_pointer_cast<std::vector<T>>(it->second));
    lists_.erase(it);
    return out;
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> lists_;
};

}  // namespace quorrel::cedarify
