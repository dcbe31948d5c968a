// Decimal arithmetic over a 256-bit intermediate. Every operation computes
// its exact result (or, for division, a quotient with more digits than can be
// kept plus a sticky remainder) as a 256-bit integer with a scale, and one
// normalisation step then drops the digits that do not fit: first down to
// scale 28, then until the mantissa fits in 96 bits, rounding half to even.
#include "platform/rhai/decimal.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace rhai {
namespace {

using u128 = Decimal::u128;
// The largest mantissa a Decimal holds; from_parts rejects anything above it, and finish drops
// digits until a result is at or below it.
constexpr u128 kMax96 = (u128(1) << 96) - 1;

// Unsigned 256-bit integer, little-endian 64-bit limbs.
struct U256 {
  // l[0] is the least significant limb, so the value is the sum of l[i] * 2^(64*i).
  std::array<std::uint64_t, 4> l{};

  static U256 of(u128 v) {
    U256 r;
    r.l[0] = static_cast<std::uint64_t>(v);
    r.l[1] = static_cast<std::uint64_t>(v >> 64);
    return r;
  }
  bool is_zero() const { return (l[0] | l[1] | l[2] | l[3]) == 0; }
  bool fits96() const { return l[3] == 0 && l[2] == 0 && (l[1] >> 32) == 0; }
  u128 low128() const { return (u128(l[1]) << 64) | l[0]; }

  // this *= m; false on overflow past 256 bits.
  bool mul_small(std::uint64_t m) {
    // Works limb by limb from the bottom, carrying the high half of each 128-bit product. A carry
    // left after the top limb means the product did not fit, and the limbs then hold it modulo
    // 2^256.
    u128 carry = 0;
    for (auto& limb : l) {
      u128 p = u128(limb) * m + carry;
      limb = static_cast<std::uint64_t>(p);
      carry = p >> 64;
    }
    return carry == 0;
  }
  // this /= d; returns the remainder.
  std::uint64_t div_small(std::uint64_t d) {
    // Long division from the top limb down. The running remainder stays below d, so each partial
    // quotient fits in one limb; d must be non-zero.
    u128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      u128 cur = (rem << 64) | l[i];
      l[i] = static_cast<std::uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint64_t>(rem);
  }
  bool add(const U256& o) {
    u128 carry = 0;
    for (int i = 0; i < 4; ++i) {
      u128 s = u128(l[i]) + o.l[i] + carry;
      l[i] = static_cast<std::uint64_t>(s);
      carry = s >> 64;
    }
    return carry == 0;
  }
  // this -= o; requires this >= o.
  void sub(const U256& o) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint64_t a = l[i], b = o.l[i];
      std::uint64_t d = a - b - borrow;
      // A borrow is owed when b exceeds a, or when they are equal and a borrow came in, since a -
      // a - 1 wraps.
      borrow = (a < b || (a == b && borrow)) ? 1 : 0;
      l[i] = d;
    }
  }
  friend std::strong_ordering operator<=>(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i)
      if (a.l[i] != b.l[i]) return a.l[i] <=> b.l[i];
    return std::strong_ordering::equal;
  }
  bool bit(int i) const { return (l[i / 64] >> (i % 64)) & 1; }
  void shl1() {
    for (int i = 3; i > 0; --i) l[i] = (l[i] << 1) | (l[i - 1] >> 63);
    l[0] <<= 1;
  }
};

// Schoolbook product of the 64-bit halves of each factor, each partial product moved up by whole
// limbs. The full product of two 128-bit values is below 2^256 and every running sum is part of
// it, so the carries that add reports are always zero.
U256 mul_wide(u128 a, u128 b) {
  U256 r;
  std::uint64_t a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
  std::uint64_t b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
  U256 p00 = U256::of(u128(a0) * b0);
  U256 p01 = U256::of(u128(a0) * b1);
  U256 p10 = U256::of(u128(a1) * b0);
  U256 p11 = U256::of(u128(a1) * b1);
  auto shifted = [](const U256& x, int limbs) {
    U256 y;
    for (int i = 0; i + limbs < 4; ++i) y.l[i + limbs] = x.l[i];
    return y;
  };
  r = p00;
  r.add(shifted(p01, 1));
  r.add(shifted(p10, 1));
  r.add(shifted(p11, 2));
  return r;
}

// q = n / d, r = n % d by shift and subtract (d non-zero).
void divmod(const U256& n, const U256& d, U256& q, U256& r) {
  // Restoring binary division. Each of the 256 steps brings the next bit of n into r and subtracts
  // d when it fits, setting that quotient bit; r stays below d between steps.
  q = U256{};
  r = U256{};
  for (int i = 255; i >= 0; --i) {
    r.shl1();
    if (n.bit(i)) r.l[0] |= 1;
    if (r >= d) {
      r.sub(d);
      q.l[i / 64] |= std::uint64_t(1) << (i % 64);
    }
  }
}

// Decides whether to add one to the kept digits. first_dropped is the highest dropped digit,
// sticky means a non-zero digit lies below it, and odd means the last kept digit is odd. The modes
// act on the magnitude, so Floor rounds up only a negative value and Ceiling only a positive one.
// Under HalfEven, 2.5 stays 2 and 3.5 becomes 4.
bool round_up_digit(Decimal::Rounding mode, std::uint64_t first_dropped, bool sticky, bool odd, bool negative) {
  bool any = first_dropped != 0 || sticky;
  using R = Decimal::Rounding;
  switch (mode) {
    case R::HalfEven: return first_dropped > 5 || (first_dropped == 5 && (sticky || odd));
    case R::HalfAwayFromZero: return first_dropped >= 5;
    case R::HalfTowardZero: return first_dropped > 5 || (first_dropped == 5 && sticky);
    case R::AwayFromZero: return any;
    case R::TowardZero: return false;
    case R::Floor: return any && negative;
    case R::Ceiling: return any && !negative;
  }
  return false;
}

// Drops `digits` decimal digits from `v` with the given rounding; `sticky`
// says whether non-zero digits were already dropped below these.
void drop_digits(U256& v, std::uint32_t digits, bool& sticky, Decimal::Rounding mode, bool negative) {
  if (digits == 0) return;
  std::uint64_t first = 0;
  // Each division replaces first with the next higher digit, so an earlier non-zero digit moves
  // into sticky, and after the loop first is the highest dropped digit. Dropping two digits from
  // 12351: first is 1, then sticky is set and first is 5, v is 123 and odd, so HalfEven rounds up
  // to 124.
  for (std::uint32_t i = 0; i < digits; ++i) {
    if (first != 0) sticky = true;
    first = v.div_small(10);
  }
  bool odd = v.l[0] & 1;
  // Rounding up can carry into a new digit (999 becomes 1000); finish checks the width after this.
  if (round_up_digit(mode, first, sticky, odd, negative)) v.add(U256::of(1));
  // Folds these digits into sticky, so a later drop on the same value sees them.
  sticky = sticky || first != 0;
}

// Builds a decimal from an exact (or sticky-rounded) wide result.
std::optional<Decimal> finish(U256 v, std::int64_t scale, bool negative, bool sticky,
                              Decimal::Rounding mode = Decimal::Rounding::HalfEven) {
  // A negative scale means v is multiplied by a power of ten; it is multiplied out here, and
  // passing 256 bits is an overflow.
  while (scale < 0) {
    if (!v.mul_small(10)) return std::nullopt;
    ++scale;
  }
  if (scale > Decimal::kMaxScale) {
    drop_digits(v, static_cast<std::uint32_t>(scale - Decimal::kMaxScale), sticky, mode, negative);
    scale = Decimal::kMaxScale;
  }
  // Gives up one fraction digit at a time until the mantissa fits 96 bits. With no fraction digits
  // left, the integer part itself is too large.
  while (!v.fits96()) {
    if (scale == 0) return std::nullopt;
    drop_digits(v, 1, sticky, mode, negative);
    --scale;
  }
  return Decimal::from_parts(v.low128(), static_cast<std::uint32_t>(scale), negative);
}

// Both mantissas brought to the larger scale (exact in 256 bits: at most
// 2^96 * 10^28).
void align(const Decimal& a, const Decimal& b, U256& x, U256& y, std::uint32_t& scale) {
  x = U256::of(a.mantissa());
  y = U256::of(b.mantissa());
  scale = std::max(a.scale(), b.scale());
  // The results of mul_small are not checked; the bound above keeps them exact. For 1.5 + 1.25, 15
  // becomes 150, 125 stays, and the scale is 2.
  for (std::uint32_t i = a.scale(); i < scale; ++i) x.mul_small(10);
  for (std::uint32_t i = b.scale(); i < scale; ++i) y.mul_small(10);
}

}  // namespace

Decimal Decimal::from_int(std::int64_t n) {
  Decimal d;
  d.negative_ = n < 0;
  // Negating n + 1 avoids overflow at INT64_MIN: -(INT64_MIN + 1) is INT64_MAX, and adding one
  // gives 2^63.
  d.mantissa_ = n < 0 ? u128(-(n + 1)) + 1 : u128(n);
  return d;
}

std::optional<Decimal> Decimal::from_parts(u128 mantissa, std::uint32_t scale, bool negative) {
  if (mantissa > kMax96 || scale > kMaxScale) return std::nullopt;
  Decimal d;
  d.mantissa_ = mantissa;
  d.scale_ = scale;
  // Zero never keeps a sign, so -0 and 0 print and compare alike.
  d.negative_ = negative && mantissa != 0;
  return d;
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  U256 v;
  std::int64_t scale = 0;
  bool any_digit = false, point = false, sticky = false, full = false;
  std::uint64_t first_dropped = 0;
  bool have_dropped = false;
  char prev = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // Underscores are refused before the first digit and right after the point.
      if (!any_digit || prev == '.') return std::nullopt;
      prev = c;
      continue;
    }
    if (c == '.') {
      // A second point, or a point before any digit (.5), fails.
      if (point || !any_digit) return std::nullopt;
      point = true;
      prev = c;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    any_digit = true;
    prev = c;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (full) {
      // Once a digit no longer fits, later digits only feed rounding. Any later integer digit
      // means the integer part is too large, so 31 integer digits fail.
      if (!point) return std::nullopt;  // the integer part does not fit
      if (!have_dropped) {
        first_dropped = digit;
        have_dropped = true;
      } else if (digit != 0) {
        sticky = true;
      }
      continue;
    }
    U256 next = v;
    next.mul_small(10);
    next.add(U256::of(digit));
    // Stops taking digits when one more would pass 96 bits or, after the point, 28 fraction
    // digits; that digit becomes first_dropped. In 0.12345678901234567890123456789 the 29th
    // fraction digit 9 is dropped and rounds the last kept 8 up to 9.
    if (!next.fits96() || (point && scale == kMaxScale)) {
      full = true;
      if (!point) return std::nullopt;
      first_dropped = digit;
      have_dropped = true;
      continue;
    }
    v = next;
    if (point) ++scale;
  }
  // Empty text, a bare sign, and a trailing underscore or point all fail.
  if (!any_digit || prev == '_' || prev == '.') return std::nullopt;
  if (have_dropped && round_up_digit(Rounding::HalfEven, first_dropped, sticky, v.l[0] & 1, negative)) {
    v.add(U256::of(1));
    if (!v.fits96()) {
      // The digit just rounded away was non-zero, so the further drop sees a sticky remainder.
      bool s = true;
      drop_digits(v, 1, s, Rounding::HalfEven, negative);
      --scale;
    }
  }
  return from_parts(v.low128(), static_cast<std::uint32_t>(scale), negative);
}

std::optional<Decimal> Decimal::parse_scientific(std::string_view text) {
  // Splits at the first e or E. The part before it must pass parse, and text with no exponent
  // fails here.
  std::size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return std::nullopt;
  auto mant = parse(text.substr(0, e));
  if (!mant) return std::nullopt;
  std::string_view exp_text = text.substr(e + 1);
  std::size_t i = 0;
  bool exp_neg = false;
  if (i < exp_text.size() && (exp_text[i] == '+' || exp_text[i] == '-')) exp_neg = exp_text[i++] == '-';
  // The exponent needs at least one digit after its optional sign, so 1e fails.
  if (i >= exp_text.size()) return std::nullopt;
  std::int64_t exp = 0;
  for (; i < exp_text.size(); ++i) {
    char c = exp_text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Once the exponent reaches 100000 it stops growing, so a long exponent cannot overflow int64;
    // the range checks below reject such values.
    if (exp < 100000) exp = exp * 10 + (c - '0');
  }
  if (exp_neg) exp = -exp;
  // A positive exponent lowers the scale. For 1.5e3 the mantissa is 15 at scale 1 - 3 = -2, and
  // finish multiplies by 100 to give 1500; 1.5E-2 gives scale 3, which is 0.015.
  std::int64_t scale = std::int64_t(mant->scale_) - exp;
  U256 v = U256::of(mant->mantissa_);
  if (scale < 0) {
    // Zero with any exponent is plain zero. A non-zero mantissa scaled up by more than 60 digits
    // cannot fit 96 bits, so it fails without multiplying.
    if (mant->mantissa_ == 0) return from_parts(0, 0, false);
    if (scale < -60) return std::nullopt;
  }
  if (scale > kMaxScale + 60) {  // every digit is lost: zero at the finest scale
    return from_parts(0, kMaxScale, mant->negative_);
  }
  // For 1e-40 the scale is 40, so finish drops 12 digits and the result is zero at scale 28.
  return finish(v, scale, mant->negative_, false);
}

std::optional<Decimal> Decimal::from_double(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  char buf[64];
  // Seventeen significant digits always read back as the same double, so this parse is the
  // fallback. %g may write an exponent, which is why the parser is chosen by looking for e.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  std::string_view s(buf);
  auto r = s.find_first_of("eE") != std::string_view::npos ? parse_scientific(s) : parse(s);
  if (!r) return std::nullopt;
  // Shortest form that reads back as the same double.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    // The first precision whose text reads back as the same double wins, so for 0.1 one digit is
    // enough and the result is 0.1. If that short text fails to parse, the 17-digit result is
    // kept.
    if (std::strtod(buf, nullptr) == d) {
      std::string_view t(buf);
      auto x = t.find_first_of("eE") != std::string_view::npos ? parse_scientific(t) : parse(t);
      if (x) return x;
      break;
    }
  }
  return r;
}

std::string Decimal::to_string() const {
  std::string digits;
  u128 m = mantissa_;
  do {
    // Digits are produced lowest first; the do loop gives 0 for a zero mantissa.
    digits.insert(digits.begin(), char('0' + int(m % 10)));
    m /= 10;
  } while (m != 0);
  while (digits.size() <= scale_) digits.insert(digits.begin(), '0');
  if (scale_ > 0) digits.insert(digits.end() - scale_, '.');
  if (is_negative()) digits.insert(digits.begin(), '-');
  return digits;
}

// Goes through the decimal text, so strtod does the rounding to the nearest double.
double Decimal::to_double() const { return std::strtod(to_string().c_str(), nullptr); }

std::optional<std::int64_t> Decimal::to_int() const {
  u128 m = mantissa_;
  // Dividing once per fraction digit truncates toward zero: 12.9 gives 12 and -12.9 gives -12.
  for (std::uint32_t i = 0; i < scale_; ++i) m /= 10;
  if (is_negative()) {
    // A magnitude of exactly 2^63 is allowed only when negative. Subtracting one before negating,
    // then subtracting one more, yields INT64_MIN without overflow.
    if (m > u128(1) << 63) return std::nullopt;
    return static_cast<std::int64_t>(-static_cast<std::int64_t>(m - 1) - 1);
  }
  if (m > u128(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(m);
}

Decimal Decimal::neg() const {
  Decimal d = *this;
  d.negative_ = !negative_ && mantissa_ != 0;
  return d;
}

Decimal Decimal::abs() const {
  Decimal d = *this;
  d.negative_ = false;
  return d;
}

std::optional<Decimal> Decimal::add(const Decimal& o) const {
  U256 x, y;
  std::uint32_t scale;
  align(*this, o, x, y, scale);
  bool na = is_negative(), nb = o.is_negative();
  // Same signs add the magnitudes. Otherwise the smaller magnitude is taken from the larger and
  // the larger one's sign is kept. Equal magnitudes give zero, which from_parts leaves unsigned,
  // so -1.5 - -1.5 is 0.0.
  if (na == nb) {
    x.add(y);
    return finish(x, scale, na, false);
  }
  if (x >= y) {
    x.sub(y);
    return finish(x, scale, na, false);
  }
  y.sub(x);
  return finish(y, scale, nb, false);
}

std::optional<Decimal> Decimal::sub(const Decimal& o) const { return add(o.neg()); }

std::optional<Decimal> Decimal::mul(const Decimal& o) const {
  // Both mantissas are below 2^96, so the exact product fits. The scales add, up to 56, and finish
  // rounds back to 28, so 1e-28 times 0.1 becomes zero at scale 28.
  U256 p = mul_wide(mantissa_, o.mantissa_);
  return finish(p, std::int64_t(scale_) + o.scale_, is_negative() != o.is_negative(), false);
}

std::optional<Decimal> Decimal::div(const Decimal& o) const {
  if (o.mantissa_ == 0) return std::nullopt;
  bool negative = is_negative() != o.is_negative();
  // A zero dividend gives zero at the difference of the scales, never negative.
  if (mantissa_ == 0) return from_parts(0, scale_ > o.scale_ ? scale_ - o.scale_ : 0, false);
  // Scale the dividend up by 10^k so that the quotient carries more digits
  // than can be kept; 2^96 * 10^47 stays below 2^256.
  constexpr std::uint32_t k = 47;
  U256 n = U256::of(mantissa_);
  // For 10 / 4, n is 10^48 and q is 25 * 10^46 at scale 47. finish drops 19 digits to reach scale
  // 28, and the loop below strips zeros down to 2.5.
  for (std::uint32_t i = 0; i < k; ++i) n.mul_small(10);
  U256 q, r;
  divmod(n, U256::of(o.mantissa_), q, r);
  std::int64_t scale = std::int64_t(scale_) + k - o.scale_;
  // A non-zero remainder makes the quotient inexact and enters the rounding as sticky; that is why
  // -2 / 3 ends in 7.
  bool sticky = !r.is_zero();
  // Bring the digit count down before normalising: the quotient is < 2^256.
  auto d = finish(q, scale, negative, sticky);
  if (!d) return std::nullopt;
  // An inexact quotient keeps all 28 fraction digits.
  if (sticky) return d;
  // An exact quotient loses the padding zeros, but keeps the scale the
  // operands imply (1.50 / 1 stays 1.50).
  std::uint32_t preferred = scale_ > o.scale_ ? scale_ - o.scale_ : 0;
  Decimal out = *d;
  while (out.scale_ > preferred && out.mantissa_ % 10 == 0) {
    out.mantissa_ /= 10;
    --out.scale_;
  }
  return out;
}

std::optional<Decimal> Decimal::rem(const Decimal& o) const {
  // Division by zero gives none. Otherwise the remainder of the aligned magnitudes takes the
  // dividend's sign: -7.5 rem 2 is 75 rem 20 at scale 1, which gives -1.5.
  if (o.mantissa_ == 0) return std::nullopt;
  U256 x, y;
  std::uint32_t scale;
  align(*this, o, x, y, scale);
  U256 q, r;
  divmod(x, y, q, r);
  return finish(r, scale, is_negative(), false);
}

Decimal Decimal::round_dp(std::uint32_t dp, Rounding mode) const {
  // Nothing to drop: 1.5 rounded to 3 places stays 1.5 and gains no zeros.
  if (dp >= scale_) return *this;
  U256 v = U256::of(mantissa_);
  bool sticky = false;
  // Drops scale - dp digits with the chosen mode. Rounding 9.99 to one place drops the last 9 from
  // 999, and the kept 99 rounds up to 100, giving 10.0.
  drop_digits(v, scale_ - dp, sticky, mode, is_negative());
  // Rounding up can only add a digit to a value that had fraction digits,
  // so the result still fits.
  auto d = finish(v, dp, is_negative(), false);
  return d ? *d : *this;
}

Decimal Decimal::normalize() const {
  Decimal d = *this;
  // Stops at scale 0, so the zeros of an integer such as 100 stay.
  while (d.scale_ > 0 && d.mantissa_ % 10 == 0) {
    d.mantissa_ /= 10;
    --d.scale_;
  }
  return d;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  bool na = a.is_negative(), nb = b.is_negative();
  // The signs decide first; zero is never negative, so 0 equals -0.000.
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  U256 x, y;
  std::uint32_t scale;
  align(a, b, x, y, scale);
  auto c = x <=> y;
  // For two negatives the larger magnitude is the smaller value: -2 against -1.99 compares 200
  // with 199 and turns greater into less.
  if (na) return 0 <=> c;
  return c;
}

}  // namespace rhai
