// Which timepoints a scan visits: the lists of the log index that a
// condition can be satisfied only at (the types are in candidates.h).
//
// (F4) A timepoint j can satisfy a condition (boolean true, or a non-empty
//      matching) only if the event at j matches every predicate that every
//      way through the condition passes: a predicate; either side of `&&`
//      (both must hold, in both modes); both sides of `||`; the body of
//      `exists`. So scans visit only the timepoints an index lists for those
//      predicates (their action, narrowed by the argument whose known value
//      is rarest: a literal, a request key or a bound variable; every such
//      argument lists a superset of the matches, so any one of them would
//      do).
#include <cstddef>
#include <cstdint>

#include "src/engine/run.h"

namespace quorrel::engine::fast::detail {

using interpreter::eval::and_spine;
using interpreter::eval::Spine;
using interpreter::eval::TermSource;

std::uint32_t Run::slot_of(PredInfo& info, const Predicate& p) {
  if (info.log != index_.id()) {
    info.log = index_.id();
    info.slot = index_.slot(info.key);
    info.fields.assign(p.args.size(), nullptr);
  }
  return info.slot;
}

// Called from cands only, where it is inlined.
[[gnu::always_inline]] inline Cands Run::predicate_cands(const Predicate& p, const Frame* f) {
  PredInfo& info = p_.pred(p);
  const std::uint32_t slot = slot_of(info, p);
  // Every argument whose expected value is known here narrows on its own:
  // the event must carry a domain-equal value at that path. The shortest of
  // those lists is taken (a pinned principal among many is usually the
  // rarest value, and pins come last in the argument list), and any of them
  // before the slot's own list, which holds them all: the choice is kept
  // while the lists grow.
  const LogIndex::Timepoints* best = nullptr;
  for (std::size_t a = 0; a < p.args.size(); ++a) {
    const Term& t = p.args[a].value;
    const Value* expected = nullptr;
    switch (interpreter::eval::term_source(t)) {
      case TermSource::Literal: expected = &*info.literal[a]; break;
      case TermSource::Request:
        expected = p_.requests.value(env_, *info.request[a]);
        // An unknown value never matches.
        if (!expected) return none_cands();
        break;
      case TermSource::Var:
        // An unbound variable matches any.
        expected = lookup(env_, f, std::get<Term::Var>(t.v).name);
        break;
      case TermSource::Wildcard:
      case TermSource::Array:
      case TermSource::Unresolvable: break;
    }
    if (!expected) continue;
    LogIndex::FieldIndex*& field = info.fields[a];
    if (!field) field = &index_.field_index(trace_, slot, info.paths[a]);
    const LogIndex::Timepoints& narrowed = LogIndex::by_value(*field, *expected);
    if (!best || narrowed.size() < best->size()) best = &narrowed;
  }
  return one_cands(best ? best : &index_.by_slot(slot));
}

Cands Run::cands_of_either(const Condition& a, const Condition& b, const Frame* f) {
  Cands out = cands(a, f);
  const Cands other = cands(b, f);
  if (out.all || other.all) return Cands{};
  out.lists.append(other.lists);
  return out;
}

Cands Run::cands(const Condition& c, const Frame* f) {
  const ConditionKind& kind = c.kind;
  if (const auto* p = kind.get_if<Predicate>()) return predicate_cands(*p, f);
  if (const auto* n = kind.get_if<ConditionKind::And>()) {
    // Bindings made on the way only add names, and a candidate narrowed by a
    // value already known stays valid under any extension.
    Spine spine = and_spine(*n);
    Cands first = cands(*spine.first, f);
    if (!first.all) return first;
    for (const Condition* right : spine.rights) {
      Cands r = cands(*right, f);
      if (!r.all) return r;
    }
    return Cands{};
  }
  if (const auto* n = kind.get_if<ConditionKind::Or>()) {
    Cands l = cands(*n->lhs, f);
    if (l.all) return l;
    Cands r = cands(*n->rhs, f);
    if (r.all) return r;
    l.lists.append(r.lists);
    return l;
  }
  if (const auto* n = kind.get_if<ConditionKind::Exists>()) {
    Frame hidden{f, Frame::Kind::Hide, &n->binder.slot.name()};
    return cands(*n->body, &hidden);
  }
  return Cands{};
}

}  // namespace quorrel::engine::fast::detail
