// Our side of the parsing comparison with the official engine (run by
// parse_compare.cjs, which prints both):
//   policy_parse_compare DIR
// For 100, 1,000 and 10,000 policies of the realistic set, writes the Cedar
// subset to DIR/cedar_<count>.cedar and times, on this thread:
//   full_ns     the whole text to policies (grammar run and tree building);
//   read_ns     reading alone: the parse trees of the policies, one by one,
//               as the whole parse reads them (no tree building);
//   cedar_ns    the whole parse of the Cedar subset;
//   runtime_ns  the grammar run by the PEG runtime on the whole text (what
//               reading cost before the hand-written reader);
// each the best of several rounds (the figure least disturbed by other work
// on the machine), in nanoseconds per parse; and full_cpu_ns, the whole parse
// in CPU time of this thread (best round), which time spent waiting for a
// core on a loaded machine does not inflate. Prints one JSON array with an
// object per count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "bench/policy_grammar/policy_set.h"
#include "src/parser/fast_reader.h"
#include "src/parser/grammar.h"
#include "src/parser/parse.h"

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "policy_parse_compare: %s\n", message.c_str());
  std::exit(2);
}

double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Best {
  double wall_ns;  // the best round's wall time per call
  double cpu_ns;   // the best round's CPU time of this thread per call
};

// The best round's times per call, each round at least 50 ms.
Best best_of_rounds(const std::function<void()>& once) {
  using Clock = std::chrono::steady_clock;
  once();
  Best best{1e300, 1e300};
  for (int r = 0; r < 7; ++r) {
    std::size_t calls = 0;
    const double cpu_start = thread_cpu_ns();
    const auto start = Clock::now();
    auto now = start;
    do {
      once();
      ++calls;
      now = Clock::now();
    } while (now - start < std::chrono::milliseconds(50));
    const double n = static_cast<double>(calls);
    best.wall_ns = std::min(best.wall_ns, std::chrono::duration<double, std::nano>(now - start).count() / n);
    best.cpu_ns = std::min(best.cpu_ns, (thread_cpu_ns() - cpu_start) / n);
  }
  return best;
}

double best_ns(const std::function<void()>& once) { return best_of_rounds(once).wall_ns; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: policy_parse_compare DIR");
  const std::string dir = argv[1];
  std::cout << "[";
  bool first = true;
  for (const std::int64_t count : {100, 1000, 10000}) {
    const bench::PolicySetTexts texts = bench::realistic_policy_set(count);
    const std::string file = dir + "/cedar_" + std::to_string(count) + ".cedar";
    std::ofstream(file) << texts.cedar;
    if (!quorrel::parser::parse_policies(texts.full)) die("the policy set does not parse");
    if (!quorrel::parser::parse_policies(texts.cedar)) die("the Cedar subset does not parse");
    const Best full = best_of_rounds([&] {
      auto set = quorrel::parser::parse_policies(texts.full);
      if (!set) die("the policy set does not parse");
    });
    const double read_ns = best_ns([&] {
      std::size_t nodes = 0;
      if (!quorrel::parser::fast_read_items(texts.full, [&](const peg::ParseTree& t) { nodes += t.size(); })) {
        die("the reader gives up on the policy set");
      }
    });
    const double runtime_ns = best_ns([&] {
      using quorrel::parser::QuorrelParser;
      auto tree =
          QuorrelParser::parse(quorrel::parser::Rule::policies, texts.full, QuorrelParser::default_options(texts.full));
      if (!tree) die("the policy set does not parse");
    });
    const double cedar_ns = best_ns([&] {
      auto set = quorrel::parser::parse_policies(texts.cedar);
      if (!set) die("the Cedar subset does not parse");
    });
    std::cout << (first ? "" : ",") << "{\"count\":" << count << ",\"file\":\"" << file
              << "\",\"full_bytes\":" << texts.full.size() << ",\"cedar_bytes\":" << texts.cedar.size()
              << ",\"full_ns\":" << full.wall_ns << ",\"full_cpu_ns\":" << full.cpu_ns << ",\"read_ns\":" << read_ns
              << ",\"cedar_ns\":" << cedar_ns << ",\"runtime_ns\":" << runtime_ns << "}";
    first = false;
  }
  std::cout << "]\n";
  return 0;
}
