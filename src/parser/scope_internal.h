// Steps of the policy reader shared by the files of this folder; not for use outside it.
//
// Scope constraints: the comma-separated list between a policy's parentheses,
// `principal == User::"u", action in [A::"r"], resource is Photo in Album::"a"`,
// turned into the Cedar scope constraints of an ast::Scope.
//
// Operands are ordinary expressions, built first (with the in-scope hint for
// bare type names) and converted afterwards, so an error inside an operand is
// reported before anything wrong with the variable or its operator. Every
// entity uid placed in a scope gets a source location into the shared policy
// text: the span of the operand expression that wrote it.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "platform/cedar/loc.h"
#include "platform/cedar/policy.h"
#include "platform/cedar/uid.h"
#include "platform/peg/parse_tree.h"
#include "src/ast/expr.h"
#include "src/ast/policy.h"
#include "src/error/raw_parse_error.h"

namespace quorrel::parser {

using error::RawParseError;

// The three constraints of a `scope` node, with the node's span; the first
// error ends the build.
[[nodiscard]] std::expected<ast::Scope, RawParseError> build_scope(peg::NodeRef scope, const cedar::SourceText& source);

// A principal or resource operand: an entity uid literal (located at the
// operand's span) or a template slot (the slot of `variable`'s position,
// whichever was written). Errors carry [start, end).
[[nodiscard]] std::expected<cedar::EntityReference, RawParseError> expr_to_entity_ref(const ast::Expr& operand,
                                                                                      std::uint64_t start,
                                                                                      std::uint64_t end,
                                                                                      const cedar::SourceText& source,
                                                                                      std::string_view variable);

// An action operand: an entity uid literal, located at the operand's span.
[[nodiscard]] std::expected<cedar::EntityUIDRef, RawParseError> expr_to_action_uid(const ast::Expr& operand,
                                                                                   std::uint64_t start,
                                                                                   std::uint64_t end,
                                                                                   const cedar::SourceText& source);

// The elements of `action in [...]`, converted in order; the first failure is
// the result.
[[nodiscard]] std::expected<std::vector<cedar::EntityUIDRef>, RawParseError> expr_to_action_uid_list(
    const std::vector<ast::Expr>& elements, std::uint64_t start, std::uint64_t end, const cedar::SourceText& source);

// A copy of `uid` located at [start, end) of `source`.
cedar::EntityUIDRef euid_with_loc(const cedar::EntityUID& uid, std::uint64_t start, std::uint64_t end,
                                  const cedar::SourceText& source);

}  // namespace quorrel::parser
