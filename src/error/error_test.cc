/*
 * Checks the library error's renderings and its locating. Each of the fourteen kinds shows its
 * expected display text and sits at the tag its position predicts. Ranges are clamped to the
 * source text and keep the shared source, and an empty parse list still yields one error.
 */
#include "src/error/error.h"

#include <gtest/gtest.h>

namespace quorrel::error {
namespace {

TEST(ErrorTest, DisplayTexts) {
  const auto src = cedar::make_source("permit(principal, action, resource);");
  struct Case {
    Error error;
    std::string want;
  };
  // The cases follow tag order so that the loop can check each case's tag against its index, which
  // means a new kind needs its case inserted at its tag's position.
  std::vector<Case> cases = {
      {Error::parse({locate(RawParseError{"first", 1, 2}, src), locate(RawParseError{"second", 3, 4}, src),
                     locate(RawParseError{"third", 5, 6}, src)}),
       "first"},
      {Error{locate(RawMacroError{"bad macro", {0, 3}}, src)}, "bad macro"},
      {Error{locate(RawCedarifyError{"bad lowering", std::nullopt}, src)}, "bad lowering"},
      {Error{Error::PolicySet{"duplicate template or policy id `p`"}}, "duplicate template or policy id `p`"},
      {Error{Error::CedarSchema{"failed to resolve types: A"}}, "failed to resolve types: A"},
      {Error{Error::SchemaSerialize{"x"}}, "serialize augmented schema: x"},
      {Error{Error::McpSchema{"x"}}, "MCP schema generation: x"},
      {Error{Error::TraceParse{"line 1: x"}}, "trace parse: line 1: x"},
      {Error{Error::RequestMissingAction{}}, "request has no action"},
      {Error{Error::ContextRead{"x"}}, "context read: x"},
      {Error{Error::EventSchema{"x"}}, "event schema error: x"},
      {Error{Error::Leaf{"id1", "msg"}}, "extension leaf `id1`: msg"},
      {Error{Error::InvalidDistincter{"1x `\"y"}},
       "invalid distincter `1x `\"y`: must be a Cedar identifier ([_A-Za-z][_A-Za-z0-9]*)"},
      {Error{Error::PartitioningUnsupported{}},
       "partitioned temporal evaluation requested but the temporal engine does not support partitioning"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.tag()), i);
    EXPECT_EQ(cases[i].error.display(), cases[i].want);
  }
}

TEST(ErrorTest, LocatingClampsAndShares) {
  // The text is 16 characters long, so any bound past 16 clamps to 16.
  const auto src = cedar::make_source("0123456789abcdef");
  // An end before the start gives length 0 at the start.
  MacroError m = locate(RawMacroError{"m", {10, 7}}, src);
  ASSERT_TRUE(m.loc);
  EXPECT_EQ(m.loc->offset, 10u);
  EXPECT_EQ(m.loc->length, 0u);
  EXPECT_EQ(m.loc->src, src);
  // Ranges past the text are clamped to it.
  ParseError p = locate(RawParseError{"p", 12, 400}, src);
  // Here 12..400 keeps offset 12 and clamps the end to 16, giving length 4, and 900..901 clamps
  // both bounds to 16, giving length 0.
  EXPECT_EQ(p.loc->offset, 12u);
  EXPECT_EQ(p.loc->length, 4u);
  p = locate(RawParseError{"p", 900, 901}, src);
  EXPECT_EQ(p.loc->offset, 16u);
  EXPECT_EQ(p.loc->length, 0u);
  // A lowering error without a span has no location.
  EXPECT_FALSE(locate(RawCedarifyError{"c", std::nullopt}, src).loc);
  EXPECT_TRUE(locate(RawCedarifyError{"c", Span{1, 2}}, src).loc);
}

TEST(ErrorTest, ParseNeverEmpty) {
  // The substituted error has no location and a fixed message, so display returns that message
  // rather than an empty text.
  Error e = Error::parse({});
  ASSERT_EQ(e.get_if<Error::Parse>()->errors.size(), 1u);
  EXPECT_FALSE(e.display().empty());
  // Kinds without a payload render as the bare kind name, and Leaf renders both of its fields
  // quoted.
  EXPECT_EQ((Error{Error::RequestMissingAction{}}.debug()), "RequestMissingAction");
  EXPECT_EQ((Error{Error::Leaf{"a", "b"}}.debug()), "Leaf { id: \"a\", message: \"b\" }");
}

}  // namespace
}  // namespace quorrel::error
