// The policy syntax tree: what one policy text (or macro-library text) becomes
// after parsing. A PolicySet holds the policies and the macro definitions in
// source order; policies hold annotations, the effect, the scope (as Cedar
// scope constraints) and the condition clauses, whose bodies are policy
// expressions (expr.h).
//
// Plain data: every node owns its children; spans are byte offsets into the
// parsed text without its byte-order mark (inside a `def cedar` body, into
// that body's text). Entity uids and type names are shared Cedar values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/cedar/policy.h"
#include "src/ast/expr.h"
#include "src/ast/macro_body.h"
#include "src/error/span.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::ast {

// Permit 0, Forbid 1: the Cedar policy model's effect.
using Effect = cedar::Effect;

enum class CondKind : std::uint8_t { When = 0, Unless = 1 };

// `@key` or `@key("value")`; the key is any identifier, keywords included.
struct Annotation {
  std::string key;
  std::optional<std::string> value;  // the decoded string literal, if given

  friend bool operator==(const Annotation&, const Annotation&) = default;
};

// One `when` or `unless` clause. The body is the braced expression, or a
// temporal block written directly after the keyword.
struct Cond {
  CondKind kind = CondKind::When;
  Expr body;
  Span span;  // from the keyword through the closing brace

  friend bool operator==(const Cond&, const Cond&) = default;
};

// The scope constraints of one policy. A variable the scope does not mention
// is unconstrained (Any). Entity uids in scopes carry their source location
// in the shared policy text.
struct Scope {
  cedar::EntityVarConstraint principal = cedar::scope::Any{};
  cedar::ActionVarConstraint action = cedar::scope::Any{};
  cedar::EntityVarConstraint resource = cedar::scope::Any{};
  Span span;  // the text between the policy's parentheses
};

struct Policy {
  std::vector<Annotation> annotations;  // source order; keys may repeat
  Effect effect = Effect::Permit;
  Scope scope;
  std::vector<Cond> conds;  // source order
  Span span;                // first annotation (or the effect) through `;`

  // The condition of every temporal block in the clause bodies: clause by
  // clause, and within a clause in for_each_node order. References into this
  // policy, valid while it lives unchanged.
  std::vector<std::reference_wrapper<const extension::temporal::Condition>> temporal_conditions() const;
  // The span of each of those blocks (from `temporal` through `}`), index by
  // index.
  std::vector<Span> temporal_block_spans() const;
};

// `?name`: the name is stored without the `?`; the span covers both.
struct MacroParam {
  std::string name;
  Span span;

  friend bool operator==(const MacroParam&, const MacroParam&) = default;
};

// `def cedar name(?a, ...) { ... };` or `def temporal ...`.
struct MacroDef {
  std::string name;
  std::vector<MacroParam> params;
  MacroBody body;  // a `def cedar` body's spans are offsets into its own text
  Span span;       // from `def` through `;`
};

struct PolicySet {
  std::vector<Policy> policies;
  std::vector<MacroDef> macros;
};

// Calls `visit` on `expr` and on every node below it, depth first, a parent
// before its children, children in for_each_child order (expr.h). Iterative,
// so a tree of any depth is walked without recursion.
void for_each_node(const Expr& expr, const std::function<void(const Expr&)>& visit);

}  // namespace quorrel::ast
