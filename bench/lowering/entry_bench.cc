// The module's entry points called one after another on the same policy set,
// as a Python caller looping over lower_to_cedar, validate_policy,
// cedar_schema, NativeAuthorizer(...) or the stateless authorize_request
// does, beside the same program built with an allocator whose malloc_trim
// does nothing (entry_bench_never_trim). After a call on a long text the
// entry points may hand freed heap memory back to the system; these rows
// show what that costs the calls that follow.
//
// time: per function and policy count, the median CPU time per call (user
// and system, so that faulting pages back in counts and waiting for a core
// does not) over a run of at least three calls in a row (after one warm-up
// call), and the time per policy. When the warm-up call gives its memory
// back, the call after it faults the pages in again, once: the median is the
// cost of a call in a long loop. Every
// row runs in a fresh child process of each program, the two programs taking
// turns, and the medians are over all rounds. Goal: the time per policy of
// lower_to_cedar and validate_policy flat from 10^2 to 10^4 policies, and
// within 10 % of the never-trim program; NativeAuthorizer (its construction)
// flat from 10^3 to 10^4 (at most 1.5 times).
//
// engine: for validate_policy, the official engine's strict validation of
// the lowered policies against the augmented schema (what validate_policy
// does after lowering, through its own parser), in CPU time too, measured by
// bench/validation/engine_validate.cjs in the same run.
//
// memory: one call on a text of about 1 MB (a policy set, and one policy
// whose condition is a single long chain), in a fresh child process: the
// peak resident memory above what the process held before the call, and what
// it still holds after the first and after the third call. Goal: at most
// 10 MB held after the first call. Calls that come back to the same size
// find their memory resident and keep it (what the third call shows).
//
// Run: entry_bench [--reference PROGRAM] [--engine SCRIPT] [--rounds N]
//      (make bench passes the never-trim program and engine_validate.cjs)
// A child is started as: entry_bench --time FUNCTION POLICIES PADDING CALLS
//                     or entry_bench --memory FUNCTION TEXT
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common/policy_texts.h"
#include "bench/common/process_stats.h"
#include "src/entry/entry.h"

namespace {

using quorrel::api::CallError;
using quorrel::bench::chain_policy;
using quorrel::bench::cpu_ms;
using quorrel::bench::mixed_policy_set;
using quorrel::bench::peak_kib;
using quorrel::bench::resident_kib;
constexpr const char* kSchema = quorrel::bench::kMixedSchema;

// One call of the entry point `function`; false when it failed.
bool call(std::string_view function, const std::string& text) {
  const quorrel::api::RequestTexts request{"Action::\"read\"", "User::\"u\"", "Doc::\"d\"", "{}"};
  if (function == "lower_to_cedar") return quorrel::api::lower_to_cedar(text, kSchema, std::nullopt).has_value();
  if (function == "validate_policy") return quorrel::api::validate_policy(text, kSchema, std::nullopt).has_value();
  if (function == "cedar_schema") return quorrel::api::cedar_schema(text, kSchema, std::nullopt).has_value();
  if (function == "NativeAuthorizer") return quorrel::api::new_authorizer(text, kSchema, std::nullopt).has_value();
  if (function == "authorize_request")
    return quorrel::api::authorize_request(text, kSchema, request, std::nullopt).has_value();
  std::fprintf(stderr, "unknown function %.*s\n", static_cast<int>(function.size()), function.data());
  std::exit(2);
}

// Child: one warm-up call, then `calls` timed calls; prints the median in ms.
int time_child(std::string_view function, int policies, std::size_t padding, int calls) {
  const std::string text = mixed_policy_set(policies, padding);
  if (!call(function, text)) return 1;
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const double start = cpu_ms();
    if (!call(function, text)) return 1;
    ms.push_back(cpu_ms() - start);
  }
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  std::printf("%.6f\n", ms[ms.size() / 2]);
  return 0;
}

// Child: three calls on one text; prints the peak above the start and what
// is held after the first and the third call, in KiB.
int memory_child(std::string_view function, std::string_view shape) {
  const std::string text = shape == "chain" ? chain_policy(1000000) : mixed_policy_set(3500, 0);
  // A small call first, so that what every call sets up once is not counted.
  if (!call(function, mixed_policy_set(1, 0))) return 1;
  const long before = resident_kib();
  if (!call(function, text)) return 1;
  const long first = resident_kib();
  if (!call(function, text) || !call(function, text)) return 1;
  std::printf("%zu %ld %ld %ld\n", text.size(), peak_kib() - before, first - before, resident_kib() - before);
  return 0;
}

// Runs `argv` and returns what it printed, or nothing when it failed.
std::optional<std::string> run(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::_Exit(127);
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t got = 0;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The official engine's median ms per validation of the lowered form of each
// of `sizes`, by policy count; empty when it is not measured (the script says
// why).
std::map<int, double> engine_validation(const std::string& script, const std::vector<int>& sizes) {
  std::map<int, double> ms;
  char pattern[] = "/tmp/entry_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return ms;
  const std::filesystem::path dir = pattern;
  for (int n : sizes) {
    const std::string text = mixed_policy_set(n, 0);
    auto policies = quorrel::api::lower_to_cedar(text, kSchema, std::nullopt);
    auto schema = quorrel::api::cedar_schema(text, kSchema, std::nullopt);
    if (!policies || !schema) continue;
    std::filesystem::create_directories(dir / std::to_string(n));
    std::ofstream(dir / std::to_string(n) / "policies.cedar") << *policies;
    std::ofstream(dir / std::to_string(n) / "schema.cedarschema") << *schema;
  }
  const auto out = run({"/usr/bin/env", "node", script, dir.string()});
  std::filesystem::remove_all(dir);
  if (!out) {
    std::printf("official engine not measured: %s failed\n", script.c_str());
    return ms;
  }
  std::size_t at = 0;
  while (at < out->size()) {
    const std::size_t end = std::min(out->find('\n', at), out->size());
    const std::string line = out->substr(at, end - at);
    int n = 0;
    double t = 0;
    if (std::sscanf(line.c_str(), "%d %lf", &n, &t) == 2) {
      ms[n] = t;
    } else if (!line.empty()) {
      std::printf("%s\n", line.c_str());
    }
    at = end + 1;
  }
  return ms;
}

struct TimeRow {
  const char* function;
  int policies;
  std::size_t padding;
  int calls;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--time") == 0)
    return time_child(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]));
  if (argc == 4 && std::strcmp(argv[1], "--memory") == 0) return memory_child(argv[2], argv[3]);

  std::string self = "/proc/self/exe";
  std::string reference;
  std::string engine_script;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reference") == 0) reference = argv[i + 1];
    if (std::strcmp(argv[i], "--engine") == 0) engine_script = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) self.assign(path, static_cast<std::size_t>(n));
  }
  bool failed = false;

  const std::vector<TimeRow> rows = {
      {"lower_to_cedar", 100, 0, 9},     {"lower_to_cedar", 1000, 0, 5},    {"lower_to_cedar", 10000, 0, 3},
      {"lower_to_cedar", 100, 65536, 9}, {"validate_policy", 100, 0, 9},    {"validate_policy", 1000, 0, 5},
      {"validate_policy", 10000, 0, 3},  {"cedar_schema", 100, 0, 9},       {"cedar_schema", 1000, 0, 5},
      {"NativeAuthorizer", 100, 0, 9},   {"NativeAuthorizer", 1000, 0, 3},  {"NativeAuthorizer", 10000, 0, 3},
      {"authorize_request", 100, 0, 9},  {"authorize_request", 1000, 0, 3},
  };
  const std::map<int, double> engine =
      engine_script.empty() ? std::map<int, double>{} : engine_validation(engine_script, {100, 1000, 10000});
  std::printf("Entry points called in a row on one policy set: median CPU time per call and per policy\n");
  std::printf("(goal: lower_to_cedar and validate_policy per policy flat from 100 to 10000 policies,\n");
  std::printf(" NativeAuthorizer per policy at most 1.5 times from 1000 to 10000 policies,\n");
  std::printf(" and within 10%% of the never-trim program, whose malloc_trim does nothing;\n");
  std::printf(" engine: the official engine's strict validation of the lowered policies;\n");
  std::printf(" each ratio is ours / the other: below 1 is faster)\n\n");
  std::printf("%-18s %8s %9s | %9s %9s | %10s %9s %6s | %9s %9s %6s\n", "function", "policies", "text KiB", "ms/call",
              "us/policy", "never-trim", "us/policy", "ratio", "engine ms", "us/policy", "ratio");
  for (const TimeRow& row : rows) {
    std::vector<double> ours;
    std::vector<double> theirs;
    const std::vector<std::string> args = {"--time", row.function, std::to_string(row.policies),
                                           std::to_string(row.padding), std::to_string(row.calls)};
    for (int r = 0; r < rounds; ++r) {
      for (int side = 0; side < (reference.empty() ? 1 : 2); ++side) {
        std::vector<std::string> command = {side == 0 ? self : reference};
        command.insert(command.end(), args.begin(), args.end());
        const auto out = run(command);
        if (!out) {
          failed = true;
          continue;
        }
        (side == 0 ? ours : theirs).push_back(std::strtod(out->c_str(), nullptr));
      }
    }
    const double kib = static_cast<double>(mixed_policy_set(row.policies, row.padding).size()) / 1024.0;
    const double m = median(ours);
    std::printf("%-18s %8d %9.0f | %9.2f %9.1f", row.function, row.policies, kib, m, m * 1e3 / row.policies);
    if (reference.empty()) {
      std::printf(" | %10s %9s %6s", "-", "-", "-");
    } else {
      const double t = median(theirs);
      std::printf(" | %10.2f %9.1f %6.2f", t, t * 1e3 / row.policies, t > 0 ? m / t : 0.0);
    }
    const auto e = engine.find(row.policies);
    if (std::strcmp(row.function, "validate_policy") == 0 && e != engine.end()) {
      std::printf(" | %9.2f %9.1f %6.2f", e->second, e->second * 1e3 / row.policies, m / e->second);
    } else {
      std::printf(" | %9s %9s %6s", "-", "-", "-");
    }
    std::printf("%s\n", row.padding > 0 ? "  (text padded with a 64 KiB comment)" : "");
  }

  std::printf("\nMemory of one call on a text of about 1 MB, in a fresh process (goal: at most 10 MB held after)\n\n");
  std::printf("(held after the 3rd call: a call whose memory is still resident keeps it for the next one)\n\n");
  std::printf("%-18s %-26s %9s | %9s %16s %16s\n", "function", "text", "bytes", "peak MB", "held after 1st MB",
              "held after 3rd MB");
  for (const char* function : {"lower_to_cedar", "validate_policy", "cedar_schema"}) {
    for (const char* shape : {"policies", "chain"}) {
      const auto out = run({self, "--memory", function, shape});
      long bytes = 0, peak = 0, first = 0, third = 0;
      if (!out || std::sscanf(out->c_str(), "%ld %ld %ld %ld", &bytes, &peak, &first, &third) != 4) {
        std::printf("%-18s %-26s  (FAILED)\n", function, shape);
        failed = true;
        continue;
      }
      const bool over = first > 10 * 1024;
      std::printf("%-18s %-26s %9ld | %9.1f %16.1f %16.1f%s\n", function,
                  std::strcmp(shape, "chain") == 0 ? "one policy, 1 + 1 + ... > 0" : "3500 policies", bytes,
                  static_cast<double>(peak) / 1024.0, static_cast<double>(first) / 1024.0,
                  static_cast<double>(third) / 1024.0, over ? "  (over the goal)" : "");
    }
  }
  return failed ? 1 : 0;
}
