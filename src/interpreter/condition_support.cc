#include "src/interpreter/condition_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quorrel::interpreter::eval {

namespace temporal = extension::temporal;

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
}  // namespace

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kMin : kMax;
  return out;
}

std::int64_t window_length(const temporal::WithinClause& within) {
  const temporal::Interval& interval = within.interval();
  return saturating_mul(interval.value, temporal::unit_seconds(interval.unit));
}

std::vector<std::string> split_dots(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = path.find('.', start);
    out.emplace_back(path.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& segments, std::string_view prefix) {
  std::string out(prefix);
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k) out.push_back('.');
    out.append(segments[k]);
  }
  return out;
}

std::string sigil_text(const temporal::ConditionKind::Param& param) {
  return fmt::format("{}{}", param.is_binder == 0 ? "?" : "$", param.name);
}

Spine and_spine(const temporal::ConditionKind::And& top) {
  Spine spine;
  const temporal::ConditionKind::And* node = &top;
  while (true) {
    spine.rights.push_back(node->rhs.get());
    const temporal::ConditionKind::And* inner = node->lhs->kind.get_if<temporal::ConditionKind::And>();
    if (!inner) break;
    node = inner;
  }
  spine.first = node->lhs.get();
  std::reverse(spine.rights.begin(), spine.rights.end());
  return spine;
}

}  // namespace quorrel::interpreter::eval
