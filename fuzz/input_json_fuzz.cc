// Request inputs (the JSON reader), differentially against nlohmann's
// parser: both must accept the same texts and read the same values, except
// where nlohmann departs from standard JSON (a leading byte-order mark, a NUL
// byte) and where this reader refuses nesting past its limit. A refusal is a
// located message; a float's text reads back as the same float; the request
// event builds from any accepted object.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "src/authorize/json.h"
#include "src/authorize/request.h"

namespace {

using quorrel::authorize::JsonMember;
using quorrel::authorize::JsonValue;
using quorrel::fuzz::check;

// Whether the value read equals nlohmann's. Objects compare by name:
// nlohmann sorts them, and both keep the last value of a repeated name.
bool same(const JsonValue& ours, const nlohmann::json& theirs) {
  switch (ours.tag()) {
    case JsonValue::Tag::Null: return theirs.is_null();
    case JsonValue::Tag::Bool: return theirs.is_boolean() && theirs.get<bool>() == *ours.as_bool();
    case JsonValue::Tag::Long:
      if (theirs.is_number_unsigned()) {
        return *ours.as_long() >= 0 && theirs.get<std::uint64_t>() == static_cast<std::uint64_t>(*ours.as_long());
      }
      return theirs.is_number_integer() && theirs.get<std::int64_t>() == *ours.as_long();
    case JsonValue::Tag::Unsigned:
      return theirs.is_number_unsigned() && theirs.get<std::uint64_t>() == *ours.as_unsigned();
    case JsonValue::Tag::Float: {
      if (!theirs.is_number_float()) return false;
      const double a = *ours.as_float();
      const double b = theirs.get<double>();
      return a == b && std::signbit(a) == std::signbit(b);
    }
    case JsonValue::Tag::String: return theirs.is_string() && theirs.get_ref<const std::string&>() == *ours.as_string();
    case JsonValue::Tag::Array: {
      const JsonValue::Array& items = *ours.as_array();
      if (!theirs.is_array() || theirs.size() != items.size()) return false;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!same(items[i], theirs[i])) return false;
      }
      return true;
    }
    case JsonValue::Tag::Object: {
      const JsonValue::Object& members = *ours.as_object();
      if (!theirs.is_object() || theirs.size() != members.size()) return false;
      for (const JsonMember& m : members) {
        auto it = theirs.find(m.name);
        if (it == theirs.end() || !same(m.value, *it)) return false;
      }
      return true;
    }
  }
  return false;
}

// Every float in the value has a text that reads back as the same float.
void check_float_texts(const JsonValue& value) {
  if (const double* x = value.as_float()) {
    const std::string text = quorrel::authorize::float_text(*x);
    auto back = quorrel::authorize::read_json(text);
    check(back && back->as_float() && *back->as_float() == *x && std::signbit(*back->as_float()) == std::signbit(*x),
          "a float's text does not read back as the same float", text);
  } else if (const JsonValue::Array* items = value.as_array()) {
    for (const JsonValue& item : *items) check_float_texts(item);
  } else if (const JsonValue::Object* members = value.as_object()) {
    for (const JsonMember& m : *members) check_float_texts(m.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = quorrel::fuzz::as_text(data, size);
  auto ours = quorrel::authorize::read_json(text);
  if (ours) {
    check_float_texts(*ours);
    auto event = quorrel::authorize::request_event(R"(App::Action::"view")", R"(User::"alice")", R"(Doc::"d")", text);
    check(event.has_value() == (ours->as_object() != nullptr), "the request event disagrees with the reader", text);
  } else {
    check(ours.error().message.find(" at line ") != std::string::npos, "a refusal without its place",
          ours.error().message);
    if (ours.error().message.starts_with("recursion limit exceeded")) return 0;
  }
  // nlohmann skips a leading byte-order mark and ends its input at a NUL.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return 0;
  const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  check(ours.has_value() == !theirs.is_discarded(), "the readers disagree on whether this is JSON", text);
  if (ours) check(same(*ours, theirs), "the readers read different values", text);
  return 0;
}
