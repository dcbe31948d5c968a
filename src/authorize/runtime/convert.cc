/*
 * Converts interpreter values and event data into Cedar expressions, contexts, requests and
 * entities, and evaluates provider fields for authorization. `value_to_expr` is the shared mapping
 * used by `build_context` and by the entity builders. `eval_provider` resolves arguments from the
 * event, asks the optional resolver first and otherwise runs the declared provider, then runs any
 * method chain. `check_provider_result` then checks the result against its declared type and
 * rewrites its decimals into text Cedar's `decimal()` accepts. `TemporalKeys` caches the context
 * attribute strings for temporal results, and `build_context` puts those truths first, then the
 * request entries and an optional `providers` entry.
 */
#include "src/authorize/runtime/convert.h"
#include "src/authorize/runtime/convert_internal.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/base/assert.h"
#include "platform/base/try.h"
#include "platform/cedar/eval/api.h"
#include "platform/cedar/ext/decimal.h"
#include "platform/cedar/name.h"
#include "src/extension/provider/eval/eval.h"

namespace quorrel::authorize {
namespace {

// Entity UID text used in place of an Entity value whose UID string does not parse.
constexpr std::string_view kFallbackUid = "Zoret::Gateway::\"unknown\"";

cedar::EntityUIDRef fallback_uid() {
  // Parsed once, on first call, through a function-local static; the assert stops the program if
  // this constant text ever fails to parse.
  static const cedar::EntityUIDRef uid = [] {
    auto parsed = cedar::EntityUID::parse(kFallbackUid);
    QUORREL_ASSERT(parsed.has_value(), "fallback uid parses");
    return std::make_shared<const cedar::EntityUID>(std::move(*parsed));
  }();
  return uid;
}

}  // namespace

// Maps each value tag to a Cedar expression, recursing into set elements and record properties so
// nested values convert the same way.
cedar::Expr value_to_expr(const Value& value) {
  using cedar::Expr;
  namespace ex = cedar::expr;
  switch (value.tag()) {
    // Cedar has no null, so Null reaches Cedar as the empty string literal.
    case Value::Tag::Null: return Expr(ex::Lit{cedar::Str(std::string())});
    case Value::Tag::Bool: return Expr(ex::Lit{*value.as_bool()});
    case Value::Tag::Long: return Expr(ex::Lit{*value.as_long()});
    case Value::Tag::String: return Expr(ex::Lit{cedar::Str(*value.as_string())});
    // A decimal becomes the call `decimal("<text>")` for Cedar to parse, with the text passed
    // unchanged; provider results have their decimals rewritten by `check_provider_result`
    // beforehand so Cedar accepts them.
    case Value::Tag::Decimal: {
      std::vector<Expr> args;
      args.emplace_back(ex::Lit{cedar::Str(*value.as_decimal())});
      return Expr(ex::ExtensionFunctionApp{cedar::Name::unqualified("decimal"), std::move(args)});
    }
    case Value::Tag::Entity: {
      // A UID string that does not parse is replaced by the fallback UID instead of failing the
      // conversion.
      auto parsed = cedar::EntityUID::parse(*interpreter::value::value_uid_string(value));
      cedar::EntityUIDRef uid = parsed ? std::make_shared<const cedar::EntityUID>(std::move(*parsed)) : fallback_uid();
      return Expr(ex::Lit{std::move(uid)});
    }
    case Value::Tag::Set: {
      std::vector<Expr> elems;
      for (const Value& v : *value.as_set()) elems.push_back(value_to_expr(v));
      return Expr(ex::Set{std::move(elems)});
    }
    case Value::Tag::Record: {
      std::vector<std::pair<cedar::Str, Expr>> entries;
      for (const auto& [k, v] : *value.as_record()) entries.emplace_back(cedar::Str(k), value_to_expr(v));
      return Expr(ex::Record{std::move(entries)});
    }
  }
  // Reached only for a tag outside the enumerators; yields the literal `false`.
  return Expr(ex::Lit{false});
}

// Moves the message out of the build error.
DecisionError::DecisionError(cedar::BuildError error) : message(std::move(error.message)) {}

std::expected<cedar::EntityUIDRef, DecisionError> parse_uid_checked(std::string_view text) {
  return cedar::parse_uid_checked(text);
}

// Drops every leading "context" segment, e.g. ["context", "context", "user", "id"] gives ["user",
// "id"]; a path made only of "context" gives an empty span.
std::span<const std::string> resolve_field_path(std::span<const std::string> segments) {
  while (!segments.empty() && segments.front() == "context") segments = segments.subspan(1);
  return segments;
}

// Literal arguments map directly to values, sets recurse element by element, and only paths fall
// through the switch to be looked up in the event.
Value resolve_provider_arg(const cedarify::Arg& arg, const EventData& event) {
  using Arg = cedarify::Arg;
  switch (arg.tag()) {
    case Arg::Tag::String: return Value::string(std::get<Arg::String>(arg.v).value);
    case Arg::Tag::Long: return Value::long_value(std::get<Arg::Long>(arg.v).value);
    case Arg::Tag::Decimal: return Value::decimal(std::get<Arg::Decimal>(arg.v).text);
    case Arg::Tag::Bool: return Value::boolean(std::get<Arg::Bool>(arg.v).value);
    case Arg::Tag::Set: {
      interpreter::SetItems items;
      for (const Arg& a : std::get<Arg::Set>(arg.v).items) items.push_back(resolve_provider_arg(a, event));
      return Value::set(std::move(items));
    }
    case Arg::Tag::Path: break;
  }
  const std::vector<std::string>& segs = std::get<Arg::Path>(arg.v).segments;
  // `resource` and `principal` paths read the caller entity kept in the event fields
  // `callerResource` and `callerPrincipal`; a missing field, or one that is not an entity, gives
  // Null.
  if (!segs.empty() && (segs.front() == "resource" || segs.front() == "principal")) {
    const Value* caller = event.field(segs.front() == "resource" ? "callerResource" : "callerPrincipal");
    const interpreter::EntityUid* uid = caller ? caller->as_entity() : nullptr;
    if (!uid) return Value::null();
    // A bare `resource` returns the entity value itself; a longer path such as ["resource",
    // "owner", "name"] looks up the attribute path ["owner", "name"] on that entity, with Null
    // when it is absent.
    if (segs.size() == 1) return *caller;
    auto found = event.resolve_entity_attr(uid->entity_type, uid->id, std::span(segs).subspan(1));
    return found ? std::move(*found) : Value::null();
  }
  // Any other path walks the request context: the first remaining segment picks a top-level entry
  // and each later one descends into a record property; a missing key or a non-record stops the
  // walk with no result.
  std::span<const std::string> rest = resolve_field_path(segs);
  if (!rest.empty()) {
    auto it = event.request_context.find(rest.front());
    const Value* cur = it == event.request_context.end() ? nullptr : &it->second;
    for (std::size_t i = 1; cur && i < rest.size(); ++i) {
      const interpreter::Fields* rec = cur->as_record();
      if (!rec) {
        cur = nullptr;
        break;
      }
      auto f = rec->find(rest[i]);
      cur = f == rec->end() ? nullptr : &f->second;
    }
    if (cur) return *cur;
  }
  // When the walk finds nothing, the last segment is tried as a top-level context key, e.g.
  // ["context", "user", "id"] with no `user.id` still returns a top-level `id`; if that misses
  // too, the result is Null.
  std::string last = segs.empty() ? std::string() : segs.back();
  auto it = event.request_context.find(last);
  return it == event.request_context.end() ? Value::null() : it->second;
}

namespace {

using extension::provider::ParamType;

// The declared types by their meaning; every name not listed is text.
enum class Declared { String, Long, Decimal, Bool, Set, Record };

// Accepts the aliases integer/long and bool/boolean; any unrecognised type name is treated as
// text.
Declared declared_kind(const ParamType& type) {
  const std::string& n = type.type_name;
  if (n == "integer" || n == "long") return Declared::Long;
  if (n == "decimal") return Declared::Decimal;
  if (n == "bool" || n == "boolean") return Declared::Bool;
  if (n == "set") return Declared::Set;
  if (n == "record") return Declared::Record;
  return Declared::String;
}

// The kind of a value with its article, for error messages.
std::string_view value_kind(const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Null: return "a Null";
    case Value::Tag::Bool: return "a Bool";
    case Value::Tag::Long: return "a Long";
    case Value::Tag::Decimal: return "a Decimal";
    case Value::Tag::String: return "a String";
    case Value::Tag::Entity: return "an Entity";
    case Value::Tag::Set: return "a Set";
    case Value::Tag::Record: return "a Record";
  }
  return "a value";
}

// Where inside the result a mismatch sits: "" for the result itself, then
// ".name" per record property and "[i]" per set element.
std::string at(const std::string& path) { return path.empty() ? std::string() : fmt::format(" at `{}`", path); }

// The element type of a declared set: text when none is declared.
const ParamType& set_element(const ParamType& type) {
  // Element type used for sets whose declaration gives no item type.
  static const ParamType kText{"string", {}, std::nullopt, {}};
  return type.items ? **type.items : kText;
}

// Why `value` does not have the declared type, or nothing when it does. The
// rules are those of Cedar's schema check of a request context against the
// type `ParamType::to_cedar_type` gives: records are closed and their
// required properties present, set elements all of the element type (text
// when none is declared), an entity never fits, a decimal must have a Cedar
// decimal of the same number. A Null fits nothing: it is no value, even
// though it would reach Cedar as the empty string. The recursion stops at the
// shallower of the value and the declared type; results of scripts are
// bounded by the nesting limit.
std::optional<std::string> mismatch(const Value& value, const ParamType& type, std::string& path) {
  // Builds the message only when needed, naming the value's kind, its current position and the
  // declared type.
  auto wrong_kind = [&] {
    return fmt::format("returned {}{} where its declaration says {}", value_kind(value), at(path), type.display_name());
  };
  switch (declared_kind(type)) {
    case Declared::String:
      if (!value.as_string()) return wrong_kind();
      return std::nullopt;
    case Declared::Long:
      if (!value.as_long()) return wrong_kind();
      return std::nullopt;
    case Declared::Decimal: {
      const std::string* text = value.as_decimal();
      if (!text) return wrong_kind();
      // The decimal text must have a Cedar decimal of the same number; each refusal reason becomes
      // the explanation in the message.
      auto fits = cedar::decimal_from_plain(*text);
      if (fits) return std::nullopt;
      std::string_view why;
      switch (fits.error()) {
        case cedar::PlainDecimalRefusal::NotPlain: why = "not a plain decimal number"; break;
        case cedar::PlainDecimalRefusal::TooManyFractionDigits: why = "at most four fraction digits"; break;
        case cedar::PlainDecimalRefusal::OutOfRange:
          why = "its range is -922337203685477.5808 to 922337203685477.5807";
          break;
      }
      return fmt::format("returned the decimal {}{}, which a Cedar decimal cannot hold ({})", *text, at(path), why);
    }
    case Declared::Bool:
      if (!value.as_bool()) return wrong_kind();
      return std::nullopt;
    case Declared::Set: {
      const interpreter::SetItems* items = value.as_set();
      if (!items) return wrong_kind();
      const ParamType& element = set_element(type);
      // `path` is one shared buffer: each element appends "[i]" and is cut back after it passes,
      // but a failure returns before the cut, so the message names the full position, e.g.
      // "[2].limit" for property `limit` of the third element.
      const std::size_t length = path.size();
      for (std::size_t i = 0; i < items->size(); ++i) {
        path += fmt::format("[{}]", i);
        if (auto why = mismatch((*items)[i], element, path)) return why;
        path.resize(length);
      }
      return std::nullopt;
    }
    case Declared::Record: {
      const interpreter::Fields* fields = value.as_record();
      if (!fields) return wrong_kind();
      // Missing required properties are reported before any undeclared property or nested
      // mismatch.
      for (const auto& [name, property] : type.properties) {
        if (!fields->contains(name) && type.is_required(name)) {
          return fmt::format("returned a Record{} without the required property `{}`", at(path), name);
        }
      }
      const std::size_t length = path.size();
      // Records are closed: a property the declaration lacks is refused, and declared ones are
      // checked recursively with ".name" added to the path.
      for (const auto& [name, v] : *fields) {
        auto declared = type.properties.find(std::string(name));
        if (declared == type.properties.end()) {
          return fmt::format("returned a Record{} with the property `{}`, which its declaration does not have",
                             at(path), name);
        }
        path += fmt::format(".{}", name);
        if (auto why = mismatch(v, *declared->second, path)) return why;
        path.resize(length);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Whether a value of the declared type can hold a decimal somewhere.
bool holds_decimal(const ParamType& type) {
  switch (declared_kind(type)) {
    case Declared::String:
    case Declared::Long:
    case Declared::Bool: return false;
    case Declared::Decimal: return true;
    case Declared::Set: return holds_decimal(set_element(type));
    case Declared::Record:
      for (const auto& [name, property] : type.properties) {
        if (holds_decimal(*property)) return true;
      }
      return false;
  }
  return false;
}

// Rewrites the decimals of a value that `mismatch` accepted, of a type that
// holds decimals, into the text Cedar's `decimal()` reads: script arithmetic
// writes `5` and keeps trailing zeros (`1.50000`), which Cedar refuses
// although it holds the number.
void to_cedar_decimals(Value& value, const ParamType& type) {
  // Relies on `mismatch` having accepted the value: the decimal, set and record accessors are
  // dereferenced and `properties.at` is called without checks.
  switch (declared_kind(type)) {
    case Declared::String:
    case Declared::Long:
    case Declared::Bool: return;
    case Declared::Decimal: {
      auto d = cedar::decimal_from_plain(*value.as_decimal());
      QUORREL_ASSERT(d.has_value(), "a provider decimal that passed its type check has a Cedar decimal");
      // Replaces the text with Cedar's short string of the same number, so e.g. script output
      // "1.50000" or "5" becomes text `decimal()` accepts.
      value = Value::decimal(cedar::decimal_to_short_string(*d));
      return;
    }
    case Declared::Set: {
      // The set's items are copied, rewritten, and the set value is rebuilt from them.
      interpreter::SetItems items = *value.as_set();
      for (Value& item : items) to_cedar_decimals(item, set_element(type));
      value = Value::set(std::move(items));
      return;
    }
    case Declared::Record:
      // Only properties whose declared type can hold a decimal are visited recursively; `at` finds
      // each one because undeclared properties were already refused.
      for (auto [name, v] : *value.mutable_record()) {
        const ParamType& property = *type.properties.at(std::string(name));
        if (holds_decimal(property)) to_cedar_decimals(v, property);
      }
      return;
  }
}

}  // namespace

// Checks `result` against the declared result type and normalises its decimals in place; an
// undeclared provider, or an undeclared last method of a chain, accepts only text.
std::expected<void, DecisionError> check_provider_result(const api::ProviderField& field, Value& result) {
  const std::string name = field.invocation.name();
  if (!field.decl) {
    // Only a resolver answers for an undeclared provider (without a method
    // chain; a chain needs the declaration).
    if (result.as_string()) return {};
    return std::unexpected(DecisionError(
        fmt::format("provider `{}` returned {} where its result is text, since the provider is not declared", name,
                    value_kind(result))));
  }
  const ParamType* declared_type = &field.decl->result_type;
  const std::string* method_name = nullptr;
  // With a method chain the attribute's type is the result type of the last method, so that type
  // is the one checked.
  if (!field.methods.empty()) {
    // The lowering types the attribute by the last method of the chain; an
    // undeclared one gives text.
    const std::string& method = field.methods.back().name;
    auto declared = field.decl->methods.find(method);
    if (declared == field.decl->methods.end()) {
      if (result.as_string()) return {};
      return std::unexpected(DecisionError(fmt::format(
          "provider `{}` method `{}` returned {} where its result is text, since the method is not declared", name,
          method, value_kind(result))));
    }
    declared_type = &declared->second.result_type;
    method_name = &method;
  }
  std::string path;
  // The mismatch text is prefixed with the provider name, and the method name when a chain was
  // checked.
  if (auto why = mismatch(result, *declared_type, path)) {
    if (method_name)
      return std::unexpected(DecisionError(fmt::format("provider `{}` method `{}` {}", name, *method_name, *why)));
    return std::unexpected(DecisionError(fmt::format("provider `{}` {}", name, *why)));
  }
  // The decimal rewrite runs only after the type check passed, which `to_cedar_decimals` requires.
  if (holds_decimal(*declared_type)) to_cedar_decimals(result, *declared_type);
  return {};
}

// Arguments are resolved from the event before anything runs; a resolver error is returned as is,
// and when the resolver gives no value the declared provider is evaluated instead.
std::expected<Value, DecisionError> eval_provider(const api::ProviderField& field, const EventData& event,
                                                  engine::ProviderResolver* resolver) {
  std::vector<Value> args;
  for (const cedarify::Arg& a : field.invocation.args) args.push_back(resolve_provider_arg(a, event));
  const std::string name = field.invocation.name();
  std::optional<Value> base;
  if (resolver) {
    engine::ResolverAnswer answer = resolver->resolve(engine::ProviderCall{field.invocation.path, args});
    if (auto* v = std::get_if<Value>(&answer)) base = std::move(*v);
    if (auto* e = std::get_if<engine::ResolverError>(&answer))
      return std::unexpected(DecisionError(std::move(e->text)));
  }
  if (!base) {
    if (!field.decl) {
      return std::unexpected(DecisionError(fmt::format(
          "provider `{}` was not declared (no entry in the providers declarations), so it has no implementation to "
          "evaluate",
          name)));
    }
    auto v = QUORREL_TRY(extension::provider::eval::evaluate(field.invocation, *field.decl, std::move(args)));
    base = std::move(v);
  }
  // Without a method chain, the base value is the result once it passes the type check.
  if (field.methods.empty()) {
    QUORREL_TRY(check_provider_result(field, *base));
    return std::move(*base);
  }
  if (!field.decl) {
    return std::unexpected(DecisionError(
        fmt::format("provider `{}` has a method chain but is not declared, so its methods cannot be evaluated", name)));
  }
  // Each method's arguments are resolved from the same event, and steps keep the chain's order for
  // `run_methods`, which starts from the base value.
  std::vector<extension::provider::eval::MethodStep> steps;
  for (const cedarify::MethodCall& m : field.methods) {
    extension::provider::eval::MethodStep step{m.name, {}};
    for (const cedarify::Arg& a : m.args) step.args.push_back(resolve_provider_arg(a, event));
    steps.push_back(std::move(step));
  }
  auto result = QUORREL_TRY(extension::provider::eval::run_methods(name, *field.decl, std::move(*base), steps));
  QUORREL_TRY(check_provider_result(field, result));
  return result;
}

// Uses the temporal result names themselves as their context keys.
std::expected<cedar::Value, DecisionError> build_context(const interpreter::Fields& request_context,
                                                         const engine::TemporalResults& temporal,
                                                         const Value* providers) {
  std::vector<cedar::Str> keys;
  keys.reserve(temporal.size());
  for (const auto& [name, truth] : temporal) keys.emplace_back(name);
  return build_context(request_context, temporal, keys, providers);
}

std::expected<cedar::Value, DecisionError> build_context(const interpreter::Fields& request_context,
                                                         const engine::TemporalResults& temporal,
                                                         std::span<const cedar::Str> temporal_keys,
                                                         const Value* providers) {
  // Keys pair with temporal results by iteration order, one key per result.
  QUORREL_ASSERT(temporal_keys.size() == temporal.size(), "one key per temporal result");
  // The truths come in name order with unique names: they are the context's
  // entries already, with room for the request's entries and the providers.
  cedar::ValueRecord truths;
  // The extra slot is for the `providers` entry.
  truths.reserve(temporal.size() + request_context.size() + 1);
  std::size_t i = 0;
  for (const auto& [name, truth] : temporal) truths.emplace_back(temporal_keys[i++], cedar::Value(truth));
  std::vector<std::pair<std::string, cedar::Expr>> pairs;
  pairs.reserve(request_context.size() + 1);
  for (const auto& [k, v] : request_context) pairs.emplace_back(k, value_to_expr(v));
  // All provider values go under the single context key `providers`.
  if (providers) pairs.emplace_back("providers", value_to_expr(*providers));
  return cedar::build_context(pairs, std::move(truths));
}

namespace {

// The attribute strings of `context.<name>` and `context has <name>` in the
// policies' conditions, by name (the first met).
std::unordered_map<std::string_view, cedar::Str> context_attrs(const cedar::PolicySet& policies) {
  // Walks every policy condition depth-first with an explicit stack of expressions.
  std::unordered_map<std::string_view, cedar::Str> out;
  auto reads_context = [](const cedar::Expr& e) {
    const auto* var = e.as<cedar::expr::VarRef>();
    return var != nullptr && var->var == cedar::Var::Context;
  };
  std::vector<const cedar::Expr*> todo;
  for (const cedar::StaticPolicy& p : policies.policies()) {
    todo.push_back(&p.body().condition);
    while (!todo.empty()) {
      const cedar::Expr* e = todo.back();
      todo.pop_back();
      const cedar::Str* attr = nullptr;
      if (const auto* get = e->as<cedar::expr::GetAttr>(); get && reads_context(*get->expr)) attr = &get->attr;
      if (const auto* has = e->as<cedar::expr::HasAttr>(); has && reads_context(*has->expr)) attr = &has->attr;
      // `try_emplace` keeps the first string met for each name.
      if (attr) out.try_emplace(attr->view(), *attr);
      cedar::for_each_child(*e, [&](const cedar::Expr& child) { todo.push_back(&child); });
    }
  }
  return out;
}

}  // namespace

// Rebuilds `keys_` from the policies' context attributes unless the results look the same as the
// cached ones; the returned span points into `keys_`, so it stays valid until the next rebuild.
std::span<const cedar::Str> TemporalKeys::of(const engine::TemporalResults& results, const cedar::PolicySet& policies) {
  auto first_name = [](const engine::TemporalResults& r) { return &(*r.begin()).first; };
  const bool same =
      results.size() == made_from_.size() && (results.empty() || first_name(results) == first_name(made_from_));
  if (same) return keys_;
  const auto attrs = context_attrs(policies);
  keys_.clear();
  keys_.reserve(results.size());
  for (const auto& [name, truth] : results) {
    auto it = attrs.find(name);
    // A name the policies read reuses the policy's own attribute string; any other name gets a
    // fresh string.
    keys_.push_back(it != attrs.end() ? it->second : cedar::Str(name));
  }
  made_from_ = results;
  return keys_;
}

std::expected<cedar::Request, DecisionError> build_request(cedar::EntityUIDRef principal, cedar::EntityUIDRef action,
                                                           cedar::EntityUIDRef resource, cedar::Value context) {
  return cedar::build_request(std::move(principal), std::move(action), std::move(resource), std::move(context));
}

namespace {

// Null attributes are left out of the entity, and parents that are not entities are skipped.
cedar::EntityInput entity_input(std::string_view uid_text, const interpreter::EntityRecord& record) {
  cedar::EntityInput in;
  in.uid_text = std::string(uid_text);
  for (const auto& [k, v] : record.attrs) {
    if (!v.is_null()) in.attrs.emplace_back(k, value_to_expr(v));
  }
  for (const Value& p : record.parents) {
    if (p.as_entity()) in.parents.push_back(*interpreter::value::value_uid_string(p));
  }
  return in;
}

}  // namespace

std::expected<cedar::Entity, DecisionError> build_entity(std::string_view uid_text,
                                                         const interpreter::EntityRecord& record) {
  return cedar::build_entity(entity_input(uid_text, record));
}

std::expected<cedar::Entities, DecisionError> build_entities(const interpreter::EntityRecords& records,
                                                             const cedar::EntityUID& principal,
                                                             const cedar::EntityUID& resource,
                                                             const cedar::ValidatorSchema& schema) {
  std::vector<cedar::EntityInput> inputs;
  inputs.reserve(records.size());
  // Every record becomes an entity input; principal, resource and the schema are passed on to
  // Cedar's entity builder.
  for (const auto& [uid, rec] : records) inputs.push_back(entity_input(uid, rec));
  return cedar::build_entities(inputs, principal, resource, &schema);
}

}  // namespace quorrel::authorize
