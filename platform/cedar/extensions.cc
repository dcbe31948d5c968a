/*
 * Holds Cedar's extension functions in one constant table and answers lookups over it. Each entry
 * gives a name, a call style, a span of argument type names and a return type. Entries with the
 * same signature share one static argument array, so the spans stay valid for the whole program.
 * Every accessor returns a span or a pointer into static storage, and nothing is allocated.
 */
#include "platform/cedar/extensions.h"

#include <array>

namespace cedar {
namespace {

constexpr std::string_view kString[] = {"String"};
// Methods list the receiver first, so the decimal comparisons take two decimals and report arity
// 2.
constexpr std::string_view kDecimal2[] = {"decimal", "decimal"};
constexpr std::string_view kIp[] = {"ipaddr"};
constexpr std::string_view kIp2[] = {"ipaddr", "ipaddr"};
constexpr std::string_view kDatetime[] = {"datetime"};
constexpr std::string_view kDatetime2[] = {"datetime", "datetime"};
constexpr std::string_view kDatetimeDuration[] = {"datetime", "duration"};
constexpr std::string_view kDuration[] = {"duration"};

constexpr ExtensionFunction kFunctions[] = {
    {"decimal", CallStyle::Function, kString, "decimal"},
    {"ip", CallStyle::Function, kString, "ipaddr"},
    {"datetime", CallStyle::Function, kString, "datetime"},
    {"duration", CallStyle::Function, kString, "duration"},
    {"lessThan", CallStyle::Method, kDecimal2, "Bool"},
    {"lessThanOrEqual", CallStyle::Method, kDecimal2, "Bool"},
    {"greaterThan", CallStyle::Method, kDecimal2, "Bool"},
    {"greaterThanOrEqual", CallStyle::Method, kDecimal2, "Bool"},
    {"isIpv4", CallStyle::Method, kIp, "Bool"},
    {"isIpv6", CallStyle::Method, kIp, "Bool"},
    {"isLoopback", CallStyle::Method, kIp, "Bool"},
    {"isMulticast", CallStyle::Method, kIp, "Bool"},
    {"isInRange", CallStyle::Method, kIp2, "Bool"},
    {"offset", CallStyle::Method, kDatetimeDuration, "datetime"},
    {"durationSince", CallStyle::Method, kDatetime2, "duration"},
    {"toDate", CallStyle::Method, kDatetime, "datetime"},
    {"toTime", CallStyle::Method, kDatetime, "duration"},
    {"toMilliseconds", CallStyle::Method, kDuration, "Long"},
    {"toSeconds", CallStyle::Method, kDuration, "Long"},
    {"toMinutes", CallStyle::Method, kDuration, "Long"},
    {"toHours", CallStyle::Method, kDuration, "Long"},
    {"toDays", CallStyle::Method, kDuration, "Long"},
};
// Keeps the table in step with the count of 22 that the header promises.
static_assert(std::size(kFunctions) == 22);

constexpr std::string_view kBuiltinMethods[] = {"isEmpty",     "contains", "containsAll",
                                                "containsAny", "getTag",   "hasTag"};
constexpr std::string_view kTypes[] = {"decimal", "ipaddr", "datetime", "duration"};

}  // namespace

std::span<const ExtensionFunction> extension_functions() { return kFunctions; }

// A linear scan over the table. The names are distinct, so the first match is the only one, and
// the returned pointer refers into static storage.
const ExtensionFunction* find_extension_function(std::string_view name) {
  for (const ExtensionFunction& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// None of these names has an entry in kFunctions, so find_extension_function returns null for each
// of them.
std::span<const std::string_view> builtin_method_names() { return kBuiltinMethods; }
std::span<const std::string_view> extension_type_names() { return kTypes; }

}  // namespace cedar
