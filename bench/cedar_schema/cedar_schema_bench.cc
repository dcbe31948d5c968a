// The Cedar schema readers and writers at 100, 1,000 and 10,000 entity types
// (as many common types beside them, and a tenth as many actions): JSON text
// to fragment, fragment to JSON, schema text to fragment, fragment to text,
// and the validator schema built from a fragment. All must grow linearly: the
// fitted complexity is printed after each family, and the time per type
// (`per_type`) should stay flat across the sizes. The entity types' parents
// form one ring through all of them, so every type is a descendant of every
// other: a closure of the hierarchy kept per type would grow quadratically.
//
// The official engine's figures for the same texts: `--dump DIR` writes them
// (schema.json and schema.cedarschema per size), then
//   node bench/cedar_schema/oracle_bench.cjs DIR
//
// Each entity type has parents, a shape of a few attributes (one of them a
// common-type reference, one optional, one annotated) and, for every fourth,
// tags; each common type is a record; each action applies to a few principal
// and resource types with a context.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/about.h"
#include "platform/cedar/schema/json.h"
#include "platform/cedar/schema/parser.h"
#include "platform/cedar/schema/printer.h"
#include "platform/cedar/schema/validator_schema.h"

namespace {

using Json = nlohmann::ordered_json;

// Appends a member with a new key (operator[] would search the object's
// members linearly, making the setup quadratic).
void add(Json& object, std::string key, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

std::string schema_json_text(int types) {
  Json common = Json::object();
  Json entities = Json::object();
  Json actions = Json::object();
  for (int i = 0; i < types; ++i) {
    add(common, fmt::format("C{}", i),
        {{"type", "Record"},
         {"attributes", {{"zip", {{"type", "Long"}, {"required", false}}}, {"city", {{"type", "String"}}}}}});
    Json shape = {{"type", "Record"},
                  {"attributes",
                   {{"n", {{"type", "Long"}}},
                    {"s", {{"type", "String"}, {"annotations", {{"doc", "a string"}}}}},
                    {"opt", {{"type", "Long"}, {"required", false}}},
                    {"addr", {{"type", fmt::format("C{}", i)}}},
                    {"peer", {{"type", "Entity"}, {"name", fmt::format("T{}", (i + 1) % types)}}},
                    {"labels", {{"type", "Set"}, {"element", {{"type", "String"}}}}}}}};
    Json entity = {{"memberOfTypes", {fmt::format("T{}", (i + 1) % types)}}, {"shape", shape}};
    if (i % 4 == 0) entity["tags"] = {{"type", "String"}};
    add(entities, fmt::format("T{}", i), std::move(entity));
  }
  for (int a = 0; a < types / 10; ++a) {
    Json principals = Json::array();
    Json resources = Json::array();
    for (int k = 0; k < 3; ++k) {
      principals.push_back(fmt::format("T{}", (a * 6 + k) % types));
      resources.push_back(fmt::format("T{}", (a * 6 + 3 + k) % types));
    }
    add(actions, fmt::format("a{}", a),
        {{"appliesTo",
          {{"principalTypes", principals},
           {"resourceTypes", resources},
           {"context", {{"type", "Record"}, {"attributes", {{"ok", {{"type", "Boolean"}}}}}}}}}});
  }
  Json schema = {{"App", {{"commonTypes", common}, {"entityTypes", entities}, {"actions", actions}}}};
  return schema.dump();
}

void set_counters(benchmark::State& state, int types) {
  state.SetComplexityN(types);
  state.counters["per_type"] = benchmark::Counter(
      static_cast<double>(types), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FragmentFromJsonText(benchmark::State& state) {
  const int types = static_cast<int>(state.range(0));
  const std::string text = schema_json_text(types);
  for (auto _ : state) {
    auto fragment = cedar::fragment_from_json_text(text);
    if (!fragment) {
      state.SkipWithError(fragment.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(fragment);
  }
  set_counters(state, types);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Times `op` on the fragment of `state.range(0)` types; `op` answers an error
// text, empty when it went well.
template <class Op>
void time_on_fragment(benchmark::State& state, Op op) {
  const int types = static_cast<int>(state.range(0));
  auto fragment = cedar::fragment_from_json_text(schema_json_text(types));
  if (!fragment) {
    state.SkipWithError(fragment.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    if (std::string error = op(*fragment); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  set_counters(state, types);
}

void BM_FragmentToJson(benchmark::State& state) {
  time_on_fragment(state, [](const cedar::SchemaFragment& fragment) {
    auto json = cedar::fragment_to_json(fragment);
    benchmark::DoNotOptimize(json);
    return std::string();
  });
}

std::string schema_text(int types) {
  auto fragment = cedar::fragment_from_json_text(schema_json_text(types));
  if (!fragment) return {};
  auto text = cedar::print_schema(*fragment);
  return text ? *text : std::string();
}

void BM_ParseSchemaText(benchmark::State& state) {
  const int types = static_cast<int>(state.range(0));
  const std::string text = schema_text(types);
  for (auto _ : state) {
    auto parsed = cedar::parse_schema_text(text);
    if (!parsed) {
      state.SkipWithError(parsed.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
  set_counters(state, types);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_PrintSchema(benchmark::State& state) {
  time_on_fragment(state, [](const cedar::SchemaFragment& fragment) {
    auto text = cedar::print_schema(fragment);
    benchmark::DoNotOptimize(text);
    return std::string();
  });
}

void BM_BuildValidatorSchema(benchmark::State& state) {
  time_on_fragment(state, [](const cedar::SchemaFragment& fragment) {
    auto built = cedar::ValidatorSchema::build(fragment);
    benchmark::DoNotOptimize(built);
    return built ? std::string() : built.error().message;
  });
}

BENCHMARK(BM_FragmentFromJsonText)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_FragmentToJson)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ParseSchemaText)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_PrintSchema)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_BuildValidatorSchema)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--dump") {
    for (int types : {100, 1000, 10000}) {
      const std::filesystem::path dir = std::filesystem::path(argv[2]) / std::to_string(types);
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "schema.json") << schema_json_text(types);
      std::ofstream(dir / "schema.cedarschema") << schema_text(types);
    }
    return 0;
  }
  return quorrel::bench::run_benchmarks(argc, argv);
}

// What each row measures (printed above the rows).
QUORREL_BENCH_ABOUT(BM_FragmentFromJsonText,
                    "Cedar schema JSON text of N entity types read to a fragment; time per read, per_type = time "
                    "per entity type; goal: per_type flat over the sizes");
QUORREL_BENCH_ABOUT(BM_FragmentToJson, "the fragment of N types written as JSON; time per write, per_type");
QUORREL_BENCH_ABOUT(BM_ParseSchemaText, "Cedar schema text of N types read to a fragment; time per read, per_type");
QUORREL_BENCH_ABOUT(BM_PrintSchema, "the fragment of N types printed as schema text; time per print, per_type");
QUORREL_BENCH_ABOUT(BM_BuildValidatorSchema,
                    "the validator schema built from the fragment of N types (every type a descendant of every "
                    "other); time per build, per_type; goal: per_type flat (no quadratic closure)");
