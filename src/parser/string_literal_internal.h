// Steps of the policy reader shared by the files of this folder; not for use outside it.
//
// String literals of the policy language: decoding a `"..."` token into its
// value, and recognising an expression that is nothing but one literal.
//
// Decoding is lenient and never fails: an escape it does not recognise stays
// in the value exactly as written (`"\q"` is the two characters `\q`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/peg/parse_tree.h"

namespace quorrel::parser {

// The value of a string token written with its two quotes. Recognised
// escapes: \" \' \* \0 \\ \n \r \t and \u{hex} (an optional `+`, one or more
// hex digits, a Unicode scalar value; the closing brace may be missing at the
// end of the content). Asserts that `token` holds at least the two quotes.
std::string decode_string(std::string_view token);

// The `string` node reached from `node` by following single children (the
// node itself included): `"a"` and `("a")` reach one, `"a" + "b"`, `-"a"`
// and `f("a")` do not.
std::optional<peg::NodeRef> sole_string_node(peg::NodeRef node);

// The decoded value of `sole_string_node`, if there is one.
std::optional<std::string> string_literal_of(peg::NodeRef node);

// Reads `text` as an optional `+` and one or more hex digits (either case)
// whose value fits 32 bits; nothing when it is not of that form.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text);

// Whether `value` is a Unicode scalar value (at most U+10FFFF, no surrogate).
bool is_scalar_value(std::uint32_t value);

}  // namespace quorrel::parser
