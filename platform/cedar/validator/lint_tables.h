// Character tables of the lints, read off the Cedar 4.13 oracle by
// tests/oracle/gen_lint_tables.cjs (see lint_tables.cc). They pin the
// engine's Unicode data, which is newer than that of the ICU we build with.
#pragma once

#include <span>

#include "platform/cedar/escape_table.h"

namespace cedar::validation {

// Sorted, disjoint ranges of scalar values an identifier may hold without a
// warning: printable ASCII (U+0020 to U+007E) and the characters of Unicode's
// General Security Profile for Identifiers (Identifier_Status=Allowed).
std::span<const detail::CodePointRange> identifier_allowed_ranges();

// Sorted, disjoint ranges of scalar values of no script (the Unknown script:
// unassigned, private use, noncharacters).
std::span<const detail::CodePointRange> scriptless_ranges();

}  // namespace cedar::validation
