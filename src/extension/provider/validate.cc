/*
 * Checks each hoisted provider call against its declaration and turns each finding into an error
 * diagnostic with optional help text. validate walks the fields in order. A missing declaration or
 * a wrong argument count ends a field's checks, while every argument type mismatch is reported. It
 * then walks the method chain, carrying the type each stage produces into the next stage's input
 * check. Findings carry absolute offsets: the field's span_offset is added to the invocation's or
 * method's own span, clamped at the 64-bit maximum. render maps a message back to help by matching
 * fixed phrases of the messages emitted here, so the two must stay in step.
 */
#include "src/extension/provider/validate.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace quorrel::extension::provider {
namespace {

using cedarify::Arg;

// Cedar's extension method names; a provider method may not bear one.
constexpr std::array<std::string_view, 24> kCedarMethods = {
    "hasTag",    "getTag",      "isIpv4",      "isIpv6",          "offset",          "toDate",
    "toTime",    "toDays",      "isEmpty",     "toHours",         "lessThan",        "contains",
    "isInRange", "toSeconds",   "toMinutes",   "isLoopback",      "greaterThan",     "containsAll",
    "containsAny", "isMulticast", "durationSince", "toMilliseconds", "lessThanOrEqual", "greaterThanOrEqual"};

// Maps a literal argument to the kind name param_type_accepts understands. A Path yields no kind,
// so field-path arguments are not type-checked here. The trailing return covers a tag value
// outside the listed cases.
std::optional<std::string_view> used_kind(const Arg& arg) {
  switch (arg.tag()) {
    case Arg::Tag::Path:
      return std::nullopt;
    case Arg::Tag::String:
      return "string";
    case Arg::Tag::Long:
      return "integer";
    case Arg::Tag::Decimal:
      return "decimal";
    case Arg::Tag::Bool:
      return "bool";
    case Arg::Tag::Set:
      return "set";
  }
  return std::nullopt;
}

// Adds without wrapping. With a = max - 3 and b = 5, b exceeds max - a = 3, so the result is max
// rather than 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Each used kind has a fixed set of accepted declared names: "integer" also accepts "long", and
// "bool" also accepts "boolean". An unrecognised used kind accepts nothing.
bool param_type_accepts(std::string_view declared, std::string_view used) {
  if (used == "string") return declared == "string";
  if (used == "integer") return declared == "integer" || declared == "long";
  if (used == "decimal") return declared == "decimal";
  if (used == "bool") return declared == "bool" || declared == "boolean";
  if (used == "set") return declared == "set";
  return false;
}

// Tests the rules in order and returns the first match. For example, the method-level "method `m`
// expects 2 argument(s) but got 1" hits the second rule and gets the same help as the
// provider-level count message.
std::optional<std::string> provider_help(std::string_view m) {
  auto has = [&](std::string_view needle) { return m.find(needle) != std::string_view::npos; };
  if (has("is not present in the provider declarations")) {
    return "check the `availableProviders` in your provider declarations JSON";
  }
  // Both phrases are required because "expects" alone also appears in the input-type message,
  // which must fall through to the last rule.
  if (has("expects") && has("argument(s) but got")) return "check the `argumentTypes` array in the provider declaration";
  if (has("does not match the declared")) {
    return "provider arguments are typed: string, integer, decimal, bool, or set; field-path arguments "
           "(context.input.X) are type-checked by Cedar";
  }
  // The undeclared-provider message says "is not present", so only method messages reach this
  // rule.
  if (has("is not declared") && has("method")) return "check the `availableMethods` in the provider declaration";
  if (has("collides with a built-in Cedar extension method")) {
    return "Cedar extension methods (contains, lessThan, isIpv4, etc.) cannot be shadowed by provider methods; rename "
           "the method in the declaration";
  }
  if (has("expects an input of type")) return "each method's `inputType` constrains what the preceding pipeline stage must produce";
  return std::nullopt;
}

std::vector<ProviderFinding> ProviderDialect::validate(std::span<const api::ProviderField> items,
                                                       const dialect::DialectContext&) const {
  std::vector<ProviderFinding> out;
  for (const api::ProviderField& field : items) {
    // Provider-level findings all use the whole invocation's span, shifted by span_offset into the
    // source's coordinates.
    const std::string name = field.invocation.name();
    const std::uint64_t start = saturating_add(field.span_offset, field.invocation.span.start);
    const std::uint64_t end = saturating_add(field.span_offset, field.invocation.span.end);
    auto emit = [&](std::string message, std::uint64_t s, std::uint64_t e) {
      out.push_back(ProviderFinding{std::move(message), s, e});
    };
    // A field without a declaration gets exactly one finding, and nothing else about it is
    // checked.
    if (!field.decl) {
      emit(fmt::format("provider `{}` is not present in the provider declarations", name), start, end);
      continue;
    }
    const ProviderDecl& decl = *field.decl;
    // A count mismatch stops this field's checks, including its method chain, because the loop
    // below indexes both argument lists with the same i.
    if (field.invocation.args.size() != decl.argument_types.size()) {
      emit(fmt::format("provider `{}` expects {} argument(s) but got {}", name, decl.argument_types.size(),
                       field.invocation.args.size()),
           start, end);
      continue;
    }
    // Each mismatching argument is a separate finding, all sharing the invocation span.
    for (std::size_t i = 0; i < field.invocation.args.size(); ++i) {
      auto used = used_kind(field.invocation.args[i]);
      const std::string& declared = decl.argument_types[i].type_name;
      if (used && !param_type_accepts(declared, *used)) {
        emit(fmt::format("provider `{}`: argument of type `{}` does not match the declared `{}`", name, *used, declared),
             start, end);
      }
    }
    // produced holds the type name the previous stage yields. It starts as the provider's result
    // type, and each fully looked-up method replaces it with its own result type.
    std::string produced = decl.result_type.type_name;
    for (const cedarify::MethodCall& call : field.methods) {
      // Method-level findings point at the method call's own span rather than the invocation's.
      const std::uint64_t ms = saturating_add(field.span_offset, call.span.start);
      const std::uint64_t me = saturating_add(field.span_offset, call.span.end);
      // A name in kCedarMethods is reported and skipped: it is never looked up, and produced stays
      // unchanged for the next method.
      if (std::find(kCedarMethods.begin(), kCedarMethods.end(), call.name) != kCedarMethods.end()) {
        emit(fmt::format("provider `{}`: method `{}` collides with a built-in Cedar extension method; rename the "
                         "declared method",
                         name, call.name),
             ms, me);
        continue;
      }
      auto it = decl.methods.find(call.name);
      // The message lists the declared names in the order decl.methods iterates them, or says
      // there are none. produced stays unchanged for the next method.
      if (it == decl.methods.end()) {
        std::string detail;
        if (decl.methods.empty()) {
          detail = fmt::format("provider `{}` declares no methods", name);
        } else {
          std::string names;
          for (const auto& [method, unused] : decl.methods) {
            if (!names.empty()) names += ", ";
            names += method;
          }
          detail = fmt::format("declared methods on `{}` are: {}", name, names);
        }
        emit(fmt::format("provider `{}`: method `{}` is not declared ({})", name, call.name, detail), ms, me);
        continue;
      }
      const MethodDecl& method = it->second;
      // Runs only when the method declares an input type, and compares names exactly. A mismatch
      // does not stop the count and argument checks below.
      if (method.input_type && method.input_type->type_name != produced) {
        emit(fmt::format("provider `{}`: method `{}` expects an input of type `{}` but the preceding stage produces `{}`",
                         name, call.name, method.input_type->type_name, produced),
             ms, me);
      }
      // A count mismatch skips this method's per-argument checks but not the rest of the chain.
      if (call.args.size() != method.argument_types.size()) {
        emit(fmt::format("provider `{}`: method `{}` expects {} argument(s) but got {}", name, call.name,
                         method.argument_types.size(), call.args.size()),
             ms, me);
      } else {
        for (std::size_t i = 0; i < call.args.size(); ++i) {
          auto used = used_kind(call.args[i]);
          const std::string& declared = method.argument_types[i].type_name;
          if (used && !param_type_accepts(declared, *used)) {
            emit(fmt::format("provider `{}`: method `{}` argument of type `{}` does not match the declared `{}`", name,
                             call.name, *used, declared),
                 ms, me);
          }
        }
      }
      // Reached even after an input, count or argument finding, so the next method is checked
      // against this method's declared result.
      produced = method.result_type.type_name;
    }
  }
  return out;
}

// Takes the finding by value so its message can be moved into the error. Help is derived first,
// while the message is still intact.
dialect::DialectDiagnostic ProviderDialect::render(ProviderFinding finding, const cedar::SourceText& source) const {
  std::optional<std::string> help = provider_help(finding.message);
  return dialect::DialectDiagnostic{dialect::DialectDiagnostic::Error{validate::dialect_error(
      "provider", std::move(finding.message), std::move(help), finding.start, finding.end, source)}};
}

}  // namespace quorrel::extension::provider
