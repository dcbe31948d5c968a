/*
 * Tests evaluating provider scripts through `evaluate` and `run_methods`, and converting values in
 * both directions. Most tests run a script under the fixed provider path `kGeo` and compare a
 * printed rendering of the result, or the full error text, with the expected string. The cases
 * cover result conversion and its refusals, nesting depth, message order, the call convention,
 * method chains, the regex host functions, and sharing the one engine across threads.
 */
#include "src/extension/provider/eval/eval.h"
#include "src/extension/provider/eval/eval_internal.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/limits.h"

namespace quorrel::extension::provider::eval {
namespace {

using interpreter::value::Fields;

// Builds a declaration with inline script text, no script file and the given result type name. The
// type name only shows up in refusal messages.
ProviderDecl with_script(std::string script, std::string result_type = "string") {
  ProviderDecl d;
  d.result_type.type_name = std::move(result_type);
  d.implementation = Implementation{std::move(script), std::nullopt};
  return d;
}

// The smallest type meeting `evaluate`'s constraint: only a `path` member that converts to a span
// of strings.
struct Call {
  std::vector<std::string> path;
};

// Names the provider `geo::country` in every message below.
const Call kGeo{{"geo", "country"}};

std::string show(const std::expected<Value, EvalError>& r);

// Prints a value in the form the expectations use; sets and records end every element with a
// comma. Records print in the field container's iteration order, which the cases expect sorted by
// key.
std::string show_value(const Value& v) {
  using Tag = Value::Tag;
  switch (v.tag()) {
    case Tag::Null: return "null";
    case Tag::Bool: return *v.as_bool() ? "true" : "false";
    case Tag::Long: return std::to_string(*v.as_long());
    case Tag::Decimal: return "decimal(" + *v.as_decimal() + ")";
    case Tag::String: return "\"" + *v.as_string() + "\"";
    case Tag::Entity: return "entity(" + v.as_entity()->entity_type + ", " + v.as_entity()->id + ")";
    case Tag::Set: {
      std::string s = "set[";
      for (const Value& e : *v.as_set()) s += show_value(e) + ",";
      return s + "]";
    }
    case Tag::Record: {
      std::string s = "record{";
      for (const auto& [k, e] : *v.as_record()) s += k + ":" + show_value(e) + ",";
      return s + "}";
    }
  }
  return "?";
}

std::string show(const std::expected<Value, EvalError>& r) {
  return r ? show_value(*r) : "error: " + r.error().message;
}

// Runs `evaluate` with the default "string" result type, so refusal messages end "where its
// declaration says string".
std::string eval_script(const std::string& script, std::vector<Value> args = {}) {
  return show(evaluate(kGeo, with_script(script), std::move(args)));
}

// Each case pairs a script with the printed result or the full error. The empty function body
// yields unit, which is null. `parse_decimal` of "1.5e30` fails inside the script, not in
// conversion. Closures that capture variables convert like plain values. The two-million-step loop
// runs over the one-million operation limit.
TEST(ProviderEval, ScriptResultsConvert) {
  struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"fn evaluate() {}", "null"},
      {"fn evaluate() { true }", "true"},
      {"fn evaluate() { 42 }", "42"},
      {"fn evaluate() { \"US\" }", "\"US\""},
      {"fn evaluate() { parse_decimal(\"1.5\") }", "decimal(1.5)"},
      {"fn evaluate() { parse_decimal(\"1.5e30\") }",
       "error: provider `geo::country`: script error calling `evaluate`: Error parsing decimal number '1.5e30' (line 1, position 17)"},
      {"fn evaluate() { parse_decimal(\"12.50\") }", "decimal(12.50)"},
      {"fn evaluate() { 1.5 }",
       "error: provider `geo::country`: script returned an unsupported value type: a floating-point number where its "
       "declaration says string"},
      {"fn evaluate() { ['a'] }",
       "error: provider `geo::country`: script returned an unsupported value type: a character at `[0]` where its "
       "declaration says string"},
      {"fn evaluate() { [\"a\", 'b'] }",
       "error: provider `geo::country`: script returned an unsupported value type: a character at `[1]` where its "
       "declaration says string"},
      {"fn evaluate() { #{a: [1, 2.0]} }",
       "error: provider `geo::country`: script returned an unsupported value type: a floating-point number at `.a[1]` "
       "where its declaration says string"},
      {"fn evaluate() { Fn(\"evaluate\") }",
       "error: provider `geo::country`: script returned an unsupported value type: a function pointer where its "
       "declaration says string"},
      {"fn evaluate() { 1..2 }",
       "error: provider `geo::country`: script returned an unsupported value type: a range where its declaration says "
       "string"},
      {"fn evaluate() { [\"a\", 1] }", "set[\"a\",1,]"},
      {"fn evaluate() { #{a: 1, b: [1, 2]} }", "record{a:1,b:set[1,2,],}"},
      {"fn evaluate() { \"User::\\\"alice\\\"\" }", "\"User::\"alice\"\""},
      {"fn evaluate() { let x = 1; let f = || x += 41; f.call(); x }", "42"},
      {"fn evaluate() { let x = [1]; let f = || x; f.call() }", "set[1,]"},
      {"fn evaluate() { let i = 0; while i < 2000000 { i += 1; } i }",
       "error: provider `geo::country`: script error calling `evaluate`: Too many operations (line 1, position 46)"},
  };
  // The script is streamed on failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(eval_script(c.script), c.expected) << c.script;
}

// Script values may nest as deep as the size limits allow; results nest no
// deeper than the system's nesting limit.
TEST(ProviderEval, ResultsNestUpToTheSystemLimit) {
  // Wraps an empty array `levels` times. With `kMaxNesting` wrappers the innermost array sits at
  // depth `kMaxNesting` and converts, while one more is refused; the expected text shows the limit
  // as 1000.
  auto nested = [](std::size_t levels) {
    return with_script("fn evaluate() { let a = []; for i in 0..(" + std::to_string(levels) + ") { a = [a]; } a }");
  };
  auto r = evaluate(kGeo, nested(quorrel::kMaxNesting), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag(), Value::Tag::Set);
  EXPECT_EQ(show(evaluate(kGeo, nested(quorrel::kMaxNesting + 1), {})),
            "error: provider `geo::country`: script returned an unsupported value type: a value nested deeper than "
            "1000 levels where its declaration says string");
}

// Each value is checked twice: `type_of` shows what the script receives, and the identity script
// shows what comes back.
TEST(ProviderEval, ValuesReachTheScript) {
  const char* identity = "fn evaluate(x) { x }";
  const char* kind = "fn evaluate(x) { type_of(x) }";
  struct {
    Value value;
    const char* type;
    const char* back;
  } cases[] = {
      {Value::null(), "()", "null"},
      {Value::boolean(true), "bool", "true"},
      {Value::long_value(-7), "i64", "-7"},
      {Value::decimal("1.50"), "decimal", "decimal(1.50)"},
      {Value::decimal("1.5e3"), "decimal", "decimal(1500)"},
      {Value::decimal("abc"), "string", "\"abc\""},
      {Value::decimal("1e400"), "string", "\"1e400\""},
      {Value::decimal("1234567890123456789012345678901"), "string", "\"1234567890123456789012345678901\""},
      {Value::decimal(""), "string", "\"\""},
      {Value::string("hi"), "string", "\"hi\""},
      {Value::entity("User", "alice"), "string", "\"User::\"alice\"\""},
      {Value::entity("Ns::Doc", "a\"b"), "string", "\"Ns::Doc::\"a\\\"b\"\""},
      {Value::set({Value::long_value(1), Value::long_value(1), Value::string("x")}), "array", "set[1,1,\"x\",]"},
      {Value::record(Fields{{"b", Value::long_value(2)}, {"a", Value::boolean(false)}}), "map", "record{a:false,b:2,}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eval_script(kind, {c.value}), std::string("\"") + c.type + "\"") << show_value(c.value);
    EXPECT_EQ(eval_script(identity, {c.value}), c.back) << show_value(c.value);
  }
  // A record holding a set round-trips to a value equal to the original.
  Value record = Value::record(Fields{{"b", Value::long_value(2)}, {"a", Value::set({Value::string("x")})}});
  auto back = evaluate(kGeo, with_script(identity), {record});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
  // "0.1e1" takes the scientific parse and comes back as the decimal's own text, "1".
  EXPECT_EQ(dynamic_to_value(value_to_dynamic(Value::decimal("0.1e1"))), Value::decimal("1"));
}

// Runs each stage of failure in order: missing implementation, unresolved script file, compile
// error, script error, refused result. `run_methods` with no steps still runs the first three
// checks.
TEST(ProviderEval, MessagesInCheckOrder) {
  ProviderDecl none;
  EXPECT_EQ(show(evaluate(kGeo, none, {})),
            "error: provider `geo::country` has no `implementation`; cannot evaluate it at authorize time");
  EXPECT_EQ(
      show(run_methods("geo::country", none, Value::null(), {})),
      "error: provider `geo::country` has a method chain but no `implementation`; its methods cannot be evaluated");
  ProviderDecl file_only;
  file_only.implementation = Implementation{std::nullopt, "geo.rhai"};
  const std::string no_script =
      "error: provider `geo::country`: rhai implementation has no script (a `scriptFile` reference was not "
      "resolved \u2014 load the declarations with `from_json_file`)";
  EXPECT_EQ(show(evaluate(kGeo, file_only, {})), no_script);
  EXPECT_EQ(show(run_methods("geo::country", file_only, Value::null(), {})), no_script);
  ProviderDecl bad = with_script("fn evaluate( {");
  EXPECT_EQ(show(evaluate(kGeo, bad, {})),
            "error: provider `geo::country`: script compile error: Expecting a parameter name (line 1, position 14)");
  EXPECT_EQ(show(run_methods("geo::country", bad, Value::null(), {})),
            "error: provider `geo::country`: script compile error: Expecting a parameter name (line 1, position 14)");
  EXPECT_EQ(eval_script("fn evaluate() { throw \"no\"; }"),
            "error: provider `geo::country`: script error calling `evaluate`: no (line 1, position 17)");
  std::vector<MethodStep> steps{{"m", {}}};
  // `m` is not in `decl.methods`, so the message says the method is not declared instead of naming
  // a type.
  EXPECT_EQ(show(run_methods("geo::country", with_script("fn m(x) { 1.5 }"), Value::null(), steps)),
            "error: provider `geo::country`: method `m` returned an unsupported value type: a floating-point number "
            "(the method is not declared)");
  EXPECT_EQ(
      show(run_methods("geo::country", with_script("fn m(x) { x.nope() }"), Value::null(), steps)),
      "error: provider `geo::country`: script error calling method `m`: Function not found: nope (()) (line 1, position 12)");
}

// A refused result names what the script returned and what the declaration
// says, as a result of the wrong supported type does.
TEST(ProviderEval, RefusedResultsNameBothTypes) {
  // Both the refused part and the declared type name appear in the message.
  EXPECT_EQ(show(evaluate(kGeo, with_script("fn evaluate() { 10.0 }", "integer"), {})),
            "error: provider `geo::country`: script returned an unsupported value type: a floating-point number where "
            "its declaration says integer");
  // The declared text comes from `display_name`, which for "Long" adds a note that the name means
  // text.
  EXPECT_EQ(show(evaluate(kGeo, with_script("fn evaluate() { 10.0 }", "Long"), {})),
            "error: provider `geo::country`: script returned an unsupported value type: a floating-point number where "
            "its declaration says string (the type name `Long` means text)");
  // A declared method result type appears in the message when that method's result is refused.
  ProviderDecl typed = with_script("fn m(x) { 'c' }");
  typed.methods["m"].result_type.type_name = "decimal";
  EXPECT_EQ(show(run_methods("geo::country", typed, Value::null(), std::vector<MethodStep>{{"m", {}}})),
            "error: provider `geo::country`: method `m` returned an unsupported value type: a character where its "
            "declaration says decimal");
}

// Covers what the call convention allows and refuses: visibility, arity, which functions can be
// called, imports, size, recursion and nesting limits.
TEST(ProviderEval, CallConvention) {
  // Top-level variables are not visible inside functions.
  EXPECT_EQ(
      eval_script("let top = 1; fn evaluate() { top }"),
      "error: provider `geo::country`: script error calling `evaluate`: Variable not found: top (line 1, position 30)");
  // A failing top-level statement fails every call.
  EXPECT_EQ(
      eval_script("let x = 1 / 0; fn evaluate() { 1 }"),
      "error: provider `geo::country`: script error calling `evaluate`: Division by zero: 1 / 0 (line 1, position 11)");
  // The function must take as many parameters as there are arguments.
  EXPECT_EQ(eval_script("fn evaluate(a) { a }"),
            "error: provider `geo::country`: script error calling `evaluate`: Function not found: evaluate ()");
  // Two arguments fill two parameters in order, giving 2 + 3 = 5.
  EXPECT_EQ(eval_script("fn evaluate(a, b) { a + b }", {Value::long_value(2), Value::long_value(3)}), "5");
  // Packages and host functions cannot be the called function.
  EXPECT_EQ(show(run_methods("p", with_script(""), Value::long_value(-1), std::vector<MethodStep>{{"abs", {}}})),
            "error: provider `p`: script error calling method `abs`: Function not found: abs (i64)");
  // An import fails when it runs, not when the script compiles.
  EXPECT_EQ(eval_script("fn unused() { import \"m\"; } fn evaluate() { 1 }"), "1");
  EXPECT_EQ(
      eval_script("fn evaluate() { import \"m\"; 1 }"),
      "error: provider `geo::country`: script error calling `evaluate`: Too many modules imported (line 1, position 17)");
  // The literal reads "[1,,,..." with 9,999 commas. Only the first 60 characters of the message
  // are compared, enough to see that compiling failed.
  EXPECT_EQ(eval_script("fn evaluate() { [" + std::string(5000 * 2, ',').replace(0, 1, "1") + "] }").substr(0, 60),
            "error: provider `geo::country`: script compile error: Unexpe");
  std::string big = "fn evaluate() { [";
  for (int i = 0; i < 5000; ++i) big += "1,";
  big += "] }";
  // 5,000 elements exceed the 4,096-element array limit, and the engine refuses the literal while
  // compiling.
  EXPECT_EQ(
      eval_script(big),
      "error: provider `geo::country`: script compile error: Size of array literal exceeds the maximum limit (4096) (line 1, position 17)");
  // Unbounded recursion hits the call-depth limit as a stack overflow, not as a crash.
  EXPECT_EQ(eval_script("fn f(n) { f(n + 1) } fn evaluate() { f(0) }"),
            "error: provider `geo::country`: script error calling `evaluate`: Stack overflow (line 1, position 11)");
  // Nesting is refused before the parser descends, closure bodies included.
  std::string nested = "fn evaluate() { let f = ";
  // 5,000 nested closure openers; the parser stops well before the end of the text.
  for (int i = 0; i < 5000; ++i) nested += "|| ";
  EXPECT_EQ(
      eval_script(nested + "1; 1 }"),
      "error: provider `geo::country`: script compile error: Expression exceeds maximum complexity (line 1, position 121)");
}

// The top-level counter runs again before each call, so no call can see another's state.
TEST(ProviderEval, MethodChains) {
  // The top-level statements run before each call; a counter in them never
  // carries over.
  ProviderDecl d = with_script(
      "let calls = 0; calls += 1;"
      "fn evaluate(a, b) { a + b }"
      "fn m1(x, y) { x * y }"
      "fn m2(x) { `${x}!` }");
  // `evaluate(2, 3)` gives 5; `m1` then gets 5 and 10 and gives 50, and `m2` turns that into
  // "50!".
  auto v = evaluate(kGeo, d, {Value::long_value(2), Value::long_value(3)});
  ASSERT_TRUE(v);
  std::vector<MethodStep> steps{{"m1", {Value::long_value(10)}}, {"m2", {}}};
  EXPECT_EQ(show(run_methods("geo::country", d, *v, steps)), "\"50!\"");
  // An empty chain returns its input after the checks pass.
  EXPECT_EQ(show(run_methods("geo::country", d, Value::string("same"), {})), "\"same\"");
  // A missing second step stops the chain before the third.
  ProviderDecl partial = with_script("fn a(x) { x + 1 } fn c(x) { throw \"never\"; }");
  std::vector<MethodStep> three{{"a", {}}, {"b", {}}, {"c", {}}};
  // `a` makes 2, `b` is not found, and `c`'s throw is never reached.
  EXPECT_EQ(show(run_methods("p", partial, Value::long_value(1), three)),
            "error: provider `p`: script error calling method `b`: Function not found: b (i64)");
  // Undeclared methods are called when the script has them; declared result
  // types are not checked.
  ProviderDecl typed = with_script("fn evaluate() { \"text\" } fn extra(x) { x.len() }");
  // The declared "integer" does not stop the string result.
  typed.result_type.type_name = "integer";
  EXPECT_EQ(show(evaluate(kGeo, typed, {})), "\"text\"");
  EXPECT_EQ(show(run_methods("geo::country", typed, Value::string("abc"), std::vector<MethodStep>{{"extra", {}}})),
            "3");
}

// "banana" holds three a's. The empty pattern counts one match per character boundary, 4 for "abc"
// and 3 for the two two-byte characters. "a*" on "baaa" counts the empty match at 0 and then
// "aaa". An invalid pattern gives false, "" or 0. The x{1000}{1000} pattern also gives 0, since
// "abc" holds no x.
TEST(ProviderEval, RegexHostFunctions) {
  struct {
    const char* call;
    const char* expected;
  } cases[] = {
      {"regex_is_match(\"^a+$\", \"aaa\")", "true"}, {"regex_is_match(\"^a+$\", \"aab\")", "false"},
      {"regex_is_match(\"(\", \"(\")", "false"},     {"regex_find(\"[0-9]+\", \"ab12cd345\")", "\"12\""},
      {"regex_find(\"z\", \"abc\")", "\"\""},        {"regex_find(\"(\", \"abc\")", "\"\""},
      {"regex_count(\"a\", \"banana\")", "3"},       {"regex_count(\"\", \"abc\")", "4"},
      {"regex_count(\"\", \"\u00e9\u00e9\")", "3"},  {"regex_count(\"a*\", \"baaa\")", "2"},
      {"regex_count(\"(\", \"abc\")", "0"},          {"regex_count(\"x{1000}{1000}\", \"abc\")", "0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eval_script(std::string("fn evaluate() { ") + c.call + " }"), c.expected) << c.call;
  // The host functions are registered only for (string, string), so an integer pattern finds no
  // overload.
  EXPECT_EQ(
      eval_script("fn evaluate() { regex_count(1, \"a\") }"),
      "error: provider `geo::country`: script error calling `evaluate`: Function not found: regex_count (i64, string) (line 1, position 17)");
}

// Four threads each run 20 evaluations at once and record the engine's address. Every address must
// match, and each result must equal the sum of squares below n. For t = 0, n = 100 gives 0² + … +
// 99² = 328350.
TEST(ProviderEval, ThreadsShareOneEngine) {
  const rhai::Engine* seen[4] = {};
  std::string results[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &seen, &results] {
      seen[t] = &engine();
      for (int i = 0; i < 20; ++i)
        results[t] =
            eval_script("fn evaluate(n) { let a = []; for i in 0..n { a.push(i * i); } a.reduce(|s, x| s + x, 0) }",
                        {Value::long_value(100 + t)});
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    // Recomputes each thread's expected sum on the host, for n = 100 + t.
    std::int64_t n = 100 + t, sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += i * i;
    EXPECT_EQ(results[t], std::to_string(sum));
  }
}

}  // namespace
}  // namespace quorrel::extension::provider::eval
