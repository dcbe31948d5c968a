/*
 * Keeps the texts that QUORREL_BENCH_ABOUT registers, by family name, and prints each one above
 * its family's first row through a console reporter that run_benchmarks installs. about() runs
 * during static initialisation, so the map sits in a function-local static that is built on first
 * use, whatever order the translation units initialise in.
 */
#include "bench/common/about.h"

#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace quorrel::bench {
namespace {

std::map<std::string, std::string>& texts() {
  static std::map<std::string, std::string> registered;
  return registered;
}

// The console reporter, with a family's text printed above its first row.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // Colours on a terminal only.
  Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.function_name;
      // For BM_Clock/binder/monotone/1000 the family is BM_Clock; a name without '/' is its own
      // family, since npos keeps the whole string.
      const std::string family = name.substr(0, name.find('/'));
      // Only a change of family prints a heading, so a family that comes back after another is
      // headed again.
      if (family == last_) continue;
      last_ = family;
      const auto text = texts().find(family);
      if (text != texts().end()) GetOutputStream() << "# " << family << ": " << text->second << "\n";
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::string last_;
};

}  // namespace

int about(const char* name, const char* text) {
  texts()[name] = text;
  return 0;
}

int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorrel::bench
