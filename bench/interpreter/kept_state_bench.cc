// What the state the temporal evaluator keeps between requests costs, through
// the authorizer the Python module's NativeAuthorizer wraps (api::new_authorizer
// and api::authorize_with, one request at a time, every timestamp 0 as from
// Python, so every window holds the whole log).
//
// memory: resident growth per request over `requests` requests (default
// 8,000) for sets of temporal policies, each measured in a fresh child
// process, beside the same requests decided by one plain permit; also the
// mean time per request over the run.
//   permit          one plain permit (the log alone);
//   count_within    200 forbids `count_within(Km, view{}) > 10^6 + K`, K = 1..200;
//   count_within=   the same 200 with one window (1h) for all;
//   count_pairs     200 forbids counting the distinct (n, s) inputs of views
//                   within K minutes (no timepoint binder);
//   formerly        200 forbids `formerly within Km view{input.n: K}`;
//   previous        200 forbids `previous within Km edit{}`.
//
// states: the time per request while a stream of requests brings a new value
// of `input.s` each time (one kept window per value, never asked again)
// beside windows in constant use (a count_within, and a count of (p, q)
// pairs of a view and an earlier edit, costly to build again): the median
// and the slowest request in stretches of the stream, with timestamps one
// second apart and 1h windows.
//
// Run: kept_state_bench [requests] [stream]   (defaults 8000 and 80000)
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/authorize/request.h"
#include "src/authorize/runtime/authorizer.h"
#include "src/entry/entry.h"

namespace quorrel::api {
namespace {

constexpr const char* kSchema = R"(
entity User;
entity Doc;
action view, edit appliesTo { principal: User, resource: Doc, context: { input?: { n?: Long, s?: String } } };
)";

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Runs `body` in a child process and returns the two numbers it reports.
std::pair<double, double> in_child(const std::function<std::pair<double, double>()>& body) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::pair<double, double> result = body();
    if (write(fds[1], &result, sizeof result) != sizeof result) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::pair<double, double> result{0, 0};
  if (read(fds[0], &result, sizeof result) != sizeof result) std::abort();
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

authorize::Authorizer authorizer_for(const std::string& policies) {
  auto built = new_authorizer(policies, kSchema, std::nullopt);
  if (!built) {
    fmt::print(stderr, "policies do not load: {}\n", built.error().text);
    std::abort();
  }
  return std::move(*built);
}

// The request of step k, as authorize_with makes it, at timestamp `ts`: one
// in five an edit; input.n = k mod 50, input.s fresh per request when
// `fresh_s` (else one of seven).
void request(authorize::Authorizer& a, int k, bool fresh_s, std::int64_t ts = 0) {
  const std::string input = fmt::format(R"({{"n": {}, "s": "s{}"}})", k % 50, fresh_s ? k : k % 7);
  auto event =
      authorize::request_event(k % 5 == 4 ? "Action::edit" : "Action::view", R"(User::"u")", R"(Doc::"d")", input);
  if (!event) std::abort();
  event->timestamp = ts;
  (void)a.is_authorized(std::move(*event));
}

std::string repeat(int n, const std::function<std::string(int)>& policy) {
  std::string out;
  for (int k = 1; k <= n; ++k) out += policy(k) + "\n";
  return out;
}

std::string forbid(const std::string& temporal, const char* action = "view") {
  return fmt::format("forbid(principal, action == Action::\"{}\", resource) when {{ temporal {{ {} }} }};", action,
                     temporal);
}

void memory(int requests) {
  struct Set {
    const char* name;
    std::string policies;
  };
  const std::vector<Set> sets = {
      {"permit", "permit(principal, action, resource);"},
      {"count_within", repeat(200,
                              [](int k) {
                                return forbid(fmt::format("count_within({}m, Action::\"view\"::request{{}}) > {}", k,
                                                          1000000 + k));
                              })},
      {"count_within=", repeat(200,
                               [](int k) {
                                 return forbid(
                                     fmt::format("count_within(1h, Action::\"view\"::request{{}}) > {}", 1000000 + k));
                               })},
      {"count_pairs", repeat(200,
                             [](int k) {
                               return forbid(
                                   fmt::format("(count for (p: Long), (q: String). where formerly within {}m "
                                               "Action::\"view\"::request{{input.n: p, input.s: q}}) > {}",
                                               k, 1000000 + k));
                             })},
      {"formerly", repeat(200,
                          [](int k) {
                            return forbid(fmt::format("formerly within {}m Action::\"view\"::request{{input.n: {}}}", k,
                                                      1000 + k));
                          })},
      {"previous", repeat(200,
                          [](int k) {
                            return forbid(fmt::format("previous within {}m Action::\"edit\"::request{{input.n: {}}}", k,
                                                      1000 + k));
                          })},
  };
  fmt::print("memory per request over {} requests (timestamps 0)\n", requests);
  fmt::print("{:<14} {:>10} {:>10} {:>10}\n", "policies", "B/request", "over/B", "us/request");
  double base = 0;
  for (const Set& set : sets) {
    auto [bytes, us] = in_child([&] {
      authorize::Authorizer a = authorizer_for(set.policies);
      for (int k = 0; k < 16; ++k) request(a, k, false);
      const long before = resident_bytes();
      const auto start = std::chrono::steady_clock::now();
      for (int k = 16; k < 16 + requests; ++k) request(a, k, false);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return std::pair<double, double>(static_cast<double>(resident_bytes() - before) / requests,
                                       seconds * 1e6 / requests);
    });
    if (set.name == std::string("permit")) base = bytes;
    fmt::print("{:<14} {:>10.0f} {:>10.0f} {:>10.1f}\n", set.name, bytes, bytes - base, us);
    std::fflush(stdout);
  }
}

// The stream of requests with a fresh input.s each, timestamps one second
// apart: a count over the whole hour in constant use, and a count that reads
// the request's input.s (a new kept window per request).
void states(int stream) {
  const std::string policies =
      forbid("count_within(1h, Action::\"view\"::request{}) > 1000000000") + "\n" +
      forbid(
          "(count for (p: Long), (q: Long). where formerly within 1h (Action::\"view\"::request{input.n: p} && "
          "formerly within 1h Action::\"edit\"::request{input.n: q})) > 1000000000") +
      "\n" + forbid("count_within(1h, Action::\"view\"::request{input.s: context.input.s}) > 1000000000");
  authorize::Authorizer a = authorizer_for(policies);
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(stream));
  for (int k = 0; k < stream; ++k) {
    const auto start = std::chrono::steady_clock::now();
    request(a, k, true, k);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e6);
  }
  fmt::print("\ntime per request, a new kept window per request (1h windows, 1 s apart)\n");
  fmt::print("{:<20} {:>10} {:>12}\n", "requests", "median us", "slowest us");
  auto stretch = [&](int from, int to) {
    if (to > stream) return;
    std::vector<double> part(times.begin() + from, times.begin() + to);
    const double slowest = *std::max_element(part.begin(), part.end());
    std::nth_element(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(part.size() / 2), part.end());
    fmt::print("{:<20} {:>10.1f} {:>12.1f}\n", fmt::format("{}..{}", from, to), part[part.size() / 2], slowest);
  };
  stretch(5000, 10000);
  stretch(60000, 65000);
  stretch(65000, 70000);
  stretch(70000, 80000);
}

}  // namespace
}  // namespace quorrel::api

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 8000;
  const int stream = argc > 2 ? std::atoi(argv[2]) : 80000;
  quorrel::api::memory(requests > 0 ? requests : 8000);
  quorrel::api::states(stream > 0 ? stream : 80000);
}
