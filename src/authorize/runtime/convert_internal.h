// Steps of the conversions shared by the files of this folder; not for use
// outside it.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "src/authorize/runtime/convert.h"

namespace quorrel::authorize {

// The segments of an argument path that name a request-context entry: the
// path without its leading "context" segments.
std::span<const std::string> resolve_field_path(std::span<const std::string> segments);

// A provider argument's value for the event; Null when a path names nothing.
Value resolve_provider_arg(const cedarify::Arg& arg, const EventData& event);

// Fails when a provider's value does not have the type its context attribute
// is given (the provider's declared result type, or the last method's; text
// for an undeclared provider or method): Cedar would otherwise meet a type
// error inside the policy and skip it, which can turn a `forbid` off.
// "provider `{name}` returned a String where its declaration says integer".
// A decimal must have a Cedar decimal of the same number; it is rewritten
// into the text Cedar reads (`5` becomes `5.0`, `1.50000` becomes `1.5`).
[[nodiscard]] std::expected<void, DecisionError> check_provider_result(const api::ProviderField& field, Value& result);

// A provider field's value for the event: the resolver's answer when it gives
// one, else the declared provider's script, then the method chain; checked
// by `check_provider_result`.
[[nodiscard]] std::expected<Value, DecisionError> eval_provider(const api::ProviderField& field, const EventData& event,
                                                                engine::ProviderResolver* resolver);

}  // namespace quorrel::authorize
