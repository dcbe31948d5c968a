/*
 * Compares and prints `Literal` values, and checks at compile time that `LiteralTag` names the
 * variant's alternatives in order.
 */
#include "platform/cedar/literal.h"

#include <fmt/format.h>

#include "platform/base/tag.h"
#include "platform/cedar/escape.h"

namespace cedar {

static_assert(quorrel::tag_names<Literal, LiteralTag::Bool, bool> &&
              quorrel::tag_names<Literal, LiteralTag::Long, std::int64_t> &&
              quorrel::tag_names<Literal, LiteralTag::String, Str> &&
              quorrel::tag_names<Literal, LiteralTag::EntityUid, EntityUIDRef> &&
              quorrel::tag_count<Literal, LiteralTag::EntityUid>);

bool literal_equal(const Literal& a, const Literal& b) {
  if (a.index() != b.index()) return false;
  // Uids are held by reference, so the values they point to are compared; because the indices are
  // equal, `b` also holds a uid and `std::get` cannot throw.
  if (const auto* ua = std::get_if<EntityUIDRef>(&a)) return **ua == *std::get<EntityUIDRef>(b);
  return a == b;
}

std::string literal_to_string(const Literal& literal) {
  struct Visitor {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    // Negative numbers print with a plain minus sign, e.g. `-5`.
    std::string operator()(std::int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(const Str& s) const {
      std::string out;
      // The text is written with surrounding quotes and escapes.
      append_quoted(out, s.view());
      return out;
    }
    std::string operator()(const EntityUIDRef& uid) const { return uid->to_string(); }
  };
  return std::visit(Visitor{}, literal);
}

}  // namespace cedar
