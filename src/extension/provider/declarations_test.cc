/*
 * Tests the Cedar type text of ParamType, covering exact case-sensitive names, byte-ordered record
 * properties and optional markers, and checks that a copied ProviderDecl can change without
 * touching its source.
 */
#include "src/extension/provider/declarations.h"

#include <gtest/gtest.h>

namespace quorrel::extension::provider {
namespace {

ParamType named(std::string name) {
  ParamType t;
  t.type_name = std::move(name);
  return t;
}

ParamType set_of(ParamType items) {
  ParamType t = named("set");
  t.items = Box<ParamType>(std::move(items));
  return t;
}

// Properties go through emplace, so of two properties with the same name only the first is kept.
ParamType record(std::vector<std::pair<std::string, ParamType>> props, std::vector<std::string> required) {
  ParamType t = named("record");
  for (auto& [name, type] : props) t.properties.emplace(name, Box<ParamType>(std::move(type)));
  t.required = std::move(required);
  return t;
}

TEST(ParamTypeTest, CedarTypeText) {
  struct Case {
    ParamType type;
    std::string want;
  };
  // A required name with no property ("ghost") is ignored and a repeated one ("id") changes
  // nothing; an empty record prints as "{  }" because the empty joined text sits between "{ " and
  // " }".
  std::vector<Case> cases = {
      {named("string"), "String"},
      {named("integer"), "Long"},
      {named("long"), "Long"},
      {named("decimal"), "decimal"},
      {named("bool"), "Bool"},
      {named("boolean"), "Bool"},
      // Names are matched exactly: other spellings are text.
      {named("Integer"), "String"},
      {named("LONG"), "String"},
      {named("String"), "String"},
      {named("entity"), "String"},
      {named("number"), "String"},
      {named(""), "String"},
      {named("set"), "Set<String>"},
      {set_of(named("boolean")), "Set<Bool>"},
      {record({}, {"ghost"}), "{  }"},
      {record({{"score", named("integer")}, {"id", named("string")}}, {"id", "id", "ghost"}),
       "{ id: String, score?: Long }"},
      // Byte order: upper case before lower case.
      {record({{"b", named("long")}, {"a", named("long")}, {"Z", named("bool")}}, {}),
       "{ Z?: Bool, a?: Long, b?: Long }"},
      {set_of(record({{"tags", named("set")}}, {})), "Set<{ tags?: Set<String> }>"},
      // Names are written unchanged, even when they are no Cedar identifier.
      {record({{"a b", named("string")}}, {"a b"}), "{ a b: String }"},
  };
  for (const auto& c : cases) {
    // The type name is streamed so that a failing case can be told apart.
    EXPECT_EQ(c.type.to_cedar_type(), c.want) << c.type.type_name;
  }
}

TEST(ProviderDeclTest, CopyIsIndependent) {
  ProviderDecl decl;
  decl.result_type = record({{"id", named("string")}}, {"id"});
  // The fields are argument types, result type and input type, in that order.
  decl.methods["lower"] = MethodDecl{{named("string")}, named("string"), named("string")};
  decl.implementation = Implementation{std::nullopt, std::string("geo.rhai")};
  ProviderDecl copy = decl;
  EXPECT_EQ(copy, decl);
  // Edits through the copy's boxes and its optional input type must leave the original's types as
  // they were.
  copy.result_type.properties.at("id").mut()->type_name = "long";
  copy.methods.at("lower").input_type->type_name = "set";
  EXPECT_EQ(decl.result_type.to_cedar_type(), "{ id: String }");
  EXPECT_EQ(decl.methods.at("lower").input_type->type_name, "string");
  EXPECT_NE(copy, decl);
}

}  // namespace
}  // namespace quorrel::extension::provider
