// Native stack used by loading and validating policy text nested as deeply as
// the grammars accept, stage by stage. A Python caller may run the module on
// a thread with a small stack (`threading.stack_size`, 32 KiB at least; a
// thread gets RLIMIT_STACK by default, 8 MiB on most systems, 2 MiB when the
// limit is unlimited), so these figures are what the deepest accepted input
// needs. Each stage runs on a thread whose stack was painted with a pattern;
// the bytes no longer painted afterwards are the stack it used.
//
// Prints one row per input shape: the nesting depth, then per stage the
// stack in KiB and the bytes per nesting level. Stages include the ones
// before them ("load" parses, expands and lowers), except "validate", which
// runs on a set loaded beforehand.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/limits.h"
#include "src/api/lower.h"
#include "src/api/policy_set.h"
#include "src/parser/parse.h"
#include "src/validator/validator.h"

namespace {

constexpr const char* kSchema = R"(
entity User { n: Long };
entity Doc;
action read appliesTo { principal: User, resource: Doc, context: { input: { amount: Long } } };
)";

constexpr const char* kPred = "Action::\"read\"::request{}";
const std::string kHead = "permit(principal, action, resource) when { ";

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string nest(const std::string& open, const std::string& inner, const std::string& close, std::size_t n) {
  return repeat(open, n) + inner + repeat(close, n);
}

struct Shape {
  const char* name;
  std::size_t levels;
  std::string text;
};

std::vector<Shape> shapes() {
  const std::size_t n = quorrel::kMaxWrittenNesting;
  const std::size_t chain = quorrel::kMaxNesting - 1;
  const std::string t = kHead + "temporal { ";
  return {
      {"parentheses", n, kHead + nest("(", "true", ")", n) + " };"},
      {"sets", n, kHead + "[1] == " + nest("[", "1", "]", n) + " };"},
      {"records", n, kHead + "{a: 1} == " + nest("{a: ", "1", "}", n) + " };"},
      {"conditionals", n, kHead + nest("if true then ", "true", " else false", n) + " };"},
      {"negations", chain, kHead + repeat("!", chain) + "true };"},
      {"temporal parentheses", n, t + nest("(", kPred, ")", n) + " } };"},
      {"temporal operators", n, t + nest("formerly within 1h (", kPred, ")", n) + " } };"},
      {"temporal negations", chain, t + repeat("!", chain) + kPred + " } };"},
      {"quantifiers", n / 2, t + nest("exists (x: Timepoint). (tp(x) && ", kPred, ")", n / 2) + " } };"},
      {"macro calls", n, "def temporal m(?a) { ?a };\n" + t + nest("m(", kPred, ")", n) + " } };"},
  };
}

struct Probe {
  std::function<void()> work;
};

void* run_probe(void* arg) {
  static_cast<Probe*>(arg)->work();
  return nullptr;
}

// The stack `work` uses, in bytes.
std::size_t stack_used(std::function<void()> work) {
  constexpr std::size_t kStack = 64 << 20;
  constexpr unsigned char kPaint = 0xA5;
  static std::vector<unsigned char> stack(kStack);
  std::memset(stack.data(), kPaint, stack.size());
  Probe probe{std::move(work)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack.data(), stack.size());
  pthread_t thread;
  if (pthread_create(&thread, &attr, run_probe, &probe) != 0) {
    std::fprintf(stderr, "cannot start the probe thread\n");
    return 0;
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  std::size_t untouched = 0;
  while (untouched < stack.size() && stack[untouched] == kPaint) ++untouched;
  return stack.size() - untouched;
}

}  // namespace

int main() {
  using namespace quorrel;
  const auto schema = api::PolicySchema::from_cedarschema_str(kSchema);
  if (!schema) return 1;
  const api::ServiceSchema service = api::ServiceSchema::defaults();
  std::printf("%-22s %6s | %-17s | %-17s | %-17s | %-17s\n", "shape", "levels", "parse KiB  B/lvl", "expand KiB B/lvl",
              "load KiB   B/lvl", "validate KiB B/lvl");
  for (const Shape& shape : shapes()) {
    bool loaded = true;
    std::vector<std::size_t> used;
    used.push_back(stack_used([&] { (void)parser::parse_policies(shape.text); }));
    used.push_back(stack_used([&] { (void)api::ParsedPolicySet::parse(shape.text, service); }));
    used.push_back(
        stack_used([&] { loaded = api::LoweredPolicySet::from_str(shape.text, service, *schema).has_value(); }));
    auto set = api::LoweredPolicySet::from_str(shape.text, service, *schema);
    used.push_back(set ? stack_used([&] { (void)validator::Validator{}.validate(*set); }) : 0);
    std::printf("%-22s %6zu", shape.name, shape.levels);
    for (std::size_t u : used) std::printf(" | %7.0f %8.0f", u / 1024.0, static_cast<double>(u) / shape.levels);
    std::printf("%s\n", loaded ? "" : "  (refused)");
  }
  return 0;
}
