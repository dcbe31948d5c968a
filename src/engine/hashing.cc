// Value and binding-set hashes by domain class (F1, in hashing.h).
#include "src/engine/hashing.h"

#include <cstdint>
#include <functional>
#include <string>

namespace quorrel::engine::fast {

// Each tag gets its own seed, so values of different kinds land in separate hash families; the
// hash must agree with dom_eq, as F1 requires.
std::size_t detail::dom_hash(const Value& value) {
  using detail::mix;
  switch (value.tag()) {
    case Value::Tag::Null: return 0x51;
    case Value::Tag::Bool: return *value.as_bool() ? 0x52 : 0x53;
    case Value::Tag::Long: return mix(0x54, std::hash<std::int64_t>()(*value.as_long()));
    case Value::Tag::Decimal: {
      // A Cedar decimal compares by its number, any other text by itself.
      if (auto n = interpreter::value::cedar_decimal_value(*value.as_decimal())) {
        return mix(0x55, std::hash<std::int64_t>()(*n));
      }
      return mix(0x56, std::hash<std::string>()(*value.as_decimal()));
    }
    case Value::Tag::String: return mix(0x57, std::hash<std::string>()(*value.as_string()));
    case Value::Tag::Entity: {
      const interpreter::EntityUid* e = value.as_entity();
      return mix(mix(0x58, std::hash<std::string>()(e->entity_type)), std::hash<std::string>()(e->id));
    }
    case Value::Tag::Set: {
      std::size_t h = 0x59;
      // Folds each element's domain hash into the seed, in the set's iteration order.
      for (const Value& v : *value.as_set()) h = mix(h, dom_hash(v));
      return h;
    }
    case Value::Tag::Record: {
      std::size_t h = 0x5a;
      for (const auto& [k, v] : *value.as_record()) h = mix(mix(h, std::hash<std::string>()(k)), dom_hash(v));
      return h;
    }
  }
  // Reached only for a tag outside the cases above.
  return 0;
}

std::size_t detail::bset_hash(const BSet& b) {
  // Seeding with the size separates sets of different lengths; pairs are sorted by name, so equal
  // sets are folded in the same order.
  std::size_t h = b.size();
  for (const auto& [name, value] : b) h = mix(mix(h, std::hash<std::string>()(name)), dom_hash(value));
  return h;
}

}  // namespace quorrel::engine::fast
