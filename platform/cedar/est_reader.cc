/*
 * Reads EST JSON back into an expression or a policy template, returning an EstError message for
 * the first malformed piece it meets. `read` dispatches on the single key of a node object and
 * recurses into operands with the depth raised by one, so nesting is bounded by
 * `quorrel::kMaxNesting`. Its helpers `sub`, `pair` and `read_list` are the recursive paths for
 * named operands, operand pairs and lists. Separate readers handle uids, scope constraints and
 * action constraints. `policy_from_est` combines these with the condition clauses, which it folds
 * into one expression.
 */
#include "platform/cedar/est_reader.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/limits.h"
#include "platform/base/try.h"
#include "platform/cedar/builder.h"
#include "platform/cedar/utf8.h"

namespace cedar {
namespace {

using nlohmann::json;
using Result = std::expected<Expr, EstError>;

// Converts to any std::expected whose error is EstError, so every reader here returns failures
// through it.
std::unexpected<EstError> fail(std::string message) { return std::unexpected(EstError{std::move(message)}); }

// The type must parse as a normalized entity type, while the id is taken as given.
[[nodiscard]] std::expected<EntityUIDRef, EstError> read_uid(const json& j) {
  const json& u = j.is_object() && j.contains("__entity") ? j["__entity"] : j;
  if (!u.is_object() || !u.contains("type") || !u.contains("id") || !u["type"].is_string() || !u["id"].is_string()) {
    return fail("expected an entity uid");
  }
  auto type = EntityType::parse_normalized(u["type"].get<std::string>());
  if (!type) return fail(type.error().message);
  return EntityUID::make(std::move(*type), Str(u["id"].get<std::string>()));
}

[[nodiscard]] Result read(const json& j, std::size_t depth);

// Elements are read one level below the node that owns the list.
[[nodiscard]] std::expected<std::vector<Expr>, EstError> read_list(const json& j, std::size_t depth) {
  if (!j.is_array()) return fail("expected an array");
  std::vector<Expr> out;
  for (const json& e : j) {
    auto x = QUORREL_TRY(read(e, depth + 1));
    out.push_back(std::move(x));
  }
  return out;
}

[[nodiscard]] Result read(const json& j, std::size_t depth) {
  // Depth starts at 0 for `expr_from_est` and at 1 for condition bodies. Past the limit, the read
  // stops before any further recursion.
  if (depth > quorrel::kMaxNesting) return fail("nesting too deep");
  // The single key names the node's kind and picks a branch below; its value holds the operands.
  if (!j.is_object() || j.size() != 1) return fail("expected an object with one key");
  const ExprBuilder b;
  const std::string& key = j.begin().key();
  const json& v = j.begin().value();
  // Reads a named operand such as "left" in {"&&":{"left":...,"right":...}} and names the field
  // when it is missing. It fails unless `v` is an object.
  const auto sub = [&](const char* field) -> Result {
    if (!v.is_object() || !v.contains(field)) return fail(fmt::format("missing `{}`", field));
    return read(v[field], depth + 1);
  };
  // Left is read before right, so when both operands are bad, the left one's error is reported.
  const auto pair = [&](auto make) -> Result {
    auto l = QUORREL_TRY(sub("left"));
    auto r = QUORREL_TRY(sub("right"));
    return make(std::move(l), std::move(r));
  };
  // Wraps a kind in an Expr directly, without the builder; `&&` and `||` are built this way.
  const auto node = [](ExprKind k) { return Expr(std::move(k)); };
  using quorrel::Box;
  if (key == "Value") {
    if (v.is_boolean()) return b.val(v.get<bool>());
    // A Long is written as a JSON integer within 64 bits. The JSON reader
    // keeps a wider integer only as a float, so every float is refused:
    // neither `1.5` nor `-9223372036854775809` (which a double would round
    // to the smallest Long) is a Long.
    if (v.is_number_unsigned()) {
      // nlohmann::json stores non-negative integers as unsigned, so anything above the Long
      // maximum, e.g. 9223372036854775808, is refused here rather than wrapped.
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail("integer out of range");
      }
      return b.val(static_cast<std::int64_t>(v.get<std::uint64_t>()));
    }
    if (v.is_number_integer()) return b.val(v.get<std::int64_t>());
    if (v.is_number_float()) return fail("not a Long");
    if (v.is_string()) return b.val(Str(v.get<std::string>()));
    // Any other value must be an entity uid, bare or wrapped in `__entity`.
    auto uid = QUORREL_TRY(read_uid(v));
    return b.val(std::move(uid));
  }
  if (key == "Var") {
    const std::string name = v.is_string() ? v.get<std::string>() : "";
    // Names are matched with `var_name`, the same spelling the writer emits.
    for (Var var : {Var::Principal, Var::Action, Var::Resource, Var::Context}) {
      if (name == var_name(var)) return b.var(var);
    }
    return fail("unknown variable");
  }
  if (key == "Slot") {
    const std::string name = v.is_string() ? v.get<std::string>() : "";
    if (name == "?principal") return b.slot(SlotId::Principal);
    if (name == "?resource") return b.slot(SlotId::Resource);
    return fail("unknown slot");
  }
  if (key == "!" || key == "neg" || key == "isEmpty") {
    auto arg = QUORREL_TRY(sub("arg"));
    return b.unary(key == "!" ? UnaryOp::Not : key == "neg" ? UnaryOp::Neg : UnaryOp::IsEmpty, std::move(arg));
  }
  if (key == "&&")
    return pair([&](Expr l, Expr r) { return node(expr::And{Box<Expr>(std::move(l)), Box<Expr>(std::move(r))}); });
  if (key == "||")
    return pair([&](Expr l, Expr r) { return node(expr::Or{Box<Expr>(std::move(l)), Box<Expr>(std::move(r))}); });
  // These three have no entry in the operator list below and use dedicated builder calls.
  if (key == "!=") return pair([&](Expr l, Expr r) { return b.noteq(std::move(l), std::move(r)); });
  if (key == ">") return pair([&](Expr l, Expr r) { return b.greater(std::move(l), std::move(r)); });
  if (key == ">=") return pair([&](Expr l, Expr r) { return b.greatereq(std::move(l), std::move(r)); });
  // Keys are compared with `binary_op_name`, which the writer also uses, so each listed operator
  // reads back as written. Keys matching none of these fall through to the extension-function
  // branch.
  for (BinaryOp op :
       {BinaryOp::Eq, BinaryOp::Less, BinaryOp::LessEq, BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::In,
        BinaryOp::Contains, BinaryOp::ContainsAll, BinaryOp::ContainsAny, BinaryOp::GetTag, BinaryOp::HasTag}) {
    if (key == binary_op_name(op))
      return pair([&](Expr l, Expr r) { return b.binary(op, std::move(l), std::move(r)); });
  }
  if (key == "." || key == "has") {
    auto left = QUORREL_TRY(sub("left"));
    if (!v.is_object() || !v.contains("attr")) return fail("missing `attr`");
    const json& attr = v["attr"];
    if (attr.is_string()) {
      Str name(attr.get<std::string>());
      return key == "." ? b.get_attr(std::move(left), name) : b.has_attr(std::move(left), name);
    }
    // `e has a.b.c` is written with the path as a list of names.
    if (key == "." || !attr.is_array() || attr.empty()) return fail("bad `attr`");
    std::vector<Str> path;
    for (const json& name : attr) {
      if (!name.is_string()) return fail("bad `attr`");
      path.emplace_back(name.get<std::string>());
    }
    return b.has_attr_path(std::move(left), path);
  }
  if (key == "like") {
    auto left = QUORREL_TRY(sub("left"));
    // `sub` has already required `v` to be an object.
    if (!v.contains("pattern") || !v["pattern"].is_array()) return fail("missing `pattern`");
    std::vector<PatternElem> elems;
    for (const json& el : v["pattern"]) {
      if (el == "Wildcard") {
        elems.push_back(PatternElem::wildcard());
      } else if (el.is_object() && el.contains("Literal") && el["Literal"].is_string()) {
        const std::string s = el["Literal"].get<std::string>();
        // `decode_utf8` advances `pos` past each character, so {"Literal":"ab"} yields the same
        // two elements as two one-character literals.
        for (std::size_t pos = 0; pos < s.size();) elems.push_back(PatternElem::literal(decode_utf8(s, pos)));
      } else {
        return fail("bad pattern element");
      }
    }
    return b.like(std::move(left), Pattern(std::move(elems)));
  }
  if (key == "is") {
    auto left = QUORREL_TRY(sub("left"));
    if (!v.contains("entity_type") || !v["entity_type"].is_string()) return fail("missing `entity_type`");
    auto type = EntityType::parse_normalized(v["entity_type"].get<std::string>());
    if (!type) return fail(type.error().message);
    // An `in` member makes this `is ... in`; its operand is a full expression, not a scope
    // reference.
    if (v.contains("in")) {
      auto in = QUORREL_TRY(read(v["in"], depth + 1));
      return b.is_in_entity_type(std::move(left), std::move(*type), std::move(in));
    }
    return b.is_entity_type(std::move(left), std::move(*type));
  }
  if (key == "if-then-else") {
    auto c = QUORREL_TRY(sub("if"));
    auto t = QUORREL_TRY(sub("then"));
    auto e = QUORREL_TRY(sub("else"));
    return b.ite(std::move(c), std::move(t), std::move(e));
  }
  if (key == "Set") {
    // `read_list` receives this node's depth and adds one for each element.
    auto elems = QUORREL_TRY(read_list(v, depth));
    return b.set(std::move(elems));
  }
  if (key == "Record") {
    if (!v.is_object()) return fail("expected a record");
    std::vector<std::pair<Str, Expr>> entries;
    // nlohmann::json keeps object members sorted by key, so entries arrive in key order, not
    // source order. The builder may still refuse the list, and its message becomes the EST error.
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto x = QUORREL_TRY(read(it.value(), depth + 1));
      entries.emplace_back(Str(it.key()), std::move(x));
    }
    auto r = b.record(std::move(entries));
    if (!r) return fail(std::move(r.error().message));
    return std::move(*r);
  }
  // Any other key is taken as an extension function name, e.g. {"decimal":[{"Value":"1.5"}]}. A
  // key that does not parse as a name is reported as an unknown expression.
  auto fn = Name::parse_normalized(key);
  if (!fn) return fail(fmt::format("unknown expression `{}`", key));
  auto args = QUORREL_TRY(read_list(v, depth));
  return b.call_extension_fn(std::move(*fn), std::move(args));
}

[[nodiscard]] std::expected<EntityReference, EstError> read_reference(const json& c, SlotId position) {
  // The `slot` member's value is not read: the slot comes from the constraint's position, so a
  // principal constraint always gets the principal slot.
  if (c.contains("slot")) return Slot{position, std::nullopt};
  if (!c.contains("entity")) return fail("expected `entity` or `slot`");
  auto uid = QUORREL_TRY(read_uid(c["entity"]));
  return EntityReference(std::move(uid));
}

// Checked in order: All, then `is` with an optional `in` reference, then `==` and `in`. An unknown
// op with a valid reference reports an unknown operator; without one, the reference error comes
// first.
[[nodiscard]] std::expected<EntityVarConstraint, EstError> read_entity_constraint(const json& c, SlotId position) {
  if (!c.is_object() || !c.contains("op") || !c["op"].is_string()) return fail("bad scope constraint");
  const std::string op = c["op"].get<std::string>();
  if (op == "All") return scope::Any{};
  if (op == "is") {
    if (!c.contains("entity_type") || !c["entity_type"].is_string()) return fail("missing `entity_type`");
    auto type = EntityType::parse_normalized(c["entity_type"].get<std::string>());
    if (!type) return fail(type.error().message);
    // One shared type serves both Is and IsIn.
    auto shared = std::make_shared<const EntityType>(std::move(*type));
    if (!c.contains("in")) return scope::Is{shared};
    auto ref = QUORREL_TRY(read_reference(c["in"], position));
    return scope::IsIn{shared, std::move(ref)};
  }
  auto ref = QUORREL_TRY(read_reference(c, position));
  if (op == "==") return scope::Eq{std::move(ref)};
  if (op == "in") return scope::In{std::move(ref)};
  return fail(fmt::format("unknown scope operator `{}`", op));
}

[[nodiscard]] std::expected<ActionVarConstraint, EstError> read_action_constraint(const json& c) {
  if (!c.is_object() || !c.contains("op") || !c["op"].is_string()) return fail("bad action constraint");
  const std::string op = c["op"].get<std::string>();
  if (op == "All") return scope::Any{};
  // An empty `entities` array gives an ActionIn with no uids. A single `entity` under `in` gives a
  // one-element ActionIn, which the writer writes back with `entity`.
  if (op == "in" && c.contains("entities")) {
    if (!c["entities"].is_array()) return fail("bad action list");
    scope::ActionIn in;
    for (const json& e : c["entities"]) {
      auto uid = QUORREL_TRY(read_uid(e));
      in.uids.push_back(std::move(uid));
    }
    return in;
  }
  if (!c.contains("entity")) return fail("missing `entity`");
  auto uid = QUORREL_TRY(read_uid(c["entity"]));
  if (op == "==") return scope::ActionEq{std::move(uid)};
  if (op == "in") return scope::ActionIn{{std::move(uid)}};
  return fail(fmt::format("unknown scope operator `{}`", op));
}

// A string member of a policy object, or `fallback` when it is absent.
[[nodiscard]] std::expected<std::string, EstError> string_member(const json& j, const char* key, const char* fallback) {
  // Only an absent key takes the fallback; a present non-string value is an error.
  if (!j.contains(key)) return fallback;
  if (!j[key].is_string()) return fail(fmt::format("`{}` must be a string", key));
  return j[key].get<std::string>();
}

}  // namespace

[[nodiscard]] std::expected<Expr, EstError> expr_from_est(const json& est) { return read(est, 0); }

[[nodiscard]] std::expected<Template, EstError> policy_from_est(const json& est) {
  if (!est.is_object()) return fail("expected a policy object");
  Template t;
  auto effect = QUORREL_TRY(string_member(est, "effect", "permit"));
  // Any effect other than "forbid", including an unknown word, reads as permit.
  t.effect = effect == "forbid" ? Effect::Forbid : Effect::Permit;
  // An absent scope member leaves the Template's default in place.
  if (est.contains("principal")) {
    auto p = QUORREL_TRY(read_entity_constraint(est["principal"], SlotId::Principal));
    t.principal = std::move(p);
  }
  if (est.contains("action")) {
    auto a = QUORREL_TRY(read_action_constraint(est["action"]));
    t.action = std::move(a);
  }
  if (est.contains("resource")) {
    auto r = QUORREL_TRY(read_entity_constraint(est["resource"], SlotId::Resource));
    t.resource = std::move(r);
  }
  // Cedar joins the clauses into one condition: `true` without clauses, and
  // otherwise the conjunction of the `when` bodies and negated `unless` bodies,
  // grouped to the right: c1 && (c2 && c3).
  const ExprBuilder b;
  std::vector<Expr> parts;
  if (est.contains("conditions") && est["conditions"].is_array()) {
    for (const json& clause : est["conditions"]) {
      if (!clause.is_object() || !clause.contains("body")) return fail("bad condition");
      // Bodies start at depth 1, one level inside the policy object.
      auto body = QUORREL_TRY(read(clause["body"], 1));
      auto kind = QUORREL_TRY(string_member(clause, "kind", "when"));
      // Only the kind "unless" negates its body; any other kind, or none, counts as `when`.
      parts.push_back(kind == "unless" ? b.not_(std::move(body)) : std::move(body));
    }
  }
  std::optional<Expr> condition;
  // Folding from the last part builds the right grouping: [c1,c2,c3] becomes c3, then c2 && c3,
  // then c1 && (c2 && c3). A single clause stays unwrapped.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    condition = condition
                    ? Expr(expr::And{quorrel::Box<Expr>(std::move(*it)), quorrel::Box<Expr>(std::move(*condition))})
                    : std::move(*it);
  }
  t.condition = condition ? std::move(*condition) : b.val(true);
  if (est.contains("annotations") && est["annotations"].is_object()) {
    for (auto it = est["annotations"].begin(); it != est["annotations"].end(); ++it) {
      // Keys must parse as AnyId; a non-string value is stored as an empty Str.
      auto key = AnyId::parse(it.key());
      if (!key) return fail(key.error().message);
      t.annotations.insert_or_assign(
          *key, Annotation{Str(it.value().is_string() ? it.value().get<std::string>() : ""), std::nullopt});
    }
  }
  return t;
}

}  // namespace cedar
