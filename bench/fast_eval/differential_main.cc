// The differential test of the fast temporal evaluator, run long:
//   fast_eval_differential [count [first-seed [crowd]]]
// generates `count` cases from consecutive seeds (with "crowd", only cases of
// many principals and fields in one program), checks each against the
// reference evaluator, prints the first disagreements and a summary, and
// exits non-zero on any disagreement.
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/engine/differential.h"

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const std::uint64_t first = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  namespace d = quorrel::engine::differential;
  const d::Family family = argc > 3 && std::string(argv[3]) == "crowd" ? d::Family::Crowd : d::Family::Any;
  d::Summary s;
  // In chunks, so that a long run shows progress.
  const std::uint64_t chunk = 10000;
  for (std::uint64_t at = first; at < first + count; at += chunk) {
    d::Summary part = d::run(at, std::min(chunk, first + count - at), family);
    s.cases += part.cases;
    s.crowds += part.crowds;
    s.decisions += part.decisions;
    s.relativized += part.relativized;
    s.held += part.held;
    for (std::string& f : part.failures) {
      fmt::print("{}\n\n", f);
      if (s.failures.size() < 20) s.failures.push_back(std::move(f));
    }
    if (count > chunk) fmt::print(stderr, "{} cases...\n", s.cases);
  }
  fmt::print("{} cases ({} relativized, {} crowds), {} decisions compared ({} true): {}\n", s.cases, s.relativized,
             s.crowds, s.decisions, s.held, s.failures.empty() ? "all agree" : "DISAGREEMENTS");
  return s.failures.empty() ? 0 : 1;
}
