/*
 * Implements the value layer: equality, Cedar decimal reading, uid texts, event lookups and the
 * event builder. `==` compares values structurally and literally, so decimals compare as text.
 * `dom_eq` compares them by Cedar value. Strings and action heads are interned: a per-thread cache
 * of 256 slots sits in front of one mutex-guarded table per type. Neither the table nor its
 * entries are ever freed, so handles and cached key views never dangle. `Interned<T>` keeps either
 * a pointer into that table or, when interning is refused, an owned copy marked by low bit 1.
 */
#include "src/interpreter/value.h"
#include "src/interpreter/value_internal.h"

#include <limits>
#include <mutex>
#include <unordered_map>

#include "platform/base/assert.h"
#include "platform/base/unescape.h"
#include "src/interpreter/uid_escape.h"

namespace quorrel::interpreter::value {

// ---------------------------------------------------------------------------
// Interning.

namespace detail {
namespace {

// Bounds of each intern table: past them new values get private copies, so
// names and heads taken from untrusted input cost memory only while they are
// held, like any other text.
constexpr std::size_t kMaxInternedValues = std::size_t{1} << 16;
// A key longer than this is never interned, so long texts always get a private copy.
constexpr std::size_t kMaxInternedKeyBytes = 256;

// `is_transparent` together with `std::equal_to<>` lets `find` take a `string_view` without
// building a `std::string`.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <class T>
struct InternTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<const T>, KeyHash, std::equal_to<>> by_key;
};

// The text that identifies a value in its table.
std::string_view intern_key(const std::string& name, std::string&) { return name; }
// Example: path {"App", "Action"}, action "view", kind "request" gives
// "2:3:App6:Action4:view7:request". The length prefixes keep parts that contain ':' from running
// together.
std::string_view intern_key(const ActionHead& head, std::string& buffer) {
  // Length-prefixed parts, so no two heads share a key.
  auto part = [&](std::string_view text) {
    buffer += std::to_string(text.size());
    buffer += ':';
    buffer += text;
  };
  buffer.clear();
  buffer += std::to_string(head.action_path.size());
  buffer += ':';
  for (const std::string& segment : head.action_path) part(segment);
  part(head.action);
  part(head.kind);
  return buffer;
}

// The interned copy of `value`, or null when the table has no room for it.
template <class T>
const T* intern(const T& value) {
  // Only head keys are built in `buffer`; a string's key views the string itself.
  std::string buffer;
  std::string_view key = intern_key(value, buffer);
  if (key.size() > kMaxInternedKeyBytes) return nullptr;
  // Each thread remembers recent finds, so the common case takes no lock:
  // interned values never move or die, and their keys are kept beside them.
  struct Recent {
    std::string_view key;
    const T* value = nullptr;
  };
  // Direct-mapped: a slot is picked by hash modulo 256, and a colliding find simply overwrites it.
  // The slot's key views the table's own stored string, which is never freed.
  thread_local Recent recent[256];
  const std::size_t hash = KeyHash{}(key);
  Recent& slot = recent[hash % 256];
  // The key text is compared, not just the hash, since different keys can land in one slot.
  if (slot.value != nullptr && slot.key == key) return slot.value;
  // Never destroyed: interned values must outlive every handle, including
  // handles in objects destroyed at exit.
  static InternTable<T>& table = *new InternTable<T>();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.by_key.find(key);
  if (it == table.by_key.end()) {
    // A full table refuses new values (nullptr), and the caller falls back to a private copy.
    if (table.by_key.size() >= kMaxInternedValues) return nullptr;
    // Elements of an `unordered_map` keep their address across rehashes, so `it->first` stays
    // valid for the per-thread cache.
    it = table.by_key.emplace(std::string(key), std::make_unique<const T>(value)).first;
  }
  slot = Recent{it->first, it->second.get()};
  return slot.value;
}

}  // namespace

// The low bit is free because a heap `T` is aligned past one byte: 0 marks a shared table entry, 1
// marks an owned copy.
template <class T>
Interned<T>::Interned(T value) {
  if (const T* shared = intern(value)) {
    bits_ = reinterpret_cast<std::uintptr_t>(shared);
  } else {
    bits_ = reinterpret_cast<std::uintptr_t>(new T(std::move(value))) | 1;
  }
}

template <class T>
const T& Interned<T>::empty() {
  // One default value shared by all empty handles, created on first use and never destroyed.
  static const T* const value = new T();
  return *value;
}

// Instantiated here for the only two interned types, so the template body can stay in this file.
template class Interned<std::string>;
template class Interned<ActionHead>;

}  // namespace detail

namespace {

// Empty text gives false, so a decimal needs at least one digit on each side of its point.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Pairs entries in iteration order, key against key and value against value; `domain` chooses
// `dom_eq` or `==` for the values.
bool records_equal(const Fields& a, const Fields& b, bool domain) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return false;
    if (domain ? !ia->second.dom_eq(ib->second) : !(ia->second == ib->second)) return false;
  }
  return true;
}

// Positional: the same items in another order compare unequal here.
bool sets_equal(const SetItems& a, const SetItems& b, bool domain) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (domain ? !a[i].dom_eq(b[i]) : !(a[i] == b[i])) return false;
  }
  return true;
}

// Stores `value` under `name` in the record held by `map[group]`, creating an
// empty record first; a non-record entry drops the value.
void store_in_group(Fields& map, std::string_view group, std::string_view name, Value value) {
  auto it = map.try_emplace(group, Value::record({})).first;
  if (Fields* record = it->second.mutable_record()) record->insert_or_assign(name, std::move(value));
}

// Splits at every "::", keeping empty segments.
std::vector<std::string> split_colons(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find("::", start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 2;
  }
}

}  // namespace

// Sets and records first check whether both share one node, as values read from one line do,
// before comparing item by item. Every other kind compares its stored data directly, so decimal
// "1.5" is not == "1.50".
bool operator==(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  if (const SetItems* s = a.as_set()) return s == b.as_set() || sets_equal(*s, *b.as_set(), false);
  if (const Fields* r = a.as_record()) {
    return r == b.as_record() || records_equal(*r, *b.as_record(), false);
  }
  return a.data_ == b.data_;
}

// Decimals compare by Cedar value when both texts parse, e.g. "1.5" and "1.50" both give 15000;
// otherwise they fall back to text. Nested sets and records keep using `dom_eq`.
bool Value::dom_eq(const Value& other) const {
  switch (tag()) {
    case Tag::Decimal:
      if (const std::string* b = other.as_decimal()) {
        auto x = cedar_decimal_value(*as_decimal());
        auto y = cedar_decimal_value(*b);
        if (x && y) return *x == *y;
        return *as_decimal() == *b;
      }
      return false;
    case Tag::Set:
      if (const SetItems* b = other.as_set()) return as_set() == b || sets_equal(*as_set(), *b, true);
      return false;
    case Tag::Record:
      if (const Fields* b = other.as_record()) {
        return as_record() == b || records_equal(*as_record(), *b, true);
      }
      return false;
    case Tag::Null:
    case Tag::Bool:
    case Tag::Long:
    case Tag::String:
    case Tag::Entity: return *this == other;
  }
  return *this == other;
}

// Returns the value times 10000, or nullopt. The text needs a point, 1 to 4 fraction digits and at
// least one integer digit, with an optional '-'. Example: "-1.25" gives whole -1, scaled -10000,
// frac 2500, result -12500.
std::optional<std::int64_t> cedar_decimal_value(std::string_view text) {
  std::size_t point = text.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  std::string_view fraction = text.substr(point + 1);
  if (!all_digits(fraction) || fraction.size() > 4) return std::nullopt;
  std::string_view integer = text.substr(0, point);
  bool negative = !integer.empty() && integer.front() == '-';
  std::string_view digits = negative ? integer.substr(1) : integer;
  if (!all_digits(digits)) return std::nullopt;

  // The integer part with its sign, accumulated towards its sign so that the
  // most negative value is reachable.
  std::int64_t whole = 0;
  for (char c : digits) {
    std::int64_t d = c - '0';
    if (__builtin_mul_overflow(whole, 10, &whole)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(whole, d, &whole) : __builtin_add_overflow(whole, d, &whole)) {
      return std::nullopt;
    }
  }
  std::int64_t scaled = 0;
  if (__builtin_mul_overflow(whole, 10000, &scaled)) return std::nullopt;
  std::int64_t frac = 0;
  // At most four digits, so no overflow is possible here.
  for (char c : fraction) frac = frac * 10 + (c - '0');
  // Pads to four places: "1.5" has frac 5, which becomes 5000.
  for (std::size_t i = fraction.size(); i < 4; ++i) frac *= 10;
  std::int64_t result = 0;
  if (negative ? __builtin_sub_overflow(scaled, frac, &result) : __builtin_add_overflow(scaled, frac, &result)) {
    return std::nullopt;
  }
  return result;
}

// Builds `Type::"id"` with the id escaped. The 4 reserved bytes are the two colons and two quotes.
std::string uid_string(std::string_view entity_type, std::string_view id) {
  std::string out;
  out.reserve(entity_type.size() + id.size() + 4);
  out.append(entity_type);
  out.append("::\"");
  append_escaped_id(out, id);
  out.push_back('"');
  return out;
}

std::optional<std::string> value_uid_string(const Value& value) {
  const EntityUid* e = value.as_entity();
  if (!e) return std::nullopt;
  return uid_string(e->entity_type, e->id);
}

// Splits at the first `::"`, which must be matched by a final quote; the text in between is
// unescaped as the id. Anything else gives nullopt.
std::optional<Value> uid_to_value(std::string_view text) {
  std::size_t at = text.find("::\"");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 3);
  if (rest.empty() || rest.back() != '"') return std::nullopt;
  return Value::entity(std::string(text.substr(0, at)), unescape(rest.substr(0, rest.size() - 1)));
}

// ---------------------------------------------------------------------------
// Events.

const Value* EventData::field(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

namespace {

// Follows `rest` through nested records from `current`.
const Value* walk_records(const Value* current, std::span<const std::string> rest) {
  // Each step needs a record holding the segment; an empty `rest` returns `current` unchanged.
  for (const std::string& segment : rest) {
    const Fields* record = current->as_record();
    if (!record) return nullptr;
    auto it = record->find(segment);
    if (it == record->end()) return nullptr;
    current = &it->second;
  }
  return current;
}

}  // namespace

// The first segment names a top-level field and the rest walk nested records; an empty path finds
// nothing.
const Value* EventData::field_path(std::span<const std::string> path) const {
  if (path.empty()) return nullptr;
  const Value* top = field(path.front());
  if (!top) return nullptr;
  return walk_records(top, path.subspan(1));
}

// An attribute logged for the entity wins. If it exists but the rest of the path fails, the result
// is nullopt with no fallback. Only when the entity or attribute is absent does a single `type` or
// `id` segment give the uid's own parts.
std::optional<Value> EventData::resolve_entity_attr(std::string_view entity_type, std::string_view id,
                                                    std::span<const std::string> path) const {
  if (path.empty()) return std::nullopt;
  auto entity = entities.find(uid_string(entity_type, id));
  if (entity != entities.end()) {
    auto attr = entity->second.attrs.find(path.front());
    if (attr != entity->second.attrs.end()) {
      const Value* reached = walk_records(&attr->second, path.subspan(1));
      if (!reached) return std::nullopt;
      return *reached;
    }
  }
  if (path.size() == 1) {
    if (path.front() == "type") return Value::string(std::string(entity_type));
    if (path.front() == "id") return Value::string(std::string(id));
  }
  return std::nullopt;
}

// The head is replaced whole, never edited in place, so an interned head is never changed.
void EventData::set_kind(std::string kind) {
  ActionHead next = head();
  next.kind = std::move(kind);
  set_head(std::move(next));
}

Event Event::from_action_parts(std::vector<std::string> action_path, std::string action, std::string_view kind) {
  Event event;
  event.data.set_head(ActionHead{std::move(action_path), std::move(action), std::string(kind)});
  return event;
}

// Splits at the last "::": "App::Action::view" gives path {"App", "Action"} and action "view";
// text without "::" gives an empty path.
EventBuilder Event::builder(std::string_view action, std::string_view kind) {
  std::size_t last = action.rfind("::");
  if (last == std::string_view::npos) {
    return EventBuilder(from_action_parts({}, std::string(action), kind));
  }
  return EventBuilder(
      from_action_parts(split_colons(action.substr(0, last)), std::string(action.substr(last + 2)), kind));
}

// A uid that parses is also stored as field `callerPrincipal`; one that does not clears
// `scope.principal`.
EventBuilder& EventBuilder::principal(std::string_view uid) & {
  std::optional<Value> entity = uid_to_value(uid);
  if (entity) event_.data.fields.insert_or_assign("callerPrincipal", *entity);
  event_.scope.principal = std::move(entity);
  return *this;
}

EventBuilder& EventBuilder::resource(std::string_view uid) & {
  std::optional<Value> entity = uid_to_value(uid);
  if (entity) event_.data.fields.insert_or_assign("callerResource", *entity);
  event_.scope.resource = std::move(entity);
  return *this;
}

// Writes `name` into the record field `group`, creating it when absent.
EventBuilder& EventBuilder::field(std::string_view group, std::string_view name, Value value) & {
  store_in_group(event_.data.fields, group, name, std::move(value));
  return *this;
}

EventBuilder& EventBuilder::request_context(std::string_view group, std::string_view name, Value value) & {
  store_in_group(event_.data.request_context, group, name, std::move(value));
  return *this;
}

// Adds each event through `push`, in list order.
Trace::Trace(std::vector<Event> list) {
  events.reserve(list.size());
  for (Event& e : list) push(std::move(e));
}

const Event& Trace::at(std::size_t i) const {
  QUORREL_ASSERT(i < events.size(), "a timepoint is an index of the trace (index out of range)");
  return *events[i];
}

}  // namespace quorrel::interpreter::value
