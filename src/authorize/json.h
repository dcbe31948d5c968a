// The JSON reader for request inputs.
//
// Request inputs come from outside, so the reader is strict standard JSON
// and bounded: at most kMaxJsonNesting arrays and objects nest, strings must
// be well-formed UTF-8 without raw control characters or lone surrogate
// escapes, numbers outside the 64-bit floating-point range are refused, and
// nothing but white space may follow the value. It never throws (save for
// running out of memory) and recurses at most once per nesting level.
//
// Numbers keep what their text says: an integer literal within the signed
// 64-bit range is a Long, one above it within the unsigned 64-bit range is
// an Unsigned, and every other number (a fraction, an exponent, or an integer
// literal outside both ranges) is the correctly rounded Float. "-0" is the
// Long 0, "-0.0" the Float negative zero; a number too small for a Float
// reads as zero of its sign.
//
// Objects keep their members in the order first written. When a name occurs
// twice in one object the last value counts, in the place of the first.
//
// A failure is one message, "<problem> at line L column C". Lines count from
// 1; the column is the count of characters from the start of the line up to
// and including the one where the problem was found, or, when the text ended
// too early, the count of characters on the last line ("EOF while parsing a
// value at line 1 column 0" for an empty text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/tag.h"

namespace quorrel::authorize {

// The deepest nesting of arrays and objects the reader accepts: a value
// inside 127 brackets reads, one inside 128 is refused.
inline constexpr std::size_t kMaxJsonNesting = 127;

struct JsonMember;

class JsonValue {
 public:
  // The tag order is the variant order; `tag()` is the variant index.
  enum class Tag : std::uint8_t { Null = 0, Bool, Long, Unsigned, Float, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;  // in reading order, names unique

  // Defined below JsonMember: building the variant needs its destructor,
  // which needs the member type complete.
  JsonValue();  // null
  explicit JsonValue(bool b);
  explicit JsonValue(std::int64_t n);
  // Only for values above the signed 64-bit range; smaller ones are Longs.
  explicit JsonValue(std::uint64_t n);
  explicit JsonValue(double x);
  explicit JsonValue(std::string s);
  explicit JsonValue(Array items);
  explicit JsonValue(Object members);

  Tag tag() const { return static_cast<Tag>(data_.index()); }

  // Typed reads: the payload, or null when the value is another variant.
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const std::int64_t* as_long() const { return std::get_if<std::int64_t>(&data_); }
  const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&data_); }
  const double* as_float() const { return std::get_if<double>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }

  // Structural equality; floats compare as doubles (so 0.0 equals -0.0).
  friend bool operator==(const JsonValue&, const JsonValue&);

 private:
  using Data = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;
  static_assert(tag_names<Data, Tag::Null, std::monostate> && tag_names<Data, Tag::Bool, bool> &&
                tag_names<Data, Tag::Long, std::int64_t> && tag_names<Data, Tag::Unsigned, std::uint64_t> &&
                tag_names<Data, Tag::Float, double> && tag_names<Data, Tag::String, std::string> &&
                tag_names<Data, Tag::Array, Array> && tag_names<Data, Tag::Object, Object> &&
                tag_count<Data, Tag::Object>);
  Data data_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(bool b) : data_(b) {}
inline JsonValue::JsonValue(std::int64_t n) : data_(n) {}
inline JsonValue::JsonValue(std::uint64_t n) : data_(n) {}
inline JsonValue::JsonValue(double x) : data_(x) {}
inline JsonValue::JsonValue(std::string s) : data_(std::move(s)) {}
inline JsonValue::JsonValue(Array items) : data_(std::move(items)) {}
inline JsonValue::JsonValue(Object members) : data_(std::move(members)) {}

inline bool operator==(const JsonValue& a, const JsonValue& b) { return a.data_ == b.data_; }

// The first problem of a JSON text: "{what} at line L column C".
struct JsonError {
  std::string message;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Reads one JSON text: the value, or the first problem.
[[nodiscard]] std::expected<JsonValue, JsonError> read_json(std::string_view text);

// The text of a finite double: the shortest digits that read back as the
// same double, with "-" when negative (zero included). When the decimal
// exponent of the first digit lies in [-5, 15] the text is plain with at
// least one digit after the point (2.0, 100.0, 0.00001, 0.0); otherwise it is
// the first digit, "." and the other digits when there are any, "e", the
// exponent's sign and the exponent without leading zeros (1e+16, 1.5e-7).
std::string float_text(double x);

}  // namespace quorrel::authorize
