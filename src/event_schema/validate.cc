// The walk visits predicates in evaluation order (left operand first, the
// held condition of `since` before its anchor, `where` bodies of compared
// counts and sums) and reports the first message. Bindings are checked by
// path only; values are not compared with field types. Conditions are walked
// with the tree's walker, without recursion; an aggregation in a compared
// term costs one native level, within the temporal nesting limit.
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

// A compared count's or sum's `where` body; other terms hold no predicate
// that is checked.
[[nodiscard]] Result walk_term(const temporal::Term& term, const DerivedEventSchema& schema) {
  using T = temporal::Term::Tag;
  switch (term.tag()) {
    case T::Agg: {
      const temporal::AggExprKind& kind = term.get_if<temporal::Term::Agg>()->agg->kind;
      using A = temporal::AggExprKind::Tag;
      switch (kind.tag()) {
        case A::Sum: return walk(*kind.get_if<temporal::AggExprKind::Sum>()->body, schema);
        case A::Count: return walk(*kind.get_if<temporal::AggExprKind::Count>()->body, schema);
        case A::Call: return std::nullopt;
      }
      return std::nullopt;
    }
    case T::Long:
    case T::Decimal:
    case T::String:
    case T::Bool:
    case T::ContextField:
    case T::ScopeField:
    case T::Var:
    case T::Wildcard:
    case T::Array:
    case T::Param:
    case T::BinderRef:
    case T::Entity: return std::nullopt;
  }
  return std::nullopt;
}

// What one condition holds to check besides its child conditions, which the
// tree's walker reaches.
[[nodiscard]] Result check_own(const temporal::Condition& condition, const DerivedEventSchema& schema) {
  using K = temporal::ConditionKind;
  switch (condition.kind.tag()) {
    case K::Tag::Predicate: return check_predicate(*condition.kind.get_if<K::Predicate>(), schema);
    case K::Tag::Comparison: {
      const auto& c = *condition.kind.get_if<K::Comparison>();
      if (Result r = walk_term(c.lhs, schema)) return r;
      return walk_term(c.rhs, schema);
    }
    case K::Tag::And:
    case K::Tag::Or:
    case K::Tag::Not:
    case K::Tag::Formerly:
    case K::Tag::Previous:
    case K::Tag::Since:
    case K::Tag::Exists:
    case K::Tag::Refinement:
    case K::Tag::Tp:
    case K::Tag::Call:
    case K::Tag::Param: return std::nullopt;
  }
  return std::nullopt;
}

// The walker visits a condition before its children and the children in
// order (lhs before rhs, the held condition of `since` before its anchor),
// without recursion; an aggregation's body is reached through its term, one
// native level per aggregation.
[[nodiscard]] Result walk(const temporal::Condition& condition, const DerivedEventSchema& schema) {
  Result found;
  temporal::for_each_condition(condition, [&](const temporal::Condition& c) {
    if (!found) found = check_own(c, schema);
  });
  return found;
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
