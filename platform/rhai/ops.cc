// The built-in binary operators. Integer arithmetic is checked: overflow and
// division by zero are errors, never wrapped or undefined.
#include <cmath>
#include <string>

#include "platform/base/utf8.h"
#include "platform/rhai/run.h"

namespace rhai {
namespace {

using T = Dynamic::Type;

// Builds the Arithmetic error that every checked operation in this file returns, with a message
// such as "Addition overflow: " followed by the left operand, the operator and the right operand,
// each passed through to_display with its second argument set.
EvalError arith(const Run& run, std::string what, const Dynamic& a, std::string_view op, const Dynamic& b,
                Position pos) {
  return run.error(EvalError::Kind::Arithmetic,
                   what + ": " + to_display(a, true) + " " + std::string(op) + " " + to_display(b, true), pos);
}

// Integer operators. Each arithmetic case detects overflow before it can happen, so the result is
// either exact or an error. An operator this function does not handle yields a unit Dynamic, which
// binary_op turns into a "Function not found" error.
[[nodiscard]] Result<Dynamic> int_op(std::string_view op, std::int64_t x, std::int64_t y, const Dynamic& a,
                                     const Dynamic& b, Position pos, const Run& run) {
  std::int64_t r = 0;
  if (op == "+") {
    if (__builtin_add_overflow(x, y, &r)) return std::unexpected(arith(run, "Addition overflow", a, op, b, pos));
    return Dynamic::integer(r);
  }
  if (op == "-") {
    if (__builtin_sub_overflow(x, y, &r)) return std::unexpected(arith(run, "Subtraction overflow", a, op, b, pos));
    return Dynamic::integer(r);
  }
  if (op == "*") {
    if (__builtin_mul_overflow(x, y, &r)) return std::unexpected(arith(run, "Multiplication overflow", a, op, b, pos));
    return Dynamic::integer(r);
  }
  if (op == "/" || op == "%") {
    if (y == 0) return std::unexpected(arith(run, "Division by zero", a, op, b, pos));
    // INT64_MIN / -1 would be 2^63, which int64 cannot hold, and the hardware division can trap.
    // The remainder is mathematically 0, so % returns 0 and only / reports overflow.
    if (x == INT64_MIN && y == -1) {
      if (op == "%") return Dynamic::integer(0);
      return std::unexpected(arith(run, "Division overflow", a, op, b, pos));
    }
    return Dynamic::integer(op == "/" ? x / y : x % y);
  }
  // Exponentiation by squaring: the bits of y are read from lowest to highest, and result picks up
  // the current base for each set bit. For 3 ** 5 (binary 101), result goes 3, then 3, then 243
  // while base goes 9, then 81.
  if (op == "**") {
    if (y < 0) return std::unexpected(arith(run, "Integer raised to a negative power", a, op, b, pos));
    std::int64_t result = 1, base = x;
    std::int64_t e = y;
    while (e > 0) {
      if (e & 1) {
        if (__builtin_mul_overflow(result, base, &result))
          return std::unexpected(arith(run, "Power overflow", a, op, b, pos));
      }
      e >>= 1;
      // The e > 0 guard skips the square after the last bit, which no later step would use. For 2
      // ** 32, base reaches 2^32 when the top bit is consumed, and one more square (2^64) would
      // report a false overflow.
      if (e > 0 && __builtin_mul_overflow(base, base, &base))
        return std::unexpected(arith(run, "Power overflow", a, op, b, pos));
    }
    return Dynamic::integer(result);
  }
  if (op == "<<" || op == ">>") {
    bool left = op == "<<";
    std::int64_t n = y;
    // A negative count shifts the other way, so 8 << -2 acts as 8 >> 2 = 2. INT64_MIN is rejected
    // first because its negation does not fit in int64.
    if (n < 0) {
      if (n == INT64_MIN) return std::unexpected(arith(run, "Shift by too many bits", a, op, b, pos));
      left = !left;
      n = -n;
    }
    if (n >= 64) return std::unexpected(arith(run, "Shift by too many bits", a, op, b, pos));
    // The left shift is done on the unsigned bit pattern, so a negative x or high bits moving past
    // bit 63 are defined, and bits shifted out are dropped. Right shift is arithmetic and keeps
    // the sign.
    if (left) return Dynamic::integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(x) << n));
    return Dynamic::integer(x >> n);
  }
  if (op == "&") return Dynamic::integer(x & y);
  if (op == "|") return Dynamic::integer(x | y);
  if (op == "^") return Dynamic::integer(x ^ y);
  if (op == "==") return Dynamic::boolean(x == y);
  if (op == "!=") return Dynamic::boolean(x != y);
  if (op == "<") return Dynamic::boolean(x < y);
  if (op == "<=") return Dynamic::boolean(x <= y);
  if (op == ">") return Dynamic::boolean(x > y);
  if (op == ">=") return Dynamic::boolean(x >= y);
  return Dynamic();
}

// A float raised to an integer power. Exponents above the 32-bit range are
// an arithmetic error, as in checked builds of the language; below it the
// result is exact in sign: the power of the magnitude, negative for a negative
// base and an odd exponent (a double cannot tell the parity of an exponent
// beyond 2^53, so it is taken from the integer).
[[nodiscard]] Result<Dynamic> float_pow_int(double x, std::int64_t y, const Dynamic& a, const Dynamic& b, Position pos,
                                            const Run& run) {
  // Only the upper bound is checked here, and exponents at or below INT32_MAX pass through to pow.
  if (y > INT32_MAX) return std::unexpected(arith(run, "Number raised to too large an index", a, "**", b, pos));
  double r = std::pow(std::fabs(x), static_cast<double>(y));
  // signbit also catches -0.0, so (-0.0) ** 3 gives -0.0. For (-2.0) ** 3, fabs gives 2, pow gives
  // 8, and the odd exponent flips it to -8.
  if (std::signbit(x) && (y & 1) != 0) r = -r;
  return Dynamic::floating(r);
}

// Float operators never fail. Division and remainder by zero follow IEEE rules, so 1.0 / 0.0 is
// infinity and fmod gives NaN. An unhandled operator returns unit, as in int_op.
[[nodiscard]] Result<Dynamic> float_op(std::string_view op, double x, double y) {
  if (op == "+") return Dynamic::floating(x + y);
  if (op == "-") return Dynamic::floating(x - y);
  if (op == "*") return Dynamic::floating(x * y);
  if (op == "/") return Dynamic::floating(x / y);
  if (op == "%") return Dynamic::floating(std::fmod(x, y));
  if (op == "**") return Dynamic::floating(std::pow(x, y));
  if (op == "==") return Dynamic::boolean(x == y);
  if (op == "!=") return Dynamic::boolean(x != y);
  if (op == "<") return Dynamic::boolean(x < y);
  if (op == "<=") return Dynamic::boolean(x <= y);
  if (op == ">") return Dynamic::boolean(x > y);
  if (op == ">=") return Dynamic::boolean(x >= y);
  return Dynamic();
}

[[nodiscard]] Result<Dynamic> decimal_op(std::string_view op, const Decimal& x, const Decimal& y, const Dynamic& a,
                                         const Dynamic& b, Position pos, const Run& run) {
  // Each Decimal method returns an empty optional when its result cannot be represented, and that
  // is reported as the matching overflow error.
  std::optional<Decimal> r;
  if (op == "+") {
    r = x.add(y);
    if (!r) return std::unexpected(arith(run, "Addition overflow", a, op, b, pos));
    return Dynamic::decimal(*r);
  }
  if (op == "-") {
    r = x.sub(y);
    if (!r) return std::unexpected(arith(run, "Subtraction overflow", a, op, b, pos));
    return Dynamic::decimal(*r);
  }
  if (op == "*") {
    r = x.mul(y);
    if (!r) return std::unexpected(arith(run, "Multiplication overflow", a, op, b, pos));
    return Dynamic::decimal(*r);
  }
  if (op == "/" || op == "%") {
    // Zero divisors are caught before div or rem runs, so an empty optional after this point means
    // only overflow.
    if (y.is_zero()) return std::unexpected(arith(run, "Division by zero", a, op, b, pos));
    r = op == "/" ? x.div(y) : x.rem(y);
    if (!r) return std::unexpected(arith(run, "Division overflow", a, op, b, pos));
    return Dynamic::decimal(*r);
  }
  auto c = x <=> y;
  if (op == "==") return Dynamic::boolean(c == 0);
  if (op == "!=") return Dynamic::boolean(c != 0);
  if (op == "<") return Dynamic::boolean(c < 0);
  if (op == "<=") return Dynamic::boolean(c <= 0);
  if (op == ">") return Dynamic::boolean(c > 0);
  if (op == ">=") return Dynamic::boolean(c >= 0);
  return Dynamic();
}

bool is_comparison(std::string_view op) {
  return op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

// c follows the usual compare convention: negative, zero or positive. Any operator not matched
// above is taken to be >=, so callers must first check is_comparison.
[[nodiscard]] Result<Dynamic> compare_ordered(std::string_view op, int c) {
  if (op == "==") return Dynamic::boolean(c == 0);
  if (op == "!=") return Dynamic::boolean(c != 0);
  if (op == "<") return Dynamic::boolean(c < 0);
  if (op == "<=") return Dynamic::boolean(c <= 0);
  if (op == ">") return Dynamic::boolean(c > 0);
  return Dynamic::boolean(c >= 0);
}

// The right operand of "in" decides the meaning. Arrays test each element with script_equal,
// strings test for a substring, maps test for a key, and ranges test integer bounds. Any other
// pairing is a "Function not found" error.
[[nodiscard]] Result<Dynamic> contains(const Dynamic& item, const Dynamic& coll, Position pos, const Run& run) {
  if (coll.is(T::Array)) {
    for (const auto& x : coll.as_array())
      if (script_equal(x, item)) return Dynamic::boolean(true);
    return Dynamic::boolean(false);
  }
  if (coll.is(T::String)) {
    if (item.is(T::String)) return Dynamic::boolean(coll.as_string().find(item.as_string()) != std::string::npos);
    if (item.is(T::Char)) {
      std::string s;
      // The char is encoded to UTF-8 and searched for as a substring, so a multi-byte character is
      // matched whole against the string's bytes.
      quorrel::append_utf8(s, item.as_char());
      return Dynamic::boolean(coll.as_string().find(s) != std::string::npos);
    }
  }
  if (coll.is(T::Map) && item.is(T::String)) return Dynamic::boolean(coll.as_map().count(item.as_string()) > 0);
  if (coll.is(T::Range) && item.is(T::Int)) {
    const Range& r = coll.as_range();
    std::int64_t i = item.as_int();
    // The end is included only for inclusive ranges, so 5 is in 1..=5 but not in 1..5.
    return Dynamic::boolean(i >= r.start && (r.inclusive ? i <= r.end : i < r.end));
  }
  return std::unexpected(run.error(
      EvalError::Kind::Function,
      "Function not found: in (" + std::string(item.type_name()) + ", " + std::string(coll.type_name()) + ")", pos));
}

}  // namespace

[[nodiscard]] Result<Dynamic> binary_op(std::string_view op, const Dynamic& av, const Dynamic& bv, Position pos,
                                        const Run& run) {
  // All type checks below use the flattened values, and the "in" check comes before typing because
  // contains does its own dispatch.
  const Dynamic& a = av.flat();
  const Dynamic& b = bv.flat();
  if (op == "in") return contains(a, b, pos, run);
  T ta = a.type(), tb = b.type();
  auto not_found = [&]() -> Result<Dynamic> {
    return std::unexpected(run.error(EvalError::Kind::Function,
                                     "Function not found: " + std::string(op) + " (" + std::string(a.type_name()) +
                                         ", " + std::string(b.type_name()) + ")",
                                     pos));
  };
  // Int with Int is handled first, so later numeric branches always have at least one Float or
  // Decimal operand.
  if (ta == T::Int && tb == T::Int) {
    auto r = int_op(op, a.as_int(), b.as_int(), a, b, pos, run);
    if (r && r->is_unit()) return not_found();
    return r;
  }
  bool num_a = ta == T::Int || ta == T::Float || ta == T::Decimal;
  bool num_b = tb == T::Int || tb == T::Float || tb == T::Decimal;
  if (num_a && num_b) {
    if (ta == T::Decimal || tb == T::Decimal) {
      // Decimal and Float are never converted to each other. == is always false, != always true,
      // and every ordering comparison is false, while arithmetic between them is not found.
      if (ta == T::Float || tb == T::Float) {
        if (op == "==") return Dynamic::boolean(false);
        if (op == "!=") return Dynamic::boolean(true);
        if (is_comparison(op)) return Dynamic::boolean(false);
        return not_found();
      }
      // An Int on either side is widened exactly to Decimal, so 2 + a Decimal 1.5 runs as Decimal
      // addition.
      Decimal x = ta == T::Decimal ? a.as_decimal() : Decimal::from_int(a.as_int());
      Decimal y = tb == T::Decimal ? b.as_decimal() : Decimal::from_int(b.as_int());
      auto r = decimal_op(op, x, y, a, b, pos, run);
      if (r && r->is_unit()) return not_found();
      return r;
    }
    double x = ta == T::Float ? a.as_float() : double(a.as_int());
    double y = tb == T::Float ? b.as_float() : double(b.as_int());
    // At this point tb == Int means a is a Float, so 2.0 ** 3 takes the integer-exponent path with
    // its exact sign, while 2.0 ** 3.0 uses pow.
    if (op == "**" && tb == T::Int) return float_pow_int(x, b.as_int(), a, b, pos, run);
    auto r = float_op(op, x, y);
    if (r && r->is_unit()) return not_found();
    return r;
  }
  // Strings and characters join with anything under +.
  if (op == "+" && (ta == T::String || tb == T::String || (ta == T::Char && tb == T::Char))) {
    // Unit next to a string leaves the string unchanged, so "a" + () is "a". Any other pairing
    // joins the display forms of both sides, and 'a' + 'b' gives "ab".
    if (ta == T::String && tb == T::Unit) return a;
    if (ta == T::Unit && tb == T::String) return b;
    return Dynamic::string(to_display(a) + to_display(b));
  }
  // Strings are ordered by std::string::compare, which compares bytes, not locale rules.
  if (ta == T::String && tb == T::String && is_comparison(op))
    return compare_ordered(op, a.as_string().compare(b.as_string()));
  if (ta == T::Char && tb == T::Char && is_comparison(op))
    return compare_ordered(op, a.as_char() < b.as_char() ? -1 : a.as_char() > b.as_char() ? 1 : 0);
  // Both sides are already evaluated, so & and | here do not short-circuit. Ordering comparisons
  // on booleans are not found.
  if (ta == T::Bool && tb == T::Bool) {
    bool x = a.as_bool(), y = b.as_bool();
    if (op == "&") return Dynamic::boolean(x && y);
    if (op == "|") return Dynamic::boolean(x || y);
    if (op == "^") return Dynamic::boolean(x != y);
    if (op == "==") return Dynamic::boolean(x == y);
    if (op == "!=") return Dynamic::boolean(x != y);
    return not_found();
  }
  if (ta == T::Array && tb == T::Array && op == "+") {
    // Array + builds a new array: a copy of the left side followed by the right side's elements,
    // and neither operand is changed.
    Array r = a.as_array();
    for (const auto& x : b.as_array()) r.push_back(x);
    return Dynamic::array(std::move(r));
  }
  if (ta == T::Map && tb == T::Map && op == "+") {
    Map r = a.as_map();
    // Keys from the right map overwrite equal keys from the left, so the right side wins on
    // duplicates.
    for (const auto& [k, v] : b.as_map()) r[k] = v;
    return Dynamic::map(std::move(r));
  }
  if (op == "==") return Dynamic::boolean(script_equal(a, b));
  if (op == "!=") return Dynamic::boolean(!script_equal(a, b));
  // Mismatched types are unordered, so every ordering comparison between them is false. Same-type
  // pairs with no rule above are not found.
  if (ta != tb && is_comparison(op)) return Dynamic::boolean(false);
  return not_found();
}

}  // namespace rhai
