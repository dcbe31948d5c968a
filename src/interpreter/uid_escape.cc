#include "src/interpreter/uid_escape.h"

#include "platform/base/utf8.h"
#include "platform/cedar/escape.h"

namespace quorrel::interpreter::value {

// The escaping rules and Unicode tables are the Cedar layer's, so a uid text
// written here is the one Cedar prints for the same entity. Unlike Cedar's
// whole-string escaper, an invalid byte is kept as it is rather than replaced
// by U+FFFD: `unescape` gives it back unchanged, so every id round-trips and
// two ids never share one uid text.
void append_escaped_id(std::string& out, std::string_view id) {
  std::size_t i = 0;
  while (i < id.size()) {
    char32_t cp;
    std::size_t len = decode_utf8_at(id, i, cp);
    if (len == 0) {
      out.push_back(id[i]);
      ++i;
      continue;
    }
    cedar::append_escaped_char(out, cp, i == 0);
    i += len;
  }
}

}  // namespace quorrel::interpreter::value
