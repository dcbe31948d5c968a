// Strict validation of 1,000 policies against a schema of 1,000 entity
// types, beside the official engine on the same input:
//   cedar_validator_bench                      our validator (Google Benchmark)
//   cedar_validator_bench --dump DIR           writes DIR/schema.cedarschema and
//                                              DIR/policies.json ({id: text})
//   node bench/cedar_validator/oracle_bench.cjs DIR   the oracle's time
// The workload: 1,000 entity types in a membership chain, each with required,
// optional and entity-typed attributes; 50 actions, each applying to 10
// principal and 10 resource types with a context record; policies scoped to
// one action (most), to an action group, or to every action, with conditions
// that read attributes (guarded and unguarded), compare, test membership and
// call extension functions, a tenth of them with type errors.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/about.h"
#include "platform/cedar/builder.h"
#include "platform/cedar/printer.h"
#include "platform/cedar/schema/parser.h"
#include "platform/cedar/schema/validator_schema.h"
#include "platform/cedar/validator/validator.h"

namespace {

// The generators below reduce type and action numbers modulo these, so every name they form stays
// declared in the schema.
constexpr int kTypes = 1000;
constexpr int kActions = 50;
constexpr int kPolicies = 1000;

// Each T{i} is a member of T{i+1}, so the types form one chain, and the last type has no parent;
// peer wraps round, so the last type's peer is T0.
std::string schema_text() {
  std::string out;
  for (int i = 0; i < kTypes; ++i) {
    std::string parent = i + 1 < kTypes ? fmt::format(" in [T{}]", i + 1) : "";
    out += fmt::format(
        "entity T{}{} {{ n: Long, s: String, opt?: Long, tags: Set<String>, peer?: T{}, addr: {{ zip?: Long, city: "
        "String }}, ip: ipaddr }};\n",
        i, parent, (i + 1) % kTypes);
  }
  for (int a = 0; a < kActions; ++a) {
    std::string ps, rs;
    for (int k = 0; k < 10; ++k) {
      // Action a takes principals T(20a)..T(20a+9) and resources T(20a+10)..T(20a+19); with 50
      // actions these cover T0..T999, each type in exactly one action's list.
      ps += fmt::format("{}T{}", k ? ", " : "", (a * 20 + k) % kTypes);
      rs += fmt::format("{}T{}", k ? ", " : "", (a * 20 + 10 + k) % kTypes);
    }
    // An action whose number is not a multiple of ten joins the group led by the nearest lower
    // multiple (a23 in a20); a0, a10, ... lead groups and join none.
    std::string group = a % 10 ? fmt::format(" in [a{}]", a - a % 10) : "";
    out += fmt::format(
        "action a{}{} appliesTo {{ principal: [{}], resource: [{}], context: {{ n: Long, s?: String, ok: Bool }} }};\n",
        a, group, ps, rs);
  }
  return out;
}

// One builder shared by every helper here; it is first used inside input(), when the workload is
// built.
cedar::ExprBuilder b;
cedar::Expr var(cedar::Var v) { return b.var(v); }
cedar::Expr attr(cedar::Expr e, const char* a) { return b.get_attr(std::move(e), cedar::Str(a)); }
cedar::Expr has(cedar::Expr e, const char* a) { return b.has_attr(std::move(e), cedar::Str(a)); }
cedar::Expr num(std::int64_t n) { return b.val(n); }
cedar::Expr str(const char* s) { return b.val(cedar::Str(s)); }
cedar::Expr call(const char* fn, std::vector<cedar::Expr> args) {
  return b.call_extension_fn(cedar::Name::unqualified(fn), std::move(args));
}
cedar::EntityType type(const std::string& name) { return cedar::EntityType(cedar::Name::unqualified(name)); }
// uid("Action", "a3") gives Action::"a3", the entity the schema's action a3 declares.
cedar::EntityUIDRef uid(const std::string& t, const std::string& id) {
  return cedar::EntityUID::make(type(t), cedar::Str(id));
}

// Picks one of ten shapes by i % 10; p is the principal type that policy chose, and only case 2
// uses it. Cases 1, 3 and 6 guard optional attributes with has; case 7 reads the optional opt and
// context.s unguarded; case 8 reads nme, which the schema never declares.
cedar::Expr condition(int i, int p) {
  using cedar::Var;
  const Var P = Var::Principal, R = Var::Resource, C = Var::Context;
  switch (i % 10) {
    case 0:
      return b.and_(b.and_(b.greater(attr(var(P), "n"), num(1)), b.less(attr(var(C), "n"), num(5))),
                    b.like(attr(var(R), "s"),
                           cedar::Pattern({cedar::PatternElem::literal('x'), cedar::PatternElem::wildcard()})));
    case 1:
      return b.and_(b.and_(b.and_(has(var(P), "opt"), b.is_eq(attr(var(P), "opt"), num(2))), has(var(C), "s")),
                    b.is_eq(attr(var(C), "s"), str("a")));
    case 2:
      return b.and_(b.is_in(var(P), b.val(uid(fmt::format("T{}", (p + 3) % kTypes), "g"))),
                    b.contains(attr(var(R), "tags"), str("t")));
    case 3:
      return b.or_(b.and_(has(var(P), "peer"), b.greater(attr(attr(var(P), "peer"), "n"), num(3))),
                   b.is_eq(attr(attr(var(R), "addr"), "city"), str("x")));
    case 4: return b.and_(call("isInRange", {attr(var(P), "ip"), call("ip", {str("10.0.0.0/8")})}), attr(var(C), "ok"));
    case 5:
      return b.ite(attr(var(C), "ok"), b.greater(b.add(attr(var(P), "n"), attr(var(R), "n")), num(10)),
                   b.is_empty(attr(var(P), "tags")));
    case 6:
      return b.and_(b.and_(has(attr(var(R), "addr"), "zip"), b.less(attr(attr(var(R), "addr"), "zip"), num(9))),
                    b.contains(b.set({num(1), num(2), num(3)}), attr(var(P), "n")));
    case 7: return b.and_(b.is_eq(attr(var(P), "opt"), num(1)), b.is_eq(attr(var(C), "s"), str("x")));  // errors
    case 8:
      return b.or_(b.is_eq(attr(var(P), "nme"), str("a")),
                   b.is_eq(call("decimal", {str("1.23456")}), call("decimal", {str("1.0")})));  // errors
    default:
      return b.and_(b.is_eq(attr(var(P), "s"), attr(var(R), "s")),
                    b.noteq(attr(attr(var(P), "addr"), "city"), str("")));
  }
}

// a = i % kActions picks the action, and p is one of its ten principal types, by the formula
// schema_text uses. By i % 20: case 0 leaves every scope open, case 1 scopes to the action's
// group, and the other 18 pin the principal type and the action. For example, i = 123 gives a =
// 23, p = 460 + 3 = 463, and the scope principal is T463, action a23.
cedar::Template policy(int i) {
  int a = i % kActions;
  int p = (a * 20 + i % 10) % kTypes;
  cedar::Template t;
  t.id = fmt::format("policy{}", i);
  switch (i % 20) {
    case 0: break;
    case 1: t.action = cedar::scope::ActionIn{{uid("Action", fmt::format("a{}", a - a % 10))}}; break;
    default:
      t.principal = cedar::scope::Is{std::make_shared<const cedar::EntityType>(type(fmt::format("T{}", p)))};
      t.action = cedar::scope::ActionEq{uid("Action", fmt::format("a{}", a))};
      break;
  }
  t.condition = condition(i, p);
  return t;
}

// schema_text is kept for BM_BuildSchema1000Types and --dump; texts maps each policy id to its
// printed text for --dump.
struct Input {
  std::string schema_text;
  cedar::ValidatorSchema schema;
  cedar::PolicySet policies;
  nlohmann::json texts = nlohmann::json::object();
};

const Input& input() {
  // Built on the first call only, so every benchmark and --dump share one workload; a schema that
  // fails to parse or build throws out of that first call.
  static const Input in = [] {
    Input built_input;
    built_input.schema_text = schema_text();
    auto parsed = cedar::parse_schema_text(built_input.schema_text);
    if (!parsed) throw std::runtime_error(parsed.error().message);
    auto built = cedar::ValidatorSchema::build(parsed->fragment);
    if (!built) throw std::runtime_error(built.error().message);
    built_input.schema = std::move(*built);
    for (int i = 0; i < kPolicies; ++i) {
      cedar::Template t = policy(i);
      // Printed before t is moved into the policy set on the next line.
      built_input.texts[t.id] = cedar::print_policy(t);
      (void)built_input.policies.add(*cedar::StaticPolicy::from_template(std::move(t)));
    }
    return built_input;
  }();
  return in;
}

void BM_Validate1000Policies1000Types(benchmark::State& state) {
  const Input& in = input();
  std::size_t errors = 0, warnings = 0;
  for (auto _ : state) {
    // The whole set is validated on each iteration; the counters keep the last iteration's counts.
    auto report = cedar::validation::validate_strict(in.schema, in.policies);
    errors = report.errors.size();
    warnings = report.warnings.size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["errors"] = static_cast<double>(errors);
  state.counters["warnings"] = static_cast<double>(warnings);
}
BENCHMARK(BM_Validate1000Policies1000Types)->Unit(benchmark::kMillisecond);

void BM_BuildSchema1000Types(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    // The text is parsed again on every iteration, so this time includes the parse as well as the
    // build.
    auto parsed = cedar::parse_schema_text(in.schema_text);
    auto built = cedar::ValidatorSchema::build(parsed->fragment);
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_BuildSchema1000Types)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The directory must already exist: std::ofstream does not create it. Any other command line
  // goes to the benchmarks.
  if (argc == 3 && std::string(argv[1]) == "--dump") {
    const Input& in = input();
    std::ofstream(std::string(argv[2]) + "/schema.cedarschema") << in.schema_text;
    std::ofstream(std::string(argv[2]) + "/policies.json") << in.texts.dump();
    return 0;
  }
  return quorrel::bench::run_benchmarks(argc, argv);
}

// What each row measures (printed above the rows).
QUORREL_BENCH_ABOUT(BM_Validate1000Policies1000Types,
                    "strict validation of 1,000 policies against 1,000 entity types; time per validation, the "
                    "errors and warnings found");
QUORREL_BENCH_ABOUT(BM_BuildSchema1000Types, "the validator schema of 1,000 entity types built; time per build");
