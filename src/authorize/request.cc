#include "src/authorize/request.h"

#include <string>
#include <utility>

#include "platform/base/assert.h"
#include "platform/base/try.h"

namespace quorrel::authorize {

using interpreter::Event;
using interpreter::EventBuilder;
using interpreter::Value;

std::expected<Event, InputError> request_event(std::string_view action, std::string_view principal,
                                               std::string_view resource,
                                               std::string_view input_json) {
  EventBuilder builder = Event::builder(action, "request");
  builder.principal(principal).resource(resource);
  const JsonValue json = QUORREL_TRY(read_json(input_json));
  const JsonValue::Object* members = json.as_object();
  if (members == nullptr) return std::unexpected(InputError{"input_json must be a JSON object"});
  for (const JsonMember& member : *members) {
    Value value = json_to_quorrel(member.value);
    // Sets and records are shared between the two copies until one changes.
    builder.field("input", member.name, value);
    builder.request_context("input", member.name, std::move(value));
  }
  return std::move(builder).build();
}

Value json_to_quorrel(const JsonValue& json) {
  switch (json.tag()) {
    case JsonValue::Tag::Null:
      return Value::null();
    case JsonValue::Tag::Bool:
      return Value::boolean(*json.as_bool());
    case JsonValue::Tag::Long:
      return Value::long_value(*json.as_long());
    case JsonValue::Tag::Unsigned:
      return Value::decimal(std::to_string(*json.as_unsigned()));
    case JsonValue::Tag::Float:
      return Value::decimal(float_text(*json.as_float()));
    case JsonValue::Tag::String:
      return Value::string(*json.as_string());
    case JsonValue::Tag::Array: {
      interpreter::SetItems items;
      items.reserve(json.as_array()->size());
      for (const JsonValue& item : *json.as_array()) items.push_back(json_to_quorrel(item));
      return Value::set(std::move(items));
    }
    case JsonValue::Tag::Object: {
      interpreter::Fields fields;
      for (const JsonMember& member : *json.as_object()) {
        fields.insert_or_assign(member.name, json_to_quorrel(member.value));
      }
      return Value::record(std::move(fields));
    }
  }
  invariant_failed("a JSON value has one of its eight tags");
}

}  // namespace quorrel::authorize
