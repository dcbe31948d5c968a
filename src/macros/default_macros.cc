/*
 * Holds the built-in macro library as one raw string literal of four `def temporal` definitions,
 * whose own comments describe each macro and how a policy set gets the library.
 */
#include "src/macros/default_macros.h"

namespace quorrel::macros {

// The text runs from `R"(` to the first `)"`, so that sequence must never appear inside a
// definition. Each definition ends with `};`, and `?` names mark parameters.
const std::string_view DEFAULT_MACROS = R"(// The built-in default macro library.
//
// A service schema without an explicit macro-library text uses this library.
// Its definitions are merged into every policy set when it is loaded, so a
// policy calls them without declaring them; a `def` of the same name in the
// policy source takes precedence. The text is compiled into the library, so
// no file is looked up at run time, and supplying a macro-library text
// replaces this library entirely. The definitions form a small standard
// library of temporal aggregation macros.

// Counts the timepoints within window `?w` at which condition `?s` held.
def temporal count_within(?w, ?s) {
    count for ($t: Timepoint). where (formerly within ?w (?s && tp($t)))
};

// Sums the numeric value `?a` over occurrences of `?body` within window `?w`.
def temporal sum_within(?a, ?w, ?body) {
    sum ?a for (?a: Long), ($t: Timepoint). where (formerly within ?w (?body && tp($t)))
};

// Counts the distinct key values `?k` (a String) for which `?s` held within
// window `?w`.
def temporal count_distinct_within(?k, ?w, ?s) {
    count for (?k: String). where (formerly within ?w ?s)
};

// A "let"-style binder: names an aggregate result `?n` and uses it in the
// predicate `?B`, letting an aggregate (e.g. `count_within(...)`) be compared
// or thresholded via `?A == ?n`.
def temporal bind(?n, ?A, ?B) {
    exists (?n: Long). (?A == ?n && ?B)
};
)";

}  // namespace quorrel::macros
