/*
 * Table-driven tests of read_json and float_text. Values checks which JsonValue variant each
 * literal lands in, and Messages pins the exact "<problem> at line L column C" text of each
 * failure. NestingLimit checks that 127 containers read and the 128th is refused at its own
 * column. FloatTexts reads a number and prints it back, so reader rounding and formatting are
 * tested together. Every case compares whole values or whole messages, so any change in wording or
 * column counting shows up here.
 */
#include "src/authorize/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quorrel::authorize {
namespace {

using namespace std::string_literals;

// Short builders for table entries; lng and flt take an int64_t and a double, so each picks the
// Long or Float constructor explicitly instead of depending on a literal's type.
JsonValue lng(std::int64_t n) { return JsonValue(n); }
JsonValue flt(double x) { return JsonValue(x); }
JsonValue str(std::string s) { return JsonValue(std::move(s)); }
JsonValue arr(JsonValue::Array items) { return JsonValue(std::move(items)); }
JsonValue obj(JsonValue::Object members) { return JsonValue(std::move(members)); }

// Wraps core in depth copies of open and depth copies of close; e.g. nested(2, "[", "", "]") is
// "[[]]", two containers deep.
std::string nested(std::size_t depth, std::string_view open, std::string_view core, std::string_view close) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += core;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonReaderTest, Values) {
  struct Case {
    std::string text;
    JsonValue value;
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Cases cover each variant and the edges of its range: -0 stays the Long 0, 2^63 becomes an
  // Unsigned, 2^64 falls back to a Float, and a zero mantissa with a huge exponent or a value
  // below the smallest double both read as Float zero.
  const Case cases[] = {
      {"null", JsonValue()},
      {" true ", JsonValue(true)},
      {"\t\r\nfalse\n", JsonValue(false)},
      {"0", lng(0)},
      {"-0", lng(0)},
      {"42", lng(42)},
      {"9223372036854775807", lng(kMax)},
      {"-9223372036854775808", lng(kMin)},
      {"9223372036854775808", JsonValue(std::uint64_t{9223372036854775808u})},
      {"18446744073709551615", JsonValue(std::numeric_limits<std::uint64_t>::max())},
      // Integer literals outside both ranges are floats.
      {"18446744073709551616", flt(18446744073709551616.0)},
      {"-9223372036854775809", flt(-9223372036854775809.0)},
      {"1.0", flt(1.0)},
      {"1E2", flt(100.0)},
      {"-2.5e-3", flt(-0.0025)},
      {"1e+2", flt(100.0)},
      {"0e99999999999999999999", flt(0.0)},
      {"1e-400", flt(0.0)},
      {R"("")", str("")},
      {R"("a\"\\\/\b\f\n\r\tz")", str("a\"\\/\b\f\n\r\tz")},
      {R"("\u00e9\u00E9\ud83d\ude00")", str("\u00e9\u00e9\U0001F600")},
      {"\"\u00e9\U0001F600\"", str("\u00e9\U0001F600")},
      {R"("\u0000")", str("\0"s)},
      {" [ 1 , [ ] , { } , \"x\" ] ", arr({lng(1), arr({}), obj({}), str("x")})},
      {"[1,1]", arr({lng(1), lng(1)})},
      // Members stay in the order first written; a repeated name keeps its
      // place and takes the last value.
      {R"({"b":1,"a":{"c":null},"b":3})", obj({{"b", lng(3)}, {"a", obj({{"c", JsonValue()}})}})},
  };
  for (const Case& c : cases) {
    auto v = read_json(c.text);
    // The streamed text is built only when the assertion fails, so v.error() is read only when
    // there is an error.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message;
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

// Forty members pass the 16-member threshold at which the reader switches from a linear scan to a
// hash index, so the repeated k3 and k39 are found through the index; each keeps its first
// position and takes the later value, and the count stays 40.
TEST(JsonReaderTest, RepeatedNameInALargeObject) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"last\",\"k39\":true}";
  auto v = read_json(text);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  const JsonValue::Object& members = *v->as_object();
  ASSERT_EQ(members.size(), 40u);
  EXPECT_EQ(members[3], (JsonMember{"k3", str("last")}));
  EXPECT_EQ(members[39], (JsonMember{"k39", JsonValue(true)}));
  EXPECT_EQ(members[4], (JsonMember{"k4", lng(4)}));
}

TEST(JsonReaderTest, NegativeZeroFloatsKeepTheirSign) {
  // Each text reaches negative zero a different way: a literal -0.0, a zero mantissa with an
  // exponent, and an underflow that keeps its sign.
  for (const char* text : {"-0.0", "-0e5", "-1e-400"}) {
    auto v = read_json(text);
    ASSERT_TRUE(v.has_value()) << text;
    ASSERT_NE(v->as_float(), nullptr) << text;
    EXPECT_EQ(float_text(*v->as_float()), "-0.0") << text;
  }
}

TEST(JsonReaderTest, Messages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"trux", "expected value at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"a\":1}\n ]", "trailing characters at line 2 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1 ", "EOF while parsing a list at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\)", "EOF while parsing a string at line 1 column 3"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1, \n ]", "trailing comma at line 2 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1x]", "expected `,` or `]` at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"a":1,,})", "key must be a string at line 1 column 8"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      // Out of range is reported at the number's last character.
      {"1e400", "number out of range at line 1 column 5"},
      {R"({"a":1e400})", "number out of range at line 1 column 10"},
      {"[-1.5e99999999999999999999]", "number out of range at line 1 column 26"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\0\""s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      // A raw line break counts as the end of its line.
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\uD800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\uD800\n")", "lone leading surrogate in hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uDBFF\uD800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uDC00")", "invalid unicode code point at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      // Columns count characters, not bytes.
      {"\"\u00e9\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{\"\u00e9\":1,\n \"\U0001F600\" 2}", "expected `:` at line 2 column 6"},
  };
  // ASSERT_FALSE ends the test before v.error() could be read on a text that parsed.
  for (const Case& c : cases) {
    auto v = read_json(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
  }
}

// Nesting counts arrays and objects together. Worked column: nested(63, "[{\"k\":", "[[]]", "}]")
// opens 126 containers in 63 six-character prefixes, columns 1 to 378; the inner "[[" then puts
// the 128th container at column 380.
TEST(JsonReaderTest, NestingLimit) {
  ASSERT_EQ(kMaxJsonNesting, 127u);
  // 127 levels read, arrays and objects alike; the 128th bracket is refused
  // where it stands.
  EXPECT_TRUE(read_json(nested(127, "[", "", "]")).has_value());
  EXPECT_TRUE(read_json(nested(127, "{\"k\":", "1", "}")).has_value());
  // Mixed array and object prefixes, 63 pairs plus the inner [], are 127 deep and read.
  EXPECT_TRUE(read_json(nested(63, "[{\"k\":", "[]", "}]")).has_value());
  EXPECT_EQ(read_json(nested(128, "[", "", "]")).error().message, "recursion limit exceeded at line 1 column 128");
  // The 128th container here is the object, at column 128 after 127 brackets.
  EXPECT_EQ(read_json(nested(127, "[", "{}", "]")).error().message, "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(read_json(nested(63, "[{\"k\":", "[[]]", "}]")).error().message,
            "recursion limit exceeded at line 1 column 380");
  EXPECT_EQ(read_json(" \n" + nested(127, "{\"a\":", "[1]", "}")).error().message,
            "recursion limit exceeded at line 2 column 636");
  // Far deeper input fails the same way without going deeper itself.
  EXPECT_EQ(read_json(std::string(100000, '[')).error().message, "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReaderTest, FloatTexts) {
  struct Case {
    std::string json;
    std::string text;
  };
  // Plain notation covers decimal exponents -5 to 15, so 1e15 and 0.00001 print plainly while 1e16
  // and 0.000001 switch to scientific; -12345.678e-9 and e-10 straddle the lower bound.
  // 9007199254740993 is 2^53+1, halfway between 2^53 and 2^53+2, and rounds to the even 2^53.
  const Case cases[] = {
      {"2.0", "2.0"},
      {"1e2", "100.0"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"1.5e-7", "1.5e-7"},
      {"2.5e20", "2.5e+20"},
      {"-1.5", "-1.5"},
      {"123.456", "123.456"},
      {"0.1", "0.1"},
      {"-12345.678e-9", "-0.000012345678"},
      {"-12345.678e-10", "-1.2345678e-6"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      // Correct rounding: halfway cases go to the even neighbour, anything
      // past halfway to the next double.
      {"9007199254740993.0", "9007199254740992.0"},
      {"9007199254740995.0", "9007199254740996.0"},
      {"1.00000000000000011102230246251565404236316680908203125", "1.0"},
      {"1.00000000000000011102230246251565404236316680908203126", "1.0000000000000002"},
      {"0.1000000000000000055511151231257827021181583404541015625", "0.1"},
  };
  // Each case goes through read_json first, so the reader's rounding and float_text's digits are
  // checked together; ASSERT_NE guards the dereference of as_float.
  for (const Case& c : cases) {
    auto v = read_json(c.json);
    ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error().message;
    ASSERT_NE(v->as_float(), nullptr) << c.json;
    EXPECT_EQ(float_text(*v->as_float()), c.text) << c.json;
  }
}

}  // namespace
}  // namespace quorrel::authorize
