#include "platform/cedar/est.h"

#include <fmt/format.h>

#include "platform/base/limits.h"
#include "platform/base/try.h"
#include "platform/cedar/builder.h"
#include "platform/cedar/utf8.h"

namespace cedar {
namespace {

using nlohmann::json;

std::string json_string(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string uid_json(const EntityUID& uid) {
  return fmt::format(R"({{"type":{},"id":{}}})", json_string(uid.type().to_string()), json_string(uid.eid().view()));
}

std::string literal_json(const Literal& lit) {
  struct Visitor {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(const Str& s) const { return json_string(s.view()); }
    std::string operator()(const EntityUIDRef& uid) const { return R"({"__entity":)" + uid_json(*uid) + "}"; }
  };
  return std::visit(Visitor{}, lit);
}

std::string_view unary_key(UnaryOp op) {
  switch (op) {
    case UnaryOp::Not: return "!";
    case UnaryOp::Neg: return "neg";
    case UnaryOp::IsEmpty: return "isEmpty";
  }
  return "";
}

// Iterative writer: a stack of text pieces and nodes still to write.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void write(const Expr& root) {
    stack_.push_back(Item{{}, &root});
    while (!stack_.empty()) {
      Item item = std::move(stack_.back());
      stack_.pop_back();
      if (item.node) {
        expand(*item.node);
      } else {
        out_ += item.text;
      }
    }
  }

 private:
  struct Item {
    std::string text;
    const Expr* node = nullptr;
  };
  static Item t(std::string s) { return Item{std::move(s), nullptr}; }
  static Item n(const Expr& e) { return Item{{}, &e}; }

  static void binary(std::vector<Item>& seq, std::string_view key, const Expr& l, const Expr& r) {
    seq.push_back(t(fmt::format(R"({{{}:{{"left":)", json_string(key))));
    seq.push_back(n(l));
    seq.push_back(t(R"(,"right":)"));
    seq.push_back(n(r));
    seq.push_back(t("}}"));
  }
  static void array(std::vector<Item>& seq, const std::vector<Expr>& elems) {
    seq.push_back(t("["));
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (i > 0) seq.push_back(t(","));
      seq.push_back(n(elems[i]));
    }
    seq.push_back(t("]"));
  }

  void expand(const Expr& e) {
    std::vector<Item> seq;
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, expr::Lit>) {
            seq.push_back(t(R"({"Value":)" + literal_json(k.value) + "}"));
          } else if constexpr (std::is_same_v<K, expr::VarRef>) {
            seq.push_back(t(fmt::format(R"({{"Var":"{}"}})", var_name(k.var))));
          } else if constexpr (std::is_same_v<K, expr::SlotRef>) {
            seq.push_back(t(fmt::format(R"({{"Slot":"{}"}})", slot_name(k.slot))));
          } else if constexpr (std::is_same_v<K, expr::If>) {
            seq.push_back(t(R"({"if-then-else":{"if":)"));
            seq.push_back(n(*k.cond));
            seq.push_back(t(R"(,"then":)"));
            seq.push_back(n(*k.then_expr));
            seq.push_back(t(R"(,"else":)"));
            seq.push_back(n(*k.else_expr));
            seq.push_back(t("}}"));
          } else if constexpr (std::is_same_v<K, expr::And>) {
            binary(seq, "&&", *k.left, *k.right);
          } else if constexpr (std::is_same_v<K, expr::Or>) {
            binary(seq, "||", *k.left, *k.right);
          } else if constexpr (std::is_same_v<K, expr::UnaryApp>) {
            seq.push_back(t(fmt::format(R"({{{}:{{"arg":)", json_string(unary_key(k.op)))));
            seq.push_back(n(*k.arg));
            seq.push_back(t("}}"));
          } else if constexpr (std::is_same_v<K, expr::BinaryApp>) {
            binary(seq, binary_op_name(k.op), *k.left, *k.right);
          } else if constexpr (std::is_same_v<K, expr::ExtensionFunctionApp>) {
            seq.push_back(t("{" + json_string(k.fn.to_string()) + ":"));
            array(seq, k.args);
            seq.push_back(t("}"));
          } else if constexpr (std::is_same_v<K, expr::GetAttr> || std::is_same_v<K, expr::HasAttr>) {
            constexpr std::string_view key = std::is_same_v<K, expr::GetAttr> ? "." : "has";
            seq.push_back(t(fmt::format(R"({{"{}":{{"left":)", key)));
            seq.push_back(n(*k.expr));
            seq.push_back(t(R"(,"attr":)" + json_string(k.attr.view()) + "}}"));
          } else if constexpr (std::is_same_v<K, expr::Like>) {
            seq.push_back(t(R"({"like":{"left":)"));
            seq.push_back(n(*k.expr));
            std::string pattern = R"(,"pattern":[)";
            bool first = true;
            for (const PatternElem& el : k.pattern.elems()) {
              if (!first) pattern += ",";
              first = false;
              if (el.is_wildcard()) {
                pattern += R"("Wildcard")";
              } else {
                std::string c;
                append_utf8(c, el.ch);
                pattern += R"({"Literal":)" + json_string(c) + "}";
              }
            }
            seq.push_back(t(pattern + "]}}"));
          } else if constexpr (std::is_same_v<K, expr::Is>) {
            seq.push_back(t(R"({"is":{"left":)"));
            seq.push_back(n(*k.expr));
            seq.push_back(t(R"(,"entity_type":)" + json_string(k.type.to_string()) + "}}"));
          } else if constexpr (std::is_same_v<K, expr::Set>) {
            seq.push_back(t(R"({"Set":)"));
            array(seq, k.elems);
            seq.push_back(t("}"));
          } else if constexpr (std::is_same_v<K, expr::Record>) {
            seq.push_back(t(R"({"Record":{)"));
            for (std::size_t i = 0; i < k.entries.size(); ++i) {
              seq.push_back(t((i > 0 ? "," : "") + json_string(k.entries[i].first.view()) + ":"));
              seq.push_back(n(k.entries[i].second));
            }
            seq.push_back(t("}}"));
          }
        },
        e.kind);
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) stack_.push_back(std::move(*it));
  }

  std::string& out_;
  std::vector<Item> stack_;
};

std::string reference_json(const EntityReference& ref) {
  if (const auto* uid = std::get_if<EntityUIDRef>(&ref)) return R"("entity":)" + uid_json(**uid);
  return fmt::format(R"("slot":"{}")", slot_name(std::get<Slot>(ref).id));
}

std::string entity_constraint_json(const EntityVarConstraint& c) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, scope::Any>) {
          return R"({"op":"All"})";
        } else if constexpr (std::is_same_v<K, scope::In>) {
          return R"({"op":"in",)" + reference_json(k.ref) + "}";
        } else if constexpr (std::is_same_v<K, scope::Eq>) {
          return R"({"op":"==",)" + reference_json(k.ref) + "}";
        } else if constexpr (std::is_same_v<K, scope::Is>) {
          return R"({"op":"is","entity_type":)" + json_string(k.type->to_string()) + "}";
        } else {
          return R"({"op":"is","entity_type":)" + json_string(k.type->to_string()) + R"(,"in":{)" +
                 reference_json(k.ref) + "}}";
        }
      },
      c);
}

std::string action_constraint_json(const ActionVarConstraint& c) {
  if (const auto* eq = std::get_if<scope::ActionEq>(&c)) return R"({"op":"==","entity":)" + uid_json(*eq->uid) + "}";
  if (const auto* in = std::get_if<scope::ActionIn>(&c)) {
    if (in->uids.size() == 1) return R"({"op":"in","entity":)" + uid_json(*in->uids[0]) + "}";
    std::string out = R"({"op":"in","entities":[)";
    for (std::size_t i = 0; i < in->uids.size(); ++i) {
      if (i > 0) out += ",";
      out += uid_json(*in->uids[i]);
    }
    return out + "]}";
  }
  return R"({"op":"All"})";
}

}  // namespace

std::string expr_to_est(const Expr& e) {
  std::string out;
  Writer(out).write(e);
  return out;
}

std::string policy_to_est(const Template& policy) {
  std::string out = R"({"effect":)";
  out += policy.effect == Effect::Permit ? R"("permit")" : R"("forbid")";
  out += R"(,"principal":)" + entity_constraint_json(policy.principal);
  out += R"(,"action":)" + action_constraint_json(policy.action);
  out += R"(,"resource":)" + entity_constraint_json(policy.resource);
  out += R"(,"conditions":[{"kind":"when","body":)";
  Writer(out).write(policy.condition);
  out += "}]";
  if (!policy.annotations.empty()) {
    out += R"(,"annotations":{)";
    bool first = true;
    for (const auto& [key, annotation] : policy.annotations) {
      if (!first) out += ",";
      first = false;
      out += json_string(key.view()) + ":" + json_string(annotation.value.view());
    }
    out += "}";
  }
  out += "}";
  return out;
}

// ---------------------------------------------------------------------------
// Reader (test helper).

namespace {

using Result = std::expected<Expr, std::string>;

[[nodiscard]] std::expected<EntityUIDRef, std::string> read_uid(const json& j) {
  const json& u = j.is_object() && j.contains("__entity") ? j["__entity"] : j;
  if (!u.is_object() || !u.contains("type") || !u.contains("id") || !u["type"].is_string() || !u["id"].is_string()) {
    return std::unexpected("expected an entity uid");
  }
  auto type = EntityType::parse_normalized(u["type"].get<std::string>());
  if (!type) return std::unexpected(type.error().message);
  return EntityUID::make(std::move(*type), Str(u["id"].get<std::string>()));
}

[[nodiscard]] Result read(const json& j, std::size_t depth);

[[nodiscard]] std::expected<std::vector<Expr>, std::string> read_list(const json& j, std::size_t depth) {
  if (!j.is_array()) return std::unexpected("expected an array");
  std::vector<Expr> out;
  for (const json& e : j) {
    auto x = read(e, depth + 1);
    QUORREL_TRY(x);
    out.push_back(std::move(*x));
  }
  return out;
}

[[nodiscard]] Result read(const json& j, std::size_t depth) {
  if (depth > quorrel::kMaxNesting) return std::unexpected("nesting too deep");
  if (!j.is_object() || j.size() != 1) return std::unexpected("expected an object with one key");
  const ExprBuilder b;
  const std::string& key = j.begin().key();
  const json& v = j.begin().value();
  const auto sub = [&](const char* field) -> Result {
    if (!v.is_object() || !v.contains(field)) return std::unexpected(fmt::format("missing `{}`", field));
    return read(v[field], depth + 1);
  };
  const auto pair = [&](auto make) -> Result {
    auto l = sub("left");
    QUORREL_TRY(l);
    auto r = sub("right");
    QUORREL_TRY(r);
    return make(std::move(*l), std::move(*r));
  };
  const auto node = [](ExprKind k) { return Expr(std::move(k)); };
  using quorrel::Box;
  if (key == "Value") {
    if (v.is_boolean()) return b.val(v.get<bool>());
    if (v.is_number_integer()) return b.val(v.get<std::int64_t>());
    if (v.is_string()) return b.val(Str(v.get<std::string>()));
    auto uid = read_uid(v);
    QUORREL_TRY(uid);
    return b.val(std::move(*uid));
  }
  if (key == "Var") {
    const std::string name = v.is_string() ? v.get<std::string>() : "";
    for (Var var : {Var::Principal, Var::Action, Var::Resource, Var::Context}) {
      if (name == var_name(var)) return b.var(var);
    }
    return std::unexpected("unknown variable");
  }
  if (key == "Slot") {
    const std::string name = v.is_string() ? v.get<std::string>() : "";
    if (name == "?principal") return b.slot(SlotId::Principal);
    if (name == "?resource") return b.slot(SlotId::Resource);
    return std::unexpected("unknown slot");
  }
  if (key == "!" || key == "neg" || key == "isEmpty") {
    auto arg = sub("arg");
    QUORREL_TRY(arg);
    return b.unary(key == "!" ? UnaryOp::Not : key == "neg" ? UnaryOp::Neg : UnaryOp::IsEmpty, std::move(*arg));
  }
  if (key == "&&") return pair([&](Expr l, Expr r) { return node(expr::And{Box<Expr>(std::move(l)), Box<Expr>(std::move(r))}); });
  if (key == "||") return pair([&](Expr l, Expr r) { return node(expr::Or{Box<Expr>(std::move(l)), Box<Expr>(std::move(r))}); });
  if (key == "!=") return pair([&](Expr l, Expr r) { return b.noteq(std::move(l), std::move(r)); });
  if (key == ">") return pair([&](Expr l, Expr r) { return b.greater(std::move(l), std::move(r)); });
  if (key == ">=") return pair([&](Expr l, Expr r) { return b.greatereq(std::move(l), std::move(r)); });
  for (BinaryOp op : {BinaryOp::Eq, BinaryOp::Less, BinaryOp::LessEq, BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul,
                      BinaryOp::In, BinaryOp::Contains, BinaryOp::ContainsAll, BinaryOp::ContainsAny,
                      BinaryOp::GetTag, BinaryOp::HasTag}) {
    if (key == binary_op_name(op)) return pair([&](Expr l, Expr r) { return b.binary(op, std::move(l), std::move(r)); });
  }
  if (key == "." || key == "has") {
    auto left = sub("left");
    QUORREL_TRY(left);
    if (!v.contains("attr") || !v["attr"].is_string()) return std::unexpected("missing `attr`");
    Str attr(v["attr"].get<std::string>());
    return key == "." ? b.get_attr(std::move(*left), attr) : b.has_attr(std::move(*left), attr);
  }
  if (key == "like") {
    auto left = sub("left");
    QUORREL_TRY(left);
    if (!v.contains("pattern") || !v["pattern"].is_array()) return std::unexpected("missing `pattern`");
    std::vector<PatternElem> elems;
    for (const json& el : v["pattern"]) {
      if (el == "Wildcard") {
        elems.push_back(PatternElem::wildcard());
      } else if (el.is_object() && el.contains("Literal") && el["Literal"].is_string()) {
        const std::string s = el["Literal"].get<std::string>();
        for (std::size_t pos = 0; pos < s.size();) elems.push_back(PatternElem::literal(decode_utf8(s, pos)));
      } else {
        return std::unexpected("bad pattern element");
      }
    }
    return b.like(std::move(*left), Pattern(std::move(elems)));
  }
  if (key == "is") {
    auto left = sub("left");
    QUORREL_TRY(left);
    if (!v.contains("entity_type") || !v["entity_type"].is_string()) return std::unexpected("missing `entity_type`");
    auto type = EntityType::parse_normalized(v["entity_type"].get<std::string>());
    if (!type) return std::unexpected(type.error().message);
    if (v.contains("in")) {
      auto in = read(v["in"], depth + 1);
      QUORREL_TRY(in);
      return b.is_in_entity_type(std::move(*left), std::move(*type), std::move(*in));
    }
    return b.is_entity_type(std::move(*left), std::move(*type));
  }
  if (key == "if-then-else") {
    auto c = sub("if");
    QUORREL_TRY(c);
    auto t = sub("then");
    QUORREL_TRY(t);
    auto e = sub("else");
    QUORREL_TRY(e);
    return b.ite(std::move(*c), std::move(*t), std::move(*e));
  }
  if (key == "Set") {
    auto elems = read_list(v, depth);
    QUORREL_TRY(elems);
    return b.set(std::move(*elems));
  }
  if (key == "Record") {
    if (!v.is_object()) return std::unexpected("expected a record");
    std::vector<std::pair<Str, Expr>> entries;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto x = read(it.value(), depth + 1);
      QUORREL_TRY(x);
      entries.emplace_back(Str(it.key()), std::move(*x));
    }
    auto r = b.record(std::move(entries));
    QUORREL_TRY(r);
    return r;
  }
  auto fn = Name::parse_normalized(key);
  if (!fn) return std::unexpected(fmt::format("unknown expression `{}`", key));
  auto args = read_list(v, depth);
  QUORREL_TRY(args);
  return b.call_extension_fn(std::move(*fn), std::move(*args));
}

[[nodiscard]] std::expected<EntityReference, std::string> read_reference(const json& c, SlotId position) {
  if (c.contains("slot")) return Slot{position, std::nullopt};
  if (!c.contains("entity")) return std::unexpected("expected `entity` or `slot`");
  auto uid = read_uid(c["entity"]);
  QUORREL_TRY(uid);
  return EntityReference(std::move(*uid));
}

[[nodiscard]] std::expected<EntityVarConstraint, std::string> read_entity_constraint(const json& c, SlotId position) {
  if (!c.is_object() || !c.contains("op") || !c["op"].is_string()) return std::unexpected("bad scope constraint");
  const std::string op = c["op"].get<std::string>();
  if (op == "All") return scope::Any{};
  if (op == "is") {
    if (!c.contains("entity_type") || !c["entity_type"].is_string()) return std::unexpected("missing `entity_type`");
    auto type = EntityType::parse_normalized(c["entity_type"].get<std::string>());
    if (!type) return std::unexpected(type.error().message);
    auto shared = std::make_shared<const EntityType>(std::move(*type));
    if (!c.contains("in")) return scope::Is{shared};
    auto ref = read_reference(c["in"], position);
    QUORREL_TRY(ref);
    return scope::IsIn{shared, std::move(*ref)};
  }
  auto ref = read_reference(c, position);
  QUORREL_TRY(ref);
  if (op == "==") return scope::Eq{std::move(*ref)};
  if (op == "in") return scope::In{std::move(*ref)};
  return std::unexpected(fmt::format("unknown scope operator `{}`", op));
}

[[nodiscard]] std::expected<ActionVarConstraint, std::string> read_action_constraint(const json& c) {
  if (!c.is_object() || !c.contains("op") || !c["op"].is_string()) return std::unexpected("bad action constraint");
  const std::string op = c["op"].get<std::string>();
  if (op == "All") return scope::Any{};
  if (op == "in" && c.contains("entities")) {
    if (!c["entities"].is_array()) return std::unexpected("bad action list");
    scope::ActionIn in;
    for (const json& e : c["entities"]) {
      auto uid = read_uid(e);
      QUORREL_TRY(uid);
      in.uids.push_back(std::move(*uid));
    }
    return in;
  }
  if (!c.contains("entity")) return std::unexpected("missing `entity`");
  auto uid = read_uid(c["entity"]);
  QUORREL_TRY(uid);
  if (op == "==") return scope::ActionEq{std::move(*uid)};
  if (op == "in") return scope::ActionIn{{std::move(*uid)}};
  return std::unexpected(fmt::format("unknown scope operator `{}`", op));
}

}  // namespace

[[nodiscard]] std::expected<Expr, std::string> expr_from_est(const json& est) { return read(est, 0); }

[[nodiscard]] std::expected<Template, std::string> policy_from_est(const json& est) {
  if (!est.is_object()) return std::unexpected("expected a policy object");
  Template t;
  t.effect = est.value("effect", "permit") == "forbid" ? Effect::Forbid : Effect::Permit;
  if (est.contains("principal")) {
    auto p = read_entity_constraint(est["principal"], SlotId::Principal);
    QUORREL_TRY(p);
    t.principal = std::move(*p);
  }
  if (est.contains("action")) {
    auto a = read_action_constraint(est["action"]);
    QUORREL_TRY(a);
    t.action = std::move(*a);
  }
  if (est.contains("resource")) {
    auto r = read_entity_constraint(est["resource"], SlotId::Resource);
    QUORREL_TRY(r);
    t.resource = std::move(*r);
  }
  // Cedar joins the clauses into one condition: `true` without clauses, and
  // otherwise the conjunction of the `when` bodies and negated `unless` bodies.
  const ExprBuilder b;
  std::optional<Expr> condition;
  if (est.contains("conditions") && est["conditions"].is_array()) {
    for (const json& clause : est["conditions"]) {
      if (!clause.is_object() || !clause.contains("body")) return std::unexpected("bad condition");
      auto body = read(clause["body"], 1);
      QUORREL_TRY(body);
      Expr part = clause.value("kind", "when") == "unless" ? b.not_(std::move(*body)) : std::move(*body);
      condition = condition ? Expr(expr::And{quorrel::Box<Expr>(std::move(*condition)), quorrel::Box<Expr>(std::move(part))})
                            : std::move(part);
    }
  }
  t.condition = condition ? std::move(*condition) : b.val(true);
  if (est.contains("annotations") && est["annotations"].is_object()) {
    for (auto it = est["annotations"].begin(); it != est["annotations"].end(); ++it) {
      auto key = AnyId::parse(it.key());
      if (!key) return std::unexpected(key.error().message);
      t.annotations.insert_or_assign(*key, Annotation{Str(it.value().is_string() ? it.value().get<std::string>() : ""), std::nullopt});
    }
  }
  return t;
}

}  // namespace cedar
