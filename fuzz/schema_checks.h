// Checks shared by the Cedar schema harnesses: every schema that reads is
// built into a validator schema (which inlines common types and walks the
// entity type and action hierarchies), and a generated schema's build is
// compared with what its recipe says it means.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/schema_recipes.h"
#include "platform/base/limits.h"
#include "platform/cedar/schema/fragment.h"
#include "platform/cedar/schema/validator_schema.h"

namespace quorrel::fuzz {

// Whether the readers must accept the generated schema: nests may pass
// their nesting limits, every other shape reads.
inline bool parses(const Expect& e, bool /*json*/ = false) {
  return e.shape != Shape::RecordNest && e.shape != Shape::SetNest;
}

inline void check_built(const cedar::SchemaFragment& fragment, const std::optional<Expect>& expect,
                        std::string_view text) {
  auto built = cedar::ValidatorSchema::build(fragment);
  if (!expect) return;
  const Expect& e = *expect;
  const std::string& p = e.prefix;
  const std::string error = built ? std::string() : built.error().message;
  const auto failed_with = [&](std::string_view words) { return !built && error.find(words) != std::string::npos; };
  const auto detail = [&] { return error.empty() ? std::string(text.substr(0, 200)) : error; };
  switch (e.shape) {
    case Shape::AliasChain: {
      if (e.cycle) {
        check(failed_with("cycle in common type references"), "an alias cycle is not refused", detail());
        return;
      }
      check(built.has_value(), "an alias chain does not build", detail());
      const cedar::ValidatorEntityType* et = built->entity_type(p + "E");
      check(et && et->attributes.contains("a"), "the attribute typed by an alias chain is missing", detail());
      const cedar::ValidatorTypeKind want =
          e.record_end ? cedar::ValidatorTypeKind::Record : cedar::ValidatorTypeKind::Long;
      check(et->attributes.at("a").type->kind == want, "an alias chain stands for the wrong type", detail());
      return;
    }
    case Shape::RecordAliases:
    case Shape::SetAliases: {
      if (e.cycle) {
        // A long cycle passes the nesting limit before it meets itself again.
        check(failed_with("cycle in common type references") || (e.n >= kMaxNesting && failed_with("nest deeper")),
              "a cycle through records or sets is not refused", detail());
        return;
      }
      // Written out in the attribute `a` (level 1 of the entity's shape),
      // the chain's types take levels 1 to n + 1, one more for a record end.
      const std::size_t deepest = e.n + 1 + (e.record_end ? 1 : 0);
      if (deepest <= kMaxNesting) {
        check(built.has_value(), "a chain of record or set aliases within the nesting limit does not build", detail());
      } else {
        check(failed_with("nest deeper"), "a chain of record or set aliases past the nesting limit is not refused",
              detail());
      }
      return;
    }
    case Shape::ParentChain: {
      check(built.has_value(), "a chain of entity type parents does not build", detail());
      const std::string first = p + "G0";
      const std::string last = p + "G" + std::to_string(e.n);
      check(built->is_descendant(first, last), "the first type of a parent chain is not below the last", detail());
      check(built->is_descendant(last, first) == e.cycle, "a parent chain's direction is wrong", detail());
      check(built->ancestor_types(first).size() == e.n + (e.cycle ? 1 : 0),
            "a parent chain's first type has the wrong ancestors", detail());
      return;
    }
    case Shape::ActionChain: {
      if (e.cycle) {
        check(failed_with("cycle in action hierarchy"), "an action cycle is not refused", detail());
        return;
      }
      check(built.has_value(), "a chain of actions does not build", detail());
      const std::string type = p + "Action";
      check(built->action_ancestors({type, "a0"}).size() == e.n, "an action chain's first action has the wrong groups",
            detail());
      check(built->action_descendants({type, "a" + std::to_string(e.n)}).size() == e.n,
            "an action chain's last action has the wrong members", detail());
      return;
    }
    case Shape::Wide: check(built.has_value(), "a wide schema does not build", detail()); return;
    case Shape::RecordNest:
    case Shape::SetNest: return;
  }
}

}  // namespace quorrel::fuzz
