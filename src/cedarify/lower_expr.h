// Lowering policy expressions to Cedar expressions, node by node.
//
// Everything Cedar has is rebuilt as the corresponding Cedar node, every node
// located at the policy expression it stands for. What Cedar lacks is hoisted
// into the LowerCtx and replaced by a read of a generated context attribute:
// a `temporal` block becomes `context.<policy>__temporal_<n>`, a provider call
// (a name holding "::", optionally with a method chain) becomes
// `context.providers.<policy>_p_<n>`. Children are lowered depth first, left
// to right (record values in key order), so hoisting numbers follow the
// source. Provider arguments are converted to Arg records, never lowered.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/cedar/builder.h"
#include "src/ast/expr.h"
#include "src/cedarify/lower_ctx.h"
#include "src/error/error.h"

namespace quorrel::cedarify {

using error::RawCedarifyError;
template <typename T>
using Lowering = std::expected<T, RawCedarifyError>;

// The location of [start, end) in the shared source.
cedar::Loc at(const cedar::SourceText& src, std::uint64_t start, std::uint64_t end);

}  // namespace quorrel::cedarify
