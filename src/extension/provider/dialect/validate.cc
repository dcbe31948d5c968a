/*
 * Checks hoisted provider calls against their declarations and turns each broken rule into a
 * located error with help text. validate walks the fields in order; a missing declaration or a
 * wrong argument count ends a field with one finding, otherwise literal arguments and then each
 * chain method are checked while `produced` tracks the type name the previous stage yields. render
 * formats a finding with message() and picks help by searching that text with provider_help.
 */
#include "src/extension/provider/dialect/validate.h"
#include "platform/base/text.h"
#include "src/extension/provider/dialect/validate_internal.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/base/assert.h"

namespace quorrel::extension::provider {
namespace {

using cedarify::Arg;

// Cedar's extension method names; a provider method may not bear one.
constexpr std::array<std::string_view, 24> kCedarMethods = {
    "hasTag",      "getTag",      "isIpv4",        "isIpv6",         "offset",          "toDate",
    "toTime",      "toDays",      "isEmpty",       "toHours",        "lessThan",        "contains",
    "isInRange",   "toSeconds",   "toMinutes",     "isLoopback",     "greaterThan",     "containsAll",
    "containsAny", "isMulticast", "durationSince", "toMilliseconds", "lessThanOrEqual", "greaterThanOrEqual"};

// Maps an argument to a literal kind that param_type_accepts knows; attribute paths give none and
// are never checked here, and a Long literal is called "integer".
std::optional<std::string_view> used_kind(const Arg& arg) {
  switch (arg.tag()) {
    case Arg::Tag::Path: return std::nullopt;
    case Arg::Tag::String: return "string";
    case Arg::Tag::Long: return "integer";
    case Arg::Tag::Decimal: return "decimal";
    case Arg::Tag::Bool: return "bool";
    case Arg::Tag::Set: return "set";
  }
  return std::nullopt;
}

// Clamps at the largest value instead of wrapping: a = max - 1 and b = 5 give max, since 5 exceeds
// max - a = 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Declared names outside those listed, such as "record", "String" or "Long", accept no literal,
// and an unknown used kind is never accepted.
bool param_type_accepts(std::string_view declared, std::string_view used) {
  if (used == "string") return declared == "string";
  if (used == "integer") return declared == "integer" || declared == "long";
  if (used == "decimal") return declared == "decimal";
  if (used == "bool") return declared == "bool" || declared == "boolean";
  if (used == "set") return declared == "set";
  return false;
}

// Rules are tried in order and the first needle found anywhere in the message wins, even inside
// quoted names; the count and argument-type rules match both the provider and the method forms of
// their messages.
std::optional<std::string> provider_help(std::string_view m) {
  auto has = [&](std::string_view needle) { return m.find(needle) != std::string_view::npos; };
  if (has("is not present in the provider declarations")) {
    return "check the `availableProviders` in your provider declarations JSON";
  }
  if (has("expects") && has("argument(s) but got"))
    return "check the `argumentTypes` array in the provider declaration";
  if (has("does not match the declared")) {
    return "provider arguments are typed: string, integer, decimal, bool, or set; field-path arguments "
           "(context.input.X) are type-checked by Cedar";
  }
  if (has("is not declared") && has("method")) return "check the `availableMethods` in the provider declaration";
  if (has("collides with a built-in Cedar extension method")) {
    return "Cedar extension methods (contains, lessThan, isIpv4, etc.) cannot be shadowed by provider methods; rename "
           "the method in the declaration";
  }
  if (has("expects an input of type"))
    return "each method's `inputType` constrains what the preceding pipeline stage must produce";
  return std::nullopt;
}

std::string ProviderFinding::message() const {
  auto arg = [&](std::size_t i) -> const std::string& { return message_arg(args, i); };
  switch (code) {
    case ProviderCode::kUndeclaredProvider:
      return fmt::format("provider `{}` is not present in the provider declarations", arg(0));
    case ProviderCode::kArgumentCount:
      return fmt::format("provider `{}` expects {} argument(s) but got {}", arg(0), arg(1), arg(2));
    case ProviderCode::kArgumentType:
      return fmt::format("provider `{}`: argument of type `{}` does not match the declared `{}`", arg(0), arg(1),
                         arg(2));
    case ProviderCode::kMethodShadowsCedar:
      return fmt::format(
          "provider `{}`: method `{}` collides with a built-in Cedar extension method; rename the "
          "declared method",
          arg(0), arg(1));
    // An empty third argument means the provider declares no methods, which gets its own wording
    // instead of an empty list.
    case ProviderCode::kUndeclaredMethod: {
      const std::string detail = arg(2).empty() ? fmt::format("provider `{}` declares no methods", arg(0))
                                                : fmt::format("declared methods on `{}` are: {}", arg(0), arg(2));
      return fmt::format("provider `{}`: method `{}` is not declared ({})", arg(0), arg(1), detail);
    }
    case ProviderCode::kMethodInputType:
      return fmt::format(
          "provider `{}`: method `{}` expects an input of type `{}` but the preceding stage produces `{}`", arg(0),
          arg(1), arg(2), arg(3));
    case ProviderCode::kMethodArgumentCount:
      return fmt::format("provider `{}`: method `{}` expects {} argument(s) but got {}", arg(0), arg(1), arg(2),
                         arg(3));
    case ProviderCode::kMethodArgumentType:
      return fmt::format("provider `{}`: method `{}` argument of type `{}` does not match the declared `{}`", arg(0),
                         arg(1), arg(2), arg(3));
  }
  // Reached only when `code` holds a value outside the enumerators.
  invariant_failed("a provider finding code outside its enum");
}

std::vector<ProviderFinding> ProviderDialect::validate(std::span<const api::ProviderField> items,
                                                       const dialect::DialectContext&) const {
  std::vector<ProviderFinding> out;
  for (const api::ProviderField& field : items) {
    const std::string name = field.invocation.name();
    // Provider findings cover the invocation span moved by the field's offset; for example, offset
    // 100 with span 5..15 gives 105..115.
    const std::uint64_t start = saturating_add(field.span_offset, field.invocation.span.start);
    const std::uint64_t end = saturating_add(field.span_offset, field.invocation.span.end);
    auto emit = [&](ProviderCode code, std::vector<std::string> args, std::uint64_t s, std::uint64_t e) {
      out.push_back(ProviderFinding{code, std::move(args), s, e});
    };
    // Without a declaration nothing else can be checked, so the field yields this one finding even
    // when its arguments or methods are wrong.
    if (!field.decl) {
      emit(ProviderCode::kUndeclaredProvider, {name}, start, end);
      continue;
    }
    const ProviderDecl& decl = *field.decl;
    // With a wrong count the arguments cannot be paired with types, so only this finding is kept
    // and the method chain is skipped as well.
    if (field.invocation.args.size() != decl.argument_types.size()) {
      emit(ProviderCode::kArgumentCount,
           {name, std::to_string(decl.argument_types.size()), std::to_string(field.invocation.args.size())}, start,
           end);
      continue;
    }
    // Every mismatched literal gets its own finding, in argument order; checking does not stop at
    // the first.
    for (std::size_t i = 0; i < field.invocation.args.size(); ++i) {
      auto used = used_kind(field.invocation.args[i]);
      const std::string& declared = decl.argument_types[i].type_name;
      if (used && !param_type_accepts(declared, *used)) {
        emit(ProviderCode::kArgumentType, {name, std::string(*used), declared}, start, end);
      }
    }
    // The chain starts from the provider's result type name; each declared method below replaces
    // it with its own result.
    std::string produced = decl.result_type.type_name;
    for (const cedarify::MethodCall& call : field.methods) {
      const std::uint64_t ms = saturating_add(field.span_offset, call.span.start);
      const std::uint64_t me = saturating_add(field.span_offset, call.span.end);
      // A name from Cedar's extension methods is reported and skipped, leaving `produced` as it
      // was for the next method.
      if (std::find(kCedarMethods.begin(), kCedarMethods.end(), call.name) != kCedarMethods.end()) {
        emit(ProviderCode::kMethodShadowsCedar, {name, call.name}, ms, me);
        continue;
      }
      auto it = decl.methods.find(call.name);
      if (it == decl.methods.end()) {
        std::string names;
        // Names come out in the map's byte order, joined by ", ", for example "scale, upper"; no
        // methods give an empty string.
        for (const auto& [method, unused] : decl.methods) {
          if (!names.empty()) names += ", ";
          names += method;
        }
        emit(ProviderCode::kUndeclaredMethod, {name, call.name, std::move(names)}, ms, me);
        continue;
      }
      const MethodDecl& method = it->second;
      // Input types are compared by exact name, not through param_type_accepts, so a declared
      // "integer" input after a stage that produces "long" is reported. A method without an input
      // type takes any input.
      if (method.input_type && method.input_type->type_name != produced) {
        emit(ProviderCode::kMethodInputType, {name, call.name, method.input_type->type_name, produced}, ms, me);
      }
      // Argument types are paired up only when the counts agree; otherwise the count finding
      // stands alone for this method.
      if (call.args.size() != method.argument_types.size()) {
        emit(ProviderCode::kMethodArgumentCount,
             {name, call.name, std::to_string(method.argument_types.size()), std::to_string(call.args.size())}, ms, me);
      } else {
        for (std::size_t i = 0; i < call.args.size(); ++i) {
          auto used = used_kind(call.args[i]);
          const std::string& declared = method.argument_types[i].type_name;
          if (used && !param_type_accepts(declared, *used)) {
            emit(ProviderCode::kMethodArgumentType, {name, call.name, std::string(*used), declared}, ms, me);
          }
        }
      }
      // Updated even when this method had findings, so the next method is compared with this
      // method's declared result.
      produced = method.result_type.type_name;
    }
  }
  return out;
}

// Every provider finding becomes an error; the help text is chosen from the rendered message
// rather than from the code.
dialect::DialectDiagnostic ProviderDialect::render(ProviderFinding finding, const cedar::SourceText& source) const {
  std::string message = finding.message();
  std::optional<std::string> help = provider_help(message);
  return dialect::DialectDiagnostic{dialect::DialectDiagnostic::Error{
      validate::dialect_error("provider", std::move(message), std::move(help), finding.start, finding.end, source)}};
}

}  // namespace quorrel::extension::provider
