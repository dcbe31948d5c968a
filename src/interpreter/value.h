// Runtime values and events.
//
// `Value` is what event fields, request context, entity attributes and the
// temporal evaluator's bindings hold. Values behave as independent deep
// copies, but sets and records are immutable nodes shared between copies and
// copied only when written (see Box): the evaluator's environment holds every
// sub-record of a request context whole and by path, and sharing keeps that
// linear in the size of the context instead of quadratic in its depth.
//
// An `Event` is one observed event; a `Trace` is the ordered log of them.
// Logged events never change, so a Trace holds them through shared pointers
// and several logs (or a faster evaluator's indexes) may hold the same event.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/box.h"

namespace quorrel::interpreter {
namespace value {

class Value;

// The elements of a `Value::Set`: insertion order and duplicates are kept.
using SetItems = std::vector<Value>;
// Named values iterated in ascending byte order of their names: the fields of
// a `Value::Record`, of an event, its request context and entity attributes.
using Fields = std::map<std::string, Value, std::less<>>;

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
  static Value boolean(bool b) { return Value(Data(std::in_place_index<1>, b)); }
  static Value long_value(std::int64_t n) { return Value(Data(std::in_place_index<2>, n)); }
  // The decimal's text exactly as written (12.50, 1.5e3); never normalised.
  static Value decimal(std::string text) {
    return Value(Data(std::in_place_index<3>, DecimalText{std::move(text)}));
  }
  static Value string(std::string text) {
    return Value(Data(std::in_place_index<4>, std::move(text)));
  }
  static Value entity(std::string entity_type, std::string id) {
    return Value(Data(std::in_place_index<5>, EntityUid{std::move(entity_type), std::move(id)}));
  }
  static Value set(SetItems items) {
    return Value(Data(std::in_place_index<6>, Box<SetItems>(std::move(items))));
  }
  static Value record(Fields fields) {
    return Value(Data(std::in_place_index<7>, Box<Fields>(std::move(fields))));
  }

  Tag tag() const { return static_cast<Tag>(data_.index()); }
  bool is_null() const { return tag() == Tag::Null; }

  // Typed reads: the payload, or null when the value is another variant.
  const bool* as_bool() const { return std::get_if<1>(&data_); }
  const std::int64_t* as_long() const { return std::get_if<2>(&data_); }
  const std::string* as_decimal() const {
    auto* d = std::get_if<3>(&data_);
    return d ? &d->text : nullptr;
  }
  const std::string* as_string() const { return std::get_if<4>(&data_); }
  const EntityUid* as_entity() const { return std::get_if<5>(&data_); }
  const SetItems* as_set() const {
    auto* b = std::get_if<6>(&data_);
    return b ? b->get() : nullptr;
  }
  const Fields* as_record() const {
    auto* b = std::get_if<7>(&data_);
    return b ? b->get() : nullptr;
  }

  // Writable access to a record's fields, or null for another variant. The
  // record is first made private to this value when it is shared, so no other
  // copy sees the change. Don't keep the pointer across a copy of this value.
  Fields* mutable_record() {
    auto* b = std::get_if<7>(&data_);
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
  using Data = std::variant<std::monostate, bool, std::int64_t, DecimalText, std::string,
                            EntityUid, Box<SetItems>, Box<Fields>>;
  static_assert(std::variant_size_v<Data> == 8);
  static_assert(std::is_same_v<std::variant_alternative_t<std::size_t(Tag::Entity), Data>, EntityUid>);
  static_assert(std::is_same_v<std::variant_alternative_t<std::size_t(Tag::Record), Data>, Box<Fields>>);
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

// The entity that a uid text denotes: the type is the text before the first
// `::"` (unchanged, possibly empty), the id the unescaped text between it and
// the final `"`. None when the text has no such form.
std::optional<Value> uid_to_value(std::string_view text);

// ---------------------------------------------------------------------------
// Events.

struct EntityRecord {
  std::vector<Value> parents;  // entities, in the order written
  Fields attrs;
  friend bool operator==(const EntityRecord&, const EntityRecord&) = default;
};

struct EventData {
  std::vector<std::string> action_path;  // Ns::Action::"view" gives Ns, Action
  std::string action;                    // the action id, view
  std::string kind;                      // "request", "response", ...
  Fields fields;
  Fields request_context;
  std::map<std::string, EntityRecord, std::less<>> entities;  // by entity uid text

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

  friend bool operator==(const EventData&, const EventData&) = default;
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
  static Event from_action_parts(std::vector<std::string> action_path, std::string action,
                                 std::string_view kind);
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

using value::EntityRecord;
using value::EntityUid;
using value::Event;
using value::EventBuilder;
using value::EventData;
using value::Fields;
using value::SetItems;
using value::Trace;
using value::Value;

}  // namespace quorrel::interpreter
