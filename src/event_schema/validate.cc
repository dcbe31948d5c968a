// The walk visits predicates in evaluation order (left operand first, the
// held condition of `since` before its anchor, `where` bodies of compared
// counts and sums) and stops at the first message. Bindings are checked by
// path only; values are not compared with field types. Recurses once per
// level, within the temporal nesting limit.
#include "src/event_schema/validate.h"
#include "src/event_schema/validate_internal.h"

#include <fmt/format.h>

namespace quorrel::event_schema::validate {
namespace temporal = extension::temporal;
namespace {

using Result = std::optional<std::string>;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> split_dots(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    segments.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return segments;
    start = dot + 1;
  }
}

[[nodiscard]] Result check_predicate(const temporal::Predicate& predicate, const DerivedEventSchema& schema) {
  std::string head = qualified_head(predicate.action_path, predicate.action, predicate.kind);
  const DerivedEvent* event = schema.get(predicate.action_path, predicate.action, predicate.kind);
  if (event == nullptr) {
    return fmt::format(
        "predicate `{}` does not name a declared event (no event kind `{}` derived for action "
        "`{}`)",
        head, predicate.kind, predicate.action);
  }
  for (const temporal::NamedArg& arg : predicate.args) {
    const FieldMap* level = &event->fields;
    const DerivedFieldNode* node = nullptr;
    bool found = true;
    for (const std::string& segment : split_dots(arg.path)) {
      if (level == nullptr) {  // a segment left over below a leaf
        found = false;
        break;
      }
      auto it = level->find(segment);
      if (it == level->end()) {
        found = false;
        break;
      }
      node = &it->second;
      level = node->record();
    }
    if (!found) {
      return fmt::format(
          "predicate `{}` mentions field `{}`, which is not declared on that event (declared "
          "fields: {})",
          head, arg.path, join(event->declared_paths(), ", "));
    }
    if (node->record() != nullptr) {
      return fmt::format(
          "predicate `{0}` mentions `{1}`, which is a field group, not a field; address a field "
          "inside it (e.g. `{1}.<field>`)",
          head, arg.path);
    }
  }
  return std::nullopt;
}

[[nodiscard]] Result walk(const temporal::Condition& condition, const DerivedEventSchema& schema);

[[nodiscard]] Result walk_term(const temporal::Term& term, const DerivedEventSchema& schema) {
  const auto* agg = term.get_if<temporal::Term::Agg>();
  if (agg == nullptr) return std::nullopt;
  const temporal::AggExprKind& kind = agg->agg->kind;
  if (const auto* sum = kind.get_if<temporal::AggExprKind::Sum>()) return walk(*sum->body, schema);
  if (const auto* count = kind.get_if<temporal::AggExprKind::Count>()) {
    return walk(*count->body, schema);
  }
  return std::nullopt;
}

[[nodiscard]] Result walk_both(const temporal::Condition& first, const temporal::Condition& second,
                               const DerivedEventSchema& schema) {
  if (Result r = walk(first, schema)) return r;
  return walk(second, schema);
}

[[nodiscard]] Result walk(const temporal::Condition& condition, const DerivedEventSchema& schema) {
  using K = temporal::ConditionKind;
  const K& kind = condition.kind;
  if (kind.is<K::And>() || kind.is<K::Or>()) {
    for (const temporal::Condition* operand : temporal::chain_operands(condition)) {
      if (Result r = walk(*operand, schema)) return r;
    }
    return std::nullopt;
  }
  if (const auto* c = kind.get_if<K::Not>()) return walk(*c->inner, schema);
  if (const auto* c = kind.get_if<K::Formerly>()) return walk(*c->body, schema);
  if (const auto* c = kind.get_if<K::Previous>()) return walk(*c->body, schema);
  if (const auto* c = kind.get_if<K::Since>()) return walk_both(*c->lhs, *c->anchor, schema);
  if (const auto* c = kind.get_if<K::Predicate>()) return check_predicate(*c, schema);
  if (const auto* c = kind.get_if<K::Comparison>()) {
    if (Result r = walk_term(c->lhs, schema)) return r;
    return walk_term(c->rhs, schema);
  }
  if (const auto* c = kind.get_if<K::Exists>()) return walk(*c->body, schema);
  if (const auto* c = kind.get_if<K::Refinement>()) return walk(*c->body, schema);
  return std::nullopt;  // Tp, Call, Param
}

}  // namespace

std::string qualified_head(const std::vector<std::string>& action_path, std::string_view action,
                           std::string_view kind) {
  if (action_path.empty()) return fmt::format("\"{}\"::{}", action, kind);
  return fmt::format("{}::\"{}\"::{}", join(action_path, "::"), action, kind);
}

std::optional<std::string> validate_condition(const temporal::Condition& condition, const DerivedEventSchema& schema) {
  return walk(condition, schema);
}

}  // namespace quorrel::event_schema::validate
