// Probe handler for strict validation: a schema (Cedar schema text) and
// policies given as EST (one with a slot is added as a template). Each policy
// is printed as Cedar text (its clauses as the engine prints them), and its tree
// gets the locations the engine's parser gives the same text: every node its
// printed span, except that all accesses of one member chain
// (`a.b.c`, `a.f(x).g`) share the span of the whole chain, an entity literal's
// type name spans its first bytes and an `is` type its last ones.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cedar/builder.h"
#include "platform/cedar/est_reader.h"
#include "platform/cedar/printer.h"
#include "platform/cedar/schema/parser.h"
#include "platform/cedar/schema/validator_schema.h"
#include "platform/cedar/validator/validator.h"
#include "tests/oracle/probe/probe.h"

namespace probe {
namespace {

using cedar::Expr;
using cedar::Loc;

// The receiver of a member access, when `e` is one.
Expr* receiver(Expr& e) {
  if (auto* g = std::get_if<cedar::expr::GetAttr>(&e.kind)) return g->expr.mut();
  if (auto* b = std::get_if<cedar::expr::BinaryApp>(&e.kind)) {
    switch (b->op) {
      case cedar::BinaryOp::Contains:
      case cedar::BinaryOp::ContainsAll:
      case cedar::BinaryOp::ContainsAny:
      case cedar::BinaryOp::GetTag:
      case cedar::BinaryOp::HasTag: return b->left.mut();
      default: return nullptr;
    }
  }
  if (auto* u = std::get_if<cedar::expr::UnaryApp>(&e.kind); u && u->op == cedar::UnaryOp::IsEmpty) {
    return u->arg.mut();
  }
  if (auto* f = std::get_if<cedar::expr::ExtensionFunctionApp>(&e.kind)) {
    static const char* kConstructors[] = {"decimal", "ip", "datetime", "duration"};
    for (const char* c : kConstructors) {
      if (f->fn.to_string() == c) return nullptr;
    }
    if (!f->args.empty()) return &f->args[0];
  }
  return nullptr;
}

// Accesses and calls: the links of a member chain.
bool is_access(Expr& e) {
  return receiver(e) != nullptr || std::holds_alternative<cedar::expr::ExtensionFunctionApp>(e.kind);
}

cedar::EntityUIDRef located_uid(const cedar::EntityUID& uid, const cedar::SourceText& src, std::size_t start) {
  std::string text = uid.to_string();
  std::size_t type_len = uid.type().to_string().size();
  auto type = uid.type().with_loc(Loc{start, type_len, src});
  return cedar::EntityUID::make(type, uid.eid(), Loc{start, text.size(), src});
}

// Every node of the condition already has its printed span.
void locate(cedar::Template& t, const cedar::SourceText& src) {
  std::vector<Expr*> stack{&t.condition};
  while (!stack.empty()) {
    Expr* e = stack.back();
    stack.pop_back();
    for (Expr* r = receiver(*e); r && is_access(*r); r = receiver(*r)) r->loc = e->loc;
    if (auto* lit = std::get_if<cedar::expr::Lit>(&e->kind); lit && e->loc) {
      if (auto* u = std::get_if<cedar::EntityUIDRef>(&lit->value)) *u = located_uid(**u, src, e->loc->offset);
    }
    if (auto* is = std::get_if<cedar::expr::Is>(&e->kind); is && e->loc) {
      std::size_t n = is->type.to_string().size();
      is->type = is->type.with_loc(Loc{e->loc->offset + e->loc->length - n, n, src});
    }
    cedar::for_each_child(*e, [&](const Expr& c) { stack.push_back(const_cast<Expr*>(&c)); });
  }
  // Scope: the head is printed on one line after `permit(` or `forbid(`.
  std::size_t at = 7;
  auto entity_scope = [&](std::string_view var, cedar::EntityVarConstraint& c) {
    std::string text = cedar::print_entity_constraint(var, c);
    auto relocate = [&](cedar::EntityReference& ref) {
      if (auto* u = std::get_if<cedar::EntityUIDRef>(&ref)) {
        *u = located_uid(**u, src, at + text.size() - (*u)->to_string().size());
      }
    };
    if (auto* in = std::get_if<cedar::scope::In>(&c)) relocate(in->ref);
    if (auto* eq = std::get_if<cedar::scope::Eq>(&c)) relocate(eq->ref);
    if (auto* is = std::get_if<cedar::scope::Is>(&c)) {
      is->type = std::make_shared<const cedar::EntityType>(
          is->type->with_loc(Loc{at + var.size() + 4, is->type->to_string().size(), src}));
    }
    if (auto* ii = std::get_if<cedar::scope::IsIn>(&c)) {
      ii->type = std::make_shared<const cedar::EntityType>(
          ii->type->with_loc(Loc{at + var.size() + 4, ii->type->to_string().size(), src}));
      relocate(ii->ref);
    }
    at += text.size() + 2;
  };
  entity_scope("principal", t.principal);
  std::string action_text = cedar::print_action_constraint(t.action);
  if (auto* eq = std::get_if<cedar::scope::ActionEq>(&t.action)) {
    eq->uid = located_uid(*eq->uid, src, at + action_text.size() - eq->uid->to_string().size());
  } else if (auto* in = std::get_if<cedar::scope::ActionIn>(&t.action)) {
    if (in->uids.size() == 1) {
      in->uids[0] = located_uid(*in->uids[0], src, at + action_text.size() - in->uids[0]->to_string().size());
    } else {
      std::size_t pos = at + std::string_view("action in [").size();
      for (auto& u : in->uids) {
        std::size_t n = u->to_string().size();
        u = located_uid(*u, src, pos);
        pos += n + 2;
      }
    }
  }
  at += action_text.size() + 2;
  entity_scope("resource", t.resource);
  t.loc = Loc{0, src->size(), src};
}

// A policy of one `when` clause: the printer's text, and its node spans.
cedar::SourceText print_single(cedar::Template& t) {
  cedar::PrintedPolicy printed = cedar::print_policy_with_spans(t);
  auto src = cedar::make_source(printed.text);
  for (const cedar::NodeSpan& s : printed.spans) const_cast<Expr*>(s.node)->loc = Loc{s.offset, s.length, src};
  return src;
}

// A policy of several clauses, or of an `unless` one, printed as the engine
// prints its EST: one ` when { ... }` or ` unless { ... }` per clause. Each
// body is printed alone for its node spans; the bodies are then joined into
// the condition the way the EST reader joins them.
[[nodiscard]] std::expected<cedar::SourceText, std::string> print_clauses(cedar::Template& t,
                                                                          const nlohmann::json& clauses) {
  std::string text = t.effect == cedar::Effect::Permit ? "permit(" : "forbid(";
  text += cedar::print_entity_constraint("principal", t.principal) + ", " + cedar::print_action_constraint(t.action) +
          ", " + cedar::print_entity_constraint("resource", t.resource) + ")";
  // Reserved up front: the spans point at the nodes of these bodies.
  std::vector<cedar::Template> bodies;
  bodies.reserve(clauses.size());
  std::vector<bool> unless;
  std::vector<cedar::NodeSpan> spans;
  const std::size_t prefix = std::string_view("permit(principal, action, resource) when { ").size();
  for (const auto& clause : clauses) {
    auto body = cedar::expr_from_est(clause.at("body"));
    if (!body) return std::unexpected(body.error().message);
    unless.push_back(clause.value("kind", "when") == "unless");
    text += unless.back() ? " unless { " : " when { ";
    bodies.emplace_back().condition = std::move(*body);
    cedar::PrintedPolicy printed = cedar::print_policy_with_spans(bodies.back());
    for (cedar::NodeSpan s : printed.spans) {
      s.offset = s.offset - prefix + text.size();
      spans.push_back(s);
    }
    text += printed.text.substr(prefix, printed.text.size() - prefix - std::string_view(" };").size());
    text += " }";
  }
  text += ";";
  auto src = cedar::make_source(text);
  for (const cedar::NodeSpan& s : spans) const_cast<Expr*>(s.node)->loc = Loc{s.offset, s.length, src};
  const cedar::ExprBuilder b;
  std::optional<Expr> condition;
  for (std::size_t i = bodies.size(); i-- > 0;) {
    Expr part = unless[i] ? b.not_(std::move(bodies[i].condition)) : std::move(bodies[i].condition);
    condition =
        condition
            ? Expr(cedar::expr::And{quorrel::Box<Expr>(std::move(part)), quorrel::Box<Expr>(std::move(*condition))})
            : std::move(part);
  }
  if (condition) t.condition = std::move(*condition);
  return src;
}

Json finding_json(const cedar::validation::Finding& f, bool with_spans) {
  Json j{{"policy", f.policy_id}, {"message", f.message}};
  if (!with_spans) return j;
  j["help"] = f.help ? Json(*f.help) : Json(nullptr);
  Json spans = Json::array();
  for (const auto& l : f.labels) spans.push_back(l.src ? l.src->substr(l.offset, l.length) : std::string());
  j["spans"] = spans;
  return j;
}

// {schema, policies: [{id, est}]} -> {ok, texts, errors, warnings}
const Registration kValidate("validate", [](const nlohmann::json& k) {
  auto fail = [](const std::string& m) { return Json{{"ok", false}, {"errors", {{{"message", m}}}}}; };
  auto parsed = cedar::parse_schema_text(k.at("schema").get<std::string>());
  if (!parsed) return fail("schema: " + parsed.error().message);
  auto schema = cedar::ValidatorSchema::build(parsed->fragment);
  if (!schema) return fail("schema: " + schema.error().message);
  cedar::PolicySet set;
  Json texts = Json::object();
  for (const auto& p : k.at("policies")) {
    auto t = cedar::policy_from_est(p.at("est"));
    if (!t) return fail("probe: " + t.error().message);
    t->id = p.at("id").get<std::string>();
    t->annotations.clear();
    const auto& est = p.at("est");
    const bool clauses = est.contains("conditions") && est["conditions"].is_array() &&
                         (est["conditions"].size() > 1 ||
                          (est["conditions"].size() == 1 && est["conditions"][0].value("kind", "when") == "unless"));
    cedar::SourceText src;
    if (clauses) {
      auto printed = print_clauses(*t, est["conditions"]);
      if (!printed) return fail("probe: " + printed.error());
      src = *printed;
    } else {
      src = print_single(*t);
    }
    locate(*t, src);
    texts[t->id] = *src;
    if (t->first_slot()) {
      if (auto added = set.add_template(std::move(*t)); !added) return fail("probe: " + added.error().message);
      continue;
    }
    auto sp = cedar::StaticPolicy::from_template(std::move(*t));
    if (!sp) return fail("probe: " + sp.error().message);
    if (auto added = set.add(std::move(*sp)); !added) return fail("probe: " + added.error().message);
  }
  auto report = cedar::validation::validate_strict(*schema, set);
  Json errors = Json::array(), warnings = Json::array();
  for (const auto& f : report.errors) errors.push_back(finding_json(f, true));
  for (const auto& f : report.warnings) warnings.push_back(finding_json(f, false));
  return Json{{"ok", true}, {"texts", texts}, {"errors", errors}, {"warnings", warnings}};
});

}  // namespace
}  // namespace probe
