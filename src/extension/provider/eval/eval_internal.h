// Steps of provider evaluation shared by the files of this folder; not for
// use outside it.
#pragma once

#include <optional>

#include "platform/rhai/engine.h"
#include "src/interpreter/value.h"

namespace quorrel::extension::provider::eval {

using interpreter::value::Value;

// Registers regex_is_match, regex_find and regex_count (pattern, text) on an
// engine being built. Each call compiles its pattern afresh with RE2, which
// runs in linear time within a memory cap, so these calls need no share of
// the operations budget; an invalid pattern gives false, "" or 0.
void register_host_functions(rhai::Engine& engine);

// Script value to Value; none when the value, or anything inside it, has no
// Value counterpart (characters, floats, function pointers, ranges), and for
// arrays and maps nested deeper than the system's nesting limit.
std::optional<Value> dynamic_to_value(const rhai::Dynamic& value);

}  // namespace quorrel::extension::provider::eval
