// One-line scripts with their expected values or errors, run on an engine
// with the standard packages and the provider engine's limits.
#include "platform/rhai/engine.h"

#include <gtest/gtest.h>

#include <string>

namespace rhai {
namespace {

// Builds a fresh engine with all seven standard packages and the limits the expectations below are
// written against. Tests that need different limits call it again and change their own copy,
// because the shared engine is const.
Engine make_engine() {
  Engine e;
  register_core_package(e);
  register_logic_package(e);
  register_basic_math_package(e);
  register_basic_array_package(e);
  register_basic_map_package(e);
  register_bit_field_package(e);
  register_more_string_package(e);
  // The limits are changed through a non-const reference, so they land in `e` itself and are
  // returned with it.
  Limits& l = e.limits();
  // One million operations lets a 1000-step while loop finish but stops a 2,000,000-step one, as
  // the Limits test checks.
  l.max_operations = 1'000'000;
  // With 64 call levels, the recursive f(63) in the Limits test returns 63, while f(64) fails with
  // a stack overflow.
  l.max_call_levels = 64;
  // Zero modules makes every import fail with "Too many modules imported". That error is
  // catchable, and a catch clause receives its message as a string.
  l.max_modules = 0;
  // 65,536 is the figure quoted in the string-literal compile error. A 65,000-byte string fits
  // once, but two captured cells holding it do not, which the captured-values test relies on.
  l.max_string_size = 65'536;
  // An array may reach exactly 4,096 elements: pad(4096, 0) succeeds and pad(4097, 0) fails. The
  // same number bounds array literals when compiling.
  l.max_array_size = 4'096;
  // Object maps get the same bound, so 5000 distinct keys fail at run time and a literal with 4097
  // properties is refused when compiled.
  l.max_map_size = 4'096;
  return e;
}

// Returns one engine shared by every test that keeps the default limits, so the packages are
// registered once rather than for each case.
const Engine& engine() {
  // A function-local static is built on first use, and the language guarantees its initialization
  // runs once even if tests run on several threads. Being const, it can only compile and run
  // scripts.
  static const Engine e = make_engine();
  return e;
}

// The value's debug text, or "error: " and the error message.
std::string run(std::string_view script) {
  // Compiling and running in one call means parse errors and runtime errors come back the same
  // way, so both are compared with the same "error: " prefix.
  auto r = engine().eval(script);
  // Only the message is kept, not the position, so an expectation does not change when the failing
  // token moves within the script.
  if (!r) return "error: " + r.error().message;
  // The `true` argument selects the debug form. That is why strings are expected with their quotes
  // and escapes, as in "\"yes\"", and chars as 'h'.
  return to_display(*r, true);
}

// One script and the exact text `run` must give for it. Both are plain C strings, so the tables
// below can be constant arrays.
struct Case {
  const char* script;
  const char* expected;
};

// Language features.
const Case kLanguage[] = {
    {"1 + 2 * 3", "7"},
    {"(1 + 2) * 3", "9"},
    {"2 ** 3 ** 2", "512"},
    {"7 / 2", "3"},
    {"-7 % 3", "-1"},
    {"1_000_000 + 0x1F + 0o17 + 0b101", "1000051"},
    {"0xFFFF_FFFF_FFFF_FFFF", "-1"},
    {"-9223372036854775807 - 1", "-9223372036854775808"},
    {"1 << 4 | 1", "17"},
    {"256 >> 4 & 0xF ^ 1", "1"},
    {"1.5 + 1", "2.5"},
    {"type_of(1.5)", "\"f64\""},
    {"type_of(1)", "\"i64\""},
    {"type_of('a')", "\"char\""},
    {"type_of(\"a\")", "\"string\""},
    {"type_of([])", "\"array\""},
    {"type_of(#{})", "\"map\""},
    {"type_of(())", "\"()\""},
    {"type_of(true)", "\"bool\""},
    {"type_of(Fn(\"f\"))", "\"Fn\""},
    {"type_of(1..3)", "\"range\""},
    {"type_of(1..=3)", "\"range=\""},
    {"type_of(parse_decimal(\"1.5\"))", "\"decimal\""},
    {"let x = 5; x", "5"},
    {"let x; x", "()"},
    {"const X = 5; X * 2", "10"},
    {"const X = 5; X = 6;", "error: Cannot modify constant X"},
    {"let x = 1; let x = x + 1; x", "2"},
    {"let x = 10; x += 5; x -= 3; x *= 2; x /= 4; x %= 4; x", "2"},
    {"let x = 2; x **= 10; x <<= 1; x >>= 2; x", "512"},
    {"let x = (); x ?\?= 7; x ?\?= 8; x", "7"},
    {"let x = 6; x &= 3; x |= 8; x ^= 1; x", "11"},
    {"if 1 > 2 { 1 } else { 2 }", "2"},
    {"let x = if true { \"yes\" } else { \"no\" }; x", "\"yes\""},
    {"if false { 1 }", "()"},
    {"let n = 15; if n < 10 { 1 } else if n < 20 { 2 } else { 3 }", "2"},
    {"if 1 { 2 }", "error: Mismatched types: expected bool, found i64"},
    {"switch 3 { 1 => \"a\", 2 | 3 => \"b\", _ => \"c\" }", "\"b\""},
    {"switch 42 { 0..10 => 1, 10..=50 => 2, _ => 3 }", "2"},
    {"switch \"x\" { \"y\" => 1, _ => 0 }", "0"},
    {"switch 5 { 1 => 1 }", "()"},
    {"let x = 4; switch x { 4 if x > 5 => 1, 4 => 2, _ => 3 }", "2"},
    {"switch 1 { _ => 1, 2 => 2 }", "error: The default case must be the last one in the switch"},
    {"let i = 0; let s = 0; while i < 5 { i += 1; if i == 2 { continue; } s += i; } s", "13"},
    {"let i = 0; loop { i += 1; if i > 9 { break; } } i", "10"},
    {"let i = 0; let v = loop { i += 1; if i == 3 { break i * 10; } }; v", "30"},
    {"let i = 0; do { i += 1; } while i < 5; i", "5"},
    {"let i = 0; do { i += 1; } until i >= 3; i", "3"},
    {"let i = 10; do { i += 1; } while false; i", "11"},
    {"let s = 0; for x in [1, 2, 3] { s += x; } s", "6"},
    {"let s = 0; for x in 1..4 { s += x; } s", "6"},
    {"let s = 0; for x in 1..=4 { s += x; } s", "10"},
    {"let s = \"\"; for c in \"abc\" { s = c + s; } s", "\"cba\""},
    {"let s = 0; for (x, i) in [10, 20, 30] { s += x * i; } s", "80"},
    {"let s = 0; for x in range(0, 10, 3) { s += x; } s", "18"},
    {"let s = 0; for x in range(10, 0, -4) { s += x; } s", "18"},
    {"let v = for x in 0..10 { if x == 4 { break x; } }; v", "4"},
    {"for x in 5 {}", "error: For loop expects an iterable type, but gets i64"},
    {"fn add(a, b) { a + b } add(2, 3)", "5"},
    {"fn f(x) { x } fn f(x, y) { x * y } f(3) + f(3, 4)", "15"},
    {"fn f(x) { if x > 0 { return x; } -x } f(-5)", "5"},
    {"fn f() {} f()", "()"},
    {"fn fact(n) { if n <= 1 { 1 } else { n * fact(n - 1) } } fact(20)", "2432902008176640000"},
    {"let x = 1; fn f() { x } f()", "error: Variable not found: x"},
    {"fn f(a) { a.push(1); a } let b = [0]; f(b); b", "[0]"},
    {"fn inc() { this += 1; } let x = 5; x.inc(); x", "6"},
    {"throw \"boom\";", "error: boom"},
    {"throw 42;", "error: Runtime error: 42"},
    {"try { throw 42; } catch (e) { e + 1 }", "43"},
    {"try { 1 / 0 } catch (e) { type_of(e) }", "\"string\""},
    {"try { let x = 1; x } catch { 0 }", "1"},
    {"let a = [1, 2, 3]; a[0] + a[-1]", "4"},
    {"let a = [1, 2, 3]; a[3]", "error: Array index 3 out of bounds: 3 elements in the array"},
    {"let a = [1, 2, 3]; a[-4]", "error: Array index -4 out of bounds: 3 elements in the array"},
    {"let a = [[1, 2], [3]]; a[0][1] = 9; a", "[[1, 9], [3]]"},
    {"let m = #{a: 1, \"b c\": 2}; m.a + m[\"b c\"]", "3"},
    {"let m = #{a: 1}; m.zzz", "()"},
    {"let m = #{a: 1}; m[\"zzz\"]", "()"},
    {"let m = #{}; m.x = 1; m.y = #{z: 2}; m.y.z += 5; m", "#{\"x\": 1, \"y\": #{\"z\": 7}}"},
    {"let m = #{list: []}; m.list.push(3); m.list.push(4); m.list", "[3, 4]"},
    {"let s = \"hello\"; s[0]", "'h'"},
    {"let s = \"hello\"; s[-1]", "'o'"},
    {"let s = \"h\u00e9llo\"; [s[1], s[-4], s[4]]", "['\u00e9', '\u00e9', 'o']"},
    {"let s = \"h\u00e9llo\"; s[1] = 'a'; s", "\"hallo\""},
    {"let n = 5; n[0]", "true"},
    {"let n = 5; n[1] = true; n", "7"},
    {"2 in [1, 2, 3]", "true"},
    {"\"ell\" in \"hello\"", "true"},
    {"'z' in \"hello\"", "false"},
    {"\"a\" in #{a: 1}", "true"},
    {"5 in 1..5", "false"},
    {"() ?? 5", "5"},
    {"3 ?? 5", "3"},
    {"let m = (); m?.x", "()"},
    {"let m = #{x: #{y: 1}}; m?.x?.y", "1"},
    {"let a = (); a?[0]", "()"},
    {"let a = (); a.x", "error: Unknown property 'x' for type ()"},
    {"\"a\" + 1 + true", "\"a1true\""},
    {"1 + \"a\"", "\"1a\""},
    {"'a' + 'b'", "\"ab\""},
    {"\"x\" + ()", "\"x\""},
    {"\"t\\tn\\n q\\\" b\\\\ \\x41\\u00e9\\U0001F600\"", "\"t\\tn\\n q\\\" b\\\\ A\u00e9\U0001F600\""},
    {"'\\''", "'\x27'"},
    {"\"line \\\n     continued\"", "\"line continued\""},
    {"let x = 5; `x = ${x}, next = ${x + 1}`", "\"x = 5, next = 6\""},
    {"`a${[1, 2]}b`", "\"a[1, 2]b\""},
    // Literals inside a part, back-tick ones with parts of their own.
    {"`${\"a}\" + 'b'}`", "\"a}b\""},
    {"`a${`b${`c${\"}\"}d`}e`}f`", "\"abc}def\""},
    {"`${#{k: \"v\"}.k}`", "\"v\""},
    {"`multi\nline`", "\"multi\\nline\""},
    {"#\"raw \\n \"q\" \"#", "\"raw \\\\n \\\"q\\\" \""},
    {"let x = 1; /* block /* nested */ comment */ x // line", "1"},
    {"[1, 2] == [1, 2]", "true"},
    {"#{a: 1} == #{a: 1}", "true"},
    {"1 == 1.0", "true"},
    {"1 == \"1\"", "false"},
    {"1 != \"1\"", "true"},
    {"1 < \"1\"", "false"},
    {"\"abc\" < \"abd\"", "true"},
    {"true && false || true", "true"},
    {"false && (1 / 0 == 1)", "false"},
    {"1 && true", "error: Mismatched types: expected bool, found i64"},
    {"!true", "false"},
    {"-(-5)", "5"},
    {"let f = |x| x * 2; f.call(21)", "42"},
    {"let f = |x, y| x + y; call(f, 1, 2)", "3"},
    {"let f = |x, y| x * y; let g = f.curry(6); g.call(7)", "42"},
    {"fn double(x) { x * 2 } let f = Fn(\"double\"); f.call(4)", "8"},
    {"let f = Fn(\"abs\"); f.call(-3)", "3"},
    {"Fn(\"1bad\")", "error: Invalid function name: 1bad"},
    {"let x = 1; let f = || x += 1; f.call(); f.call(); x", "3"},
    {"let count = 0; [1, 2, 3].for_each(|| count += this); count", "6"},
    {"fn make() { let n = 10; |x| x + n } let f = make(); f.call(5)", "15"},
    {"let a = [1]; let f = || a.push(2); f.call(); a", "[1, 2]"},
    {"let f = |x| x + 1; f(1)", "2"},
    {"let x = [1, 2]; x += 3; x += [4]; x", "[1, 2, 3, 4]"},
    {"let m = #{a: 1}; m += #{b: 2}; m", "#{\"a\": 1, \"b\": 2}"},
    {"let b = { let a = 2; a * 3 }; b", "6"},
    {"is_def_var(\"zz\")", "false"},
    {"fn f(a) {} is_def_fn(\"f\", 1)", "true"},
    {"print(\"x\"); debug(1); 5", "5"},
    {"import \"m\" as m;", "error: Too many modules imported"},
    {"timestamp()", "error: Function not found: timestamp ()"},
    {"foo(1, \"a\")", "error: Function not found: foo (i64, string)"},
    {"zz", "error: Variable not found: zz"},
    {"\"a\" - 1", "error: Function not found: - (string, i64)"},
    {"[1, 2].len(3)", "error: Function not found: len (array, i64)"},
    {"9223372036854775807 + 1", "error: Addition overflow: 9223372036854775807 + 1"},
    {"-9223372036854775807 - 2", "error: Subtraction overflow: -9223372036854775807 - 2"},
    {"4611686018427387904 * 2", "error: Multiplication overflow: 4611686018427387904 * 2"},
    {"2 ** 63", "error: Power overflow: 2 ** 63"},
    {"2 ** -1", "error: Integer raised to a negative power: 2 ** -1"},
    {"1 / 0", "error: Division by zero: 1 / 0"},
    {"1 % 0", "error: Division by zero: 1 % 0"},
    {"1 << 64", "error: Shift by too many bits: 1 << 64"},
    {"\"a\".abs()", "error: Function not found: abs (string)"},
    {"let x = 5; x.y = 1;", "error: Cannot assign to property 'y'"},
    {"let x = 1 x", "error: Expecting ';' to terminate this statement"},
    {"let = 1;", "error: Expecting a name for the variable"},
    {"(1 + 2", "error: Script is incomplete: expecting ')' to close the parentheses"},
    {"break;", "error: 'break' not inside a loop"},
    {"fn f() { fn g() {} }", "error: Functions can only be defined at global level"},
    {"let var = 1;", "error: 'var' is a reserved keyword"},
    {"\"abc", "error: Unterminated string literal"},
    {"\"\\q\"", "error: Invalid escape sequence"},
};

// Package functions.
const Case kPackages[] = {
    {"[1, 2, 3].len()", "3"},
    {"[].is_empty()", "true"},
    {"let a = [1]; a.push(2); a.insert(0, 0); a", "[0, 1, 2]"},
    {"let a = [1, 2, 3]; [a.pop(), a.shift(), a]", "[3, 1, [2]]"},
    {"let a = [1, 2, 3]; a.remove(1); a", "[1, 3]"},
    {"let a = [1, 2, 3]; a.remove(5)", "()"},
    {"let a = [1]; a.append([2, 3]); a", "[1, 2, 3]"},
    {"[1, 2, 3].contains(2)", "true"},
    {"[1, 2, 3].index_of(3)", "2"},
    {"[1, 2, 3].index_of(9)", "-1"},
    {"[1, 2, 3].index_of(|x| x > 1)", "1"},
    {"[1, 5, 7].find(|x| x > 4)", "5"},
    {"[1, 2, 3].map(|x| x * x)", "[1, 4, 9]"},
    {"[10, 20].map(|x, i| x + i)", "[10, 21]"},
    {"[1, 2, 3, 4].filter(|x| x % 2 == 0)", "[2, 4]"},
    {"[1, 2, 3].reduce(|sum, x| sum + x, 0)", "6"},
    {"[1, 2, 3].reduce(|sum, x| if sum == () { x } else { sum + x })", "6"},
    {"[1, 2, 3].some(|x| x > 2)", "true"},
    {"[1, 2, 3].all(|x| x > 2)", "false"},
    {"[1, 2, 3].filter(|x| x)", "error: filter must return a bool, not i64"},
    {"let a = [3, 1, 2]; a.sort(); a", "[1, 2, 3]"},
    {"let a = [\"b\", \"a\"]; a.sort(); a", "[\"a\", \"b\"]"},
    {"let a = [3, 1, 2]; a.sort(|x, y| y - x); a", "[3, 2, 1]"},
    {"let a = [3, 1, 2]; a.sort_by(|x, y| x - y); a", "[1, 2, 3]"},
    {"let a = [1, \"a\"]; a.sort(); a", "error: Cannot compare string with i64"},
    {"let a = [1, 1, 2, 2, 1]; a.dedup(); a", "[1, 2, 1]"},
    {"[1, 2, 3, 4, 5].extract(1, 2)", "[2, 3]"},
    {"[1, 2, 3, 4, 5].extract(-2)", "[4, 5]"},
    {"[1, 2, 3, 4, 5].extract(1..3)", "[2, 3]"},
    {"let a = [1, 2, 3, 4]; let b = a.split(1); [a, b]", "[[1], [2, 3, 4]]"},
    {"let a = [1, 2, 3, 4]; a.splice(1, 2, [9]); a", "[1, 9, 4]"},
    {"let a = [1, 2, 3, 4]; let d = a.drain(|x| x > 2); [a, d]", "[[1, 2], [3, 4]]"},
    {"let a = [1, 2, 3, 4]; let d = a.drain(0, 1); [a, d]", "[[2, 3, 4], [1]]"},
    {"let a = [1, 2, 3, 4]; a.retain(|x| x > 2); a", "[3, 4]"},
    {"let a = [1, 2, 3, 4]; a.chop(2); a", "[3, 4]"},
    {"let a = [1, 2, 3, 4]; a.truncate(1); a", "[1]"},
    {"let a = [1]; a.pad(3, 0); a", "[1, 0, 0]"},
    {"let a = [1, 2]; a.reverse(); a", "[2, 1]"},
    {"let a = [1, 2]; a.clear(); a", "[]"},
    {"[1, 2] + [3]", "[1, 2, 3]"},
    {"let m = #{a: 1, b: 2}; m.len()", "2"},
    {"let m = #{a: 1}; [m.get(\"a\"), m.get(\"b\")]", "[1, ()]"},
    {"let m = #{a: 1}; m.set(\"b\", 2); m", "#{\"a\": 1, \"b\": 2}"},
    {"let m = #{a: 1, b: 2}; let x = m.remove(\"a\"); [x, m]", "[1, #{\"b\": 2}]"},
    {"#{a: 1}.contains(\"a\")", "true"},
    {"#{b: 1, a: 2}.keys()", "[\"a\", \"b\"]"},
    {"#{b: 1, a: 2}.values()", "[2, 1]"},
    {"let m = #{a: 1}; m.mixin(#{a: 5, b: 2}); m", "#{\"a\": 5, \"b\": 2}"},
    {"let m = #{a: 1}; m.fill_with(#{a: 5, b: 2}); m", "#{\"a\": 1, \"b\": 2}"},
    {"#{a: 1, b: 2}.filter(|k, v| v > 1)", "#{\"b\": 2}"},
    {"let m = #{a: 1, b: 2}; m.retain(|k, v| k == \"a\"); m", "#{\"a\": 1}"},
    {"let m = #{a: 1, b: 2}; let d = m.drain(|k, v| v == 2); [m, d]", "[#{\"a\": 1}, #{\"b\": 2}]"},
    {"#{a: 1, b: [true, ()], c: \"x\"}.to_json()", "\"{\\\"a\\\":1,\\\"b\\\":[true,null],\\\"c\\\":\\\"x\\\"}\""},
    {"\"h\u00e9llo\".len()", "5"},
    {"\"h\u00e9llo\".bytes()", "6"},
    {"\"\".is_empty()", "true"},
    {"\"hello\".get(1)", "'e'"},
    {"\"hello\".get(10)", "()"},
    {"let s = \"abc\"; s.set(0, 'X'); s", "\"Xbc\""},
    {"let s = \"ab\"; s.pad(5, '*'); s", "\"ab***\""},
    {"let s = \"ab\"; s.append(12); s", "\"ab12\""},
    {"let s = \"banana\"; s.remove(\"an\"); s", "\"ba\""},
    {"let s = \"abc\"; let c = s.pop(); [c, s]", "['c', \"ab\"]"},
    {"let s = \"abcdef\"; s.truncate(2); s", "\"ab\""},
    {"let s = \"abc\"; s.clear(); s", "\"\""},
    {"\"stra\u00dfe\".to_upper()", "\"STRASSE\""},
    {"\"\u00c0\u00c9\u00ce\".to_lower()", "\"\u00e0\u00e9\u00ee\""},
    {"'a'.to_upper()", "'A'"},
    {"let s = \"\\u3000 hi \\u00a0\\n\"; s.trim(); s", "\"hi\""},
    {"\"hello\".contains(\"ell\")", "true"},
    {"\"hello\".contains('z')", "false"},
    {"\"hello\".starts_with(\"he\")", "true"},
    {"\"hello\".ends_with(\"lo\")", "true"},
    {"\"h\u00e9llo\".index_of('l')", "2"},
    {"\"hello\".index_of(\"zz\")", "-1"},
    {"\"hello\".sub_string(1, 3)", "\"ell\""},
    {"\"hello\".sub_string(-3)", "\"llo\""},
    {"\"hello\".sub_string(1..3)", "\"el\""},
    {"\"a,b,,c\".split(\",\")", "[\"a\", \"b\", \"\", \"c\"]"},
    {"\"a,b,c\".split(',', 2)", "[\"a\", \"b,c\"]"},
    {"\"  a  b \".split()", "[\"a\", \"b\"]"},
    {"\"hello\".split(2)", "[\"he\", \"llo\"]"},
    {"\"a,b,c\".split_rev(\",\")", "[\"c\", \"b\", \"a\"]"},
    {"let s = \"hello\"; s.crop(1, 3); s", "\"ell\""},
    {"let s = \"a-b-c\"; s.replace(\"-\", \"+\"); s", "\"a+b+c\""},
    {"let s = \"a-b\"; s.replace('-', '_'); s", "\"a_b\""},
    {"let n = 0; for c in \"h\u00e9llo\".chars() { n += 1; } n", "5"},
    {"\"42\".parse_int() + 1", "43"},
    {"\"ff\".parse_int(16)", "255"},
    {"\"x\".parse_int()", "error: Error parsing integer number 'x'"},
    {"\"1.5\".parse_float()", "1.5"},
    {"42.to_string()", "\"42\""},
    {"\"a\".to_debug()", "\"\\\"a\\\"\""},
    {"65.to_char()", "'A'"},
    {"(-5).abs()", "5"},
    {"(-5).sign()", "-1"},
    {"4.is_even()", "true"},
    {"max(3, 7)", "7"},
    {"min(\"b\", \"a\")", "\"a\""},
    {"max(1, 2.5)", "2.5"},
    {"2.7.floor()", "2.0"},
    {"2.5.round()", "3.0"},
    {"16.0.sqrt()", "4.0"},
    {"7.9.to_int()", "7"},
    {"3.to_float()", "3.0"},
    {"5.get_bit(2)", "true"},
    {"let x = 0; x.set_bit(3, true); x", "8"},
    {"0b110110.get_bits(1, 3)", "3"},
    {"let x = 0; x.set_bits(4, 4, 0xF); x", "240"},
    {"let n = 0; for b in 5.bits() { if b { n += 1; } } n", "2"},
    {"(1..5).contains(4)", "true"},
    {"Fn(\"abs\").name", "\"abs\""},
};

// Decimals.
const Case kDecimal[] = {
    {"parse_decimal(\"1.50\")", "1.50"},
    {"parse_decimal(\"1.5e3\")", "1500"},
    {"parse_decimal(\"abc\")", "error: Error parsing decimal number 'abc'"},
    {"parse_decimal(\"1.50\") == parse_decimal(\"1.5\")", "true"},
    {"parse_decimal(\"1.5\") < parse_decimal(\"1.51\")", "true"},
    {"parse_decimal(\"0.1\") + parse_decimal(\"0.2\")", "0.3"},
    {"parse_decimal(\"1.5\") + 1", "2.5"},
    {"2 * parse_decimal(\"1.25\")", "2.50"},
    {"parse_decimal(\"10\") / parse_decimal(\"4\")", "2.5"},
    {"parse_decimal(\"1\") / parse_decimal(\"3\")", "0.3333333333333333333333333333"},
    {"parse_decimal(\"2\") / parse_decimal(\"3\")", "0.6666666666666666666666666667"},
    {"parse_decimal(\"7.5\") % 2", "1.5"},
    {"parse_decimal(\"1\") / 0", "error: Division by zero: 1 / 0"},
    {"parse_decimal(\"79228162514264337593543950335\") + 1",
     "error: Addition overflow: 79228162514264337593543950335 + 1"},
    {"parse_decimal(\"-1.5\").abs()", "1.5"},
    {"parse_decimal(\"-1.5\").sign()", "-1"},
    {"parse_decimal(\"2.5\").round()", "2"},
    {"parse_decimal(\"3.5\").round()", "4"},
    {"parse_decimal(\"1.2345\").round(2)", "1.23"},
    {"parse_decimal(\"1.235\").round(2)", "1.24"},
    {"parse_decimal(\"1.231\").round_up(2)", "1.24"},
    {"parse_decimal(\"1.239\").round_down(2)", "1.23"},
    {"parse_decimal(\"1.225\").round_half_up(2)", "1.23"},
    {"parse_decimal(\"1.225\").round_half_down(2)", "1.22"},
    {"parse_decimal(\"-1.5\").floor()", "-2"},
    {"parse_decimal(\"-1.5\").ceiling()", "-1"},
    {"parse_decimal(\"1.5\").ceiling()", "2"},
    {"parse_decimal(\"12.9\").to_int()", "12"},
    {"5.to_decimal() + parse_decimal(\"0.5\")", "5.5"},
    {"1.5.to_decimal()", "1.5"},
    {"parse_decimal(\"1.5\") == 1.5", "false"},
    {"parse_decimal(\"2\") == 2", "true"},
};

// EXPECT rather than ASSERT lets the rest of a table run after a mismatch, and the streamed script
// names the entry that failed.
void check(const Case& c) { EXPECT_EQ(run(c.script), c.expected) << c.script; }

// Each table is one test, so a failing case is identified by its script rather than by a test
// name.
TEST(Engine, Language) {
  for (const Case& c : kLanguage) check(c);
}

// Package cases share the same engine and limits as the language cases.
TEST(Engine, Packages) {
  for (const Case& c : kPackages) check(c);
}

// Decimal expectations compare exact display text, so trailing zeros such as "2.50" versus "2.5"
// matter.
TEST(Engine, Decimal) {
  for (const Case& c : kDecimal) check(c);
}

}  // namespace
}  // namespace rhai

namespace rhai {
namespace {

// Concatenates `n` copies of `s`, and n of zero or less gives an empty string. For example,
// repeat("1,", 3) is "1,1,1,", whose trailing comma array literals accept.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Runtime limits on the shared engine. Pairs of cases put one script just inside a limit and one
// just past it. Several cases wrap the overrun in try/catch to show that limit errors end the run
// instead of reaching the catch block, unlike the import error.
TEST(Engine, Limits) {
  const Case cases[] = {
      {"let i = 0; while i < 2000000 { i += 1; } i", "error: Too many operations"},
      {"let i = 0; while i < 1000 { i += 1; } i", "1000"},
      {"loop { try { loop {} } catch { } }", "error: Too many operations"},
      {"fn f(n) { if n == 0 { 0 } else { 1 + f(n - 1) } } f(63)", "63"},
      {"fn f(n) { if n == 0 { 0 } else { 1 + f(n - 1) } } f(64)", "error: Stack overflow"},
      {"fn f(n) { f(n) } try { f(1) } catch { 0 }", "error: Stack overflow"},
      {"let s = \"x\"; loop { s += s; }", "error: Length of string too large"},
      {"let s = \"\"; s.pad(100000, 'x');", "error: Length of string too large"},
      {"let a = []; for i in 0..5000 { a.push(i); }", "error: Size of array too large"},
      {"let a = []; a.pad(4097, 0);", "error: Size of array too large"},
      {"let a = []; a.pad(4096, 0); a.len()", "4096"},
      {"let a = []; a.pad(3000, 0); let b = [a, a];", "error: Size of array too large"},
      {"let a = []; a.pad(3000, 0); let b = [[]]; b[0] = a; b.push(a);", "error: Size of array too large"},
      {"let m = #{}; for i in 0..5000 { m[`k${i}`] = i; }", "error: Size of object map too large"},
      {"let a = []; for i in 0..4000 { a = [a]; } type_of(a)", "\"array\""},
      {"let a = []; let f = || a; a.push(f); a.len()", "1"},
      {"let a = [1]; let f = || a.push(a); f.call(); f.call(); a", "[1, [1], [1, [1]]]"},
      {"let m = #{}; let f = || { m.self = m; m.len() }; f.call(); f.call()", "1"},
      {"try { import \"x\"; } catch (e) { e }", "\"Too many modules imported\""},
      {"let a = []; for i in 0..4096 { a.push(i); } a.len()", "4096"},
      {"\"abc\"[3]", "error: String index 3 out of bounds: 3 characters in the string"},
      {"\"abc\"[-4]", "error: String index -4 out of bounds: 3 characters in the string"},
  };
  // Every case runs even after one fails, and each failure is reported with its script.
  for (const Case& c : cases) check(c);
}

// Natives, operators and string indexing are charged for the size of what
// they work on, so a loop over a costly call ends within the budget: each
// loop below would take a few hundred operations if every call counted one.
TEST(Engine, CostlyCallsAreCharged) {
  // A copy rather than the shared engine, because engine() is const and the budget must be lowered
  // here without affecting other tests.
  Engine e = make_engine();
  // 100,000 operations is far above what a hundred iterations of cheap calls cost, so only
  // size-based charging can exhaust it. The last case works on 20 elements instead of about 4000,
  // stays inside the budget and returns 20.
  e.limits().max_operations = 100'000;
  const Case cases[] = {
      {"let a = []; a.pad(4096, 1); for i in 0..100 { a.sort(); }", "error: Too many operations"},
      {"let s = \"\"; s.pad(65536, 'x'); for i in 0..100 { s.index_of(\"y\"); }", "error: Too many operations"},
      {"let a = [[]]; a[0].pad(4000, \"abc\"); for i in 0..100 { a.to_json(); }",
       "error: Function not found: to_json (array)"},
      {"let m = #{a: []}; m.a.pad(4000, 1); for i in 0..100 { m.to_json(); }", "error: Too many operations"},
      {"let s = \"\"; s.pad(65536, 'x'); for i in 0..100 { s[-1]; }", "error: Too many operations"},
      {"let s = \"\"; s.pad(65536, 'x'); for i in 0..100 { s[0] = 'y'; }", "error: Too many operations"},
      {"let a = []; a.pad(4000, 1); for i in 0..100 { `${a}`; }", "error: Too many operations"},
      {"let a = []; a.pad(4000, 1); let b = a; for i in 0..100 { a == b; }", "error: Too many operations"},
      {"let a = []; a.pad(20, 1); for i in 0..100 { a.sort(); a[0] == a; `${a}`; } a.len()", "20"},
  };
  // Formats the result the same way run() does, but against the local engine with its lower
  // budget.
  for (const Case& c : cases) {
    auto r = e.eval(c.script);
    // The third case shows that to_json is not found for arrays, so only the map case exercises
    // its size charge.
    EXPECT_EQ(r ? to_display(*r, true) : "error: " + r.error().message, c.expected) << c.script;
  }
}

// These limits are checked while compiling, before any statement runs. Literal sizes come from the
// engine's array, map and string limits, and the messages quote them.
TEST(Engine, CompileLimits) {
  // 5000 elements is past the 4096 limit. The trailing comma is accepted, so the element count is
  // exactly 5000.
  std::string literal = "[" + repeat("1,", 5000) + "]";
  EXPECT_EQ(run(literal), "error: Size of array literal exceeds the maximum limit (4096)");
  // Exactly 4096 elements compiles and runs, so the bound is inclusive.
  EXPECT_EQ(run("[" + repeat("1,", 4096) + "].len()"), "4096");
  std::string map = "#{";
  // Keys k0 through k4096 are 4097 distinct properties, one more than the limit.
  for (int i = 0; i < 4097; ++i) map += "k" + std::to_string(i) + ": 1,";
  EXPECT_EQ(run(map + "}"), "error: Number of properties in object map literal exceeds the maximum limit (4096)");
  // 70,000 characters between the quotes exceed the 65,536-byte string limit.
  EXPECT_EQ(run("\"" + std::string(70000, 'x') + "\""),
            "error: Length of string literal exceeds the maximum limit (65536)");
  // Nesting: 64 levels at the top level, 32 inside functions.
  EXPECT_EQ(run(repeat("(", 40) + "1" + repeat(")", 40)), "1");
  // 70 parentheses exceed the 64 levels allowed at top level, while 40 stay under it.
  EXPECT_EQ(run(repeat("(", 70) + "1" + repeat(")", 70)), "error: Expression exceeds maximum complexity");
  // Inside a function body the allowance is 32 levels, so 20 parentheses pass here.
  EXPECT_EQ(run("fn f() { " + repeat("(", 20) + "1" + repeat(")", 20) + " } f()"), "1");
  // Forty parentheses pass at top level but fail inside a function, which shows the lower limit
  // applies there.
  EXPECT_EQ(run("fn f() { " + repeat("(", 40) + "1" + repeat(")", 40) + " } f()"),
            "error: Expression exceeds maximum complexity");
  // Each of these texts nests a different production 20,000 deep: array literal, block, unary
  // minus, addition chain and method chain. Each must be refused with the complexity error instead
  // of recursing without bound.
  EXPECT_EQ(run(repeat("[", 20000) + repeat("]", 20000)), "error: Expression exceeds maximum complexity");
  // The text has only opening braces, yet the depth limit is reached before the parser gets to its
  // end. The complexity error therefore wins over the incomplete-script one.
  EXPECT_EQ(run(repeat("{", 20000)), "error: Expression exceeds maximum complexity");
  EXPECT_EQ(run(repeat("-", 20000) + "1"), "error: Expression exceeds maximum complexity");
  // A long flat chain of additions is refused as well, not just bracketed nesting.
  EXPECT_EQ(run("1" + repeat(" + 1", 20000)), "error: Expression exceeds maximum complexity");
  EXPECT_EQ(run("let a = 0" + repeat(".abs()", 20000) + ";"), "error: Expression exceeds maximum complexity");
  // Thirty additions to 1 give 31 and stay within the limit, unlike the 20,000-long chain above.
  EXPECT_EQ(run("1" + repeat(" + 1", 30)), "31");
}

// Every recursive production counts its level before it descends, closure
// bodies and interpolated parts included, so no text takes the parser past the
// nesting limit: these would overflow the native stack otherwise.
TEST(Engine, DeepTextsAreRefusedBeforeTheyNest) {
  // Every text below must fail with exactly this message, whichever production it nests.
  const std::string kTooDeep = "error: Expression exceeds maximum complexity";
  const std::string texts[] = {
      "fn evaluate() { let f = " + repeat("|| ", 5000) + "1; 1 }",
      "let f = " + repeat("|x| ", 5000) + "1;",
      repeat("try { ", 20000) + repeat("} catch { }", 20000),
      repeat("try { } catch (e) { ", 20000) + repeat("}", 20000),
      "Fn(\"a\")" + repeat(".curry(Fn(\"a\")", 10000) + repeat(")", 10000),
      repeat("Fn(\"a\").curry(", 10000) + "1" + repeat(")", 10000),
      "let x = [0]; " + repeat("x[", 10000) + "0" + repeat("]", 10000),
      "let x = 1; " + repeat("x.max(", 10000) + "0" + repeat(")", 10000),
      "`${" + repeat("{", 10000) + "1" + repeat("}", 10000) + "}`",
      "`${`${" + repeat("[", 10000) + "1" + repeat("]", 10000) + "}`}`",
      repeat("if true { 0 } else if true { ", 10000) + repeat("}", 10000),
      repeat("switch 1 { _ => ", 10000) + "1" + repeat("}", 10000),
      "fn f() { " + repeat("-", 20000) + "1 }",
  };
  // Only the first 40 characters of each text are printed on failure, since the texts run to tens
  // of thousands of characters.
  for (const std::string& t : texts) EXPECT_EQ(run(t), kTooDeep) << t.substr(0, 40);
  // Within the limits: a closure's body nests on from where it is written.
  EXPECT_EQ(run("let f = || || || 7; f.call().call().call()"), "7");
  // Ten nested closures inside a function stay under the 32-level function limit. Forty, in the
  // next case, exceed it, so closure bodies count from their position in the enclosing function.
  EXPECT_EQ(run("fn f() { let g = " + repeat("|| ", 10) + "1; 2 } f()"), "2");
  EXPECT_EQ(run("fn f() { let g = " + repeat("|| ", 40) + "1; 2 } f()"), kTooDeep);
  // Twenty nested try blocks at top level are within 64, and the innermost 1 becomes the value of
  // each try in turn.
  EXPECT_EQ(run(repeat("try { ", 20) + "1" + repeat("} catch { }", 20)), "1");
  // Indexes nested inside indexes evaluate normally when shallow. Each inner x[0][0][0][0] is 0,
  // so the whole expression reduces to x[0][0][0][0], which is 0.
  EXPECT_EQ(run("let x = [[[[0]]]]; x[x[0][0][0][0]][0][x[0][0][0][0]][0]"), "0");
}

// A float raised to an integer power: exponents above the 32-bit range are an
// arithmetic error; below it, the sign follows the exponent's parity even
// where a double cannot hold that exponent.
TEST(Engine, FloatRaisedToAnInteger) {
  // 2147483647 is the largest 32-bit signed integer. Up to that exponent the power is computed,
  // overflowing to inf or underflowing to 0.0; one past it is an error. Negative exponents of any
  // size give zeros or infinities, never that error. The exponent 9007199254740993 is 2^53 + 1,
  // which is odd; a double would round it to the even 2^53, so the expected -1.0 shows parity is
  // taken from the integer. The i64 minimum is even, hence 1.0.
  const Case cases[] = {
      {"2.0 ** 10", "1024.0"},
      {"2.0 ** -2", "0.25"},
      {"(-2.0) ** 3", "-8.0"},
      {"2.0 ** 2147483647", "inf"},
      {"0.5 ** 2147483647", "0.0"},
      {"2.0 ** 2147483648", "error: Number raised to too large an index: 2.0 ** 2147483648"},
      {"2.0 ** 3000000000", "error: Number raised to too large an index: 2.0 ** 3000000000"},
      {"let x = 1.5; x **= 9223372036854775807; x",
       "error: Number raised to too large an index: 1.5 ** 9223372036854775807"},
      {"2.0 ** -3000000000", "0.0"},
      {"(-2.0) ** -3000000001", "-0.0"},
      {"0.0 ** -3000000000", "inf"},
      {"(-0.0) ** -3000000001", "-inf"},
      {"(-1.0) ** -9007199254740993", "-1.0"},
      {"(-1.0) ** (-9223372036854775807 - 1)", "1.0"},
      {"1.0 ** -9223372036854775807", "1.0"},
  };
  // Each case is run on the shared engine with its default limits.
  for (const Case& c : cases) check(c);
}

// Captured variables count against the size limits, each cell once, together
// with every other cell the run made: the run keeps them until it ends.
TEST(Engine, CapturedValuesCountAgainstTheLimits) {
  // Each case runs after this prefix, which puts a 65,000-byte string in s. Any second captured
  // cell holding a copy pushes the run's total past the 65,536-byte string limit, even if the
  // closure is dropped at once.
  const std::string big = "let s = \"\"; s.pad(65000, 'x'); ";
  const Case cases[] = {
      {"for i in 0..4000 { let c = s; fs.push(|| c); } fs.len()", "error: Length of string too large"},
      {"for i in 0..4000 { fs.push(Fn(\"f\").curry(s)); } fs.len()", "error: Length of string too large"},
      {"for i in 0..4000 { let c = s; let f = || c; }", "error: Length of string too large"},
      {"for i in 0..4000 { let c = s; c = [c, || c]; }", "error: Length of string too large"},
      {"for i in 0..5000 { let c = i; let f = || c; }", "error: Too many captured variables"},
      {"let f = Fn(\"f\"); for i in 0..100 { f = f.curry(f); }", "error: Size of array too large"},
      // One cell however many closures share it (each closure's binding is
      // an element of the array); a cell holding a closure does not count the
      // cells that closure captured.
      {"for i in 0..2000 { fs.push(|| s); } fs.len()", "2000"},
      {"for i in 0..2100 { fs.push(|| s); } fs.len()", "error: Size of array too large"},
      {"let g = || s; let h = || g.call(); h.call().len()", "65000"},
      // A cell is counted by what it holds now.
      {"let c = \"\"; let f = || c; for i in 0..100 { c = s; c.pad(65500, 'y'); } f.call().len()", "65500"},
      {"let a = [s]; let f = || a; a.clear(); let b = [s]; let g = || b; g.call().len() + f.call().len()", "1"},
  };
  // With s captured once, 2000 closures in fs fit under the 4096-element array limit but 2100 do
  // not. Each closure therefore weighs about two elements, its own slot plus its binding.
  for (const Case& c : cases) {
    // The prefix also declares fs, the array that several cases push closures or curried pointers
    // into.
    const std::string script = big + "let fs = []; " + c.script;
    EXPECT_EQ(run(script), c.expected) << c.script;
  }
}

// One compiled Ast is reused for several calls. Each call_fn runs the top-level statements again
// in a fresh scope, so earlier calls do not affect later ones.
TEST(Engine, CallFn) {
  auto ast = engine().compile("let top = 5; fn get() { is_def_var(\"top\") } fn add(a, b) { a + b } fn id(x) { x }");
  ASSERT_TRUE(ast);
  auto r = engine().call_fn(*ast, "add", {Dynamic::integer(2), Dynamic::integer(3)});
  ASSERT_TRUE(r);
  EXPECT_EQ(to_display(*r, true), "5");
  // The top-level `let top = 5` has run, yet get() reports false, because a script function does
  // not see the top-level scope.
  r = engine().call_fn(*ast, "get", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(to_display(*r, true), "false");
  // Lookup needs both the name and the number of arguments, so add with one argument fails. The
  // message lists the argument types.
  r = engine().call_fn(*ast, "add", {Dynamic::integer(2)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Function not found: add (i64)");
  // Only functions defined in the script are found this way. The native abs, which the engine does
  // register, gives the same not-found error.
  r = engine().call_fn(*ast, "abs", {Dynamic::integer(-2)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Function not found: abs (i64)");
  // The top-level throw runs before f could be called, so the call fails with the thrown value's
  // message rather than returning 1.
  auto failing = engine().compile("throw \"top\"; fn f() { 1 }");
  ASSERT_TRUE(failing);
  r = engine().call_fn(*failing, "f", {});
  ASSERT_FALSE(r);
  // to_string appends the position, here the start of the script where the throw statement stands.
  EXPECT_EQ(r.error().to_string(), "top (line 1, position 1)");
  // A closure's captured value comes back flattened.
  auto shared = engine().compile("fn f() { let x = [1]; let g = || x.push(2); g.call(); x }");
  ASSERT_TRUE(shared);
  r = engine().call_fn(*shared, "f", {});
  ASSERT_TRUE(r);
  // The type tag is checked directly as well as the displayed text.
  EXPECT_FALSE(r->is(Dynamic::Type::Shared));
  EXPECT_EQ(to_display(*r, true), "[1, 2]");
}

}  // namespace
}  // namespace rhai

namespace rhai {
namespace {

// Mutated scripts end in a value or an error within the budget; under the
// sanitizers this also checks that no mutation reads or leaks memory.
TEST(Engine, MutatedScriptsEndInAResultOrAnError) {
  // This test uses its own copy of the engine with a 20,000-operation budget, so each of the
  // 20,000 mutants ends quickly, including infinite loops.
  Engine e = make_engine();
  e.limits().max_operations = 20'000;
  // Every table's script is a starting point, so mutations begin from texts that already parse and
  // run.
  std::vector<std::string> seeds;
  for (const Case& c : kLanguage) seeds.push_back(c.script);
  for (const Case& c : kPackages) seeds.push_back(c.script);
  for (const Case& c : kDecimal) seeds.push_back(c.script);
  // These fragments are spliced in by insertion. The brackets, operators, keywords and literals
  // tend to leave constructs half-open or unbalanced, or to introduce numbers at the edge of i64.
  static const char* kPieces[] = {"(",
                                  ")",
                                  "[",
                                  "]",
                                  "{",
                                  "}",
                                  "#{",
                                  "|",
                                  "||",
                                  ",",
                                  ";",
                                  ".",
                                  "?.",
                                  "..",
                                  "=",
                                  "+=",
                                  "let x = ",
                                  "x",
                                  "fn f(a) { a }",
                                  "f(",
                                  "this",
                                  "loop",
                                  "break",
                                  "`${",
                                  "\"",
                                  "'",
                                  "0",
                                  "-1",
                                  "9223372036854775807",
                                  "[1,2]",
                                  ".push(x)",
                                  ".map(|v| v)",
                                  "return",
                                  "throw",
                                  "try",
                                  "catch",
                                  "if",
                                  "else",
                                  "while",
                                  "for x in ",
                                  "switch",
                                  "=>",
                                  "_"};
  // A fixed nonzero seed makes every run mutate the same scripts, so a failure can be reproduced.
  // The state must not be zero, since the shift-xor steps would then keep it zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  // Each call scrambles the state with three shift-xor steps and reduces it modulo `bound`. Every
  // caller passes a positive bound: a table size, a length plus one, or a small constant.
  auto next = [&state](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  // 20,000 mutants, each made from one randomly chosen seed with one to four edits.
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[next(seeds.size())];
    int edits = 1 + static_cast<int>(next(4));
    for (int k = 0; k < edits; ++k) {
      // Positions run from 0 to s.size(), so an insertion may append; for "ab", `at` is 0, 1 or 2.
      // The erase and overwrite branches below check `at` against the end themselves.
      std::size_t at = s.empty() ? 0 : next(s.size() + 1);
      switch (next(3)) {
        case 0: s.insert(at, kPieces[next(std::size(kPieces))]); break;
        case 1:
          // Removes one to four characters. std::string::erase clips a count that runs past the
          // end.
          if (at < s.size()) s.erase(at, 1 + next(4));
          break;
        default:
          // Writes any byte value, including NUL and bytes that break UTF-8 sequences.
          if (at < s.size()) s[at] = static_cast<char>(next(256));
          break;
      }
    }
    // The script may be anything, valid or not. The only requirement is that eval returns.
    auto r = e.eval(s);
    if (!r) {
      // A successful value is accepted whatever it is, but a failure must carry a non-empty
      // message.
      EXPECT_FALSE(r.error().message.empty()) << s;
    }
  }
}

}  // namespace
}  // namespace rhai
