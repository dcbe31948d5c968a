// Cedar schema text. Round trips: a parsed fragment written as JSON reads
// back to the same JSON; text printed from the fragment, and from its JSON
// form, parses again and parses to the same schema again. Every parsed
// schema is also built into a validator schema. Inputs that start with the
// recipe marker are generated schemas of up to a megabyte (schema_recipes.h).
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "fuzz/schema_checks.h"
#include "fuzz/schema_recipes.h"
#include "platform/cedar/schema/json.h"
#include "platform/cedar/schema/parser.h"
#include "platform/cedar/schema/printer.h"

namespace {

// The JSON form with members compared as sets.
nlohmann::json unordered(const cedar::SchemaFragment& fragment) {
  return nlohmann::json::parse(cedar::fragment_to_json(fragment).dump());
}

void check_printing_is_stable(const cedar::SchemaFragment& fragment) {
  using quorrel::fuzz::check;
  auto printed = cedar::print_schema(fragment);
  if (!printed) return;
  auto reparsed = cedar::parse_schema_text(*printed);
  check(reparsed.has_value(), "printed schema text does not parse", *printed);
  // Namespaces print in an order of their own, so the texts are compared
  // through what they parse to, with JSON members compared as sets.
  auto reprinted = cedar::print_schema(reparsed->fragment);
  check(reprinted.has_value(), "a reparsed schema does not print", *printed);
  auto reparsed_again = cedar::parse_schema_text(*reprinted);
  check(reparsed_again.has_value() && unordered(reparsed_again->fragment) == unordered(reparsed->fragment),
        "printing and parsing again changed the schema", *printed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using quorrel::fuzz::check;
  std::string_view text = quorrel::fuzz::as_text(data, size);
  const auto recipe = quorrel::fuzz::read_recipe(text, /*json=*/false);
  if (recipe) text = recipe->text;
  auto parsed = cedar::parse_schema_text(text);
  if (!parsed) {
    quorrel::fuzz::check(!recipe || !recipe->expect || !quorrel::fuzz::parses(*recipe->expect),
                         "a generated schema text does not parse", parsed.error().message);
    return 0;
  }
  quorrel::fuzz::check_built(parsed->fragment, recipe ? recipe->expect : std::nullopt, text);
  const cedar::OrderedJson json = cedar::fragment_to_json(parsed->fragment);
  auto from_json = cedar::fragment_from_json(json);
  check(from_json.has_value(), "the JSON form of a parsed schema does not read back", text);
  check(cedar::fragment_to_json(*from_json) == json, "schema JSON round trip changed the JSON", text);
  check_printing_is_stable(parsed->fragment);
  // A generated schema is large: its JSON form is printed only when it
  // differs from the parsed fragment, which the round trip above rules out.
  if (!recipe) check_printing_is_stable(*from_json);
  return 0;
}
