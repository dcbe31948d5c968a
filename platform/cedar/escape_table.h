// Range tables of the Cedar string escaper, generated from the Cedar 4.13
// oracle by tests/oracle/gen_escape_table.cjs (see escape_table.cc).
#pragma once

#include <span>

namespace cedar::detail {

struct CodePointRange {
  char32_t first;
  char32_t last;  // inclusive
};

// Sorted, disjoint ranges of scalar values printed as \u{...} anywhere in a
// string: the characters Cedar's runtime does not consider printable. The
// seven characters with short escapes (\0 \t \n \r \" \' \\) are not listed.
std::span<const CodePointRange> escaped_ranges();

// Sorted, disjoint ranges of further scalar values printed as \u{...} when
// they are the first character of a string (the grapheme extenders).
std::span<const CodePointRange> escaped_at_start_ranges();

}  // namespace cedar::detail
