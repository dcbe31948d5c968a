// Escaping of entity ids in uid texts: the inverse of `unescape` for every
// id, written the way the Cedar layer prints entity ids, so that the uid texts
// of this system and Cedar's agree and both read back to the same id.
#pragma once

#include <string>
#include <string_view>

namespace quorrel::interpreter::value {

// Appends `id` escaped: \\ \" \' \t \r \n \0 for those seven characters,
// \u{hex} for characters that are not printable and for a grapheme extender
// at the start, every other character unchanged. Bytes that are not valid
// UTF-8 are kept as they are.
void append_escaped_id(std::string& out, std::string_view id);

}  // namespace quorrel::interpreter::value
