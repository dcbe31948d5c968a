/*
 * Turns caller-supplied pieces into evaluator inputs: values into expressions, uid text into
 * shared uids, context pairs into a record value, and entity inputs into an Entities set. Each
 * failure becomes a BuildError whose message names the stage, such as context build, entity
 * conformance or action hierarchy. `build_entities` builds each record with `build_entity`, then
 * adds placeholders for the request's principal and resource and, given a schema, the schema's
 * action entities.
 */
#include "platform/cedar/eval/api.h"

#include <set>

#include <fmt/format.h>

#include "platform/base/try.h"
#include "platform/cedar/builder.h"

namespace cedar {
namespace {

std::unexpected<BuildError> refuse(std::string message) { return std::unexpected(BuildError{std::move(message)}); }

std::string parse_error_text(const ParseError& e) { return e.message; }

// Builds fn("text"): an unqualified extension call whose single argument is a string literal.
Expr ext_call(std::string_view fn, std::string text) {
  return Expr(expr::ExtensionFunctionApp{Name::unqualified(fn), {Expr(expr::Lit{Str(std::move(text))})}});
}

}  // namespace

// Extension values are rebuilt from their constructor text, e.g. a Decimal becomes decimal("…")
// with `decimal_to_string` output, while sets and records recurse element by element.
Expr value_to_expr(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool: return Expr(expr::Lit{*v.as_bool()});
    case ValueKind::Long: return Expr(expr::Lit{*v.as_long()});
    case ValueKind::String: return Expr(expr::Lit{*v.as_string()});
    case ValueKind::Entity: return Expr(expr::Lit{*v.as_entity_ref()});
    case ValueKind::Set: {
      std::vector<Expr> elems;
      for (const Value& e : *v.as_set()) elems.push_back(value_to_expr(e));
      return Expr(expr::Set{std::move(elems)});
    }
    case ValueKind::Record: {
      std::vector<std::pair<Str, Expr>> entries;
      for (const auto& [k, e] : *v.as_record()) entries.emplace_back(k, value_to_expr(e));
      return Expr(expr::Record{std::move(entries)});
    }
    case ValueKind::Decimal: return ext_call("decimal", decimal_to_string(*v.as<Decimal>()));
    case ValueKind::IpAddr: return ext_call("ip", ipaddr_to_string(*v.as<IpAddr>()));
    case ValueKind::Datetime: {
      // A datetime has no constructor text of its own: the epoch offset.
      std::vector<Expr> args;
      args.push_back(ext_call("datetime", "1970-01-01"));
      // Rebuilt as offset(datetime("1970-01-01"), duration(d)), where d is the stored millisecond
      // count as duration text.
      args.push_back(ext_call("duration", duration_to_string(Duration{v.as<Datetime>()->ms})));
      return Expr(expr::ExtensionFunctionApp{Name::unqualified("offset"), std::move(args)});
    }
    case ValueKind::Duration: return ext_call("duration", duration_to_string(*v.as<Duration>()));
  }
  return Expr(expr::Lit{false});
}

std::expected<EntityUIDRef, BuildError> parse_uid_checked(std::string_view text) {
  auto uid = EntityUID::parse(text);
  if (!uid) return refuse(fmt::format("malformed entity uid `{}`: {}", text, parse_error_text(uid.error())));
  return std::make_shared<const EntityUID>(std::move(*uid));
}

std::expected<Value, BuildError> build_context(const std::vector<std::pair<std::string, Expr>>& pairs) {
  return build_context(pairs, {});
}

std::expected<Value, BuildError> build_context(const std::vector<std::pair<std::string, Expr>>& pairs,
                                               ValueRecord known) {
  auto ctx = context_from_parts(pairs, std::move(known));
  if (!ctx) return refuse(fmt::format("context build: {}", ctx.error().message));
  return std::move(*ctx);
}

std::expected<Request, BuildError> build_request(EntityUIDRef principal, EntityUIDRef action, EntityUIDRef resource,
                                                 Value context) {
  // A request's context must be a record; any other value kind is refused.
  if (!context.as_record()) return refuse("request build: context is not a record");
  return Request{std::move(principal), std::move(action), std::move(resource), std::move(context)};
}

std::expected<Entity, BuildError> build_entity(const EntityInput& input) {
  auto uid = EntityUID::parse(input.uid_text);
  if (!uid) {
    return refuse(fmt::format("bad entity uid `{}`: {}", input.uid_text, parse_error_text(uid.error())));
  }
  auto uid_ref = std::make_shared<const EntityUID>(std::move(*uid));
  // Evaluates each member with `eval_restricted` and stops at the first failure, naming the kind,
  // the member and the entity's uid.
  auto eval_members = [&](const std::vector<std::pair<std::string, Expr>>& members,
                          std::string_view kind) -> std::expected<ValueRecord, BuildError> {
    ValueRecord out;
    for (const auto& [name, x] : members) {
      auto v = eval_restricted(x);
      if (!v) {
        return refuse(fmt::format("entity attribute: failed to evaluate {} `{}` of `{}`: {}", kind, name,
                                  uid_ref->to_string(), v.error().message));
      }
      out.emplace_back(Str(name), std::move(*v));
    }
    return out;
  };
  std::vector<EntityUIDRef> parents;
  // Parents are parsed before attributes and tags are evaluated, so a bad parent uid is reported
  // first.
  for (const std::string& p : input.parents) {
    auto puid = EntityUID::parse(p);
    if (!puid) return refuse(fmt::format("bad parent uid `{}`: {}", p, parse_error_text(puid.error())));
    parents.push_back(std::make_shared<const EntityUID>(std::move(*puid)));
  }
  auto attrs = QUORREL_TRY(eval_members(input.attrs, "attribute"));
  auto tags = QUORREL_TRY(eval_members(input.tags, "tag"));
  return Entity::make(std::move(uid_ref), std::move(attrs), std::move(parents), std::move(tags));
}

std::expected<Entities, BuildError> build_entities(std::span<const EntityInput> records, const EntityUID& principal,
                                                   const EntityUID& resource, const ValidatorSchema* schema) {
  std::vector<Entity> built;
  std::set<std::string> keys;
  for (const EntityInput& r : records) {
    auto e = QUORREL_TRY(build_entity(r));
    built.push_back(std::move(e));
    keys.insert(r.uid_text);
  }
  auto set = Entities::from_entities(std::move(built), schema);
  if (!set) return refuse(fmt::format("entity conformance: {}", set.error().message));
  std::vector<Entity> scope;
  for (const EntityUID* uid : {&principal, &resource}) {
    // A placeholder is skipped only when some record's `uid_text` equals this uid's `to_string()`
    // exactly.
    if (keys.contains(uid->to_string())) continue;
    // The placeholder has no attributes and no parents, so a request may name a principal or
    // resource absent from the records.
    scope.push_back(Entity::make(std::make_shared<const EntityUID>(*uid), {}, {}));
  }
  if (auto ok = set->add_entities(std::move(scope)); !ok) {
    return refuse(fmt::format("scope entities: {}", ok.error().message));
  }
  if (schema) {
    if (auto ok = set->add_entities(schema_action_entities(*schema)); !ok) {
      return refuse(fmt::format("action hierarchy: {}", ok.error().message));
    }
  }
  return std::move(*set);
}

}  // namespace cedar
