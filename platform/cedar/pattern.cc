/*
 * Matches text against a `like` pattern and prints the pattern back. `matches` decodes the text
 * into code points and runs a greedy wildcard match that backtracks only to the most recent `*`.
 */
#include "platform/cedar/pattern.h"

#include "platform/cedar/escape.h"
#include "platform/cedar/utf8.h"

namespace cedar {

bool Pattern::matches(std::string_view text) const {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) chars.push_back(decode_utf8(text, pos));
  const std::vector<PatternElem>& p = *elems_;
  std::size_t t = 0, i = 0;
  std::size_t star = p.size(), star_t = 0;
  while (t < chars.size()) {
    if (i < p.size() && p[i].is_wildcard()) {
      star = i++;
      // Remember the wildcard and where it began; at first it matches nothing.
      star_t = t;
    } else if (i < p.size() && p[i].ch == chars[t]) {
      ++i, ++t;
    } else if (star != p.size()) {
      // After a mismatch, the last wildcard absorbs one more character and the rest is retried:
      // for `*b` on `ab`, `b` fails against `a`, then `*` takes `a` and `b` matches.
      i = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i].is_wildcard()) ++i;
  return i == p.size();
}

std::string Pattern::to_string() const {
  std::string out;
  for (const PatternElem& e : *elems_) {
    if (e.is_wildcard()) {
      out.push_back('*');
    } else if (e.ch == '*') {
      out += "\\*";
    } else {
      append_escaped_char(out, e.ch, /*at_start=*/true);
    }
  }
  return out;
}

}  // namespace cedar
