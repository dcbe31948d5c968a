// Named tags of tagged variants.
//
// A tagged type lists its alternatives in a fixed order and names each one
// in an `enum class Tag` (or `<Type>Tag` for a plain variant alias) whose
// values are the variant indices. Dispatch is a `switch` on the tag without
// `default:`, so the compiler names a kind a switch forgot. The pins below
// keep the names and the alternatives from drifting apart:
//
//   static_assert(tag_names<ExprKind, Expr::Tag::Lit, expr::Lit> && ... &&
//                 tag_count<ExprKind, Expr::Tag::Record>);
//
// Where a pass visits the alternatives with an `if constexpr` chain instead,
// the chain names every alternative and ends in
// `else { static_assert(unhandled<K>); }`, which fails to compile as soon as
// an alternative reaches it.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

namespace quorrel {

// True when `tag` is the index of alternative `T` in `Variant`.
template <typename Variant, auto tag, typename T>
inline constexpr bool tag_names = std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(tag), Variant>, T>;

// True when `last` names the last alternative, so no alternative goes unnamed.
template <typename Variant, auto last>
inline constexpr bool tag_count = std::variant_size_v<Variant> == static_cast<std::size_t>(last) + 1;

// False for every type, but only known once `T` is: the last branch of an
// exhaustive `if constexpr` chain over a variant's alternatives.
template <typename T>
inline constexpr bool unhandled = false;

}  // namespace quorrel
