// Test helpers: readable printing of values for failure messages.
#pragma once

#include <ostream>
#include <string>

#include "src/interpreter/value.h"

namespace quorrel::interpreter::value {

// Renders a value for test failure output. Decimals are wrapped as `decimal(...)` so they differ
// from longs, strings are quoted without escaping, and entities use the uid text. Sets and records
// recurse.
inline std::string debug_string(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null: return "null";
    case Value::Tag::Bool: return *v.as_bool() ? "true" : "false";
    case Value::Tag::Long: return std::to_string(*v.as_long());
    case Value::Tag::Decimal: return "decimal(" + *v.as_decimal() + ")";
    case Value::Tag::String: return "\"" + *v.as_string() + "\"";
    case Value::Tag::Entity: return *value_uid_string(v);
    case Value::Tag::Set: {
      std::string out = "[";
      // `out.size() > 1` means an item follows the opening bracket already, so the separator goes
      // before every item but the first.
      for (const Value& e : *v.as_set()) out += (out.size() > 1 ? ", " : "") + debug_string(e);
      return out + "]";
    }
    case Value::Tag::Record: {
      std::string out = "{";
      for (const auto& [k, e] : *v.as_record()) {
        out += (out.size() > 1 ? ", " : "") + k + ": " + debug_string(e);
      }
      return out + "}";
    }
  }
  return "?";
}

// Found by googletest through argument-dependent lookup in this namespace, so failing comparisons
// print `debug_string` instead of raw bytes.
inline void PrintTo(const Value& v, std::ostream* os) { *os << debug_string(v); }

}  // namespace quorrel::interpreter::value
