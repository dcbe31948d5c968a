/*
 * Holds the typechecker's fixed table of extension signatures and a lookup by name. Argument lists
 * are static arrays that each entry's span views, so the table and everything it points to live
 * for the whole program and a returned pointer stays valid.
 */
#include "platform/cedar/validator/ext_signatures.h"

#include <iterator>

namespace cedar::validation {
namespace {

constexpr std::string_view kString[] = {"String"};
constexpr std::string_view kDecimal2[] = {"decimal", "decimal"};
constexpr std::string_view kIp[] = {"ipaddr"};
constexpr std::string_view kIp2[] = {"ipaddr", "ipaddr"};
constexpr std::string_view kDatetime[] = {"datetime"};
constexpr std::string_view kDatetime2[] = {"datetime", "datetime"};
constexpr std::string_view kDatetimeDuration[] = {"datetime", "duration"};
constexpr std::string_view kDuration[] = {"duration"};

// Constructors take one String and yield their extension type; method entries list the receiver as
// their first argument, so isInRange takes two ipaddr values.
constexpr ExtSignature kSignatures[] = {
    {"decimal", true, kString, "decimal"},
    {"ip", true, kString, "ipaddr"},
    {"datetime", true, kString, "datetime"},
    {"duration", true, kString, "duration"},
    {"lessThan", false, kDecimal2, "Bool"},
    {"lessThanOrEqual", false, kDecimal2, "Bool"},
    {"greaterThan", false, kDecimal2, "Bool"},
    {"greaterThanOrEqual", false, kDecimal2, "Bool"},
    {"isIpv4", false, kIp, "Bool"},
    {"isIpv6", false, kIp, "Bool"},
    {"isLoopback", false, kIp, "Bool"},
    {"isMulticast", false, kIp, "Bool"},
    {"isInRange", false, kIp2, "Bool"},
    {"offset", false, kDatetimeDuration, "datetime"},
    {"durationSince", false, kDatetime2, "duration"},
    {"toDate", false, kDatetime, "datetime"},
    {"toTime", false, kDatetime, "duration"},
    {"toMilliseconds", false, kDuration, "Long"},
    {"toSeconds", false, kDuration, "Long"},
    {"toMinutes", false, kDuration, "Long"},
    {"toHours", false, kDuration, "Long"},
    {"toDays", false, kDuration, "Long"},
};
// Guards the entry count when the table is edited.
static_assert(std::size(kSignatures) == 22);

}  // namespace

// Linear scan in table order; each name appears once, so the first match is the only one, and an
// unknown name gives nullptr.
const ExtSignature* find_ext_signature(std::string_view name) {
  for (const ExtSignature& s : kSignatures) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace cedar::validation
