// Runtime values and events.
//
// `Value` is what event fields, request context, entity attributes and the
// temporal evaluator's bindings hold. Values behave as independent deep
// copies, but entities, sets and records are immutable nodes shared between
// copies and copied only when written (see Box): the evaluator's environment
// holds every sub-record of a request context whole and by path, and sharing
// keeps that linear in the size of the context instead of quadratic in its
// depth.
//
// An `Event` is one observed event; a `Trace` is the ordered log of them.
// Logged events never change, so a Trace holds them through shared pointers
// and several logs (or a faster evaluator's indexes) may hold the same event.
// A long-lived log holds many events, so an event is kept small: its action
// head and field names are interned, its named values sit in flat sorted
// arrays (`NameMap`), and values repeated inside one event share their nodes.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/assert.h"
#include "platform/base/box.h"
#include "platform/base/tag.h"

namespace quorrel::interpreter {
namespace value {

class Value;
template <class Key, class T>
class NameMap;

namespace detail {

// A handle to an immutable T that several holders may share. While the
// process-wide intern table of T has room, equal Ts share one interned copy
// that lives as long as the process; past that (or for a T too large to be
// worth keeping) the handle owns a private heap copy, so untrusted input
// can't grow the table without bound. Either way the handle is one pointer.
// Copying an interned handle copies the pointer; copying an owned one copies
// the T. Thread-safe: the table is guarded, interned Ts are never written.
template <class T>
class Interned {
 public:
  // The handle of the empty T.
  Interned() : bits_(reinterpret_cast<std::uintptr_t>(&empty())) {}
  explicit Interned(T value);
  Interned(const Interned& other) : bits_(other.bits_) {
    if (owned()) bits_ = reinterpret_cast<std::uintptr_t>(new T(other.get())) | 1;
  }
  Interned(Interned&& other) noexcept : bits_(other.bits_) { other.bits_ = Interned().bits_; }
  Interned& operator=(Interned other) noexcept {
    std::swap(bits_, other.bits_);
    return *this;
  }
  ~Interned() {
    if (owned()) delete &get();
  }

  const T& get() const { return *reinterpret_cast<const T*>(bits_ & ~std::uintptr_t{1}); }

 private:
  static const T& empty();
  bool owned() const { return (bits_ & 1) != 0; }

  std::uintptr_t bits_;  // a T*, with the low bit set when the handle owns it
};

// A growable array in one heap block that starts with its size and capacity,
// so the array itself is one pointer (null while it has no room). What the
// named maps of events and records keep their entries in: an event holds
// three of them, and most are small or empty. The element type's moves must
// not throw.
template <class E>
class CompactVector {
  struct alignas(E) Header {
    std::uint32_t size;
    std::uint32_t capacity;
  };

 public:
  CompactVector() = default;
  CompactVector(const CompactVector& other) {
    if (other.empty()) return;
    std::unique_ptr<Header, Free> block(allocate(other.size()));
    std::uninitialized_copy(other.begin(), other.end(), items(block.get()));
    block->size = other.header_->size;
    header_ = block.release();
  }
  CompactVector(CompactVector&& other) noexcept : header_(std::exchange(other.header_, nullptr)) {}
  CompactVector& operator=(CompactVector other) noexcept {
    std::swap(header_, other.header_);
    return *this;
  }
  ~CompactVector() { release(header_); }

  std::size_t size() const { return header_ ? header_->size : 0; }
  std::size_t capacity() const { return header_ ? header_->capacity : 0; }
  bool empty() const { return size() == 0; }
  E* begin() { return header_ ? items(header_) : nullptr; }
  E* end() { return begin() + size(); }
  const E* begin() const { return header_ ? items(header_) : nullptr; }
  const E* end() const { return begin() + size(); }
  E& back() { return end()[-1]; }
  const E& back() const { return end()[-1]; }

  void reserve(std::size_t n) {
    if (n > capacity()) regrow(n);
  }
  void shrink_to_fit() {
    if (size() < capacity()) regrow(size());
  }
  void clear() { *this = CompactVector(); }

  // Inserts before `at`, a position of this array; the new element's place.
  E* insert(E* at, E value) {
    std::size_t index = static_cast<std::size_t>(at - begin());
    if (size() == capacity()) {
      // Small maps grow one entry at a time (most are built once and never
      // grow again); larger ones by half, so appends stay linear.
      std::size_t n = size();
      regrow(n < 8 ? n + 1 : n + n / 2);
    }
    E* first = begin();
    std::size_t n = size();
    if (index == n) {
      ::new (static_cast<void*>(first + n)) E(std::move(value));
    } else {
      ::new (static_cast<void*>(first + n)) E(std::move(first[n - 1]));
      std::move_backward(first + index, first + n - 1, first + n);
      first[index] = std::move(value);
    }
    ++header_->size;
    return first + index;
  }
  void push_back(E value) { insert(end(), std::move(value)); }
  void erase(E* at) {
    std::move(at + 1, end(), at);
    end()[-1].~E();
    --header_->size;
  }

  friend bool operator==(const CompactVector& a, const CompactVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Frees a block whose elements are gone (or were never made).
  struct Free {
    void operator()(Header* block) const { ::operator delete(static_cast<void*>(block)); }
  };

  static E* items(Header* block) { return reinterpret_cast<E*>(block + 1); }
  static Header* allocate(std::size_t capacity) {
    QUORREL_ASSERT(capacity <= UINT32_MAX, "a named map holds fewer than 2^32 entries");
    void* raw = ::operator new(sizeof(Header) + capacity * sizeof(E));
    Header* block = ::new (raw) Header{0, static_cast<std::uint32_t>(capacity)};
    return block;
  }
  static void release(Header* block) {
    if (!block) return;
    std::destroy_n(items(block), block->size);
    ::operator delete(static_cast<void*>(block));
  }
  // Moves the elements into a block of exactly `n` places (n >= size).
  void regrow(std::size_t n) {
    static_assert(std::is_nothrow_move_constructible_v<E> && std::is_nothrow_move_assignable_v<E>);
    if (n == 0) {
      release(std::exchange(header_, nullptr));
      return;
    }
    Header* block = allocate(n);
    std::size_t count = size();
    if (count != 0) std::uninitialized_move(begin(), end(), items(block));
    block->size = static_cast<std::uint32_t>(count);
    release(std::exchange(header_, block));
  }

  Header* header_ = nullptr;
};

// The key of a field: an interned name.
using FieldName = Interned<std::string>;
inline const std::string& key_text(const FieldName& key) { return key.get(); }
inline const std::string& key_text(const std::string& key) { return key; }

}  // namespace detail

// Named values iterated in ascending byte order of their names, with at most
// one value per name: the fields of a `Value::Record`, of an event, its
// request context and entity attributes (`Fields`), and an event's entity
// records (`EntityRecords`). The interface is the read and insert part of
// std::map's, but entries sit in one flat array sorted by name (lookups are
// binary searches) and an entry's name is an interned handle. Iteration
// yields a pair of references, `[name, value]`, like a map's entries.
//
// Inserting anywhere but after the last name shifts the later entries: to
// build a large map from names in any order use `from_entries`, which sorts
// once.
template <class Key, class T>
class NameMap {
  struct Entry {
    Key key;
    T value;
    friend bool operator==(const Entry& a, const Entry& b) {
      return detail::key_text(a.key) == detail::key_text(b.key) && a.value == b.value;
    }
  };

 public:
  using key_type = std::string;
  using mapped_type = T;
  using size_type = std::size_t;

  template <bool Const>
  class basic_iterator {
    using EntryPtr = std::conditional_t<Const, const Entry*, Entry*>;

   public:
    using iterator_category = std::random_access_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using reference = std::pair<const std::string&, std::conditional_t<Const, const T&, T&>>;
    using value_type = reference;
    using pointer = void;

    // What `it->first` and `it->second` read through.
    struct Arrow {
      reference entry;
      const reference* operator->() const { return &entry; }
    };

    basic_iterator() = default;
    explicit basic_iterator(EntryPtr at) : at_(at) {}
    // A mutable iterator converts to a const one.
    template <bool C = Const, typename = std::enable_if_t<C>>
    basic_iterator(const basic_iterator<false>& other) : at_(other.entry()) {}

    reference operator*() const { return reference(detail::key_text(at_->key), at_->value); }
    Arrow operator->() const { return Arrow{**this}; }
    reference operator[](difference_type n) const { return *(*this + n); }
    basic_iterator& operator++() {
      ++at_;
      return *this;
    }
    basic_iterator operator++(int) { return basic_iterator(at_++); }
    basic_iterator& operator--() {
      --at_;
      return *this;
    }
    basic_iterator operator--(int) { return basic_iterator(at_--); }
    basic_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    basic_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend basic_iterator operator+(basic_iterator it, difference_type n) { return it += n; }
    friend basic_iterator operator+(difference_type n, basic_iterator it) { return it += n; }
    friend basic_iterator operator-(basic_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(basic_iterator a, basic_iterator b) { return a.at_ - b.at_; }
    friend bool operator==(basic_iterator a, basic_iterator b) { return a.at_ == b.at_; }
    friend auto operator<=>(basic_iterator a, basic_iterator b) { return a.at_ <=> b.at_; }

    EntryPtr entry() const { return at_; }

   private:
    EntryPtr at_ = nullptr;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  NameMap() = default;
  // Entries in any order; for a name given twice the first is kept, as
  // std::map's list constructor does.
  NameMap(std::initializer_list<std::pair<std::string_view, T>> entries) {
    for (const auto& [name, value] : entries) emplace(name, value);
  }
  // Entries in any order; for a name given more than once the last one is
  // kept (as successive insert_or_assign would). Sorts once.
  static NameMap from_entries(std::vector<std::pair<std::string, T>> entries);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  iterator begin() { return iterator(items_.begin()); }
  iterator end() { return iterator(items_.end()); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  iterator find(std::string_view name) {
    auto at = lower_bound(name);
    return at != items_.end() && detail::key_text(at->key) == name ? iterator(at) : end();
  }
  const_iterator find(std::string_view name) const { return const_cast<NameMap*>(this)->find(name); }
  bool contains(std::string_view name) const { return find(name) != end(); }
  std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // The value of a name that is present.
  T& at(std::string_view name) {
    iterator it = find(name);
    QUORREL_ASSERT(it != end(), "a name looked up with at() is present");
    return it->second;
  }
  const T& at(std::string_view name) const { return const_cast<NameMap*>(this)->at(name); }
  // The value of a name, default-constructed first when absent.
  T& operator[](std::string_view name) { return try_emplace(name).first->second; }

  // Adds the entry unless the name is present; the iterator is the name's.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(std::string_view name, Args&&... args) {
    auto at = lower_bound(name);
    if (at != items_.end() && detail::key_text(at->key) == name) return {iterator(at), false};
    at = items_.insert(at, Entry{Key(std::string(name)), T(std::forward<Args>(args)...)});
    return {iterator(at), true};
  }
  std::pair<iterator, bool> emplace(std::string_view name, T value) { return try_emplace(name, std::move(value)); }
  // Sets the name's value, adding the entry when absent.
  std::pair<iterator, bool> insert_or_assign(std::string_view name, T value) {
    auto [it, added] = try_emplace(name);
    it->second = std::move(value);
    return {it, added};
  }
  // Removes the name's entry; the count removed.
  std::size_t erase(std::string_view name) {
    auto at = lower_bound(name);
    if (at == items_.end() || detail::key_text(at->key) != name) return 0;
    items_.erase(at);
    return 1;
  }

  // Frees the spare room of the array.
  void shrink_to_fit() { items_.shrink_to_fit(); }

  // Not defaulted: a defaulted comparison needs Entry complete where NameMap
  // is, and Value holds records before Value is complete.
  friend bool operator==(const NameMap& a, const NameMap& b) { return a.items_ == b.items_; }

 private:
  Entry* lower_bound(std::string_view name) {
    // Appends in name order are the common case: check the end first.
    if (items_.empty() || detail::key_text(items_.back().key) < name) return items_.end();
    return std::lower_bound(items_.begin(), items_.end(), name, [](const Entry& e, std::string_view n) {
      return std::string_view(detail::key_text(e.key)) < n;
    });
  }

  detail::CompactVector<Entry> items_;
};

template <class Key, class T>
NameMap<Key, T> NameMap<Key, T>::from_entries(std::vector<std::pair<std::string, T>> entries) {
  NameMap out;
  out.items_.reserve(entries.size());
  auto ascending = [&] {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (!(entries[i - 1].first < entries[i].first)) return false;
    }
    return true;
  };
  if (ascending()) {
    for (auto& [name, value] : entries) out.items_.push_back(Entry{Key(std::move(name)), std::move(value)});
    return out;
  }
  // Positions ordered by name, then by position, so that of equal names the
  // last given comes last.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    int c = entries[a].first.compare(entries[b].first);
    return c != 0 ? c < 0 : a < b;
  });
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto& entry = entries[order[i]];
    if (i + 1 < order.size() && entries[order[i + 1]].first == entry.first) continue;
    out.items_.push_back(Entry{Key(std::move(entry.first)), std::move(entry.second)});
  }
  out.items_.shrink_to_fit();
  return out;
}

// The elements of a `Value::Set`: insertion order and duplicates are kept.
using SetItems = std::vector<Value>;
// Named values iterated in ascending byte order of their names: the fields of
// a `Value::Record`, of an event, its request context and entity attributes.
using Fields = NameMap<detail::FieldName, Value>;

struct EntityUid {
  std::string entity_type;  // may hold `::`-separated namespace segments
  std::string id;
  friend bool operator==(const EntityUid&, const EntityUid&) = default;
};

class Value {
 public:
  // The tag order other modules rely on; `tag()` is the variant index.
  enum class Tag : std::uint8_t { Null = 0, Bool, Long, Decimal, String, Entity, Set, Record };

  Value() = default;  // Value::Null

  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Data(std::in_place_type<bool>, b)); }
  static Value long_value(std::int64_t n) { return Value(Data(std::in_place_type<std::int64_t>, n)); }
  // The decimal's text exactly as written (12.50, 1.5e3); never normalised.
  static Value decimal(std::string text) {
    return Value(Data(std::in_place_type<DecimalText>, DecimalText{std::move(text)}));
  }
  static Value string(std::string text) { return Value(Data(std::in_place_type<std::string>, std::move(text))); }
  static Value entity(std::string entity_type, std::string id) {
    return Value(
        Data(std::in_place_type<Box<EntityUid>>, Box<EntityUid>(EntityUid{std::move(entity_type), std::move(id)})));
  }
  static Value set(SetItems items) {
    return Value(Data(std::in_place_type<Box<SetItems>>, Box<SetItems>(std::move(items))));
  }
  static Value record(Fields fields) {
    return Value(Data(std::in_place_type<Box<Fields>>, Box<Fields>(std::move(fields))));
  }

  Tag tag() const { return static_cast<Tag>(data_.index()); }
  bool is_null() const { return tag() == Tag::Null; }

  // Typed reads: the payload, or null when the value is another variant.
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const std::int64_t* as_long() const { return std::get_if<std::int64_t>(&data_); }
  const std::string* as_decimal() const {
    auto* d = std::get_if<DecimalText>(&data_);
    return d ? &d->text : nullptr;
  }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const EntityUid* as_entity() const {
    auto* b = std::get_if<Box<EntityUid>>(&data_);
    return b ? b->get() : nullptr;
  }
  const SetItems* as_set() const {
    auto* b = std::get_if<Box<SetItems>>(&data_);
    return b ? b->get() : nullptr;
  }
  const Fields* as_record() const {
    auto* b = std::get_if<Box<Fields>>(&data_);
    return b ? b->get() : nullptr;
  }

  // Writable access to a record's fields, or null for another variant. The
  // record is first made private to this value when it is shared, so no other
  // copy sees the change. Don't keep the pointer across a copy of this value.
  Fields* mutable_record() {
    auto* b = std::get_if<Box<Fields>>(&data_);
    return b ? b->mut() : nullptr;
  }

  // Domain equality, the equality of the temporal evaluator: decimals compare
  // as Cedar decimals when both texts are ones (1.50 equals 1.5), recursively
  // inside sets (position by position) and records; everything else
  // structurally. A decimal never equals a long.
  bool dom_eq(const Value& other) const;

  // Structural equality: same variant and equal payloads; decimal texts
  // compare byte for byte (1.5 is not 1.50).
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct DecimalText {
    std::string text;
    friend bool operator==(const DecimalText&, const DecimalText&) = default;
  };
  using Data = std::variant<std::monostate, bool, std::int64_t, DecimalText, std::string, Box<EntityUid>, Box<SetItems>,
                            Box<Fields>>;
  static_assert(tag_names<Data, Tag::Null, std::monostate> && tag_names<Data, Tag::Bool, bool> &&
                tag_names<Data, Tag::Long, std::int64_t> && tag_names<Data, Tag::Decimal, DecimalText> &&
                tag_names<Data, Tag::String, std::string> && tag_names<Data, Tag::Entity, Box<EntityUid>> &&
                tag_names<Data, Tag::Set, Box<SetItems>> && tag_names<Data, Tag::Record, Box<Fields>> &&
                tag_count<Data, Tag::Record>);
  explicit Value(Data data) : data_(std::move(data)) {}

  Data data_;
};

// The value of a text as a Cedar decimal, in ten-thousandths (1.5 is 15000),
// or none when the text is not one: an optional "-", one or more digits, a
// point and one to four digits, within the signed 64-bit range.
std::optional<std::int64_t> cedar_decimal_value(std::string_view text);

// The entity uid text of an entity value: its type, `::"`, the escaped id and
// `"` (User::"alice", Ns::Doc::"a\"b"); none for every other variant. It is
// the one text form of an entity: the key of an event's entity records.
std::optional<std::string> value_uid_string(const Value& value);
// The uid text of an entity given by its parts.
std::string uid_string(std::string_view entity_type, std::string_view id);

// ---------------------------------------------------------------------------
// Events.

struct EntityRecord {
  std::vector<Value> parents;  // entities, in the order written
  Fields attrs;
  friend bool operator==(const EntityRecord&, const EntityRecord&) = default;
};

// An event's entity records, by entity uid text.
using EntityRecords = NameMap<std::string, EntityRecord>;

// What an event is: its action's type path and id, and its kind.
struct ActionHead {
  std::vector<std::string> action_path;  // Ns::Action::"view" gives Ns, Action
  std::string action;                    // the action id, view
  std::string kind;                      // "request", "response", ...
  friend bool operator==(const ActionHead&, const ActionHead&) = default;
};

struct EventData {
  // The action head; logged events share interned heads, so equal heads
  // cost one pointer per event.
  const std::vector<std::string>& action_path() const { return head_.get().action_path; }
  const std::string& action() const { return head_.get().action; }
  const std::string& kind() const { return head_.get().kind; }
  const ActionHead& head() const { return head_.get(); }
  void set_head(ActionHead head) { head_ = detail::Interned<ActionHead>(std::move(head)); }
  void set_kind(std::string kind);

  Fields fields;
  Fields request_context;
  EntityRecords entities;

  // The top-level field of that name, or null.
  const Value* field(std::string_view name) const;
  // The value at a path through nested records of the fields, or null when a
  // segment is missing, a value on the way is not a record, or the path is
  // empty.
  const Value* field_path(std::span<const std::string> path) const;
  // A copy of the attribute at a path of the entity's record. Without a
  // record or its first attribute, the one-segment paths "type" and "id" give
  // the entity's own type and id as strings; anything else gives none.
  std::optional<Value> resolve_entity_attr(std::string_view entity_type, std::string_view id,
                                           std::span<const std::string> path) const;

  friend bool operator==(const EventData& a, const EventData& b) {
    return a.head() == b.head() && a.fields == b.fields && a.request_context == b.request_context &&
           a.entities == b.entities;
  }

 private:
  detail::Interned<ActionHead> head_;
};

// The principal and resource of an event. The event builder stores only
// entities here; the trace reader stores whatever value the trace gives.
struct Scope {
  std::optional<Value> principal;
  std::optional<Value> resource;
  friend bool operator==(const Scope&, const Scope&) = default;
};

class EventBuilder;

struct Event {
  EventData data;
  Scope scope;
  std::int64_t timestamp = 0;  // seconds

  // An event with these action parts and kind, and nothing else.
  static Event from_action_parts(std::vector<std::string> action_path, std::string action, std::string_view kind);
  // A builder for a request-style event. The action text is split at its last
  // "::" into the type path (split at every "::", empty segments kept) and
  // the id; a text without "::" is all id. Nothing is trimmed or unquoted.
  static EventBuilder builder(std::string_view action, std::string_view kind);

  friend bool operator==(const Event&, const Event&) = default;
};

// Builds one event; every operation returns the builder so calls chain.
class EventBuilder {
 public:
  explicit EventBuilder(Event event) : event_(std::move(event)) {}

  // Sets the principal to the entity a uid text denotes, and the field
  // "callerPrincipal" to a copy of it. A text that is no uid text clears the
  // principal and leaves "callerPrincipal" as it was.
  EventBuilder& principal(std::string_view uid) &;
  EventBuilder&& principal(std::string_view uid) && { return std::move(principal(uid)); }
  // The same for the resource and "callerResource".
  EventBuilder& resource(std::string_view uid) &;
  EventBuilder&& resource(std::string_view uid) && { return std::move(resource(uid)); }
  // Stores the value under `name` in the record held by the field `group`
  // (created empty on first use). When that field is not a record the value
  // is dropped.
  EventBuilder& field(std::string_view group, std::string_view name, Value value) &;
  EventBuilder&& field(std::string_view group, std::string_view name, Value value) && {
    return std::move(field(group, name, std::move(value)));
  }
  // The same on the request context.
  EventBuilder& request_context(std::string_view group, std::string_view name, Value value) &;
  EventBuilder&& request_context(std::string_view group, std::string_view name, Value value) && {
    return std::move(request_context(group, name, std::move(value)));
  }

  Event build() && { return std::move(event_); }

 private:
  Event event_;
};

// The ordered events of one log; timepoint i is the event at index i. Events
// are immutable once appended and may be shared with other traces.
struct Trace {
  std::vector<std::shared_ptr<const Event>> events;

  Trace() = default;
  explicit Trace(std::vector<Event> list);

  std::size_t size() const { return events.size(); }
  bool empty() const { return events.empty(); }
  // The event at timepoint i; i must be a valid index.
  const Event& at(std::size_t i) const;
  void push(Event event) { events.push_back(std::make_shared<const Event>(std::move(event))); }
  void push(std::shared_ptr<const Event> event) { events.push_back(std::move(event)); }
};

}  // namespace value

using value::ActionHead;
using value::EntityRecord;
using value::EntityRecords;
using value::EntityUid;
using value::Event;
using value::EventBuilder;
using value::EventData;
using value::Fields;
using value::SetItems;
using value::Trace;
using value::Value;

}  // namespace quorrel::interpreter
