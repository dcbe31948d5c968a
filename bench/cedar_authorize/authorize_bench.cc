// Times our authorizer on a workload written by authorize_bench.cjs:
//   cedar_authorize_bench workload.json
// The workload holds policies (EST), entities and requests (Cedar JSON) and
// an iteration count. Two figures, in nanoseconds per request:
//   decide_ns  the decision alone, the entity set (and its ancestor closure)
//              built once for all requests;
//   full_ns    per request: the context and the whole entity set built from
//              their restricted expressions, then the decision (what one
//              decision of the system costs, nothing cached).
// Prints one JSON object with both figures and the decisions.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/cedar/est_reader.h"
#include "platform/cedar/eval/api.h"
#include "platform/cedar/eval/authorizer.h"
#include "tests/oracle/probe/cedar_json.h"

namespace {

struct RequestInput {
  cedar::EntityUIDRef principal, action, resource;
  std::vector<std::pair<std::string, cedar::Expr>> context;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "cedar_authorize_bench: %s\n", message.c_str());
  std::exit(2);
}

// The value, or the end of the run with the error's text (the probe's
// readers fail with a text, the engine's steps with an error value).
template <typename T, typename E>
T need(std::expected<T, E> r) {
  if (!r) {
    if constexpr (std::is_same_v<E, std::string>) {
      die(r.error());
    } else {
      die(r.error().message);
    }
  }
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: cedar_authorize_bench workload.json");
  std::ifstream in(argv[1]);
  const nlohmann::json w = nlohmann::json::parse(in);
  const int iterations = w.value("iterations", 1000);

  cedar::PolicySet policies;
  for (const auto& p : w.at("policies")) {
    auto t = need(cedar::policy_from_est(p.at("est")));
    t.id = p.at("id").get<std::string>();
    auto sp = need(cedar::StaticPolicy::from_template(std::move(t)));
    if (auto ok = policies.add(std::move(sp)); !ok) die(ok.error().message);
  }
  std::vector<cedar::EntityInput> records;
  for (const auto& e : w.at("entities")) {
    cedar::EntityInput input;
    input.uid_text = need(probe::read_uid(e.at("uid")))->to_string();
    input.attrs = need(probe::read_members(e.value("attrs", nlohmann::json::object())));
    input.tags = need(probe::read_members(e.value("tags", nlohmann::json::object())));
    for (const auto& p : e.value("parents", nlohmann::json::array())) {
      input.parents.push_back(need(probe::read_uid(p))->to_string());
    }
    records.push_back(std::move(input));
  }
  std::vector<RequestInput> requests;
  for (const auto& r : w.at("requests")) {
    requests.push_back(RequestInput{need(probe::read_uid(r.at("principal"))), need(probe::read_uid(r.at("action"))),
                                    need(probe::read_uid(r.at("resource"))),
                                    need(probe::read_members(r.value("context", nlohmann::json::object())))});
  }

  auto decide_full = [&](const RequestInput& r) {
    auto context = need(cedar::build_context(r.context));
    auto entities = need(cedar::build_entities(records, *r.principal, *r.resource, nullptr));
    auto request = need(cedar::build_request(r.principal, r.action, r.resource, std::move(context)));
    return cedar::is_authorized(request, policies, entities);
  };

  // Prebuilt for the decision-only figure: one entity set, one request each.
  const auto& first = requests.front();
  const auto shared = need(cedar::build_entities(records, *first.principal, *first.resource, nullptr));
  std::vector<cedar::Request> built;
  for (const auto& r : requests) {
    built.push_back(
        need(cedar::build_request(r.principal, r.action, r.resource, need(cedar::build_context(r.context)))));
  }

  using Clock = std::chrono::steady_clock;
  std::size_t allow = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    for (const auto& r : built) allow += cedar::is_authorized(r, policies, shared).decision == cedar::Decision::Allow;
  }
  auto t1 = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    for (const auto& r : requests) allow += decide_full(r).decision == cedar::Decision::Allow;
  }
  auto t2 = Clock::now();
  const double n = static_cast<double>(iterations) * static_cast<double>(requests.size());
  nlohmann::json out;
  out["decide_ns"] = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
  out["full_ns"] = std::chrono::duration<double, std::nano>(t2 - t1).count() / n;
  out["allow_count"] = allow;
  nlohmann::json decisions = nlohmann::json::array();
  for (const auto& r : requests) {
    const auto resp = decide_full(r);
    decisions.push_back(resp.decision == cedar::Decision::Allow ? "allow" : "deny");
  }
  out["decisions"] = decisions;
  std::cout << out.dump() << "\n";
  return 0;
}
