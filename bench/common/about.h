// Words above the rows of the Google Benchmark programs of bench/: each
// family of rows (a benchmark function as registered, the part of a row's
// name before the first '/') can register what one row measures, in words
// and units, and its goal where there is one; run_benchmarks prints that
// text once, above the family's first row.
//
//   QUORREL_BENCH_ABOUT(BM_Parse, "time to parse a text of `bytes` bytes; goal: linear");
#pragma once

namespace quorrel::bench {

// Registers `text` for the family `name`; returns 0 (for a static initialiser).
int about(const char* name, const char* text);

// Runs the benchmarks the command line selects with the descriptions above
// their rows; what a Google Benchmark main does otherwise. Returns the
// program's exit status.
int run_benchmarks(int argc, char** argv);

}  // namespace quorrel::bench

#define QUORREL_BENCH_ABOUT(family, text) \
  [[maybe_unused]] static const int quorrel_bench_about_##family = ::quorrel::bench::about(#family, text)
