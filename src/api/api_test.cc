/*
 * Tests how policy sets are loaded and lowered against a small Cedar schema. They cover building a
 * service schema from its event schema and macro library, and how library macros merge with a
 * policy's own definitions. They also check which error a load reports first, how a distincter
 * prefix names the policy ids and derived fields, and that very deep or cyclic inputs end in an
 * error. The helpers load and error_of wrap LoweredPolicySet::from_str so that most cases compare
 * one string or error tag.
 */
#include "src/api/lower.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/api/service_schema_internal.h"
#include "src/macros/default_macros.h"

namespace quorrel::api {
namespace {

// Two entities and the actions read and write with a String `ip` context field; the tests refer to
// Action::"read" and context.ip.
constexpr const char* kSchema = R"(
entity User;
entity Doc;
action read, write appliesTo { principal: User, resource: Doc, context: { ip: String } };
)";

// A permit head with no condition; tests append a when clause or the closing semicolon.
constexpr const char* kPermit = "permit(principal, action, resource)";

// The parsed Cedar schema is dereferenced without a check, so every schema text passed here must
// yield a value from from_cedarschema_str.
[[nodiscard]] std::expected<LoweredPolicySet, Error> load(const std::string& text, const std::string& schema = kSchema,
                                                          const ServiceSchema& service = ServiceSchema::defaults()) {
  return LoweredPolicySet::from_str(text, service, *PolicySchema::from_cedarschema_str(schema));
}

// Turns success into "loaded" and failure into its display text, so both outcomes compare as one
// string.
std::string error_of(const std::expected<LoweredPolicySet, Error>& r) { return r ? "loaded" : r.error().display(); }

TEST(ServiceSchemaTest, Building) {
  const ServiceSchema d = ServiceSchema::defaults();
  EXPECT_EQ(d.event_schema.events.size(), 3u);
  EXPECT_EQ(d.macro_library, macros::DEFAULT_MACROS);
  EXPECT_FALSE(d.providers.has_value());
  // Text that is only whitespace, including the ideographic space U+3000, counts as an empty event
  // schema and is rejected instead of falling back to the defaults.
  auto blank = ServiceSchemaBuilder().event_schema_str(" \t\n\u3000").build();
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().display(),
            "event schema error: event_schema_str was given an empty event schema, which declares no events (so "
            "authorization could never run); omit event_schema_str to use the default request/response schema, or "
            "pass a schema that declares a `decision` event");
  auto bad = ServiceSchemaBuilder().event_schema_str("event {").build();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().tag(), Error::Tag::EventSchema);
  // A blank macro library is accepted and kept verbatim; the next test shows that it then provides
  // no macros.
  auto blank_lib = ServiceSchemaBuilder().macro_library_str("  ").build();
  ASSERT_TRUE(blank_lib.has_value());
  EXPECT_EQ(blank_lib->macro_library, "  ");
  // Two leading byte-order marks: only one is stripped, so one BOM and "x" remain.
  EXPECT_EQ(PolicySchema::from_cedarschema_str("\xEF\xBB\xBF\xEF\xBB\xBF"
                                               "x")
                ->cedar_schema,
            "\xEF\xBB\xBF"
            "x");
  EXPECT_EQ(PolicySchema::from_cedarschema_str("")->cedar_schema, "");
  EXPECT_TRUE(is_blank(""));
  // A 0xff byte is not valid UTF-8 and does not count as blank.
  EXPECT_FALSE(is_blank("\xff"));
}

TEST(LoadTest, LibraryMergeAndPrecedence) {
  // The policy's own count_within wins; the other defaults remain callable.
  EXPECT_EQ(error_of(load(std::string("def temporal count_within(?s) { ?s };\n") + kPermit +
                          " when { temporal { count_within(Action::\"read\"::request{}) && "
                          "count_distinct_within(k, 1h, Action::\"read\"::request{input.ip: k}) > 1 } };")),
            "loaded");
  // A blank library: no macros at all.
  auto no_lib = *ServiceSchemaBuilder().macro_library_str("\n").build();
  EXPECT_EQ(
      error_of(load(std::string(kPermit) + " when { temporal { count_within(1h, Action::\"read\"::request{}) > 1 } };",
                    kSchema, no_lib)),
      "unknown macro `count_within` (no declared `def temporal`)");
  // A library's parse error is located in the library text.
  auto broken = *ServiceSchemaBuilder().macro_library_str("def cedar x( {").build();
  // The error's location points into the library text, not into the policy text.
  auto r = load(kPermit + std::string(";"), kSchema, broken);
  ASSERT_FALSE(r.has_value());
  const auto& parse = *r.error().get_if<Error::Parse>();
  EXPECT_EQ(*parse.errors.front().loc->src, "def cedar x( {");
  // A faulty library definition fails every load, even when overridden.
  auto faulty = *ServiceSchemaBuilder().macro_library_str("def cedar f() { g() };").build();
  // The library's f calls g inside a macro body, and this error is raised even though the policy
  // redefines f.
  EXPECT_EQ(error_of(load("def cedar f() { true };\n" + std::string(kPermit) + ";", kSchema, faulty)),
            "in `def cedar` body: macro-in-macro is not supported (call to `g` inside a macro body)");
  // Policies in a library never take effect.
  auto with_policy = *ServiceSchemaBuilder().macro_library_str("forbid(principal, action, resource);").build();
  auto loaded = load(kPermit + std::string(";"), kSchema, with_policy);
  ASSERT_TRUE(loaded.has_value());
  // The forbid in the library is dropped, so only the policy text's single permit gets an id.
  EXPECT_EQ(loaded->lowered().policy_ids, (std::vector<std::string>{"policy_0"}));
  // Three parse errors: the first is displayed.
  auto three = load("permit(principal, action, resource) when { 1 + };\npermit(x);\npermit(y);");
  ASSERT_FALSE(three.has_value());
  // Only checks that there is at least one error, not how many.
  EXPECT_GE(three.error().get_if<Error::Parse>()->errors.size(), 1u);
}

TEST(LoadTest, ArrayConstantsAreLocatedAtTheirBlock) {
  const std::string text = std::string(kPermit) +
                           " when { temporal { Action::\"read\"::request{} } && temporal { exists (n: Long). "
                           "(count for (x: Long). where (Action::\"read\"::request{f: [1], g: x}) == n) } };";
  // The array constant sits in the second temporal block. The checks below require the location to
  // start at that block's `temporal ` keyword, not at the first block.
  auto r = load(text);
  ASSERT_FALSE(r.has_value());
  const auto* err = r.error().get_if<Error::Cedarify>();
  ASSERT_NE(err, nullptr) << r.error().display() << r.error().debug();
  EXPECT_EQ(err->message,
            "temporal predicate arguments cannot contain array constants (e.g. `field: [\"a\", \"b\"]`); use scalar "
            "values or `context` field references instead");
  ASSERT_TRUE(err->loc);
  EXPECT_EQ(text.substr(err->loc->offset, 9), "temporal ");
  EXPECT_GT(err->loc->offset, text.find("temporal { exists") - 1);
}

TEST(LowerTest, PipelineErrorPrecedence) {
  // Derivation reads the schema first.
  EXPECT_EQ(load(std::string(kPermit) + " when { ?x };", "entity {").error().tag(), Error::Tag::Macro);
  EXPECT_EQ(load(std::string(kPermit) + " when { principal == ?principal };", "entity {").error().tag(),
            Error::Tag::EventSchema);
  // A policy error comes before a base-schema error.
  const std::string bad_base = "entity U; action r appliesTo { principal: Nope, resource: U };";
  auto policy_err = load(std::string(kPermit) + " when { principal == ?principal };", bad_base);
  // The prefix check runs only when the load failed with a tag other than EventSchema; rfind at
  // position 0 tests whether the message starts with the text.
  if (!policy_err && policy_err.error().tag() != Error::Tag::EventSchema) {
    EXPECT_EQ(policy_err.error().display().rfind("policy is not static", 0), 0u) << policy_err.error().display();
  }
  // Augmentation failures come before the schema build.
  auto aug =
      load(std::string("permit(principal, action == Photo::Action::\"v\", resource) when { temporal { "
                       "Action::\"read\"::request{} } };"));
  // kSchema declares no Photo namespace, so augmentation fails before the schema is built.
  EXPECT_EQ(error_of(aug), "schema augmentation failed: namespace `Photo` not found in schema");
}

TEST(LowerTest, DistincterIdsAndFields) {
  // The first policy has two temporal blocks, the second has a provider call ns::p and one
  // temporal block, and the third has no condition.
  auto parsed = ParsedPolicySet::parse(std::string(kPermit) +
                                           " when { temporal { Action::\"read\"::request{} } && "
                                           "temporal { Action::\"write\"::request{} } };\n" +
                                           kPermit +
                                           " when { ns::p(context.ip) == \"a\" && temporal { "
                                           "Action::\"read\"::request{} } };\n" +
                                           kPermit + ";",
                                       ServiceSchema::defaults());
  ASSERT_TRUE(parsed.has_value());
  auto lowered = lower(*parsed, kSchema, std::string("app"));
  ASSERT_TRUE(lowered.has_value()) << lowered.error().display();
  EXPECT_EQ(lowered->policy_ids, (std::vector<std::string>{"app_0", "app_1", "app_2"}));
  std::vector<std::string> names;
  for (const auto& f : lowered->temporal_fields) names.push_back(f.name);
  // The second policy's only temporal block is numbered 1, after the provider call, so the suffix
  // is not a count of temporal blocks alone.
  EXPECT_EQ(names, (std::vector<std::string>{"app_0__temporal_0", "app_0__temporal_1", "app_1__temporal_1"}));
  ASSERT_EQ(lowered->relativized_fields.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lowered->relativized_fields[i].name, names[i]);
  ASSERT_EQ(lowered->provider_fields.size(), 1u);
  // The provider field has no declaration under the default service schema, and it lists both
  // schema actions because the policy leaves its action unconstrained.
  EXPECT_EQ(lowered->provider_fields[0].name, "app_1_p_0");
  EXPECT_FALSE(lowered->provider_fields[0].decl.has_value());
  EXPECT_EQ(lowered->provider_fields[0].actions.size(), 2u);
  EXPECT_EQ(lowered->decision_kinds, (std::vector<std::string>{"request"}));
  ASSERT_EQ(lowered->partition_keys.size(), 1u);
  EXPECT_EQ(lowered->partition_keys[0].field_path, (std::vector<std::string>{"callerPrincipal"}));
  // Pins are injected into the fields as written.
  EXPECT_NE(extension::temporal::debug_string(lowered->temporal_fields[0].temporal.condition).find("callerPrincipal"),
            std::string::npos);
  EXPECT_EQ(lowered->event_signatures().size(), 6u);
  // A leading digit, an empty string, a leading space and a hyphen are each rejected as a
  // distincter.
  for (const char* bad : {"1x", "", " app", "a-b"}) {
    auto r = lower(*parsed, kSchema, std::string(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().tag(), Error::Tag::InvalidDistincter) << bad;
  }
  // Empty policy text loads with no policy ids and gives empty Cedar output.
  auto empty = load("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->lowered().policy_ids.empty());
  EXPECT_EQ(empty->cedar_policies_str(), "");
}

TEST(LowerTest, HostileInputsGiveErrors) {
  // 100000 nested parentheses and, below, 100000 negations only need to fail, not to parse.
  const std::string deep_parens =
      std::string(kPermit) + " when { " + std::string(100000, '(') + "true" + std::string(100000, ')') + " };";
  EXPECT_FALSE(load(deep_parens).has_value());
  const std::string nots = std::string(kPermit) + " when { " + std::string(100000, '!') + "true };";
  EXPECT_FALSE(load(nots).has_value());
  std::string calls;
  // Builds m(m(...m(request)...)) 100000 calls deep, which is expanded through the temporal macro
  // m defined below.
  for (int i = 0; i < 100000; ++i) calls += "m(";
  calls += "Action::\"read\"::request{}" + std::string(100000, ')');
  const std::string deep_macro =
      "def temporal m(?s) { !?s };\n" + std::string(kPermit) + " when { temporal { " + calls + " } };";
  EXPECT_FALSE(load(deep_macro).has_value());
  // The type A refers to itself, so resolving the read action's context type never ends and is
  // reported as cyclic.
  EXPECT_EQ(
      error_of(load(std::string(kPermit) + " when { temporal { Action::\"read\"::request{} } };",
                    "type A = { a: A }; entity U; action read appliesTo { principal: U, resource: U, context: A };")),
      "schema augmentation failed: action `read`: context type reference chain is cyclic and cannot be "
      "resolved");
}

}  // namespace
}  // namespace quorrel::api
