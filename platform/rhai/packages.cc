// The standard function packages. Functions take their first argument in
// place: a method call's receiver is changed through it.
//
// Functions that make strings or arrays of a size given by the script check
// the size against the limits before they allocate. Sorting uses its own
// merge sort: a script comparator may be inconsistent, and the sort must
// still stay inside the array.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <algorithm>
#include <cmath>

#include "platform/base/text.h"
#include "platform/base/try.h"
#include "platform/base/utf8.h"
#include "platform/rhai/dynamic_internal.h"
#include "platform/rhai/run.h"

namespace rhai {
namespace {

using T = Dynamic::Type;
using Args = std::span<Dynamic>;
// One- and two-letter aliases for the argument kinds, so each register_fn call below can spell its
// signature as a short list such as {AR, I, A}. A accepts any value.
constexpr Arg A = Arg::Any, I = Arg::Int, F = Arg::Float, D = Arg::Decimal, S = Arg::String, C = Arg::Char,
              B = Arg::Bool, AR = Arg::Array, M = Arg::Map, FP = Arg::FnPtr, RG = Arg::Range;

// Wraps a value in a successful Result, so lambdas that return a plain value and lambdas that may
// return an error share one return type. The three helpers after it build the commonest values.
[[nodiscard]] Result<Dynamic> ok(Dynamic d) { return d; }
Dynamic unit() { return Dynamic(); }
Dynamic str(std::string s) { return Dynamic::string(std::move(s)); }
Dynamic num(std::int64_t n) { return Dynamic::integer(n); }

// Decodes UTF-8 into one code point per element. decode_utf8 advances p past each sequence, so the
// loop ends once the whole string is consumed. The character-indexed functions below work on this
// vector and re-encode it with from_chars.
std::u32string to_chars(std::string_view s) {
  std::u32string out;
  for (std::size_t p = 0; p < s.size();) out.push_back(quorrel::decode_utf8(s, p));
  return out;
}

std::string from_chars(std::u32string_view cs) {
  std::string out;
  for (char32_t c : cs) quorrel::append_utf8(out, c);
  return out;
}

std::string char_str(char32_t c) {
  std::string s;
  quorrel::append_utf8(s, c);
  return s;
}

// Counts characters without decoding them. Every byte that is not a UTF-8 continuation byte (bit
// pattern 10xxxxxx) starts a character. For "é!" the three bytes hold two starts, so the count is
// 2.
std::int64_t char_count(std::string_view s) {
  std::int64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

using quorrel::is_white_space;

// Case-maps the whole string through ICU with the root locale, so the result does not depend on
// the host locale. Full mappings are used, so the length may change: one lower-case character can
// become several upper-case ones.
std::string case_map(const std::string& s, bool upper) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  if (upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Clamps a (start, len) pair over `n` items the way the packages read them:
// a negative start counts from the end, a start past the end gives nothing.
std::pair<std::size_t, std::size_t> span_of(std::int64_t start, std::int64_t len, std::size_t n) {
  std::int64_t sz = static_cast<std::int64_t>(n);
  // A start further back than the beginning clamps to 0 instead of failing. With n = 5, a start of
  // -7 becomes 0, and a start of -2 becomes 3.
  if (start < 0) start = std::max<std::int64_t>(0, start + sz);
  // The empty result still carries a start of n, so callers can use it as an offset into the items
  // without going past the end.
  if (start >= sz || len <= 0) return {n, 0};
  // Comparing len with sz - start, instead of adding the two, keeps INT64_MAX lengths from
  // overflowing. With n = 5, start 3 and len 10, end becomes 5 and the pair is (3, 2).
  std::int64_t end = len > sz - start ? sz : start + len;
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
}

// Converts a range into the (start, len) pair that span_of takes. 2..5 gives (2, 3), 2..=5 gives
// (2, 4), and a reversed range such as 5..2 gives length 0.
std::pair<std::int64_t, std::int64_t> range_span(const Range& r) {
  std::int64_t len = r.inclusive ? r.end - r.start + 1 : r.end - r.start;
  if (r.end < r.start) len = 0;
  return {r.start, len};
}

// Turns the result of a script callback into a bool. An error from the call passes through
// unchanged. Any non-bool result becomes a type error naming the function given in `what`, so
// predicates must return exactly true or false.
[[nodiscard]] Result<bool> as_bool_result(NativeCall& c, const Result<Dynamic>& r, std::string_view what) {
  QUORREL_TRY(r);
  if (!r->flat().is(T::Bool))
    return std::unexpected(
        c.error(EvalError::Kind::Type, std::string(what) + " must return a bool, not " + std::string(r->type_name())));
  return r->flat().as_bool();
}

// Natural order of two values for sort(): numbers, strings, characters and
// booleans each among themselves.
std::optional<int> natural_compare(const Dynamic& x, const Dynamic& y) {
  const Dynamic& a = x.flat();
  const Dynamic& b = y.flat();
  auto num = [](const Dynamic& v) { return v.is(T::Int) || v.is(T::Float) || v.is(T::Decimal); };
  // For mixed numbers, two ints compare exactly. An int against a decimal is lifted to a decimal,
  // and a float against a decimal has no order and gives nullopt. Every other pair is compared as
  // doubles, so int 3 against float 2.5 gives 1.
  if (num(a) && num(b)) {
    if (a.is(T::Int) && b.is(T::Int)) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
    if (a.is(T::Decimal) || b.is(T::Decimal)) {
      if (a.is(T::Float) || b.is(T::Float)) return std::nullopt;
      Decimal p = a.is(T::Decimal) ? a.as_decimal() : Decimal::from_int(a.as_int());
      Decimal q = b.is(T::Decimal) ? b.as_decimal() : Decimal::from_int(b.as_int());
      auto c = p <=> q;
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    double p = a.is(T::Float) ? a.as_float() : double(a.as_int());
    double q = b.is(T::Float) ? b.as_float() : double(b.as_int());
    return p < q ? -1 : p > q ? 1 : 0;
  }
  // Values that are not numbers are ordered only against their own type. A string against a char,
  // or any array or map, gives nullopt, which sort() reports as an error.
  if (a.type() != b.type()) return std::nullopt;
  // Strings compare byte by byte through std::string::compare, which for UTF-8 text matches
  // code-point order.
  if (a.is(T::String)) return a.as_string().compare(b.as_string()) < 0 ? -1 : a.as_string() == b.as_string() ? 0 : 1;
  if (a.is(T::Char)) return a.as_char() < b.as_char() ? -1 : a.as_char() > b.as_char() ? 1 : 0;
  // false sorts before true, and the difference is always -1, 0 or 1.
  if (a.is(T::Bool)) return int(a.as_bool()) - int(b.as_bool());
  // Two units compare equal, so an array of units sorts without error.
  if (a.is(T::Unit)) return 0;
  return std::nullopt;
}

// Stable merge sort with a fallible comparator (negative: a before b).
template <typename Cmp>
[[nodiscard]] Result<void> merge_sort(Array& v, Cmp cmp) {
  // buf receives the output of each pass, and the two arrays are then swapped. v therefore always
  // holds the latest merged runs and buf the stale ones, which the next pass overwrites. Run
  // widths go 1, 2, 4 and so on until one run covers the whole array.
  Array buf(v.size());
  for (std::size_t width = 1; width < v.size(); width *= 2) {
    for (std::size_t lo = 0; lo < v.size(); lo += 2 * width) {
      // mid and hi are clamped to the size, so the last run pair of a pass may be short or empty.
      // With 5 elements and width 2, the final pair is [4,5) and [5,5).
      std::size_t mid = std::min(lo + width, v.size()), hi = std::min(lo + 2 * width, v.size());
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // The right element is taken only when the comparator places it strictly before the left
        // one, so ties keep the earlier element first and the sort is stable. Whatever the
        // comparator answers, i stays below mid and j below hi. On a comparator error, v still
        // holds the runs of the last finished pass.
        auto c = QUORREL_TRY(cmp(v[j], v[i]));
        if (c < 0)
          buf[k++] = v[j++];
        else
          buf[k++] = v[i++];
      }
      while (i < mid) buf[k++] = v[i++];
      while (j < hi) buf[k++] = v[j++];
    }
    std::swap(v, buf);
  }
  return {};
}

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Serializes a value as JSON, recursing into arrays and maps. Unit becomes null, and so does a
// non-finite float, because JSON has no NaN or infinity. Decimals are written as unquoted digits.
void to_json(std::string& out, const Dynamic& x) {
  const Dynamic& v = x.flat();
  switch (v.type()) {
    case T::Unit: out += "null"; return;
    case T::Bool: out += v.as_bool() ? "true" : "false"; return;
    case T::Int: out += std::to_string(v.as_int()); return;
    case T::Float:
      if (std::isfinite(v.as_float()))
        out += float_to_string(v.as_float());
      else
        out += "null";
      return;
    case T::Decimal: out += v.as_decimal().to_string(); return;
    case T::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        to_json(out, e);
      }
      out += ']';
      return;
    }
    case T::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ',';
        first = false;
        json_string(out, k);
        out += ':';
        to_json(out, e);
      }
      out += '}';
      return;
    }
    // Strings, characters and every other type not listed above are written as the quoted text of
    // their display form.
    default: json_string(out, to_display(v)); return;
  }
}

// Rounds a decimal to dp places in the given mode. A negative count is an arithmetic error, and
// counts above 28 are clamped to 28, so rounding to 100 places behaves like rounding to 28.
[[nodiscard]] Result<Dynamic> round_decimal(NativeCall& c, const Decimal& d, std::int64_t dp, Decimal::Rounding mode) {
  if (dp < 0)
    return std::unexpected(
        c.error(EvalError::Kind::Arithmetic, "Invalid number of digits for rounding: " + std::to_string(dp)));
  return Dynamic::decimal(d.round_dp(static_cast<std::uint32_t>(std::min<std::int64_t>(dp, 28)), mode));
}

}  // namespace

// Registers display conversions, number predicates, range and function-pointer accessors, string
// length queries and the number parsers. Each get$ name is registered with the same body as its
// plain counterpart.
void register_core_package(Engine& e) {
  e.register_fn("to_string", {A}, [](NativeCall&, Args a) { return ok(str(to_display(a[0]))); });
  // Passing true to to_display selects the debug form of the same value.
  e.register_fn("to_debug", {A}, [](NativeCall&, Args a) { return ok(str(to_display(a[0], true))); });
  // Arithmetic helpers.
  e.register_fn("abs", {I}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    // INT64_MIN has no positive counterpart in 64 bits, so llabs would overflow. That value is
    // reported as an arithmetic error instead.
    if (a[0].as_int() == INT64_MIN)
      return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Negation overflow: -" + to_display(a[0])));
    return num(std::llabs(a[0].as_int()));
  });
  e.register_fn("sign", {I}, [](NativeCall&, Args a) {
    auto n = a[0].as_int();
    return ok(num(n > 0 ? 1 : n < 0 ? -1 : 0));
  });
  e.register_fn("is_zero", {I}, [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_int() == 0)); });
  // % keeps the sign of the left operand, so -3 % 2 is -1. Testing for non-zero therefore still
  // classes negative odd numbers as odd.
  e.register_fn("is_odd", {I}, [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_int() % 2 != 0)); });
  e.register_fn("is_even", {I}, [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_int() % 2 == 0)); });
  e.register_fn("abs", {F}, [](NativeCall&, Args a) { return ok(Dynamic::floating(std::fabs(a[0].as_float()))); });
  // Returns the integer -1, 0 or 1 even for a float argument. NaN fails both comparisons and so
  // gives 0.
  e.register_fn("sign", {F}, [](NativeCall&, Args a) {
    double d = a[0].as_float();
    return ok(num(d > 0 ? 1 : d < 0 ? -1 : 0));
  });
  e.register_fn("is_zero", {F}, [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_float() == 0)); });
  // Iterators: ranges.
  e.register_fn("range", {I, I}, [](NativeCall&, Args a) {
    return ok(Dynamic::range(Range{a[0].as_int(), a[1].as_int(), false, 1, false}));
  });
  e.register_fn("range", {I, I, I}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    if (a[2].as_int() == 0) return std::unexpected(c.error(EvalError::Kind::Arithmetic, "step value cannot be zero"));
    return Dynamic::range(Range{a[0].as_int(), a[1].as_int(), false, a[2].as_int(), true});
  });
  // Copies an existing range and replaces only its step, so range(1..10, 3) keeps the bounds and
  // inclusiveness of 1..10.
  e.register_fn("range", {RG, I}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    if (a[1].as_int() == 0) return std::unexpected(c.error(EvalError::Kind::Arithmetic, "step value cannot be zero"));
    Range r = a[0].as_range();
    r.step = a[1].as_int();
    r.stepped = true;
    return Dynamic::range(r);
  });
  e.register_fn("get$start", {RG}, [](NativeCall&, Args a) { return ok(num(a[0].as_range().start)); });
  e.register_fn("get$end", {RG}, [](NativeCall&, Args a) { return ok(num(a[0].as_range().end)); });
  e.register_fn("get$is_inclusive", {RG},
                [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_range().inclusive)); });
  e.register_fn("get$is_exclusive", {RG},
                [](NativeCall&, Args a) { return ok(Dynamic::boolean(!a[0].as_range().inclusive)); });
  e.register_fn("start", {RG}, [](NativeCall&, Args a) { return ok(num(a[0].as_range().start)); });
  e.register_fn("end", {RG}, [](NativeCall&, Args a) { return ok(num(a[0].as_range().end)); });
  // Membership checks the bounds only and never consults the step, so for 1..10 with step 3,
  // contains(2) is true.
  e.register_fn("contains", {RG, I}, [](NativeCall&, Args a) {
    const Range& r = a[0].as_range();
    std::int64_t i = a[1].as_int();
    return ok(Dynamic::boolean(i >= r.start && (r.inclusive ? i <= r.end : i < r.end)));
  });
  // An exclusive range is empty when start >= end, an inclusive one only when start > end. So 3..3
  // is empty and 3..=3 holds one value.
  e.register_fn("is_empty", {RG}, [](NativeCall&, Args a) {
    const Range& r = a[0].as_range();
    return ok(Dynamic::boolean(r.inclusive ? r.start > r.end : r.start >= r.end));
  });
  // Function pointers.
  e.register_fn("name", {FP}, [](NativeCall&, Args a) { return ok(str(a[0].as_fn_ptr().name)); });
  e.register_fn("get$name", {FP}, [](NativeCall&, Args a) { return ok(str(a[0].as_fn_ptr().name)); });
  e.register_fn("is_anonymous", {FP},
                [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_fn_ptr().closure != nullptr)); });
  e.register_fn("get$is_anonymous", {FP},
                [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_fn_ptr().closure != nullptr)); });
  // Basic strings.
  e.register_fn("len", {S}, [](NativeCall&, Args a) { return ok(num(char_count(a[0].as_string()))); });
  e.register_fn("get$len", {S}, [](NativeCall&, Args a) { return ok(num(char_count(a[0].as_string()))); });
  e.register_fn(
      "is_empty", {S}, [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_string().empty())); }, false);
  e.register_fn(
      "get$is_empty", {S}, [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_string().empty())); }, false);
  e.register_fn(
      "bytes", {S}, [](NativeCall&, Args a) { return ok(num(static_cast<std::int64_t>(a[0].as_string().size()))); },
      false);
  e.register_fn(
      "get$bytes", {S}, [](NativeCall&, Args a) { return ok(num(static_cast<std::int64_t>(a[0].as_string().size()))); },
      false);
  e.register_fn("chars", {S}, [](NativeCall&, Args a) { return ok(a[0]); });
  // Conversions.
  e.register_fn("to_float", {I}, [](NativeCall&, Args a) { return ok(Dynamic::floating(double(a[0].as_int()))); });
  e.register_fn("to_float", {F}, [](NativeCall&, Args a) { return ok(a[0]); });
  e.register_fn("to_int", {I}, [](NativeCall&, Args a) { return ok(a[0]); });
  e.register_fn("to_int", {C}, [](NativeCall&, Args a) { return ok(num(a[0].as_char())); });
  // The float is truncated toward zero and must then satisfy -2^63 <= d < 2^63. The upper bound is
  // exclusive because 2^63 itself does not fit, and NaN fails the test too. to_int(-3.9) gives -3.
  e.register_fn("to_int", {F}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    double d = std::trunc(a[0].as_float());
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
      return std::unexpected(
          c.error(EvalError::Kind::Arithmetic, "Integer overflow: to_int(" + to_display(a[0]) + ")"));
    return num(static_cast<std::int64_t>(d));
  });
  e.register_fn("to_char", {I}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    std::int64_t n = a[0].as_int();
    // Valid characters are code points 0 to 0x10FFFF, minus the surrogate range 0xD800 to 0xDFFF,
    // which cannot be encoded on its own.
    if (n < 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF))
      return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Invalid character code: " + std::to_string(n)));
    return Dynamic::character(static_cast<char32_t>(n));
  });
  // Only this one-argument form trims surrounding whitespace; the radix form below takes the
  // string as it is. The sign is optional. An empty string, or one that is only a sign, is an
  // error.
  e.register_fn("parse_int", {S}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    std::string s = a[0].as_string();
    std::size_t b = 0, end = s.size();
    while (b < end && is_white_space(static_cast<unsigned char>(s[b]))) ++b;
    while (end > b && is_white_space(static_cast<unsigned char>(s[end - 1]))) --end;
    std::string t = s.substr(b, end - b);
    std::size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i >= t.size())
      return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Error parsing integer number '" + s + "'"));
    // Digits accumulate in 128 bits, so v * 10 + digit cannot wrap before the check. v may reach
    // 2^63 because "-9223372036854775808" is valid; 2^63 without a minus sign is rejected just
    // after the loop.
    unsigned __int128 v = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9')
        return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Error parsing integer number '" + s + "'"));
      v = v * 10 + (t[i] - '0');
      if (v > (unsigned __int128)1 << 63)
        return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Error parsing integer number '" + s + "'"));
    }
    if (!neg && v == (unsigned __int128)1 << 63)
      return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Error parsing integer number '" + s + "'"));
    // Negating through signed 128 bits turns v = 2^63 into exactly INT64_MIN.
    return num(neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v));
  });
  // Radix 2 to 36 is accepted. Letters in either case give digits 10 to 35, since ch | 0x20 lowers
  // ASCII letters. Any other character maps to 99, which exceeds every allowed radix and is
  // rejected. parse_int("ff", 16) gives 255.
  e.register_fn("parse_int", {S, I}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    std::int64_t radix = a[1].as_int();
    if (radix < 2 || radix > 36)
      return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Invalid radix: '" + std::to_string(radix) + "'"));
    const std::string& s = a[0].as_string();
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size())
      return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Error parsing integer number '" + s + "'"));
    unsigned __int128 v = 0;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      int d = ch >= '0' && ch <= '9'                     ? ch - '0'
              : (ch | 0x20) >= 'a' && (ch | 0x20) <= 'z' ? (ch | 0x20) - 'a' + 10
                                                         : 99;
      if (d >= radix)
        return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Error parsing integer number '" + s + "'"));
      v = v * radix + d;
      if (v > (unsigned __int128)1 << 63)
        return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Error parsing integer number '" + s + "'"));
    }
    if (!neg && v == (unsigned __int128)1 << 63)
      return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Error parsing integer number '" + s + "'"));
    return num(neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v));
  });
  // strtod skips leading whitespace and may stop early. So the text must be non-empty, fully
  // consumed, and not start with whitespace: " 1.5" and "1.5x" both fail.
  e.register_fn("parse_float", {S}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    const std::string& s = a[0].as_string();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || is_white_space(static_cast<unsigned char>(s[0])))
      return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Error parsing floating-point number '" + s + "'"));
    return Dynamic::floating(d);
  });
}

// max and min are registered for every pairing of int, float and decimal except float with
// decimal, plus string with string and char with char. All of them share one comparison body.
void register_logic_package(Engine& e) {
  auto minmax = [&](const char* name, bool want_max) {
    auto pick = [want_max](NativeCall& c, Args a) -> Result<Dynamic> {
      auto r = natural_compare(a[0], a[1]);
      if (!r)
        return std::unexpected(
            c.error(EvalError::Kind::Function, "Function not found: " + std::string(want_max ? "max" : "min")));
      // Ties return the first argument for both max and min. max(2, 2.0) gives the int 2, because
      // the double comparison yields 0.
      bool first = want_max ? *r >= 0 : *r <= 0;
      return first ? a[0] : a[1];
    };
    for (Arg x : {I, F, D})
      for (Arg y : {I, F, D}) {
        // natural_compare gives no order between float and decimal, so those two pairings are not
        // registered at all.
        if ((x == F && y == D) || (x == D && y == F)) continue;
        e.register_fn(name, {x, y}, pick);
      }
    e.register_fn(name, {S, S}, pick);
    e.register_fn(name, {C, C}, pick);
  };
  minmax("max", true);
  minmax("min", false);
  e.register_fn("not", {B}, [](NativeCall&, Args a) { return ok(Dynamic::boolean(!a[0].as_bool())); });
}

// Each one-argument float function wraps a C math function pointer. Domain errors are passed
// through as results, so sqrt(-1.0) yields NaN and ln(0.0) yields negative infinity.
void register_basic_math_package(Engine& e) {
  auto f1 = [&](const char* name, double (*fn)(double)) {
    e.register_fn(name, {F}, [fn](NativeCall&, Args a) { return ok(Dynamic::floating(fn(a[0].as_float()))); });
  };
  f1("sin", std::sin);
  f1("cos", std::cos);
  f1("tan", std::tan);
  f1("asin", std::asin);
  f1("acos", std::acos);
  f1("atan", std::atan);
  f1("sinh", std::sinh);
  f1("cosh", std::cosh);
  f1("tanh", std::tanh);
  f1("sqrt", std::sqrt);
  f1("exp", std::exp);
  // ln is the natural log and log the base-10 log. The two-argument log below divides natural
  // logs, so log(8.0, 2.0) is 3.
  f1("ln", std::log);
  f1("log", std::log10);
  f1("floor", std::floor);
  f1("ceiling", std::ceil);
  // std::round rounds halves away from zero, so 2.5 gives 3. The decimal round further down rounds
  // halves to even.
  f1("round", std::round);
  f1("int", std::trunc);
  // The fraction keeps the sign of its input: -2.75 gives -0.75.
  e.register_fn("fraction", {F}, [](NativeCall&, Args a) {
    double d = a[0].as_float();
    return ok(Dynamic::floating(d - std::trunc(d)));
  });
  e.register_fn("log", {F, F}, [](NativeCall&, Args a) {
    return ok(Dynamic::floating(std::log(a[0].as_float()) / std::log(a[1].as_float())));
  });
  // The two-argument atan is atan2 with the first argument as y, so the result's quadrant follows
  // both signs.
  e.register_fn("atan", {F, F}, [](NativeCall&, Args a) {
    return ok(Dynamic::floating(std::atan2(a[0].as_float(), a[1].as_float())));
  });
  e.register_fn("hypot", {F, F}, [](NativeCall&, Args a) {
    return ok(Dynamic::floating(std::hypot(a[0].as_float(), a[1].as_float())));
  });
  e.register_fn("is_nan", {F}, [](NativeCall&, Args a) { return ok(Dynamic::boolean(std::isnan(a[0].as_float()))); });
  e.register_fn("is_finite", {F},
                [](NativeCall&, Args a) { return ok(Dynamic::boolean(std::isfinite(a[0].as_float()))); });
  e.register_fn("is_infinite", {F},
                [](NativeCall&, Args a) { return ok(Dynamic::boolean(std::isinf(a[0].as_float()))); });
  e.register_fn("to_degrees", {F},
                [](NativeCall&, Args a) { return ok(Dynamic::floating(a[0].as_float() * 180.0 / M_PI)); });
  e.register_fn("to_radians", {F},
                [](NativeCall&, Args a) { return ok(Dynamic::floating(a[0].as_float() * M_PI / 180.0)); });
  e.register_fn("PI", {}, [](NativeCall&, Args) { return ok(Dynamic::floating(M_PI)); });
  e.register_fn("E", {}, [](NativeCall&, Args) { return ok(Dynamic::floating(M_E)); });
  // Decimals.
  using R = Decimal::Rounding;
  // Decimal floor, ceiling, round and int all round to zero places, using Floor, Ceiling, HalfEven
  // and TowardZero. So round(2.5) gives 2 and round(3.5) gives 4.
  e.register_fn("floor", {D},
                [](NativeCall&, Args a) { return ok(Dynamic::decimal(a[0].as_decimal().round_dp(0, R::Floor))); });
  e.register_fn("ceiling", {D},
                [](NativeCall&, Args a) { return ok(Dynamic::decimal(a[0].as_decimal().round_dp(0, R::Ceiling))); });
  e.register_fn("round", {D},
                [](NativeCall&, Args a) { return ok(Dynamic::decimal(a[0].as_decimal().round_dp(0, R::HalfEven))); });
  e.register_fn("int", {D},
                [](NativeCall&, Args a) { return ok(Dynamic::decimal(a[0].as_decimal().round_dp(0, R::TowardZero))); });
  // Subtracts the truncated value, so -2.75 gives -0.75. sub signals overflow with an empty
  // result, which becomes an arithmetic error.
  e.register_fn("fraction", {D}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    const Decimal& d = a[0].as_decimal();
    auto r = d.sub(d.round_dp(0, R::TowardZero));
    if (!r) return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Decimal overflow"));
    return Dynamic::decimal(*r);
  });
  // round_up moves away from zero and round_down toward zero. The half variants differ only at an
  // exact half: round_half_up(1.25, 1) gives 1.3, while round_half_down(1.25, 1) gives 1.2.
  e.register_fn("round", {D, I},
                [](NativeCall& c, Args a) { return round_decimal(c, a[0].as_decimal(), a[1].as_int(), R::HalfEven); });
  e.register_fn("round_up", {D, I}, [](NativeCall& c, Args a) {
    return round_decimal(c, a[0].as_decimal(), a[1].as_int(), R::AwayFromZero);
  });
  e.register_fn("round_down", {D, I}, [](NativeCall& c, Args a) {
    return round_decimal(c, a[0].as_decimal(), a[1].as_int(), R::TowardZero);
  });
  e.register_fn("round_half_up", {D, I}, [](NativeCall& c, Args a) {
    return round_decimal(c, a[0].as_decimal(), a[1].as_int(), R::HalfAwayFromZero);
  });
  e.register_fn("round_half_down", {D, I}, [](NativeCall& c, Args a) {
    return round_decimal(c, a[0].as_decimal(), a[1].as_int(), R::HalfTowardZero);
  });
  e.register_fn("abs", {D}, [](NativeCall&, Args a) { return ok(Dynamic::decimal(a[0].as_decimal().abs())); });
  e.register_fn("sign", {D}, [](NativeCall&, Args a) {
    const Decimal& d = a[0].as_decimal();
    return ok(num(d.is_zero() ? 0 : d.is_negative() ? -1 : 1));
  });
  e.register_fn("is_zero", {D}, [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_decimal().is_zero())); });
  e.register_fn("normalize", {D},
                [](NativeCall&, Args a) { return ok(Dynamic::decimal(a[0].as_decimal().normalize())); });
  // The decimal to_int signals failure with an empty result, which maps to the same overflow error
  // as the float form.
  e.register_fn("to_int", {D}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    auto n = a[0].as_decimal().to_int();
    if (!n)
      return std::unexpected(
          c.error(EvalError::Kind::Arithmetic, "Integer overflow: to_int(" + to_display(a[0]) + ")"));
    return num(*n);
  });
  e.register_fn("to_float", {D},
                [](NativeCall&, Args a) { return ok(Dynamic::floating(a[0].as_decimal().to_double())); });
  e.register_fn("to_decimal", {I},
                [](NativeCall&, Args a) { return ok(Dynamic::decimal(Decimal::from_int(a[0].as_int()))); });
  e.register_fn("to_decimal", {D}, [](NativeCall&, Args a) { return ok(a[0]); });
  e.register_fn("to_decimal", {F}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    auto d = Decimal::from_double(a[0].as_float());
    if (!d)
      return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Cannot convert to decimal: " + to_display(a[0])));
    return Dynamic::decimal(*d);
  });
  // Plain notation is tried first, and scientific notation only when that parse fails.
  e.register_fn("parse_decimal", {S}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    const std::string& s = a[0].as_string();
    auto d = Decimal::parse(s);
    if (!d) d = Decimal::parse_scientific(s);
    if (!d) return std::unexpected(c.error(EvalError::Kind::Arithmetic, "Error parsing decimal number '" + s + "'"));
    return Dynamic::decimal(*d);
  });
}

// Functions that grow the receiver call check_array with the size it will have, before changing
// anything, so a limit failure leaves the array as it was. Functions that take a callback iterate
// over a copy of the array.
void register_basic_array_package(Engine& e) {
  e.register_fn(
      "len", {AR}, [](NativeCall&, Args a) { return ok(num(static_cast<std::int64_t>(a[0].as_array().size()))); },
      false);
  e.register_fn(
      "get$len", {AR}, [](NativeCall&, Args a) { return ok(num(static_cast<std::int64_t>(a[0].as_array().size()))); },
      false);
  e.register_fn(
      "is_empty", {AR}, [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_array().empty())); }, false);
  e.register_fn(
      "get$is_empty", {AR}, [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_array().empty())); }, false);
  e.register_fn(
      "push", {AR, A},
      [](NativeCall& c, Args a) -> Result<Dynamic> {
        // Values stored into arrays are flattened first, whereas append with an array argument
        // copies that array's elements as they are.
        QUORREL_TRY(c.check_array(a[0].as_array().size() + 1));
        a[0].array_mut().push_back(a[1].flattened());
        return unit();
      },
      false);
  e.register_fn(
      "append", {AR, AR},
      [](NativeCall& c, Args a) -> Result<Dynamic> {
        QUORREL_TRY(c.check_array(a[0].as_array().size() + a[1].as_array().size()));
        Array& v = a[0].array_mut();
        for (const auto& x : a[1].as_array()) v.push_back(x);
        return unit();
      },
      false);
  e.register_fn(
      "append", {AR, A},
      [](NativeCall& c, Args a) -> Result<Dynamic> {
        QUORREL_TRY(c.check_array(a[0].as_array().size() + 1));
        a[0].array_mut().push_back(a[1].flattened());
        return unit();
      },
      false);
  // A negative position counts from the end and clamps at 0, and a position past the end appends.
  // On a 3-element array, insert(-1, x) puts x before the last element and insert(10, x) puts it
  // last.
  e.register_fn(
      "insert", {AR, I, A},
      [](NativeCall& c, Args a) -> Result<Dynamic> {
        QUORREL_TRY(c.check_array(a[0].as_array().size() + 1));
        Array& v = a[0].array_mut();
        std::int64_t n = static_cast<std::int64_t>(v.size()), i = a[1].as_int();
        if (i < 0) i = std::max<std::int64_t>(0, i + n);
        if (i > n) i = n;
        v.insert(v.begin() + i, a[2].flattened());
        return unit();
      },
      false);
  // pop and shift give unit for an empty array instead of an error. The emptiness test reads
  // through as_array, so array_mut is requested only when there is something to remove.
  e.register_fn(
      "pop", {AR},
      [](NativeCall&, Args a) -> Result<Dynamic> {
        if (a[0].as_array().empty()) return unit();
        Array& v = a[0].array_mut();
        Dynamic x = std::move(v.back());
        v.pop_back();
        return x;
      },
      false);
  e.register_fn(
      "shift", {AR},
      [](NativeCall&, Args a) -> Result<Dynamic> {
        if (a[0].as_array().empty()) return unit();
        Array& v = a[0].array_mut();
        Dynamic x = std::move(v.front());
        v.erase(v.begin());
        return x;
      },
      false);
  // A negative index counts from the end once, so remove(-1) takes the last element. An index
  // still out of range returns unit and leaves the array unchanged.
  e.register_fn(
      "remove", {AR, I},
      [](NativeCall&, Args a) -> Result<Dynamic> {
        std::int64_t n = static_cast<std::int64_t>(a[0].as_array().size()), i = a[1].as_int();
        if (i < 0) i += n;
        if (i < 0 || i >= n) return unit();
        Array& v = a[0].array_mut();
        Dynamic x = std::move(v[i]);
        v.erase(v.begin() + i);
        return x;
      },
      false);
  e.register_fn(
      "clear", {AR},
      [](NativeCall&, Args a) {
        a[0].array_mut().clear();
        return ok(unit());
      },
      false);
  // truncate keeps the first n elements. A negative n is treated as 0 and empties the array, and
  // an n at or above the length changes nothing.
  e.register_fn(
      "truncate", {AR, I},
      [](NativeCall&, Args a) {
        std::int64_t n = std::max<std::int64_t>(0, a[1].as_int());
        if (static_cast<std::size_t>(n) < a[0].as_array().size()) a[0].array_mut().resize(n);
        return ok(unit());
      },
      false);
  // chop keeps the last `keep` elements by erasing from the front: chop(2) on five elements
  // removes the first three.
  e.register_fn("chop", {AR, I}, [](NativeCall&, Args a) {
    std::int64_t keep = std::max<std::int64_t>(0, a[1].as_int());
    std::size_t sz = a[0].as_array().size();
    if (static_cast<std::size_t>(keep) < sz) {
      Array& v = a[0].array_mut();
      v.erase(v.begin(), v.begin() + (sz - keep));
    }
    return ok(unit());
  });
  e.register_fn("reverse", {AR}, [](NativeCall&, Args a) {
    Array& v = a[0].array_mut();
    std::reverse(v.begin(), v.end());
    return ok(unit());
  });
  // pad only grows the array. A target of 0 or less, or one not above the current length, does
  // nothing. Otherwise the array is resized to n and filled with copies of the flattened value.
  e.register_fn("pad", {AR, I, A}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    std::int64_t n = a[1].as_int();
    if (n <= 0 || static_cast<std::size_t>(n) <= a[0].as_array().size()) return unit();
    QUORREL_TRY(c.check_array(static_cast<std::size_t>(n)));
    a[0].array_mut().resize(n, a[2].flattened());
    return unit();
  });
  // Out-of-range reads give unit, and set silently ignores out-of-range writes, so neither can
  // grow the array.
  e.register_fn(
      "get", {AR, I},
      [](NativeCall&, Args a) -> Result<Dynamic> {
        std::int64_t n = static_cast<std::int64_t>(a[0].as_array().size()), i = a[1].as_int();
        if (i < 0) i += n;
        if (i < 0 || i >= n) return unit();
        return a[0].as_array()[i];
      },
      false);
  e.register_fn(
      "set", {AR, I, A},
      [](NativeCall&, Args a) {
        std::int64_t n = static_cast<std::int64_t>(a[0].as_array().size()), i = a[1].as_int();
        if (i < 0) i += n;
        if (i >= 0 && i < n) a[0].array_mut()[i] = a[2].flattened();
        return ok(unit());
      },
      false);
  // extract copies a span and never changes the array. The one-argument form passes INT64_MAX as
  // the length to mean the rest, and span_of clips it. extract(-2) on five elements gives the last
  // two.
  auto extract = [](const Array& v, std::int64_t start, std::int64_t len) {
    auto [s, l] = span_of(start, len, v.size());
    return Dynamic::array(Array(v.begin() + s, v.begin() + s + l));
  };
  e.register_fn("extract", {AR, I},
                [extract](NativeCall&, Args a) { return ok(extract(a[0].as_array(), a[1].as_int(), INT64_MAX)); });
  e.register_fn("extract", {AR, I, I},
                [extract](NativeCall&, Args a) { return ok(extract(a[0].as_array(), a[1].as_int(), a[2].as_int())); });
  e.register_fn("extract", {AR, RG}, [extract](NativeCall&, Args a) {
    auto [s, l] = range_span(a[1].as_range());
    return ok(extract(a[0].as_array(), s, l));
  });
  // Keeps [0, i) and returns the rest. A negative i counts from the end and clamps at 0, which
  // moves everything out. An i at or past the end returns an empty array and leaves the receiver
  // alone.
  e.register_fn("split", {AR, I}, [](NativeCall&, Args a) -> Result<Dynamic> {
    Array& v = a[0].array_mut();
    std::int64_t n = static_cast<std::int64_t>(v.size()), i = a[1].as_int();
    if (i < 0) i = std::max<std::int64_t>(0, i + n);
    if (i >= n) return Dynamic::array({});
    Array tail(v.begin() + i, v.end());
    v.resize(i);
    return Dynamic::array(std::move(tail));
  });
  // drain_span removes the span and returns it. retain_span keeps only the span and returns what
  // was before and after it, in order. On [a,b,c,d,e] with (1, 2), drain gives [b,c] and leaves
  // [a,d,e]; retain leaves [b,c] and gives [a,d,e].
  auto drain_span = [](Dynamic& arr, std::int64_t start, std::int64_t len) {
    Array& v = arr.array_mut();
    auto [s, l] = span_of(start, len, v.size());
    Array out(v.begin() + s, v.begin() + s + l);
    v.erase(v.begin() + s, v.begin() + s + l);
    return Dynamic::array(std::move(out));
  };
  auto retain_span = [](Dynamic& arr, std::int64_t start, std::int64_t len) {
    Array& v = arr.array_mut();
    auto [s, l] = span_of(start, len, v.size());
    Array keep(v.begin() + s, v.begin() + s + l);
    Array removed(v.begin(), v.begin() + s);
    removed.insert(removed.end(), v.begin() + s + l, v.end());
    v = std::move(keep);
    return Dynamic::array(std::move(removed));
  };
  e.register_fn("drain", {AR, I, I},
                [drain_span](NativeCall&, Args a) { return ok(drain_span(a[0], a[1].as_int(), a[2].as_int())); });
  e.register_fn("drain", {AR, RG}, [drain_span](NativeCall&, Args a) {
    auto [s, l] = range_span(a[1].as_range());
    return ok(drain_span(a[0], s, l));
  });
  e.register_fn("retain", {AR, I, I},
                [retain_span](NativeCall&, Args a) { return ok(retain_span(a[0], a[1].as_int(), a[2].as_int())); });
  e.register_fn("retain", {AR, RG}, [retain_span](NativeCall&, Args a) {
    auto [s, l] = range_span(a[1].as_range());
    return ok(retain_span(a[0], s, l));
  });
  // Keeps (or removes) the elements a predicate accepts; gives the others.
  auto partition = [](NativeCall& c, Dynamic& arr, const Dynamic& fp, bool keep_matching,
                      const char* what) -> Result<Dynamic> {
    // The receiver is read into a copy and replaced only after every predicate call succeeds, so a
    // failing or non-bool predicate leaves it unchanged. With keep_matching false (drain),
    // accepted elements go to the returned array; with true (retain), rejected ones do.
    Array items = arr.as_array();
    Array kept, removed;
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto r = as_bool_result(c, c.call_with_extra(fp, {items[i], num(static_cast<std::int64_t>(i))}), what);
      QUORREL_TRY(r);
      ((*r == keep_matching) ? kept : removed).push_back(std::move(items[i]));
    }
    arr = Dynamic::array(std::move(kept));
    return Dynamic::array(std::move(removed));
  };
  e.register_fn("drain", {AR, FP},
                [partition](NativeCall& c, Args a) { return partition(c, a[0], a[1], false, "drain"); });
  e.register_fn("retain", {AR, FP},
                [partition](NativeCall& c, Args a) { return partition(c, a[0], a[1], true, "retain"); });
  // start is normalized from the end and clamped to [0, n] before span_of, so a start past the end
  // inserts at the end.
  e.register_fn("splice", {AR, I, I, AR}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    Array& v = a[0].array_mut();
    std::int64_t n = static_cast<std::int64_t>(v.size());
    std::int64_t start = a[1].as_int();
    if (start < 0) start = std::max<std::int64_t>(0, start + n);
    if (start > n) start = n;
    auto [s, l] = span_of(start, a[2].as_int(), v.size());
    // span_of reports an empty span at index n when the length is zero or negative, so s is pulled
    // back to start to insert there. splice(1, 0, [x]) on five elements gets (5, 0) from span_of
    // and inserts x at 1.
    if (static_cast<std::int64_t>(s) > start) s = static_cast<std::size_t>(start);
    // The final size (current, minus removed, plus inserted) is checked before either the erase or
    // the insert runs.
    QUORREL_TRY(c.check_array(v.size() - l + a[3].as_array().size()));
    v.erase(v.begin() + s, v.begin() + s + l);
    v.insert(v.begin() + s, a[3].as_array().begin(), a[3].as_array().end());
    return unit();
  });
  // contains and the value form of index_of both compare with script_equal, the same equality that
  // dedup uses without a callback.
  e.register_fn("contains", {AR, A}, [](NativeCall&, Args a) {
    for (const auto& x : a[0].as_array())
      if (script_equal(x, a[1])) return ok(Dynamic::boolean(true));
    return ok(Dynamic::boolean(false));
  });
  // A negative start counts from the end, and a start at or past the length returns -1 without
  // calling the predicate. The loop reads a copy of the array while the callbacks run.
  auto index_of_fn = [](NativeCall& c, const Array& v, const Dynamic& fp, std::int64_t start) -> Result<Dynamic> {
    std::int64_t n = static_cast<std::int64_t>(v.size());
    if (start < 0) start = std::max<std::int64_t>(0, start + n);
    Array items = v;
    for (std::int64_t i = start; i < n; ++i) {
      auto r = as_bool_result(c, c.call_with_extra(fp, {items[i], num(i)}), "index_of");
      QUORREL_TRY(r);
      if (*r) return num(i);
    }
    return num(-1);
  };
  auto index_of_value = [](const Array& v, const Dynamic& x, std::int64_t start) {
    std::int64_t n = static_cast<std::int64_t>(v.size());
    if (start < 0) start = std::max<std::int64_t>(0, start + n);
    for (std::int64_t i = start; i < n; ++i)
      if (script_equal(v[i], x)) return num(i);
    return num(-1);
  };
  e.register_fn("index_of", {AR, FP},
                [index_of_fn](NativeCall& c, Args a) { return index_of_fn(c, a[0].as_array(), a[1], 0); });
  e.register_fn("index_of", {AR, FP, I},
                [index_of_fn](NativeCall& c, Args a) { return index_of_fn(c, a[0].as_array(), a[1], a[2].as_int()); });
  e.register_fn("index_of", {AR, A},
                [index_of_value](NativeCall&, Args a) { return ok(index_of_value(a[0].as_array(), a[1], 0)); });
  e.register_fn("index_of", {AR, A, I}, [index_of_value](NativeCall&, Args a) {
    return ok(index_of_value(a[0].as_array(), a[1], a[2].as_int()));
  });
  // One loop serves both find and find_map. In map mode the first result that is not unit is
  // returned flattened, and non-bool results are allowed. Otherwise the callback must return a
  // bool and the matching element is returned. Both give unit when nothing matches.
  auto find = [](NativeCall& c, const Array& v, const Dynamic& fp, std::int64_t start, bool map) -> Result<Dynamic> {
    std::int64_t n = static_cast<std::int64_t>(v.size());
    if (start < 0) start = std::max<std::int64_t>(0, start + n);
    Array items = v;
    for (std::int64_t i = start; i < n; ++i) {
      auto r = c.call_with_extra(fp, {items[i], num(i)});
      QUORREL_TRY(r);
      if (map) {
        if (!r->flat().is_unit()) return r->flattened();
        continue;
      }
      auto b = QUORREL_TRY(as_bool_result(c, r, "find"));
      if (b) return items[i];
    }
    return unit();
  };
  e.register_fn("find", {AR, FP}, [find](NativeCall& c, Args a) { return find(c, a[0].as_array(), a[1], 0, false); });
  e.register_fn("find", {AR, FP, I},
                [find](NativeCall& c, Args a) { return find(c, a[0].as_array(), a[1], a[2].as_int(), false); });
  e.register_fn("find_map", {AR, FP},
                [find](NativeCall& c, Args a) { return find(c, a[0].as_array(), a[1], 0, true); });
  // map produces one output per element, in order, so the output can be reserved at full size up
  // front.
  e.register_fn("map", {AR, FP}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    Array items = a[0].as_array();
    Array out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto r = c.call_with_extra(a[1], {items[i], num(static_cast<std::int64_t>(i))});
      QUORREL_TRY(r);
      out.push_back(r->flattened());
    }
    return Dynamic::array(std::move(out));
  });
  e.register_fn("filter", {AR, FP}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    Array items = a[0].as_array();
    Array out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto r = as_bool_result(c, c.call_with_extra(a[1], {items[i], num(static_cast<std::int64_t>(i))}), "filter");
      QUORREL_TRY(r);
      if (*r) out.push_back(items[i]);
    }
    return Dynamic::array(std::move(out));
  });
  // Each element goes through the pointer argument of call_fn_ptr and is read back afterwards, so
  // changes the callee makes to it are kept. The index is passed only when the function pointer
  // takes at least one parameter. The receiver is replaced once, after the last call, so an error
  // midway leaves it unchanged.
  e.register_fn("for_each", {AR, FP}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    Array items = a[0].as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      Dynamic item = items[i];
      int arity = c.run.fn_ptr_arity(a[1]);
      std::vector<Dynamic> args;
      if (arity >= 1) args.push_back(num(static_cast<std::int64_t>(i)));
      QUORREL_TRY(c.run.call_fn_ptr(a[1], std::move(args), c.pos, &item));
      items[i] = item.flattened();
    }
    a[0] = Dynamic::array(std::move(items));
    return unit();
  });
  // some returns true at the first element whose predicate is true. all (want false) returns false
  // at the first false one. An empty array gives false for some and true for all.
  auto some_all = [](NativeCall& c, const Array& v, const Dynamic& fp, bool want) -> Result<Dynamic> {
    Array items = v;
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto r = as_bool_result(c, c.call_with_extra(fp, {items[i], num(static_cast<std::int64_t>(i))}),
                              want ? "some" : "all");
      QUORREL_TRY(r);
      if (*r == want) return Dynamic::boolean(want);
    }
    return Dynamic::boolean(!want);
  };
  e.register_fn("some", {AR, FP},
                [some_all](NativeCall& c, Args a) { return some_all(c, a[0].as_array(), a[1], true); });
  e.register_fn("all", {AR, FP},
                [some_all](NativeCall& c, Args a) { return some_all(c, a[0].as_array(), a[1], false); });
  // Folds with (acc, element, index). Without an initial value acc starts as unit, so the callback
  // sees unit on its first call. reduce_rev walks from the last element but still passes each
  // element's original index: for three elements the indices come 2, 1, 0.
  auto reduce = [](NativeCall& c, const Array& v, const Dynamic& fp, Dynamic acc, bool rev) -> Result<Dynamic> {
    Array items = v;
    std::size_t n = items.size();
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = rev ? n - 1 - k : k;
      auto r = c.call_with_extra(fp, {acc, items[i], num(static_cast<std::int64_t>(i))});
      QUORREL_TRY(r);
      acc = r->flattened();
    }
    return acc;
  };
  e.register_fn("reduce", {AR, FP},
                [reduce](NativeCall& c, Args a) { return reduce(c, a[0].as_array(), a[1], Dynamic(), false); });
  e.register_fn("reduce", {AR, FP, A},
                [reduce](NativeCall& c, Args a) { return reduce(c, a[0].as_array(), a[1], a[2].flattened(), false); });
  e.register_fn("reduce_rev", {AR, FP},
                [reduce](NativeCall& c, Args a) { return reduce(c, a[0].as_array(), a[1], Dynamic(), true); });
  e.register_fn("reduce_rev", {AR, FP, A},
                [reduce](NativeCall& c, Args a) { return reduce(c, a[0].as_array(), a[1], a[2].flattened(), true); });
  // A sort does n log n comparisons; the call was charged n of them.
  auto charge_sort = [](NativeCall& c, std::size_t n) -> Result<void> {
    // log becomes the smallest value of at least 1 with 2^log >= n. For n = 1000 that is 10, for a
    // charge of 10000; n of 0, 1 or 2 gives log 1.
    std::uint64_t log = 1;
    while ((std::size_t(1) << log) < n) ++log;
    return c.charge(n * log);
  };
  // The cost is charged before sorting starts. Descending order negates each comparison, and
  // because merge_sort is stable, equal elements keep their relative order either way. A pair
  // natural_compare cannot order, such as an int and a string, ends the sort with an error and
  // leaves the receiver as it was.
  auto sort_natural = [charge_sort](NativeCall& c, Dynamic& arr, bool desc) -> Result<Dynamic> {
    QUORREL_TRY(charge_sort(c, arr.as_array().size()));
    Array items = arr.as_array();
    auto r = merge_sort(items, [&](const Dynamic& x, const Dynamic& y) -> Result<int> {
      auto k = natural_compare(x, y);
      if (!k)
        return std::unexpected(c.error(EvalError::Kind::Function, "Cannot compare " + std::string(x.type_name()) +
                                                                      " with " + std::string(y.type_name())));
      return desc ? -*k : *k;
    });
    QUORREL_TRY(r);
    arr = Dynamic::array(std::move(items));
    return unit();
  };
  // Only the sign of an int result counts. A bool maps true to 1 and false to -1, so a bool
  // comparer never reports two elements as equal. Any other result type is a type error, and the
  // receiver is replaced only after the whole sort succeeds.
  auto sort_with = [](NativeCall& c, Dynamic& arr, const Dynamic& fp) -> Result<Dynamic> {
    Array items = arr.as_array();
    auto r = merge_sort(items, [&](const Dynamic& x, const Dynamic& y) -> Result<int> {
      auto k = c.call(fp, {x, y});
      QUORREL_TRY(k);
      const Dynamic& v = k->flat();
      if (v.is(T::Int)) return v.as_int() < 0 ? -1 : v.as_int() > 0 ? 1 : 0;
      if (v.is(T::Bool)) return v.as_bool() ? 1 : -1;
      return std::unexpected(
          c.error(EvalError::Kind::Type, "sort comparer must return an integer, not " + std::string(v.type_name())));
    });
    QUORREL_TRY(r);
    arr = Dynamic::array(std::move(items));
    return unit();
  };
  e.register_fn("sort", {AR}, [sort_natural](NativeCall& c, Args a) { return sort_natural(c, a[0], false); });
  e.register_fn("sort_desc", {AR}, [sort_natural](NativeCall& c, Args a) { return sort_natural(c, a[0], true); });
  e.register_fn("sort", {AR, FP}, [sort_with](NativeCall& c, Args a) { return sort_with(c, a[0], a[1]); });
  e.register_fn("sort_by", {AR, FP}, [sort_with](NativeCall& c, Args a) { return sort_with(c, a[0], a[1]); });
  // Only adjacent repeats are removed, so [1, 1, 2, 1] becomes [1, 2, 1]. With a callback, each
  // element is compared against the last one kept, and true drops it.
  e.register_fn("dedup", {AR}, [](NativeCall&, Args a) {
    Array items = a[0].as_array();
    Array out;
    for (auto& x : items)
      if (out.empty() || !script_equal(out.back(), x)) out.push_back(std::move(x));
    a[0] = Dynamic::array(std::move(out));
    return ok(unit());
  });
  e.register_fn("dedup", {AR, FP}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    Array items = a[0].as_array();
    Array out;
    for (auto& x : items) {
      if (!out.empty()) {
        auto r = as_bool_result(c, c.call(a[1], {out.back(), x}), "dedup");
        QUORREL_TRY(r);
        if (*r) continue;
      }
      out.push_back(std::move(x));
    }
    a[0] = Dynamic::array(std::move(out));
    return unit();
  });
  // Stops at the shorter array. The callback gets both elements and their shared index, and its
  // results are flattened into the output.
  e.register_fn("zip", {AR, AR, FP}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    Array x = a[0].as_array(), y = a[1].as_array();
    Array out;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
      auto r = c.call_with_extra(a[2], {x[i], y[i], num(static_cast<std::int64_t>(i))});
      QUORREL_TRY(r);
      out.push_back(r->flattened());
    }
    return Dynamic::array(std::move(out));
  });
}

// Map functions look up keys by their string form. Reading or removing a missing key gives unit
// rather than an error.
void register_basic_map_package(Engine& e) {
  e.register_fn(
      "len", {M}, [](NativeCall&, Args a) { return ok(num(static_cast<std::int64_t>(a[0].as_map().size()))); }, false);
  e.register_fn(
      "get$len", {M}, [](NativeCall&, Args a) { return ok(num(static_cast<std::int64_t>(a[0].as_map().size()))); },
      false);
  e.register_fn(
      "is_empty", {M}, [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_map().empty())); }, false);
  e.register_fn(
      "get", {M, S},
      [](NativeCall&, Args a) -> Result<Dynamic> {
        auto it = a[0].as_map().find(a[1].as_string());
        return it == a[0].as_map().end() ? unit() : it->second;
      },
      false);
  e.register_fn(
      "set", {M, S, A},
      [](NativeCall&, Args a) {
        a[0].map_mut()[a[1].as_string()] = a[2].flattened();
        return ok(unit());
      },
      false);
  // A missing key returns unit and leaves the map untouched. Otherwise the value is moved out
  // before its entry is erased, so it survives the erase.
  e.register_fn(
      "remove", {M, S},
      [](NativeCall&, Args a) -> Result<Dynamic> {
        if (!a[0].as_map().count(a[1].as_string())) return unit();
        Map& m = a[0].map_mut();
        auto it = m.find(a[1].as_string());
        Dynamic v = std::move(it->second);
        m.erase(it);
        return v;
      },
      false);
  e.register_fn(
      "contains", {M, S},
      [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_map().count(a[1].as_string()) > 0)); }, false);
  e.register_fn(
      "clear", {M},
      [](NativeCall&, Args a) {
        a[0].map_mut().clear();
        return ok(unit());
      },
      false);
  e.register_fn("keys", {M}, [](NativeCall&, Args a) {
    Array out;
    for (const auto& [k, v] : a[0].as_map()) out.push_back(str(k));
    return ok(Dynamic::array(std::move(out)));
  });
  e.register_fn("values", {M}, [](NativeCall&, Args a) {
    Array out;
    for (const auto& [k, v] : a[0].as_map()) out.push_back(v);
    return ok(Dynamic::array(std::move(out)));
  });
  // mixin overwrites keys that already exist. fill_with uses emplace, which leaves present keys as
  // they are and only adds missing ones.
  e.register_fn("mixin", {M, M}, [](NativeCall&, Args a) {
    Map other = a[1].as_map();
    Map& m = a[0].map_mut();
    for (auto& [k, v] : other) m[k] = std::move(v);
    return ok(unit());
  });
  e.register_fn("fill_with", {M, M}, [](NativeCall&, Args a) {
    Map other = a[1].as_map();
    Map& m = a[0].map_mut();
    for (auto& [k, v] : other) m.emplace(k, std::move(v));
    return ok(unit());
  });
  // The map is copied, and each entry's key is passed to the callback as a string along with its
  // value. Only filter leaves the receiver alone: drain keeps the rest in it, and retain keeps the
  // matches.
  auto select = [](NativeCall& c, Dynamic& map, const Dynamic& fp, int mode) -> Result<Dynamic> {
    // mode 0: filter (gives matches), 1: drain (removes and gives matches),
    // 2: retain (keeps matches, gives the rest)
    Map items = map.as_map();
    Map matched, rest;
    for (auto& [k, v] : items) {
      auto r = as_bool_result(c, c.call_with_extra(fp, {str(k), v}),
                              mode == 0   ? "filter"
                              : mode == 1 ? "drain"
                                          : "retain");
      QUORREL_TRY(r);
      (*r ? matched : rest).emplace(k, v);
    }
    if (mode == 0) return Dynamic::map(std::move(matched));
    if (mode == 1) {
      map = Dynamic::map(std::move(rest));
      return Dynamic::map(std::move(matched));
    }
    map = Dynamic::map(std::move(matched));
    return Dynamic::map(std::move(rest));
  };
  e.register_fn("filter", {M, FP}, [select](NativeCall& c, Args a) { return select(c, a[0], a[1], 0); });
  e.register_fn("drain", {M, FP}, [select](NativeCall& c, Args a) { return select(c, a[0], a[1], 1); });
  e.register_fn("retain", {M, FP}, [select](NativeCall& c, Args a) { return select(c, a[0], a[1], 2); });
  // Only maps get a to_json entry point. Arrays and maps nested inside one are serialized by the
  // recursive helper.
  e.register_fn("to_json", {M}, [](NativeCall&, Args a) {
    std::string out;
    to_json(out, a[0]);
    return ok(str(std::move(out)));
  });
}

void register_bit_field_package(Engine& e) {
  // Bit positions 0 to 63 are accepted, and -1 to -64 count from the top, so -1 means bit 63.
  // Anything else is an index error.
  auto bit_index = [](NativeCall& c, std::int64_t i) -> Result<int> {
    std::int64_t j = i < 0 ? i + 64 : i;
    if (j < 0 || j >= 64)
      return std::unexpected(c.error(EvalError::Kind::Index, "Bit-field index " + std::to_string(i) +
                                                                 " out of bounds: only 64 bits in the bit-field"));
    return static_cast<int>(j);
  };
  e.register_fn("get_bit", {I, I}, [bit_index](NativeCall& c, Args a) -> Result<Dynamic> {
    auto j = QUORREL_TRY(bit_index(c, a[1].as_int()));
    // The shift is done on the unsigned bit pattern, so negative values are read as their
    // two's-complement bits.
    return Dynamic::boolean((static_cast<std::uint64_t>(a[0].as_int()) >> j) & 1);
  });
  e.register_fn("set_bit", {I, I, B}, [bit_index](NativeCall& c, Args a) -> Result<Dynamic> {
    auto j = QUORREL_TRY(bit_index(c, a[1].as_int()));
    std::uint64_t v = static_cast<std::uint64_t>(a[0].as_int());
    v = a[2].as_bool() ? (v | (std::uint64_t(1) << j)) : (v & ~(std::uint64_t(1) << j));
    a[0] = num(static_cast<std::int64_t>(v));
    return unit();
  });
  // The length is clipped to the bits left above the start. The mask is skipped when all 64 bits
  // are wanted, because shifting by 64 is undefined. get_bits(0b110100, 2, 3) shifts to 0b1101 and
  // masks to 0b101, giving 5. The start is checked even when the length is zero or negative.
  auto get_bits = [bit_index](NativeCall& c, std::int64_t x, std::int64_t start, std::int64_t len) -> Result<Dynamic> {
    auto j = QUORREL_TRY(bit_index(c, start));
    if (len <= 0) return num(0);
    int n = static_cast<int>(std::min<std::int64_t>(len, 64 - j));
    std::uint64_t v = static_cast<std::uint64_t>(x) >> j;
    if (n < 64) v &= (std::uint64_t(1) << n) - 1;
    return num(static_cast<std::int64_t>(v));
  };
  // Clears the field, then ORs in the low n bits of value, dropping any higher bits. set_bits(0,
  // 4, 4, 0xFF) stores 0xF0 back into the receiver.
  auto set_bits = [bit_index](NativeCall& c, Dynamic& x, std::int64_t start, std::int64_t len,
                              std::int64_t value) -> Result<Dynamic> {
    auto j = QUORREL_TRY(bit_index(c, start));
    if (len <= 0) return unit();
    int n = static_cast<int>(std::min<std::int64_t>(len, 64 - j));
    std::uint64_t mask = n < 64 ? ((std::uint64_t(1) << n) - 1) : ~std::uint64_t(0);
    std::uint64_t v = static_cast<std::uint64_t>(x.as_int());
    v = (v & ~(mask << j)) | ((static_cast<std::uint64_t>(value) & mask) << j);
    x = num(static_cast<std::int64_t>(v));
    return unit();
  };
  e.register_fn("get_bits", {I, I, I},
                [get_bits](NativeCall& c, Args a) { return get_bits(c, a[0].as_int(), a[1].as_int(), a[2].as_int()); });
  e.register_fn("get_bits", {I, RG}, [get_bits](NativeCall& c, Args a) {
    auto [s, l] = range_span(a[1].as_range());
    return get_bits(c, a[0].as_int(), s, l);
  });
  e.register_fn("set_bits", {I, I, I, I}, [set_bits](NativeCall& c, Args a) {
    return set_bits(c, a[0], a[1].as_int(), a[2].as_int(), a[3].as_int());
  });
  e.register_fn("set_bits", {I, RG, I}, [set_bits](NativeCall& c, Args a) {
    auto [s, l] = range_span(a[1].as_range());
    return set_bits(c, a[0], s, l, a[2].as_int());
  });
  // Lists booleans from the start bit upward, stopping after len entries or at bit 63. A length of
  // zero or less gives an empty array.
  auto bits = [bit_index](NativeCall& c, std::int64_t x, std::int64_t start, std::int64_t len) -> Result<Dynamic> {
    auto j = QUORREL_TRY(bit_index(c, start));
    Array out;
    for (std::int64_t i = j; i < 64 && i - j < len; ++i)
      out.push_back(Dynamic::boolean((static_cast<std::uint64_t>(x) >> i) & 1));
    return Dynamic::array(std::move(out));
  };
  e.register_fn("bits", {I}, [bits](NativeCall& c, Args a) { return bits(c, a[0].as_int(), 0, 64); });
  e.register_fn("bits", {I, I}, [bits](NativeCall& c, Args a) { return bits(c, a[0].as_int(), a[1].as_int(), 64); });
  e.register_fn("bits", {I, I, I},
                [bits](NativeCall& c, Args a) { return bits(c, a[0].as_int(), a[1].as_int(), a[2].as_int()); });
  e.register_fn("bits", {I, RG}, [bits](NativeCall& c, Args a) {
    auto [s, l] = range_span(a[1].as_range());
    return bits(c, a[0].as_int(), s, l);
  });
}

// Character-indexed string functions decode to code points with to_chars, work on that vector, and
// re-encode. The byte-level searches convert their positions back to character counts with
// char_count.
void register_more_string_package(Engine& e) {
  // A negative index counts from the end once. An index still out of range gives unit for get and
  // leaves the string unchanged for set.
  e.register_fn("get", {S, I}, [](NativeCall&, Args a) -> Result<Dynamic> {
    auto cs = to_chars(a[0].as_string());
    std::int64_t n = static_cast<std::int64_t>(cs.size()), i = a[1].as_int();
    if (i < 0) i += n;
    if (i < 0 || i >= n) return unit();
    return Dynamic::character(cs[i]);
  });
  e.register_fn("set", {S, I, C}, [](NativeCall&, Args a) {
    auto cs = to_chars(a[0].as_string());
    std::int64_t n = static_cast<std::int64_t>(cs.size()), i = a[1].as_int();
    if (i < 0) i += n;
    if (i >= 0 && i < n) {
      cs[i] = a[2].as_char();
      a[0] = str(from_chars(cs));
    }
    return ok(unit());
  });
  // Appends the fill, cycled character by character, until the string is len characters long.
  // Nothing happens if it is already that long or the fill is empty. "ab" padded to 6 with "xyz"
  // needs 4 characters, so 2 copies are counted for the size check and "xyzx" is appended.
  auto pad = [](NativeCall& c, Dynamic& s, std::int64_t len, const std::string& fill) -> Result<Dynamic> {
    std::int64_t have = char_count(s.as_string());
    if (len <= have || fill.empty()) return unit();
    std::int64_t fill_chars = char_count(fill);
    std::int64_t need = len - have;
    std::int64_t copies = (need + fill_chars - 1) / fill_chars;
    // The size check counts whole copies of the fill, which bounds the bytes actually appended
    // from above. The copy count is capped at INT32_MAX before it is multiplied.
    QUORREL_TRY(c.check_string(s.as_string().size() +
                               static_cast<std::size_t>(std::min<std::int64_t>(copies, INT32_MAX)) * fill.size()));
    std::string out = s.as_string();
    std::u32string f = to_chars(fill);
    for (std::int64_t k = 0; k < need; ++k) quorrel::append_utf8(out, f[k % fill_chars]);
    s = str(std::move(out));
    return unit();
  };
  e.register_fn("pad", {S, I, C},
                [pad](NativeCall& c, Args a) { return pad(c, a[0], a[1].as_int(), char_str(a[2].as_char())); });
  e.register_fn("pad", {S, I, S},
                [pad](NativeCall& c, Args a) { return pad(c, a[0], a[1].as_int(), a[2].as_string()); });
  // Adds the display form of any value, after checking the combined length against the string
  // limit.
  e.register_fn("append", {S, A}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    std::string add = to_display(a[1]);
    QUORREL_TRY(c.check_string(a[0].as_string().size() + add.size()));
    a[0].string_mut() += add;
    return unit();
  });
  // Scans left to right and drops non-overlapping matches, so removing "aa" from "aaa" leaves "a".
  // An empty pattern does nothing.
  auto remove_all = [](Dynamic& s, const std::string& what) {
    if (what.empty()) return;
    std::string out;
    const std::string& in = s.as_string();
    std::size_t p = 0;
    for (;;) {
      std::size_t q = in.find(what, p);
      if (q == std::string::npos) break;
      out.append(in, p, q - p);
      p = q + what.size();
    }
    out.append(in, p, std::string::npos);
    s = str(std::move(out));
  };
  e.register_fn("remove", {S, S}, [remove_all](NativeCall&, Args a) {
    remove_all(a[0], a[1].as_string());
    return ok(unit());
  });
  e.register_fn("remove", {S, C}, [remove_all](NativeCall&, Args a) {
    remove_all(a[0], char_str(a[1].as_char()));
    return ok(unit());
  });
  e.register_fn("pop", {S}, [](NativeCall&, Args a) -> Result<Dynamic> {
    auto cs = to_chars(a[0].as_string());
    if (cs.empty()) return unit();
    char32_t last = cs.back();
    cs.pop_back();
    a[0] = str(from_chars(cs));
    return Dynamic::character(last);
  });
  // Removes and returns the last n characters as one string. n is clamped to [0, length], so
  // pop(0) gives "" and pop(99) on "abc" returns "abc" and empties the receiver.
  e.register_fn("pop", {S, I}, [](NativeCall&, Args a) -> Result<Dynamic> {
    auto cs = to_chars(a[0].as_string());
    std::int64_t n =
        std::min<std::int64_t>(std::max<std::int64_t>(0, a[1].as_int()), static_cast<std::int64_t>(cs.size()));
    std::u32string tail = cs.substr(cs.size() - n);
    cs.resize(cs.size() - n);
    a[0] = str(from_chars(cs));
    return str(from_chars(tail));
  });
  e.register_fn(
      "clear", {S},
      [](NativeCall&, Args a) {
        a[0] = str("");
        return ok(unit());
      },
      false);
  // Keeps the first n characters, treating a negative n as 0.
  e.register_fn("truncate", {S, I}, [](NativeCall&, Args a) {
    auto cs = to_chars(a[0].as_string());
    std::int64_t n = std::max<std::int64_t>(0, a[1].as_int());
    if (static_cast<std::size_t>(n) < cs.size()) a[0] = str(from_chars(cs.substr(0, n)));
    return ok(unit());
  });
  // to_upper and to_lower return new strings, while make_upper and make_lower replace the
  // receiver. Both pairs use the full ICU mappings in case_map.
  e.register_fn("to_upper", {S}, [](NativeCall&, Args a) { return ok(str(case_map(a[0].as_string(), true))); });
  e.register_fn("to_lower", {S}, [](NativeCall&, Args a) { return ok(str(case_map(a[0].as_string(), false))); });
  e.register_fn("make_upper", {S}, [](NativeCall&, Args a) {
    a[0] = str(case_map(a[0].as_string(), true));
    return ok(unit());
  });
  e.register_fn("make_lower", {S}, [](NativeCall&, Args a) {
    a[0] = str(case_map(a[0].as_string(), false));
    return ok(unit());
  });
  // Character case uses ICU's u_toupper and u_tolower, which map one code point to one code point.
  // A character whose full mapping is longer is returned unchanged.
  e.register_fn("to_upper", {C}, [](NativeCall&, Args a) {
    return ok(Dynamic::character(static_cast<char32_t>(u_toupper(static_cast<UChar32>(a[0].as_char())))));
  });
  e.register_fn("to_lower", {C}, [](NativeCall&, Args a) {
    return ok(Dynamic::character(static_cast<char32_t>(u_tolower(static_cast<UChar32>(a[0].as_char())))));
  });
  e.register_fn("is_whitespace", {C},
                [](NativeCall&, Args a) { return ok(Dynamic::boolean(is_white_space(a[0].as_char()))); });
  // Trimming works on code points, so is_white_space sees whole characters. b never passes e2, so
  // an all-whitespace string becomes empty.
  auto trim = [](Dynamic& s, bool start, bool end) {
    auto cs = to_chars(s.as_string());
    std::size_t b = 0, e2 = cs.size();
    if (start)
      while (b < e2 && is_white_space(cs[b])) ++b;
    if (end)
      while (e2 > b && is_white_space(cs[e2 - 1])) --e2;
    s = str(from_chars(cs.substr(b, e2 - b)));
  };
  e.register_fn("trim", {S}, [trim](NativeCall&, Args a) {
    trim(a[0], true, true);
    return ok(unit());
  });
  e.register_fn("trim_start", {S}, [trim](NativeCall&, Args a) {
    trim(a[0], true, false);
    return ok(unit());
  });
  e.register_fn("trim_end", {S}, [trim](NativeCall&, Args a) {
    trim(a[0], false, true);
    return ok(unit());
  });
  // These compare bytes, which for well-formed UTF-8 gives the same answer as comparing
  // characters.
  e.register_fn("contains", {S, S}, [](NativeCall&, Args a) {
    return ok(Dynamic::boolean(a[0].as_string().find(a[1].as_string()) != std::string::npos));
  });
  e.register_fn("contains", {S, C}, [](NativeCall&, Args a) {
    return ok(Dynamic::boolean(a[0].as_string().find(char_str(a[1].as_char())) != std::string::npos));
  });
  e.register_fn("starts_with", {S, S}, [](NativeCall&, Args a) {
    return ok(Dynamic::boolean(a[0].as_string().starts_with(a[1].as_string())));
  });
  e.register_fn("ends_with", {S, S},
                [](NativeCall&, Args a) { return ok(Dynamic::boolean(a[0].as_string().ends_with(a[1].as_string()))); });
  // start is a character index, with negative values counting from the end, and a start beyond the
  // length gives -1. The loop walks start characters to find the byte offset, stepping one byte
  // past an undecodable sequence. In "héllo", "l" is found at byte 3 and reported as index 2.
  auto index_of = [](const std::string& s, const std::string& what, std::int64_t start) {
    std::int64_t n = char_count(s);
    if (start < 0) start = std::max<std::int64_t>(0, start + n);
    if (start > n) return num(-1);
    // Search the bytes; a match of well-formed text starts on a character.
    std::size_t from = 0;
    for (std::int64_t k = 0; k < start && from < s.size(); ++k) {
      char32_t cp;
      std::size_t len = quorrel::decode_utf8_at(s, from, cp);
      from += len == 0 ? 1 : len;
    }
    std::size_t p = s.find(what, from);
    if (p == std::string::npos) return num(-1);
    return num(char_count(std::string_view(s).substr(0, p)));
  };
  e.register_fn("index_of", {S, S},
                [index_of](NativeCall&, Args a) { return ok(index_of(a[0].as_string(), a[1].as_string(), 0)); });
  e.register_fn("index_of", {S, C}, [index_of](NativeCall&, Args a) {
    return ok(index_of(a[0].as_string(), char_str(a[1].as_char()), 0));
  });
  e.register_fn("index_of", {S, S, I}, [index_of](NativeCall&, Args a) {
    return ok(index_of(a[0].as_string(), a[1].as_string(), a[2].as_int()));
  });
  e.register_fn("index_of", {S, C, I}, [index_of](NativeCall&, Args a) {
    return ok(index_of(a[0].as_string(), char_str(a[1].as_char()), a[2].as_int()));
  });
  // Works on characters, so sub_string("héllo", 1, 3) gives "éll". The forms without a length take
  // the rest, and crop stores the same result back into the receiver.
  auto sub = [](const std::string& s, std::int64_t start, std::int64_t len) {
    auto cs = to_chars(s);
    auto [b, l] = span_of(start, len, cs.size());
    return from_chars(cs.substr(b, l));
  };
  e.register_fn("sub_string", {S, I},
                [sub](NativeCall&, Args a) { return ok(str(sub(a[0].as_string(), a[1].as_int(), INT64_MAX))); });
  e.register_fn("sub_string", {S, I, I},
                [sub](NativeCall&, Args a) { return ok(str(sub(a[0].as_string(), a[1].as_int(), a[2].as_int()))); });
  e.register_fn("sub_string", {S, RG}, [sub](NativeCall&, Args a) {
    auto [s, l] = range_span(a[1].as_range());
    return ok(str(sub(a[0].as_string(), s, l)));
  });
  e.register_fn("crop", {S, I}, [sub](NativeCall&, Args a) {
    a[0] = str(sub(a[0].as_string(), a[1].as_int(), INT64_MAX));
    return ok(unit());
  });
  e.register_fn("crop", {S, I, I}, [sub](NativeCall&, Args a) {
    a[0] = str(sub(a[0].as_string(), a[1].as_int(), a[2].as_int()));
    return ok(unit());
  });
  e.register_fn("crop", {S, RG}, [sub](NativeCall&, Args a) {
    auto [s, l] = range_span(a[1].as_range());
    a[0] = str(sub(a[0].as_string(), s, l));
    return ok(unit());
  });
  // Splits at every occurrence of a separator, at most `limit` pieces.
  auto split = [](NativeCall& c, const std::string& s, const std::string& sep, std::int64_t limit,
                  bool rev) -> Result<Dynamic> {
    Array out;
    // A limit of zero or less means no limit.
    if (limit <= 0) limit = INT64_MAX;
    // In this case the limit is ignored and the pieces are framed by empty strings: "ab" gives
    // ["", "a", "b", ""], reversed for split_rev.
    if (sep.empty()) {
      // An empty separator splits around every character.
      out.push_back(str(""));
      for (std::size_t p = 0; p < s.size();) {
        std::size_t q = p;
        quorrel::decode_utf8(s, q);
        out.push_back(str(s.substr(p, q - p)));
        p = q;
      }
      out.push_back(str(""));
      if (rev) std::reverse(out.begin(), out.end());
    } else if (!rev) {
      std::size_t p = 0;
      // Stops one piece short of the limit, so the last piece carries the unsplit rest: "a,b,c"
      // with limit 2 gives ["a", "b,c"].
      while (static_cast<std::int64_t>(out.size()) + 1 < limit) {
        std::size_t q = s.find(sep, p);
        if (q == std::string::npos) break;
        out.push_back(str(s.substr(p, q - p)));
        p = q + sep.size();
      }
      out.push_back(str(s.substr(p)));
    } else {
      std::size_t end = s.size();
      // Searches backward; starting rfind at end - sep.size() makes each match finish at or before
      // end. Pieces come out last first, so "a,b,c" with limit 2 gives ["c", "a,b"].
      while (static_cast<std::int64_t>(out.size()) + 1 < limit) {
        if (end < sep.size()) break;
        std::size_t q = s.rfind(sep, end - sep.size());
        if (q == std::string::npos) break;
        out.push_back(str(s.substr(q + sep.size(), end - q - sep.size())));
        end = q;
      }
      out.push_back(str(s.substr(0, end)));
    }
    QUORREL_TRY(c.check_array(out.size()));
    return Dynamic::array(std::move(out));
  };
  e.register_fn("split", {S, S},
                [split](NativeCall& c, Args a) { return split(c, a[0].as_string(), a[1].as_string(), 0, false); });
  e.register_fn("split", {S, C}, [split](NativeCall& c, Args a) {
    return split(c, a[0].as_string(), char_str(a[1].as_char()), 0, false);
  });
  e.register_fn("split", {S, S, I}, [split](NativeCall& c, Args a) {
    return split(c, a[0].as_string(), a[1].as_string(), a[2].as_int(), false);
  });
  e.register_fn("split", {S, C, I}, [split](NativeCall& c, Args a) {
    return split(c, a[0].as_string(), char_str(a[1].as_char()), a[2].as_int(), false);
  });
  e.register_fn("split_rev", {S, S},
                [split](NativeCall& c, Args a) { return split(c, a[0].as_string(), a[1].as_string(), 0, true); });
  e.register_fn("split_rev", {S, C}, [split](NativeCall& c, Args a) {
    return split(c, a[0].as_string(), char_str(a[1].as_char()), 0, true);
  });
  e.register_fn("split_rev", {S, S, I}, [split](NativeCall& c, Args a) {
    return split(c, a[0].as_string(), a[1].as_string(), a[2].as_int(), true);
  });
  e.register_fn("split_rev", {S, C, I}, [split](NativeCall& c, Args a) {
    return split(c, a[0].as_string(), char_str(a[1].as_char()), a[2].as_int(), true);
  });
  // Gives exactly two strings, the first i characters and the rest, and leaves the receiver
  // unchanged. A negative i counts from the end, and i is clamped to [0, length].
  e.register_fn("split", {S, I}, [](NativeCall&, Args a) {
    auto cs = to_chars(a[0].as_string());
    std::int64_t n = static_cast<std::int64_t>(cs.size()), i = a[1].as_int();
    if (i < 0) i = std::max<std::int64_t>(0, i + n);
    if (i > n) i = n;
    return ok(Dynamic::array({str(from_chars(cs.substr(0, i))), str(from_chars(cs.substr(i)))}));
  });
  // Splits into whitespace-separated words. Runs of whitespace, and leading or trailing
  // whitespace, produce no empty pieces.
  e.register_fn("split", {S}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    auto cs = to_chars(a[0].as_string());
    Array out;
    std::size_t i = 0;
    while (i < cs.size()) {
      while (i < cs.size() && is_white_space(cs[i])) ++i;
      std::size_t b = i;
      while (i < cs.size() && !is_white_space(cs[i])) ++i;
      if (i > b) out.push_back(str(from_chars(cs.substr(b, i - b))));
    }
    QUORREL_TRY(c.check_array(out.size()));
    return Dynamic::array(std::move(out));
  });
  // Replaces non-overlapping matches from left to right, and an empty pattern does nothing. The
  // length is checked after each replacement, so runaway growth stops early. The receiver changes
  // only when the whole pass succeeds.
  auto replace = [](NativeCall& c, Dynamic& s, const std::string& from, const std::string& to) -> Result<Dynamic> {
    if (from.empty()) return unit();
    const std::string& in = s.as_string();
    std::string out;
    std::size_t p = 0;
    for (;;) {
      std::size_t q = in.find(from, p);
      if (q == std::string::npos) break;
      out.append(in, p, q - p);
      out += to;
      QUORREL_TRY(c.check_string(out.size()));
      p = q + from.size();
    }
    out.append(in, p, std::string::npos);
    s = str(std::move(out));
    return unit();
  };
  e.register_fn("replace", {S, S, S},
                [replace](NativeCall& c, Args a) { return replace(c, a[0], a[1].as_string(), a[2].as_string()); });
  e.register_fn("replace", {S, S, C}, [replace](NativeCall& c, Args a) {
    return replace(c, a[0], a[1].as_string(), char_str(a[2].as_char()));
  });
  e.register_fn("replace", {S, C, S}, [replace](NativeCall& c, Args a) {
    return replace(c, a[0], char_str(a[1].as_char()), a[2].as_string());
  });
  e.register_fn("replace", {S, C, C}, [replace](NativeCall& c, Args a) {
    return replace(c, a[0], char_str(a[1].as_char()), char_str(a[2].as_char()));
  });
  // The character count is checked against the array limit before one char value per code point is
  // built.
  e.register_fn("to_chars", {S}, [](NativeCall& c, Args a) -> Result<Dynamic> {
    auto cs = to_chars(a[0].as_string());
    QUORREL_TRY(c.check_array(cs.size()));
    Array out;
    for (char32_t ch : cs) out.push_back(Dynamic::character(ch));
    return Dynamic::array(std::move(out));
  });
}

}  // namespace rhai
