// Literals of Cedar expressions: Boolean, Long (signed 64-bit), String and
// entity uid, in that tag order.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/cedar/str.h"
#include "platform/cedar/uid.h"

namespace cedar {

using Literal = std::variant<bool, std::int64_t, Str, EntityUIDRef>;
static_assert(std::variant_size_v<Literal> == 4);
// One name per alternative of `Literal`, in its order (pinned in literal.cc).
enum class LiteralTag : std::uint8_t { Bool, Long, String, EntityUid };
inline LiteralTag tag_of(const Literal& literal) { return static_cast<LiteralTag>(literal.index()); }

// Literals compare by value; uids by type and id.
bool literal_equal(const Literal& a, const Literal& b);

// The literal as Cedar prints it in policy text: `true`, `-5`, `"a\"b"`,
// `User::"alice"`. (The policy printer wraps negative numbers itself.)
std::string literal_to_string(const Literal& literal);

}  // namespace cedar
