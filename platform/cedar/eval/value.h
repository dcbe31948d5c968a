// Cedar values: Boolean, Long, String, entity uid, Set, Record and the four
// extension types, in Cedar's order (which is also the order of `compare`,
// so the smallest element of a mixed set is the one Cedar meets first).
//
// Sets keep their elements sorted and unique, so `[1,2] == [2,1,1]` is plain
// vector equality; records keep their entries sorted by key. Sets and
// records are shared immutable payloads: copying a value is cheap.
//
// Values are never deeper than the nesting limit plus the depth of the
// policy expression that built them (every builder checks), so the
// recursive comparison and printing stay within the stack.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cedar/ext/datetime.h"
#include "platform/cedar/ext/decimal.h"
#include "platform/cedar/ext/duration.h"
#include "platform/cedar/ext/ipaddr.h"
#include "platform/cedar/str.h"
#include "platform/cedar/uid.h"

namespace cedar {

class Value;
using ValueSet = std::vector<Value>;                     // sorted by `compare`, unique
using ValueRecord = std::vector<std::pair<Str, Value>>;  // sorted by key, keys unique

enum class ValueKind : std::uint8_t {
  Bool = 0,
  Long = 1,
  String = 2,
  Entity = 3,
  Set = 4,
  Record = 5,
  Decimal = 6,
  IpAddr = 7,
  Datetime = 8,
  Duration = 9,
};

class Value {
 public:
  using Rep = std::variant<bool, std::int64_t, Str, EntityUIDRef, std::shared_ptr<const ValueSet>,
                           std::shared_ptr<const ValueRecord>, Decimal, IpAddr, Datetime, Duration>;

  Value() : rep_(false) {}
  Value(bool b) : rep_(b) {}
  Value(std::int64_t n) : rep_(n) {}
  Value(Str s) : rep_(std::move(s)) {}
  Value(EntityUIDRef uid) : rep_(std::move(uid)) {}
  Value(Decimal d) : rep_(d) {}
  Value(IpAddr a) : rep_(a) {}
  Value(Datetime d) : rep_(d) {}
  Value(Duration d) : rep_(d) {}
  // Sorts and deduplicates the elements.
  static Value set(ValueSet elems);
  // Sorts by key; of two entries with one key the later one is kept.
  static Value record(ValueRecord entries);
  // Entries already sorted by key, keys unique: the caller's promise, not
  // checked (`record` checks, at the cost of a compare per entry).
  static Value sorted_record(ValueRecord entries);

  ValueKind kind() const { return static_cast<ValueKind>(rep_.index()); }
  const Rep& rep() const { return rep_; }

  const bool* as_bool() const { return std::get_if<bool>(&rep_); }
  const std::int64_t* as_long() const { return std::get_if<std::int64_t>(&rep_); }
  const Str* as_string() const { return std::get_if<Str>(&rep_); }
  const EntityUID* as_entity() const {
    auto p = std::get_if<EntityUIDRef>(&rep_);
    return p ? p->get() : nullptr;
  }
  const EntityUIDRef* as_entity_ref() const { return std::get_if<EntityUIDRef>(&rep_); }
  const ValueSet* as_set() const {
    auto p = std::get_if<std::shared_ptr<const ValueSet>>(&rep_);
    return p ? p->get() : nullptr;
  }
  const ValueRecord* as_record() const {
    auto p = std::get_if<std::shared_ptr<const ValueRecord>>(&rep_);
    return p ? p->get() : nullptr;
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&rep_);
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Rep rep_;
};

// Cedar's total order of values: by kind, then by content.
std::strong_ordering compare(const Value& a, const Value& b);

// The value in Cedar's policy syntax (extension values as constructor calls).
std::string value_to_string(const Value& v);

}  // namespace cedar
