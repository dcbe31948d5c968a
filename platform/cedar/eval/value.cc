/*
 * Builds the normalised set and record values and gives every value a total order. Sets are sorted
 * by `compare` and deduplicated. Records are sorted by key, and only the last of any equal keys is
 * kept. Both are then held as shared immutable storage. Lookups use binary search, which depends
 * on that order, and the rest of the file renders type names and values as text and measures
 * nesting depth.
 */
#include "platform/cedar/eval/value.h"
#include "platform/cedar/eval/value_internal.h"

#include <algorithm>
#include <cstdint>

#include "platform/cedar/escape.h"

namespace cedar {

namespace {
std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}
}  // namespace

Value Value::set(ValueSet elems) {
  // Sorting and then removing adjacent equal values gives each set one canonical form, so `[3, 1,
  // 3]` becomes `[1, 3]`. `set_contains` and `compare` rely on this form.
  std::sort(elems.begin(), elems.end(), [](const Value& a, const Value& b) { return compare(a, b) < 0; });
  elems.erase(
      std::unique(elems.begin(), elems.end(), [](const Value& a, const Value& b) { return compare(a, b) == 0; }),
      elems.end());
  Value v;
  v.rep_ = std::make_shared<const ValueSet>(std::move(elems));
  return v;
}

Value Value::record(ValueRecord entries) {
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  // A stable sort keeps equal keys in their input order, so the later entry stays later and is the
  // one kept below.
  if (!std::is_sorted(entries.begin(), entries.end(), by_key)) std::stable_sort(entries.begin(), entries.end(), by_key);
  // Keep the last of equal keys, in place.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Worked example: `a:1, b:2, a:3` stable-sorts to `a:1, a:3, b:2`. Then `a:3` overwrites
    // `a:1`, and the result is `a:3, b:2`.
    if (kept > 0 && entries[kept - 1].first == entries[i].first) {
      entries[kept - 1] = std::move(entries[i]);
    } else {
      // Compacts the kept entries to the front. The tail past `kept` is erased afterwards.
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  return sorted_record(std::move(entries));
}

// Takes the entries as given, so the caller must supply them sorted by key with no key repeated.
Value Value::sorted_record(ValueRecord entries) {
  Value v;
  v.rep_ = std::make_shared<const ValueRecord>(std::move(entries));
  return v;
}

std::strong_ordering compare(const Value& a, const Value& b) {
  // Values of different kinds are ordered by the order of their kinds in `ValueKind`, before their
  // contents are looked at.
  if (a.kind() != b.kind()) return a.kind() <=> b.kind();
  switch (a.kind()) {
    case ValueKind::Bool: return *a.as_bool() <=> *b.as_bool();
    case ValueKind::Long: return *a.as_long() <=> *b.as_long();
    case ValueKind::String: return *a.as_string() <=> *b.as_string();
    case ValueKind::Entity: return *a.as_entity() <=> *b.as_entity();
    case ValueKind::Set: {
      const ValueSet &x = *a.as_set(), &y = *b.as_set();
      // When two values share the same storage, they are equal without an element walk.
      if (&x == &y) return std::strong_ordering::equal;
      // Comparison is lexicographic, and a prefix sorts first: `[1, 2]` is less than `[1, 2, 3]`
      // because the common part is equal and the size 2 is less than 3.
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (auto c = compare(x[i], y[i]); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    case ValueKind::Record: {
      const ValueRecord &x = *a.as_record(), &y = *b.as_record();
      if (&x == &y) return std::strong_ordering::equal;
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        // At each position the key is compared before the value, so `{a: 5}` is less than `{b:
        // 0}`.
        if (auto c = x[i].first <=> y[i].first; c != 0) return c;
        if (auto c = compare(x[i].second, y[i].second); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    case ValueKind::Decimal: return *a.as<Decimal>() <=> *b.as<Decimal>();
    case ValueKind::IpAddr: return *a.as<IpAddr>() <=> *b.as<IpAddr>();
    case ValueKind::Datetime: return *a.as<Datetime>() <=> *b.as<Datetime>();
    case ValueKind::Duration: return *a.as<Duration>() <=> *b.as<Duration>();
  }
  return std::strong_ordering::equal;
}

// Equality is order equality, and normalised sets and records make it independent of input order.
bool operator==(const Value& a, const Value& b) { return compare(a, b) == 0; }

namespace {

// The entry of `key` in a record, or its end.
ValueRecord::const_iterator record_entry(const ValueRecord& record, std::string_view key) {
  // Binary search over the keys, which `record` and `sorted_record` keep sorted.
  auto it = std::lower_bound(record.begin(), record.end(), key,
                             [](const auto& e, std::string_view k) { return e.first.view() < k; });
  return it == record.end() || it->first.view() != key ? record.end() : it;
}

}  // namespace

const Value* record_find(const ValueRecord& record, std::string_view key) {
  auto it = record_entry(record, key);
  return it == record.end() ? nullptr : &it->second;
}

const Value* record_find(const ValueRecord& record, const Str& key, const PositionHint& hint) {
  const std::uint32_t at = hint.get();
  // The cached position is tried first, and a match there skips the search. A miss falls back to
  // binary search and updates the hint.
  if (at < record.size() && record[at].first == key) return &record[at].second;
  auto it = record_entry(record, key.view());
  if (it == record.end()) return nullptr;
  const auto found = static_cast<std::size_t>(it - record.begin());
  // A position that does not fit 32 bits is not cached, but the lookup still succeeds.
  if (found <= UINT32_MAX) hint.set(static_cast<std::uint32_t>(found));
  return &it->second;
}

bool set_contains(const ValueSet& set, const Value& v) {
  // `std::binary_search` needs the set sorted by `compare`, which `Value::set` establishes.
  return std::binary_search(set.begin(), set.end(), v,
                            [](const Value& a, const Value& b) { return compare(a, b) < 0; });
}

std::string type_name_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool: return "bool";
    case ValueKind::Long: return "long";
    case ValueKind::String: return "string";
    // For an entity, the text includes its type name, so errors can name the type.
    case ValueKind::Entity: return "(entity of type `" + v.as_entity()->type().to_string() + "`)";
    case ValueKind::Set: return "set";
    case ValueKind::Record: return "record";
    case ValueKind::Decimal: return "decimal";
    case ValueKind::IpAddr: return "ipaddr";
    case ValueKind::Datetime: return "datetime";
    case ValueKind::Duration: return "duration";
  }
  return "";
}

std::string value_to_string(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool: return *v.as_bool() ? "true" : "false";
    case ValueKind::Long: return std::to_string(*v.as_long());
    // String contents and record keys are escaped and quoted through `append_quoted`.
    case ValueKind::String: return quoted(v.as_string()->view());
    case ValueKind::Entity: return v.as_entity()->to_string();
    case ValueKind::Set: {
      std::string out = "[";
      bool first = true;
      for (const Value& e : *v.as_set()) {
        if (!first) out += ", ";
        first = false;
        out += value_to_string(e);
      }
      return out + "]";
    }
    case ValueKind::Record: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : *v.as_record()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(k.view()) + ": " + value_to_string(e);
      }
      return out + "}";
    }
    // Decimal, ipaddr and duration values print as their constructor calls. A datetime prints as
    // `datetime_to_string` gives it.
    case ValueKind::Decimal: return "decimal(\"" + decimal_to_string(*v.as<Decimal>()) + "\")";
    case ValueKind::IpAddr: return "ip(\"" + ipaddr_to_string(*v.as<IpAddr>()) + "\")";
    case ValueKind::Datetime: return datetime_to_string(*v.as<Datetime>());
    case ValueKind::Duration: return "duration(\"" + duration_to_string(*v.as<Duration>()) + "\")";
  }
  return "";
}

// Scalars have depth 0, and a set or record has depth one more than its deepest element. So `[]`
// has depth 1 and `[[1]]` has depth 2.
std::size_t value_depth(const Value& v) {
  std::size_t d = 0;
  if (const ValueSet* s = v.as_set()) {
    for (const Value& e : *s) d = std::max(d, value_depth(e));
    return d + 1;
  }
  if (const ValueRecord* r = v.as_record()) {
    for (const auto& [k, e] : *r) d = std::max(d, value_depth(e));
    return d + 1;
  }
  return 0;
}

}  // namespace cedar
