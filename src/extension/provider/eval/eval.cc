/*
 * Runs a provider's script in one shared script engine and converts values across the boundary in
 * both directions. `compile` checks the declaration and parses the script text. `evaluate_path`
 * then calls the script's `evaluate`, and `run_methods` threads a value through a chain of script
 * functions. Arguments go in through `value_to_dynamic`, and results come back through
 * `dynamic_to_value`. When a result is refused, `unsupported_reason` walks it again to name the
 * offending part. The engine is built once by `build_engine`, which adds the packages, the limits
 * and the RE2-backed host functions, and is only read after that.
 */
#include "src/extension/provider/eval/eval.h"
#include "src/extension/provider/eval/eval_internal.h"

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "platform/base/limits.h"
#include "platform/base/try.h"
#include "platform/base/utf8.h"

namespace quorrel::extension::provider::eval {
namespace {

// Wraps a message as the error side of an `std::expected`, so any function here can `return
// fail(...)` whatever its success type.
std::unexpected<EvalError> fail(std::string message) { return std::unexpected(EvalError{std::move(message)}); }

using rhai::Dynamic;

// Registers the standard packages first and sets the limits before adding the host functions. A
// zero `max_modules` makes any `import` fail when it runs, and `max_call_levels` turns runaway
// recursion into a stack overflow error.
rhai::Engine build_engine() {
  rhai::Engine e;
  rhai::register_core_package(e);
  rhai::register_logic_package(e);
  rhai::register_basic_math_package(e);
  rhai::register_basic_array_package(e);
  rhai::register_basic_map_package(e);
  rhai::register_bit_field_package(e);
  rhai::register_more_string_package(e);
  rhai::Limits& l = e.limits();
  l.max_operations = 1'000'000;
  l.max_call_levels = 64;
  l.max_modules = 0;
  l.max_string_size = 65'536;
  l.max_array_size = 4'096;
  l.max_map_size = 4'096;
  register_host_functions(e);
  return e;
}

// Counts successive non-overlapping matches from left to right. After an
// empty match the search resumes one character further on, and an empty
// match where the previous match ended is not counted.
std::int64_t count_matches(const RE2& re, std::string_view text) {
  // `last_end` starts at npos so the first empty match, even at offset 0, is always counted.
  std::int64_t count = 0;
  std::size_t pos = 0;
  std::size_t last_end = std::string_view::npos;
  // Steps past one UTF-8 character so an empty match never lands inside a multibyte sequence. When
  // decoding fails (length 0) it steps a single byte, so the loop still advances. Example: in "éé"
  // (4 bytes) the empty pattern matches at 0, 2 and 4, giving 3.
  auto next_char = [&](std::size_t p) {
    char32_t cp;
    std::size_t len = quorrel::decode_utf8_at(text, p, cp);
    return p + (len == 0 ? 1 : len);
  };
  // `<=` lets an empty match at the very end of the text be found, so the empty pattern on "abc"
  // counts 4: offsets 0, 1, 2 and 3.
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    // `m` points into `text`, so the pointer difference is the match's byte offset.
    std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    std::size_t end = start + m.size();
    // An empty match right where the last match ended is skipped. Example: "a*" on "baaa" counts
    // the empty match at 0, then "aaa" ending at 4; the empty match at 4 is skipped and the count
    // is 2.
    if (start == end && end == last_end) {
      if (pos >= text.size()) break;
      pos = next_char(pos);
      continue;
    }
    ++count;
    last_end = end;
    if (start == end) {
      if (end >= text.size()) break;
      pos = next_char(end);
    } else {
      pos = end;
    }
  }
  return count;
}

// Joins the path segments with "::": {"geo", "country"} gives "geo::country", and an empty path
// gives "".
std::string provider_name(std::span<const std::string> path) {
  std::string name;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) name += "::";
    name += path[i];
  }
  return name;
}

// Checks the declaration and compiles the script: the first three checks
// shared by `evaluate` and `run_methods`.
[[nodiscard]] std::expected<rhai::Ast, EvalError> compile(std::string_view name, const ProviderDecl& decl,
                                                          const char* no_implementation) {
  // The caller's text follows the name after a space, so `evaluate` and `run_methods` report a
  // missing implementation in their own words.
  if (!decl.implementation) return fail("provider `" + std::string(name) + "` " + no_implementation);
  if (!decl.implementation->script)
    return fail("provider `" + std::string(name) +
                "`: rhai implementation has no script (a `scriptFile` reference was not resolved "
                "\u2014 load the declarations with `from_json_file`)");
  // The script is parsed on every call; the engine's parse-time limits (array literal size,
  // expression complexity) are reported here as a compile error.
  auto ast = engine().compile(*decl.implementation->script);
  if (!ast) return fail("provider `" + std::string(name) + "`: script compile error: " + ast.error().to_string());
  return std::move(*ast);
}

}  // namespace

const rhai::Engine& engine() {
  // ENGINE: built once, on first use; a function-local static is initialised
  // exactly once even when several threads arrive at the same time.
  static const rhai::Engine ENGINE = build_engine();
  return ENGINE;
}

void register_host_functions(rhai::Engine& e) {
  using rhai::Arg;
  // Each host function takes the pattern first and the text second. `RE2::Quiet` keeps a bad
  // pattern from being logged; it is only reported through `ok()`. `PartialMatch` succeeds on a
  // match anywhere in the text, so a whole-text test needs ^ and $.
  e.register_fn("regex_is_match", {Arg::String, Arg::String},
                [](rhai::NativeCall&, std::span<Dynamic> a) -> rhai::Result<Dynamic> {
                  RE2 re(a[0].as_string(), RE2::Quiet);
                  if (!re.ok()) return Dynamic::boolean(false);
                  return Dynamic::boolean(RE2::PartialMatch(a[1].as_string(), re));
                });
  e.register_fn("regex_find", {Arg::String, Arg::String},
                [](rhai::NativeCall&, std::span<Dynamic> a) -> rhai::Result<Dynamic> {
                  // Returns the leftmost match's text, and "" both when nothing matches and when
                  // the pattern is invalid.
                  RE2 re(a[0].as_string(), RE2::Quiet);
                  if (!re.ok()) return Dynamic::string("");
                  const std::string& text = a[1].as_string();
                  re2::StringPiece m;
                  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return Dynamic::string("");
                  return Dynamic::string(std::string(m.data(), m.size()));
                });
  // Unlike the two functions above, counting walks the text repeatedly, so it is delegated to
  // `count_matches`; an invalid pattern gives 0.
  e.register_fn("regex_count", {Arg::String, Arg::String},
                [](rhai::NativeCall&, std::span<Dynamic> a) -> rhai::Result<Dynamic> {
                  RE2 re(a[0].as_string(), RE2::Quiet);
                  if (!re.ok()) return Dynamic::integer(0);
                  return Dynamic::integer(count_matches(re, a[1].as_string()));
                });
}

Dynamic value_to_dynamic(const Value& value) {
  using Tag = Value::Tag;
  switch (value.tag()) {
    case Tag::Null: return Dynamic();
    case Tag::Bool: return Dynamic::boolean(*value.as_bool());
    case Tag::Long: return Dynamic::integer(*value.as_long());
    // Plain parsing is tried first; the scientific parser is only tried when the text holds an e
    // or E. Example: "1.5e3" becomes decimal 1500, while "abc" and "1e400" fail both parses and
    // reach the script as strings.
    case Tag::Decimal: {
      const std::string& text = *value.as_decimal();
      auto d = rhai::Decimal::parse(text);
      if (!d && text.find_first_of("eE") != std::string::npos) d = rhai::Decimal::parse_scientific(text);
      if (d) return Dynamic::decimal(*d);
      return Dynamic::string(text);
    }
    case Tag::String: return Dynamic::string(*value.as_string());
    case Tag::Entity: return Dynamic::string(*interpreter::value::value_uid_string(value));
    // Set elements keep their stored order, and duplicates are passed on as array items.
    case Tag::Set: {
      rhai::Array items;
      items.reserve(value.as_set()->size());
      for (const Value& v : *value.as_set()) items.push_back(value_to_dynamic(v));
      return Dynamic::array(std::move(items));
    }
    case Tag::Record: {
      rhai::Map m;
      for (const auto& [k, v] : *value.as_record()) m.emplace(k, value_to_dynamic(v));
      return Dynamic::map(std::move(m));
    }
  }
  // Reached only for a tag value that no case names; it gives unit.
  return Dynamic();
}

namespace {

std::optional<Value> to_value(const Dynamic& dyn, std::size_t depth) {
  // Script values may nest as deep as the array and map size limits allow;
  // the system's values nest no deeper than its one nesting limit, which the
  // walks over them rely on.
  if (depth > quorrel::kMaxNesting) return std::nullopt;
  // `flat()` reads through a shared cell to the value it holds, so closure-captured variables
  // convert like plain ones.
  const Dynamic& d = dyn.flat();
  using T = Dynamic::Type;
  switch (d.type()) {
    case T::Unit: return Value::null();
    case T::Bool: return Value::boolean(d.as_bool());
    case T::Int: return Value::long_value(d.as_int());
    // The decimal's own text is kept, so "12.50" comes back with its trailing zero.
    case T::Decimal: return Value::decimal(d.as_decimal().to_string());
    case T::String: return Value::string(d.as_string());
    // An array becomes a set without removing duplicates. The first refused element makes the
    // whole conversion fail.
    case T::Array: {
      interpreter::value::SetItems items;
      items.reserve(d.as_array().size());
      for (const Dynamic& e : d.as_array()) {
        auto v = to_value(e, depth + 1);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      return Value::set(std::move(items));
    }
    case T::Map: {
      interpreter::value::Fields fields;
      for (const auto& [k, e] : d.as_map()) {
        auto v = to_value(e, depth + 1);
        if (!v) return std::nullopt;
        fields.emplace(k, std::move(*v));
      }
      return Value::record(std::move(fields));
    }
    case T::Float:
    case T::Char:
    case T::FnPtr:
    case T::Range:
    case T::Shared:  // flat() never gives a cell
      return std::nullopt;
  }
  return std::nullopt;
}

// The first part of a script value that `to_value` refuses, in the order it
// converts, as "a floating-point number at `.a[1]`"; none when it refuses
// nothing. Called only after a refusal, so the walk costs nothing on the way
// to a decision; it stops at the same depth as `to_value`.
std::optional<std::string> unsupported_part(const Dynamic& dyn, std::size_t depth, std::string& path) {
  // The check comes before any other, so a too-deep value reports nesting even if a refused type
  // lies below it.
  if (depth > quorrel::kMaxNesting) {
    return "a value nested deeper than " + std::to_string(quorrel::kMaxNesting) + " levels";
  }
  const Dynamic& d = dyn.flat();
  auto at = [&](std::string_view what) {
    return path.empty() ? std::string(what) : std::string(what) + " at `" + path + "`";
  };
  using T = Dynamic::Type;
  switch (d.type()) {
    case T::Unit:
    case T::Bool:
    case T::Int:
    case T::Decimal:
    case T::String: return std::nullopt;
    case T::Array: {
      // The path is cut back to `length` after each child, so the next sibling's path starts from
      // the parent. This gives `.a[1]` for #{a: [1, 2.0]}.
      const std::size_t length = path.size();
      for (std::size_t i = 0; i < d.as_array().size(); ++i) {
        path += "[" + std::to_string(i) + "]";
        if (auto part = unsupported_part(d.as_array()[i], depth + 1, path)) return part;
        path.resize(length);
      }
      return std::nullopt;
    }
    case T::Map: {
      const std::size_t length = path.size();
      for (const auto& [k, e] : d.as_map()) {
        path += "." + k;
        if (auto part = unsupported_part(e, depth + 1, path)) return part;
        path.resize(length);
      }
      return std::nullopt;
    }
    case T::Float: return at("a floating-point number");
    case T::Char: return at("a character");
    case T::FnPtr: return at("a function pointer");
    case T::Range: return at("a range");
    case T::Shared: return at("a shared value");  // flat() never gives a cell
  }
  return std::nullopt;
}

// Why a script value has no `Value`: the refused part and the type the
// declaration expects, for the message after the fixed "returned an
// unsupported value type".
std::string unsupported_reason(const Dynamic& value, const ParamType* declared) {
  std::string path;
  // "a value" covers the case where the walk finds no refused part.
  std::string what = unsupported_part(value, 0, path).value_or("a value");
  // `run_methods` passes null for a method absent from `decl.methods`.
  if (!declared) return ": " + what + " (the method is not declared)";
  return ": " + what + " where its declaration says " + declared->display_name();
}

}  // namespace

// Conversion starts at depth 0, so a result may nest exactly `kMaxNesting` levels.
std::optional<Value> dynamic_to_value(const Dynamic& value) { return to_value(value, 0); }

std::expected<Value, EvalError> detail::evaluate_path(std::span<const std::string> path, const ProviderDecl& decl,
                                                      std::vector<Value> args) {
  std::string name = provider_name(path);
  auto ast = QUORREL_TRY(compile(name, decl, "has no `implementation`; cannot evaluate it at authorize time"));
  std::vector<Dynamic> dyn_args;
  dyn_args.reserve(args.size());
  for (const Value& v : args) dyn_args.push_back(value_to_dynamic(v));
  // The argument count must equal the script function's parameter count, or the engine reports the
  // function as not found.
  auto r = engine().call_fn(ast, "evaluate", std::move(dyn_args));
  if (!r) return fail("provider `" + name + "`: script error calling `evaluate`: " + r.error().to_string());
  auto v = dynamic_to_value(*r);
  if (!v) {
    return fail("provider `" + name + "`: script returned an unsupported value type" +
                unsupported_reason(*r, &decl.result_type));
  }
  return std::move(*v);
}

std::expected<Value, EvalError> run_methods(std::string_view provider_name, const ProviderDecl& decl, Value current,
                                            std::span<const MethodStep> steps) {
  std::string name(provider_name);
  auto ast =
      QUORREL_TRY(compile(name, decl, "has a method chain but no `implementation`; its methods cannot be evaluated"));
  // Each step's result replaces `current`; the first failing step ends the chain, so later steps
  // never run.
  for (const MethodStep& step : steps) {
    std::vector<Dynamic> args;
    args.reserve(step.args.size() + 1);
    args.push_back(value_to_dynamic(current));
    for (const Value& v : step.args) args.push_back(value_to_dynamic(v));
    auto r = engine().call_fn(ast, step.name, std::move(args));
    if (!r)
      return fail("provider `" + name + "`: script error calling method `" + step.name + "`: " + r.error().to_string());
    auto v = dynamic_to_value(*r);
    if (!v) {
      // The declaration is looked up only to word the error message; a method's declared result
      // type is never checked against a result that converted.
      auto declared = decl.methods.find(step.name);
      return fail("provider `" + name + "`: method `" + step.name + "` returned an unsupported value type" +
                  unsupported_reason(*r, declared == decl.methods.end() ? nullptr : &declared->second.result_type));
    }
    current = std::move(*v);
  }
  return current;
}

}  // namespace quorrel::extension::provider::eval
