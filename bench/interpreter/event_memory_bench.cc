// Memory of a logged event: the growth of the resident set while 10^5
// events are appended to a log, per event, and how much of it is not the
// event's values.
//
// Three shapes of event:
//   minimal  an action and a kind, nothing else (Action::"a"::request());
//   request  the event of a caller's request (a principal, a resource and a
//            JSON object of six inputs), built and moved into the log as the
//            authorizer does;
//   trace    a 300-odd-byte trace line read by the trace reader (scope,
//            request context and fields);
//   authorizer  the request event again, but observed by an authorizer (one
//            policy, so every request is decided): what its log keeps.
//
// For each shape, every figure measured in a fresh child process so that no
// freed memory of an earlier run is reused:
//   event/B   resident growth per logged event;
//   values/B  resident growth per event when only the event's values are
//             built and held, each as a standalone Value in a flat array
//             reserved up front: its fields, request context, entity parents
//             and attributes, principal and resource, and the elements of its
//             sets and records (a set or record is one Value slot; its element
//             storage, field names and sharing are the event's business, and
//             a record the event holds twice counts once);
//   over/B    event/B - values/B: what the log costs beyond the values;
//   text/B    the bytes of the values' own text (string, decimal, entity type
//             and id bytes, 8 per long, 1 per boolean), for scale.
//
// Run: event_memory_bench [events]   (default 100000)
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/api/policy_set.h"
#include "src/api/service_schema.h"
#include "src/authorize/request.h"
#include "src/authorize/runtime/authorizer.h"
#include "src/interpreter/log_parse.h"
#include "src/interpreter/value.h"

namespace quorrel::interpreter {
namespace {

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

Event minimal_event(int k) {
  Event e = Event::builder("Action::\"a\"", "request").build();
  e.timestamp = k;
  return e;
}

Event request_event(int k) {
  std::string input = fmt::format(R"({{"q": "{}", "n": {}, "ip": "10.0.{}.{}", "amount": 12.5, "tags": ["a", "b"], )"
                                  R"("session": {{"id": "s-{}", "mfa": true}}}})",
                                  k % 10 == 0 ? "anchor" : "ok", k, k / 256 % 256, k % 256, k);
  auto event = authorize::request_event("Action::\"view\"", fmt::format("User::\"u{}\"", k % 100),
                                        fmt::format("Doc::\"d{}\"", k), input);
  if (!event) std::abort();
  event->timestamp = k;
  return std::move(*event);
}

std::string trace_line(int k) {
  return fmt::format(
      "@{0} scope(principal: User::\"u{1}\", resource: Doc::\"d{0}\") "
      "request_context(input: {{q: \"ok\", n: {0}, ip: \"10.0.0.{2}\", amount: 12.5}}, "
      "channel: \"web\") Ns::Action::\"view\"::request(callerPrincipal: User::\"u{1}\", "
      "callerResource: Doc::\"d{0}\", input: {{q: \"ok\", n: {0}, ip: \"10.0.0.{2}\", "
      "amount: 12.5}}, tags: [\"a\", \"b\"])",
      k, k % 100, k % 256);
}

Event trace_event(int k) {
  auto parsed = log_parse::parse_trace(trace_line(k));
  if (!parsed || parsed->size() != 1) std::abort();
  return std::move(parsed->front());
}

// Every value an event holds, in no particular order: its fields, request
// context, entity parents and attributes, principal and resource, and
// recursively the elements of its sets and records. A set or record held
// twice (shared by the two places) is entered once.
void for_each_value(const Event& e, const std::function<void(const Value&)>& f) {
  std::set<const void*> seen;
  std::function<void(const Value&)> visit = [&](const Value& v) {
    f(v);
    if (const SetItems* items = v.as_set()) {
      if (!seen.insert(items).second) return;
      for (const Value& item : *items) visit(item);
    } else if (const Fields* record = v.as_record()) {
      if (!seen.insert(record).second) return;
      for (const auto& [name, item] : *record) visit(item);
    }
  };
  for (const auto& [name, v] : e.data.fields) visit(v);
  for (const auto& [name, v] : e.data.request_context) visit(v);
  for (const auto& [uid, record] : e.data.entities) {
    for (const Value& parent : record.parents) visit(parent);
    for (const auto& [name, v] : record.attrs) visit(v);
  }
  if (e.scope.principal) visit(*e.scope.principal);
  if (e.scope.resource) visit(*e.scope.resource);
}

// A standalone copy of a value that is no set or record; a placeholder of
// the same size for a set or record, whose elements are counted on their own.
Value leaf_copy(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null:
    case Value::Tag::Set:
    case Value::Tag::Record: return Value::null();
    case Value::Tag::Bool: return Value::boolean(*v.as_bool());
    case Value::Tag::Long: return Value::long_value(*v.as_long());
    case Value::Tag::Decimal: return Value::decimal(std::string(*v.as_decimal()));
    case Value::Tag::String: return Value::string(std::string(*v.as_string()));
    case Value::Tag::Entity:
      return Value::entity(std::string(v.as_entity()->entity_type), std::string(v.as_entity()->id));
  }
  std::abort();
}

std::size_t text_bytes(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null:
    case Value::Tag::Set:
    case Value::Tag::Record: return 0;
    case Value::Tag::Bool: return 1;
    case Value::Tag::Long: return 8;
    case Value::Tag::Decimal: return v.as_decimal()->size();
    case Value::Tag::String: return v.as_string()->size();
    case Value::Tag::Entity: return v.as_entity()->entity_type.size() + v.as_entity()->id.size();
  }
  std::abort();
}

using Make = Event (*)(int);

// Runs `body` in a child process and returns the number it reports.
long in_child(const std::function<long()>& body) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long result = body();
    if (write(fds[1], &result, sizeof result) != sizeof result) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long result = 0;
  if (read(fds[0], &result, sizeof result) != sizeof result) std::abort();
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

constexpr const char* kSchema = R"(
entity User;
entity Doc;
action view appliesTo { principal: User, resource: Doc };
)";

// Growth per event of an authorizer that observes (and decides) request
// events; the same event values as the request row.
long authorizer_bytes(int events) {
  auto schema = api::PolicySchema::from_cedarschema_str(kSchema);
  if (!schema) std::abort();
  auto set =
      api::LoweredPolicySet::from_str("permit(principal, action, resource);", api::ServiceSchema::defaults(), *schema);
  if (!set) std::abort();
  authorize::Authorizer authorizer = authorize::Authorizer::create(std::move(*set).into_lowered());
  for (int k = 0; k < 16; ++k) (void)authorizer.is_authorized(request_event(k));
  long before = resident_bytes();
  for (int k = 0; k < events; ++k) (void)authorizer.is_authorized(request_event(k));
  return resident_bytes() - before;
}

void measure(const char* name, Make make, int events, bool through_authorizer = false) {
  // Warm up the allocator and any process-wide tables with a few events
  // first, so that only the per-event growth is counted.
  auto warm_up = [&] {
    Trace warm;
    for (int k = 0; k < 16; ++k) warm.push(make(k));
  };
  long event_bytes = in_child([&] {
    if (through_authorizer) return authorizer_bytes(events);
    warm_up();
    Trace log;
    long before = resident_bytes();
    for (int k = 0; k < events; ++k) log.push(std::make_shared<const Event>(make(k)));
    return resident_bytes() - before;
  });
  std::size_t per_event_values = 0;
  std::size_t text = 0;
  {
    Event sample = make(events / 2);
    for_each_value(sample, [&](const Value& v) {
      ++per_event_values;
      text += text_bytes(v);
    });
  }
  long value_bytes = in_child([&] {
    warm_up();
    std::vector<Value> values;
    values.reserve(per_event_values * static_cast<std::size_t>(events));
    long before = resident_bytes();
    for (int k = 0; k < events; ++k) {
      Event e = make(k);
      for_each_value(e, [&](const Value& v) { values.push_back(leaf_copy(v)); });
    }
    return resident_bytes() - before;
  });
  double per_event = static_cast<double>(event_bytes) / events;
  double per_values = static_cast<double>(value_bytes) / events;
  fmt::print("{:<10} {:>8.0f} {:>9.0f} {:>7.0f} {:>7}\n", name, per_event, per_values, per_event - per_values, text);
}

}  // namespace
}  // namespace quorrel::interpreter

int main(int argc, char** argv) {
  using namespace quorrel::interpreter;
  int events = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (events <= 0) events = 100000;
  fmt::print("memory per logged event over {} events (sizeof Event {}, Value {}); trace line {} bytes\n", events,
             sizeof(Event), sizeof(Value), trace_line(50000).size());
  fmt::print("{:<10} {:>8} {:>9} {:>7} {:>7}\n", "event", "event/B", "values/B", "over/B", "text/B");
  measure("minimal", minimal_event, events);
  measure("request", request_event, events);
  measure("trace", trace_event, events);
  measure("authorizer", request_event, events, true);
  std::fflush(stdout);
}
