/*
 * Defines the validator's operations on types: their display text, a total order, the least upper
 * bound that joins two types, and the subtyping test. `compare_types` first orders types by kind
 * rank, then compares their parts, using `compare_names` for entity names. `least_upper_bound` and
 * `is_subtype` both recurse through set elements and record attributes; in both, Never acts as the
 * bottom type and the three boolean kinds fit under Bool. When two types cannot be joined, the
 * bound reports a `LubHint`, which `lub_hint_text` turns into message text.
 */
#include "platform/cedar/validator/types.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/try.h"
#include "platform/cedar/id.h"

namespace cedar::validation {
namespace {

// Cedar orders type variants as Never, the booleans (Bool, True, False),
// Long, String, entities, sets, records, extension types.
int rank(const ValidatorType& t) {
  // Only the relative order of these numbers matters; a kind outside the switch gets 10 and sorts
  // last.
  switch (t.kind) {
    case ValidatorTypeKind::Never: return 0;
    case ValidatorTypeKind::Bool: return 1;
    case ValidatorTypeKind::True: return 2;
    case ValidatorTypeKind::False: return 3;
    case ValidatorTypeKind::Long: return 4;
    case ValidatorTypeKind::String: return 5;
    case ValidatorTypeKind::Entity: return 6;
    case ValidatorTypeKind::Set: return 7;
    case ValidatorTypeKind::Record: return 8;
    case ValidatorTypeKind::Extension: return 9;
  }
  return 10;
}

// Returns -1, 0 or 1 using only `operator<`, so the same helper compares strings, bools, sizes and
// vectors.
int cmp3(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

// Entity type names in Cedar's order: by the last component, then by the
// namespace path component by component (`NS::D` before `F`, `B::D` before
// `C::D`, `A::B::D` before `B::D`).
int compare_names(std::string_view a, std::string_view b) {
  // Splits "A::B::D" into base "D" and path ["A", "B"]; a name with no "::" becomes its own base
  // with an empty path.
  auto split = [](std::string_view n) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
      std::size_t sep = n.find("::", at);
      parts.push_back(n.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
      if (sep == std::string_view::npos) break;
      at = sep + 2;
    }
    std::string_view base = parts.back();
    parts.pop_back();
    return std::pair{base, parts};
  };
  auto [abase, apath] = split(a);
  auto [bbase, bpath] = split(b);
  if (int c = cmp3(abase, bbase)) return c;
  // Paths compare as vectors, element by element: ["A", "B"] sorts before ["B"] because "A" < "B",
  // and an empty path sorts before any namespace, so "D" comes before "NS::D".
  return cmp3(apath, bpath);
}

}  // namespace

// An empty entity list stands for any entity: it is displayed as AnyEntity, and `is_subtype`
// accepts every entity type against it. An open record with no attributes, and a set with no
// element, likewise serve as the "any" record and "any" set.
ValidatorType any_entity() { return ValidatorType::entity({}); }
ValidatorType any_record() { return ValidatorType::record({}, true); }
ValidatorType any_set() { return ValidatorType::set(std::nullopt); }

std::string display_type(const ValidatorType& t) {
  switch (t.kind) {
    case ValidatorTypeKind::Never: return "__cedar::internal::Never";
    case ValidatorTypeKind::True: return "__cedar::internal::True";
    case ValidatorTypeKind::False: return "__cedar::internal::False";
    case ValidatorTypeKind::Bool: return "Bool";
    case ValidatorTypeKind::Long: return "Long";
    case ValidatorTypeKind::String: return "String";
    case ValidatorTypeKind::Set:
      // A set with no element type is shown with the internal Any element.
      return t.element ? "Set<" + display_type(**t.element) + ">" : "Set<__cedar::internal::Any>";
    case ValidatorTypeKind::Entity: {
      if (t.entity_types.empty()) return "__cedar::internal::AnyEntity";
      // One entity name is printed bare; two or more print as "Union<A, B>" in stored order.
      if (t.entity_types.size() == 1) return t.entity_types.front();
      std::string out = "Union<";
      for (std::size_t i = 0; i < t.entity_types.size(); ++i) out += (i ? ", " : "") + t.entity_types[i];
      return out + ">";
    }
    case ValidatorTypeKind::Record: {
      // Every attribute is followed by a comma, the last one included: a closed record with
      // required `a: Long` and optional `b: String` prints "{a: Long,b?: String,}".
      std::string out = t.open ? "__cedar::internal::OpenRecord{" : "{";
      for (const auto& [name, attr] : t.attributes) {
        out += name;  // Cedar writes every name as it is, quotes and all
        out += attr.required ? ": " : "?: ";
        out += display_type(*attr.type);
        out += ",";
      }
      return out + "}";
    }
    case ValidatorTypeKind::Extension: return t.extension;
  }
  return "";
}

int compare_types(const ValidatorType& a, const ValidatorType& b) {
  // Types of different kinds are ordered by rank alone, so the switch only ever sees two types of
  // the same kind.
  if (int c = cmp3(rank(a), rank(b))) return c;
  switch (a.kind) {
    case ValidatorTypeKind::Set:
      // A set with no element type sorts before one that has an element type, and two sets without
      // element types compare equal.
      if (!a.element || !b.element) return cmp3(a.element.has_value(), b.element.has_value());
      return compare_types(**a.element, **b.element);
    case ValidatorTypeKind::Entity: {
      // Entity names are compared pair by pair; when one list is a prefix of the other, the
      // shorter list sorts first.
      std::size_t n = std::min(a.entity_types.size(), b.entity_types.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (int c = compare_names(a.entity_types[i], b.entity_types[i])) return c;
      }
      return cmp3(a.entity_types.size(), b.entity_types.size());
    }
    case ValidatorTypeKind::Record: {
      auto ia = a.attributes.begin(), ib = b.attributes.begin();
      // Attributes are walked in map order, comparing name, then type, then optionality; optional
      // sorts before required because false < true.
      for (; ia != a.attributes.end() && ib != b.attributes.end(); ++ia, ++ib) {
        if (int c = cmp3(ia->first, ib->first)) return c;
        if (int c = compare_types(*ia->second.type, *ib->second.type)) return c;
        if (int c = cmp3(ia->second.required, ib->second.required)) return c;
      }
      // The record that runs out of attributes first sorts first; only records with identical
      // attributes reach openness, where closed sorts before open.
      if (int c = cmp3(ia != a.attributes.end(), ib != b.attributes.end())) return c;
      return cmp3(a.open, b.open);
    }
    case ValidatorTypeKind::Extension: return cmp3(a.extension, b.extension);
    // Types of these kinds are equal when their ranks are.
    case ValidatorTypeKind::Never:
    case ValidatorTypeKind::True:
    case ValidatorTypeKind::False:
    case ValidatorTypeKind::Bool:
    case ValidatorTypeKind::Long:
    case ValidatorTypeKind::String: return 0;
  }
  return 0;
}

std::string_view lub_hint_text(LubHint hint) {
  switch (hint) {
    case LubHint::AttributeQualifier:
      return "Corresponding attributes of compatible record types must have the same optionality, either both "
             "being required or both being optional";
    case LubHint::RecordWidth: return "Compatible record types must have exactly the same attributes";
    case LubHint::EntityType:
      return "Different entity types are never compatible even when their attributes would be compatible";
    case LubHint::EntityRecord:
      return "Entity and record types are never compatible even when their attributes would be compatible";
    case LubHint::None: return "Types must be exactly equal to be compatible";
  }
  return "";
}

static bool is_boolish(const ValidatorType& t) {
  return t.kind == ValidatorTypeKind::True || t.kind == ValidatorTypeKind::False || t.kind == ValidatorTypeKind::Bool;
}

// Never joins to the other side unchanged. Among the boolean kinds, equal kinds stay as they are
// and mixed ones widen: True with True stays True, while True with False gives Bool.
std::expected<ValidatorType, LubHint> least_upper_bound(const ValidatorType& a, const ValidatorType& b) {
  if (a.kind == ValidatorTypeKind::Never) return b;
  if (b.kind == ValidatorTypeKind::Never) return a;
  if (is_boolish(a) && is_boolish(b)) {
    return a.kind == b.kind ? a : ValidatorType::of(ValidatorTypeKind::Bool);
  }
  if (a.kind != b.kind) {
    bool er = (a.kind == ValidatorTypeKind::Entity && b.kind == ValidatorTypeKind::Record) ||
              (a.kind == ValidatorTypeKind::Record && b.kind == ValidatorTypeKind::Entity);
    // Only the entity/record pair gets its own hint; any other kind mismatch, such as Long against
    // String, gives `LubHint::None`.
    return std::unexpected(er ? LubHint::EntityRecord : LubHint::None);
  }
  switch (a.kind) {
    case ValidatorTypeKind::Set: {
      // A set without an element type yields the other set unchanged. Otherwise the element types
      // are joined recursively, and a failure carries the element's hint upward.
      if (!a.element) return b;
      if (!b.element) return a;
      auto e = QUORREL_TRY(least_upper_bound(**a.element, **b.element));
      return ValidatorType::set(std::move(e));
    }
    case ValidatorTypeKind::Entity:
      // Entity lists must match exactly, in stored order: joining `User` with `Admin` fails with
      // `EntityType` rather than forming a union.
      if (a.entity_types == b.entity_types) return a;
      return std::unexpected(LubHint::EntityType);
    case ValidatorTypeKind::Record: {
      // Both records must have the same count and the same names pair by pair, so `{a}` against
      // `{a, b}` fails with `RecordWidth` before any attribute type is looked at.
      if (a.attributes.size() != b.attributes.size()) return std::unexpected(LubHint::RecordWidth);
      for (auto ia = a.attributes.begin(), ib = b.attributes.begin(); ia != a.attributes.end(); ++ia, ++ib) {
        if (ia->first != ib->first) return std::unexpected(LubHint::RecordWidth);
      }
      ValidatorAttributes out;
      for (auto ia = a.attributes.begin(), ib = b.attributes.begin(); ia != a.attributes.end(); ++ia, ++ib) {
        // Per attribute in key order: the types first, then the optionality.
        auto t = QUORREL_TRY(least_upper_bound(*ia->second.type, *ib->second.type));
        if (ia->second.required != ib->second.required) return std::unexpected(LubHint::AttributeQualifier);
        out.emplace(ia->first, ValidatorAttribute{quorrel::Box<ValidatorType>(std::move(t)), ia->second.required});
      }
      // The joined record is open if either side is open.
      return ValidatorType::record(std::move(out), a.open || b.open);
    }
    case ValidatorTypeKind::Extension:
      if (a.extension == b.extension) return a;
      return std::unexpected(LubHint::None);
    // Equal kinds without parts: the type itself.
    case ValidatorTypeKind::Never:
    case ValidatorTypeKind::True:
    case ValidatorTypeKind::False:
    case ValidatorTypeKind::Bool:
    case ValidatorTypeKind::Long:
    case ValidatorTypeKind::String: return a;
  }
  return a;
}

bool is_subtype(const ValidatorType& actual, const ValidatorType& expected) {
  // Never fits under every type, and an expected Bool accepts True, False or Bool; beyond that,
  // the two kinds must be the same.
  if (actual.kind == ValidatorTypeKind::Never) return true;
  if (expected.kind == ValidatorTypeKind::Bool) return is_boolish(actual);
  if (actual.kind != expected.kind) return false;
  switch (expected.kind) {
    case ValidatorTypeKind::Set:
      if (!expected.element) return true;
      // If either set lacks an element type, the check passes; otherwise the element types are
      // checked recursively.
      if (!actual.element) return true;
      return is_subtype(**actual.element, **expected.element);
    case ValidatorTypeKind::Entity:
      // An empty expected list accepts any entity. Otherwise every actual name must appear in the
      // expected list, so `{User}` fits `{User, Admin}` but `{User, Group}` does not fit `{User}`.
      // An actual with an empty list (any entity) never fits a specific list.
      if (expected.entity_types.empty()) return true;
      for (const auto& t : actual.entity_types) {
        if (std::find(expected.entity_types.begin(), expected.entity_types.end(), t) == expected.entity_types.end()) {
          return false;
        }
      }
      return !actual.entity_types.empty();
    case ValidatorTypeKind::Record:
      // The open record with no attributes accepts any record; any other expected record needs
      // exact equality, so a record with extra attributes does not fit.
      if (expected.open && expected.attributes.empty()) return true;
      return actual == expected;
    // Extension types fit only when their names are equal.
    case ValidatorTypeKind::Extension: return actual.extension == expected.extension;
    // Kinds without parts: the same kind is a subtype.
    case ValidatorTypeKind::Never:
    case ValidatorTypeKind::True:
    case ValidatorTypeKind::False:
    case ValidatorTypeKind::Long:
    case ValidatorTypeKind::String: return true;
    // Checked before the switch.
    case ValidatorTypeKind::Bool: return is_boolish(actual);
  }
  return true;
}

}  // namespace cedar::validation
