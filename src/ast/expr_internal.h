// Steps of the expression tree shared by the files of this folder; not for use outside it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/ast/expr.h"

namespace quorrel::ast {

// Whether a Binary node of operator `op` whose left operand is `lhs` is one
// more link of the chain `lhs` ends: `||`, `&&`, `+`/`-` and `*` written one
// after another fold into a left-leaning spine (`a || b || c` is
// `(a || b) || c`), and a spine counts as one level of nesting however long
// it is. Comparisons do not chain: lowering turns `!=` into a negation and
// `>` into `<` with the operands swapped, so their spine would not survive.
bool continues_chain(BinaryOp op, const Expr& lhs);
// Copies every element, in order, into a new list of exactly the same length.
std::vector<Expr> clone_list(const std::vector<Expr>& list);

}  // namespace quorrel::ast
