/*
 * Evaluates restricted expressions, which are literals, sets, records and extension calls, with no
 * request or entities involved, and builds a request context record from them. `restricted_at`
 * walks the tree recursively and adds one to the depth for each nested child. `context_from_parts`
 * refuses a repeated name before it evaluates anything. It then evaluates each pair, appends the
 * results after the `known` entries, and merges the two sorted runs so the record can be stored
 * without another sort.
 */
#include "platform/cedar/eval/request.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/base/limits.h"
#include "platform/base/tag.h"
#include "platform/base/try.h"
#include "platform/cedar/eval/evaluator.h"
#include "platform/cedar/eval/value_internal.h"

namespace cedar {
namespace {

[[nodiscard]] std::expected<Value, EvalError> restricted_at(const Expr& e, std::size_t depth) {
  // Depth counts nesting, not nodes: `[[1]]` reaches the literal at depth 2, and a node deeper
  // than `kMaxNesting` fails.
  if (depth > quorrel::kMaxNesting) return std::unexpected(EvalError{"recursion limit reached", std::nullopt});
  return std::visit(
      [&](const auto& k) -> std::expected<Value, EvalError> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, expr::Lit>) {
          return std::visit([](const auto& v) { return Value(v); }, k.value);
        } else if constexpr (std::is_same_v<K, expr::Set> || std::is_same_v<K, expr::Record> ||
                             std::is_same_v<K, expr::ExtensionFunctionApp>) {
          // The child callback gives each element, field or argument a depth one greater than its
          // parent, and the first child error becomes the result.
          return eval_compound(k, [&](const Expr& x) { return restricted_at(x, depth + 1); });
        } else if constexpr (std::is_same_v<K, expr::VarRef> || std::is_same_v<K, expr::SlotRef> ||
                             std::is_same_v<K, expr::If> || std::is_same_v<K, expr::And> ||
                             std::is_same_v<K, expr::Or> || std::is_same_v<K, expr::UnaryApp> ||
                             std::is_same_v<K, expr::BinaryApp> || std::is_same_v<K, expr::GetAttr> ||
                             std::is_same_v<K, expr::HasAttr> || std::is_same_v<K, expr::Like> ||
                             std::is_same_v<K, expr::Is>) {
          // These kinds read request variables, slots or entities, or compute on values, so none
          // of them is allowed here.
          return std::unexpected(EvalError{"expression is not a restricted expression", std::nullopt});
        } else {
          // The assertion fails to compile for any expression kind that is not listed above.
          static_assert(quorrel::unhandled<K>);
        }
      },
      e.kind);
}

}  // namespace

std::expected<Value, EvalError> eval_restricted(const Expr& e) { return restricted_at(e, 0); }

std::expected<Value, EvalError> context_from_pairs(const std::vector<std::pair<std::string, Expr>>& pairs) {
  return context_from_parts(pairs, {});
}

std::expected<Value, EvalError> context_from_parts(const std::vector<std::pair<std::string, Expr>>& pairs,
                                                   ValueRecord known) {
  // A repeated name is refused before anything is evaluated, as Cedar builds the record first.
  std::vector<std::string_view> names;
  names.reserve(pairs.size());
  for (const auto& [name, x] : pairs) names.push_back(name);
  // Callers often give the names in order already.
  if (!std::is_sorted(names.begin(), names.end())) std::sort(names.begin(), names.end());
  // The smallest repeated name, as a sort of all names would meet it first.
  std::optional<std::string_view> repeated;
  // After sorting, equal names sit next to each other, so the first adjacent pair is the smallest
  // repeat; for example, `b, a, b` sorts to `a, b, b` and gives `b`.
  for (std::size_t i = 1; i < names.size() && !repeated; ++i) {
    if (names[i] == names[i - 1]) repeated = names[i];
  }
  for (std::string_view name : names) {
    // A name that is also in `known` counts as a repeat, and the smaller name wins. With pairs `c,
    // d, d` and `c` in `known`, `c` is reported, not `d`.
    if ((!repeated || name < *repeated) && record_find(known, name)) repeated = name;
  }
  if (repeated) {
    return std::unexpected(EvalError{fmt::format("duplicate key `{}` in context", *repeated), std::nullopt});
  }
  // Entries before this index are the given `known` entries, already sorted. The evaluated pairs
  // are appended after them.
  const auto from_known = static_cast<std::ptrdiff_t>(known.size());
  for (const auto& [name, x] : pairs) {
    // The first pair that fails to evaluate ends the build, and the partly filled `known` is
    // discarded with it.
    auto v = QUORREL_TRY(eval_restricted(x));
    known.emplace_back(Str(name), std::move(v));
  }
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  const auto mid = known.begin() + from_known;
  if (!std::is_sorted(mid, known.end(), by_key)) std::sort(mid, known.end(), by_key);
  // All names are unique across both runs, so the merged record is sorted with unique keys, as
  // `sorted_record` stores it unchanged.
  std::inplace_merge(known.begin(), mid, known.end(), by_key);
  return Value::sorted_record(std::move(known));
}

}  // namespace cedar
