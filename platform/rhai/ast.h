// The compiled form of a script: one node type for statements and
// expressions (most statements are also expressions in the language: blocks,
// if, switch and loops have values).
//
// Trees are at most a few dozen levels deep: the parser refuses expressions
// nested deeper than the engine's limits, so recursive walks and destructors
// stay shallow.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/rhai/dynamic.h"

namespace rhai {

struct Position {
  std::uint32_t line = 0;  // 1-based; 0 for none
  std::uint32_t column = 0;
};

struct Node;
using NodePtr = std::unique_ptr<Node>;

enum class NodeKind : std::uint8_t {
  // Expressions
  Literal,       // `value`
  InterpString,  // kids: parts, each converted with to_string and joined
  ArrayLit,      // kids
  MapLit,        // names[i] = kids[i]
  Variable,      // name
  This,
  Index,       // kids[0][kids[1]]; `safe` for ?[
  Property,    // kids[0].name; `safe` for ?.
  MethodCall,  // kids[0].name(kids[1..]); `safe` for ?.
  FnCall,      // name(kids)
  Unary,       // op kids[0]
  Binary,      // kids[0] op kids[1]
  And,
  Or,
  Coalesce,
  Range,    // kids[0] .. kids[1]; `inclusive`
  Closure,  // fn_def; names: captured variables
  Block,    // kids: statements
  If,       // kids: cond, then-block, optional else
  Switch,   // kids[0] subject; cases
  While,    // kids: cond, body; `until` for do-until; `post` for do loops
  Loop,     // kids[0] body
  For,      // names: item (and counter); kids: iterable, body
  // Statements
  Let,     // name = kids[0] (optional); `constant`
  Assign,  // kids[0] op= kids[1]; op empty for plain assignment
  Return,  // optional kids[0]
  Break,   // optional kids[0]
  Continue,
  Throw,     // optional kids[0]
  TryCatch,  // kids: try-block, catch-block; name: the error variable (may be empty)
  Import,    // kids[0]: the module path expression
  Nop,
};

struct SwitchCase {
  // One of: a value (`value`), an integer range (`range`), or the default.
  enum class Kind : std::uint8_t { Value, Range, Default } kind = Kind::Value;
  std::vector<Dynamic> values;  // alternatives joined with |
  Range range;
  NodePtr condition;  // optional `if` guard
  NodePtr body;
};

struct FnDef;

struct Node {
  NodeKind kind = NodeKind::Nop;
  Position pos;
  std::uint32_t height = 1;  // 1 + the height of the deepest child
  bool safe = false;
  bool inclusive = false;
  bool constant = false;
  bool until = false;
  bool post = false;
  std::string name;
  std::string op;
  Dynamic value;
  std::vector<NodePtr> kids;
  std::vector<std::string> names;
  std::vector<SwitchCase> cases;
  std::shared_ptr<const FnDef> fn_def;
};

struct FnDef {
  std::string name;
  std::vector<std::string> params;
  NodePtr body;  // a Block
  bool is_private = false;
};

// A compiled script: its top-level statements and its functions by name and
// number of parameters.
struct Ast {
  std::vector<NodePtr> statements;
  std::map<std::pair<std::string, std::size_t>, std::shared_ptr<const FnDef>> functions;
  // Closures defined anywhere in the script, kept alive with it.
  std::vector<std::shared_ptr<const FnDef>> closures;
};

}  // namespace rhai
