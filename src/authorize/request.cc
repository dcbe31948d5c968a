/*
 * Turns a caller's action, principal and resource texts plus a JSON object of inputs into one
 * request event, and converts parsed JSON into interpreter values. request_event starts an event
 * builder, reads the JSON, refuses anything but an object, builds the event and, for a non-empty
 * object, stores the converted record under "input" in both the fields and the request context.
 * json_to_quorrel maps each JSON tag to one value kind, recursing into arrays and objects.
 */
#include "src/authorize/request.h"
#include "src/authorize/request_internal.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/base/assert.h"
#include "platform/base/try.h"

namespace quorrel::authorize {

using interpreter::Event;
using interpreter::EventBuilder;
using interpreter::Value;

std::expected<Event, InputError> request_event(std::string_view action, std::string_view principal,
                                               std::string_view resource, std::string_view input_json) {
  EventBuilder builder = Event::builder(action, "request");
  builder.principal(principal).resource(resource);
  // A JsonError returns early here, turned into an InputError by its implicit constructor.
  const JsonValue json = QUORREL_TRY(read_json(input_json));
  const JsonValue::Object* members = json.as_object();
  // Null, arrays, strings and scalars parse fine but are refused here.
  if (members == nullptr) return std::unexpected(InputError{"input_json must be a JSON object"});
  Event event = std::move(builder).build();
  if (!members->empty()) {
    // One record, shared by the fields and the request context (values are
    // copied on write, so neither can see a change made through the other).
    Value input = json_to_quorrel(json);
    // The copy must go in first: moving into the context first would leave a moved-from value for
    // the fields.
    event.data.fields.insert_or_assign("input", input);
    event.data.request_context.insert_or_assign("input", std::move(input));
  }
  return event;
}

Value json_to_quorrel(const JsonValue& json) {
  switch (json.tag()) {
    case JsonValue::Tag::Null: return Value::null();
    case JsonValue::Tag::Bool: return Value::boolean(*json.as_bool());
    case JsonValue::Tag::Long: return Value::long_value(*json.as_long());
    // The digits are kept exactly, e.g. 9223372036854775808 becomes the Decimal
    // "9223372036854775808".
    case JsonValue::Tag::Unsigned: return Value::decimal(std::to_string(*json.as_unsigned()));
    case JsonValue::Tag::Float: return Value::decimal(float_text(*json.as_float()));
    case JsonValue::Tag::String: return Value::string(*json.as_string());
    case JsonValue::Tag::Array: {
      interpreter::SetItems items;
      items.reserve(json.as_array()->size());
      for (const JsonValue& item : *json.as_array()) items.push_back(json_to_quorrel(item));
      return Value::set(std::move(items));
    }
    case JsonValue::Tag::Object: {
      // A repeated member name keeps its last value.
      std::vector<std::pair<std::string, Value>> members;
      members.reserve(json.as_object()->size());
      for (const JsonMember& member : *json.as_object()) {
        members.emplace_back(member.name, json_to_quorrel(member.value));
      }
      return Value::record(interpreter::Fields::from_entries(std::move(members)));
    }
  }
  invariant_failed("a JSON value has one of its eight tags");
}

}  // namespace quorrel::authorize
