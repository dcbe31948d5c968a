// One policy whose condition is a single long chain, `1 + 1 + ... + 1 > 0`,
// of 10^3 to 10^6 bytes, through the module's entry points beside their first
// step, reading the text:
//   tree             parser::fast_read_items (policy text to parse trees, one
//                    per item, each let go before the next is read)
//   read             parser::parse_policies (policy text to syntax tree)
//   load             api::load (read, expand, lower to Cedar)
//   validate_policy  api::validate_policy (load, then validate)
// For each, the CPU time, the peak memory above what the process held before
// the call, and the memory still held once the call has returned. Every row
// runs in a child process of its own, so that its peak is its own.
//
//   chain_bench [BYTES...]     (default 1000 10000 100000 1000000)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/policy_texts.h"
#include "bench/common/process_stats.h"
#include "src/entry/entry.h"
#include "src/parser/fast_reader.h"
#include "src/parser/parse.h"

namespace {

using quorrel::bench::chain_policy;
using quorrel::bench::cpu_ms;
using quorrel::bench::peak_kib;
using quorrel::bench::resident_kib;

constexpr const char* kSchema = R"(
entity User;
entity Doc;
action read appliesTo { principal: User, resource: Doc };
)";

// Runs one stage on one text and prints its row; in a child process.
int run_stage(const std::string& stage, const std::string& text) {
  const long before = resident_kib();
  const double start = cpu_ms();
  bool ok = false;
  if (stage == "tree") {
    ok = quorrel::parser::fast_read_items(text, [](const peg::ParseTree&) {});
  } else if (stage == "read") {
    ok = quorrel::parser::parse_policies(text).has_value();
  } else if (stage == "load") {
    ok = quorrel::api::load(text, kSchema, std::nullopt).has_value();
  } else {
    auto report = quorrel::api::validate_policy(text, kSchema, std::nullopt);
    ok = report.has_value() && report->passed;
  }
  const double cpu = cpu_ms() - start;
  std::printf("%-16s %8zu bytes  %9.1f ms  peak %+7.1f MB  held after %+7.1f MB%s\n", stage.c_str(), text.size(), cpu,
              static_cast<double>(peak_kib() - before) / 1024.0, static_cast<double>(resident_kib() - before) / 1024.0,
              ok ? "" : "  (FAILED)");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 10000, 100000, 1000000};
  int failed = 0;
  for (std::size_t size : sizes) {
    const std::string text = chain_policy(size);
    for (const char* stage : {"tree", "read", "load", "validate_policy"}) {
      std::fflush(stdout);
      const pid_t child = fork();
      if (child == 0) {
        const int rc = run_stage(stage, text);
        std::fflush(stdout);
        std::_Exit(rc);
      }
      int status = 0;
      waitpid(child, &status, 0);
      failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
  }
  return failed;
}
