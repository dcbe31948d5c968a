// The main of the Google Benchmark programs of bench/ (see about.h).
#include "bench/common/about.h"

int main(int argc, char** argv) { return quorrel::bench::run_benchmarks(argc, argv); }
