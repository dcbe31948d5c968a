// The scripts of each character, as the mixed-scripts lint reads them: a
// table written by tests/oracle/gen_script_table.cjs from Node's Unicode data
// (see script_table.cc), newer than that of the ICU we build with and in step
// with the engine's.
#pragma once

#include <cstdint>
#include <span>

namespace cedar::validation {

// A set of scripts, one bit each; the Han-based writing systems are scripts
// of their own here, so a set holding Han holds them too.
struct ScriptSet {
  std::uint64_t words[4];
};

// Scalar values `first` to `last` have the scripts script_sets()[set].
struct ScriptRange {
  char32_t first;
  char32_t last;
  std::uint16_t set;
};

std::span<const ScriptSet> script_sets();

// Sorted, disjoint ranges of the characters of some script. A character in
// none is of the Common or Inherited script (it goes with every script) or of
// no script at all.
std::span<const ScriptRange> script_ranges();

}  // namespace cedar::validation
