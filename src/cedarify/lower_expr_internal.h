// Steps of expression lowering shared by the files of this folder; not for
// use outside it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/cedarify/lower_expr.h"

namespace quorrel::cedarify {

[[nodiscard]] Lowering<cedar::Expr> lower_expr(const ast::Expr& expr, const ScopedAction& scope, LowerCtx& ctx,
                                               const cedar::SourceText& src);
cedar::Expr lower_unary(ast::UnaryOp op, cedar::Expr operand, const cedar::SourceText& src, Span span);
cedar::Expr lower_binary(ast::BinaryOp op, cedar::Expr lhs, cedar::Expr rhs, const cedar::SourceText& src, Span span);

// Provider calls.
struct PeeledChain {
  // The provider call at the base of the chain, with its converted arguments.
  Invocation invocation;
  // Methods in application order, innermost first; the last one decides the type of the hoisted
  // field.
  std::vector<MethodCall> methods;
  // Attribute names read after the last method, each with its span, applied to the hoisted read in
  // this order.
  std::vector<std::pair<std::string, Span>> projections;
};
[[nodiscard]] Lowering<Invocation> cedar_call_to_invocation(const std::string& name, const std::vector<ast::Expr>& args,
                                                            Span span);
[[nodiscard]] Lowering<Arg> cedar_expr_to_provider_arg(const ast::Expr& expr, Span span);
// Yields a path rooted at a variable other than `action` through attribute reads, in source order;
// otherwise yields nullopt.
std::optional<std::vector<std::string>> flatten_arg_path(const ast::Expr& expr);

}  // namespace quorrel::cedarify
