// Relativization to the requesting principal.
//
// With one log shared by every principal, `previous` and `since` speak about
// the whole interleaved log. `Cx::rewrite` turns them into conditions about
// the requesting principal's own events: an event is one's own when it is a
// derived event whose universal pins agree with the current request (the
// own-event condition MU, a disjunction of one pinned predicate per derived
// event). `formerly` bodies are guarded with MU; `previous` and `since` are
// rewritten into `exists`/`count` schemes over timepoints (see relativize.cc).
//
// The rewritten trees repeat sub-conditions (the same `formerly` two or three
// times per operator), so nested operators would grow exponentially as
// trees. They are built as DAGs instead: a repeated sub-condition is one
// shared, immutable node (quorrel::Box shares between copies and copies on
// write), which is invisible to readers.
//
//   auto pins = universal_pins(derived.events);
//   if (!pins.empty()) {
//     Cx cx(derived.events, pins);        // one fresh Cx per temporal field
//     Condition relativized = cx.rewrite(condition);
//   }
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/event_schema/derive.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::event_schema::relativize {

// A symmetric pin that every derived event carries.
struct UniversalPin {
  std::vector<std::string> field_path;
  std::vector<std::string> source_path;
  bool is_context = false;

  friend bool operator==(const UniversalPin&, const UniversalPin&) = default;
};

// The symmetric pins of the first event that every other event carries too,
// in the first event's pin order; empty without events.
std::vector<UniversalPin> universal_pins(const std::vector<DerivedEvent>& events);

// One `previous` or counting `since` that the rewrite replaced by its scheme,
// recorded beside the rewritten tree so that an evaluator can recognise the
// scheme without matching its shape. `node` is the outer `exists` the scheme
// built (shared with the rewritten tree, so its address identifies it while
// the tree is unchanged); the other members are the scheme's parts:
//   Previous: `held` = guard(rewrite(body));
//   Since:    `held` = guard(rewrite(anchor)), `lhs` = rewrite(lhs).
// `own` is MU for the operator's span. Meaning at the newest timepoint i,
// with Win(i) the timepoints within `within` of i:
//   Previous: some j < i in Win(i) has `held`, and no own timepoint of Win(i)
//             lies strictly between j and i;
//   Since:    some j in Win(i) has `held`, and every own timepoint k of Win(i)
//             with j < k <= i has `lhs`.
// Both readings need `held`, `lhs` and `own` to read no variable (then their
// matching and boolean meanings agree and the fresh names cannot collide);
// an evaluator checks that before relying on them.
struct RelativizedOperator {
  using CondBox = Box<extension::temporal::Condition>;
  enum class Kind : std::uint8_t { Previous, Since };
  Kind kind = Kind::Previous;
  CondBox node;
  extension::temporal::WithinClause within;
  CondBox own;
  CondBox held;
  std::optional<CondBox> lhs;
};

// The relativization context of one temporal field: borrows the derived
// events and universal pins, owns the fresh-name counter.
class Cx {
 public:
  using Condition = extension::temporal::Condition;

  Cx(const std::vector<DerivedEvent>& events, const std::vector<UniversalPin>& pins) : events_(events), pins_(pins) {}

  // The relativized copy of `condition`; advances the counter. Every node
  // keeps the span of the node it replaces; created nodes carry the span of
  // the condition being rewritten.
  Condition rewrite(const Condition& condition);

  // The own-event condition for span `span`: one pinned predicate per derived
  // event, joined left to right with `||`.
  Condition mu(Span span);

  std::uint64_t counter() const { return counter_; }
  // The side table of the rewrites so far: every `previous` and counting
  // `since` replaced by its scheme, inner operators first.
  const std::vector<RelativizedOperator>& operators() const { return operators_; }

 private:
  using CondBox = Box<Condition>;
  using Term = extension::temporal::Term;

  CondBox rewrite_box(const CondBox& condition);
  CondBox rewrite_node(const Condition& condition);
  Term rewrite_term(const Term& term);
  CondBox rewrite_previous(const Condition& node);
  CondBox rewrite_since(const Condition& node);
  CondBox mu_box(Span span);
  Condition mu_branch(const DerivedEvent& event, Span span) const;
  CondBox guard_mine(const CondBox& condition);
  std::string fresh(const char* role);

  const std::vector<DerivedEvent>& events_;
  const std::vector<UniversalPin>& pins_;
  std::uint64_t counter_ = 0;
  std::vector<RelativizedOperator> operators_;
  // MU depends only on its span; one shared node per span.
  std::map<std::pair<std::uint64_t, std::uint64_t>, CondBox> mu_cache_;
};

}  // namespace quorrel::event_schema::relativize
