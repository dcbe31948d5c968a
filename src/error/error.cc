/*
 * Turns the raw errors the stages report into located records and renders a library error in two
 * ways: display gives the text a caller sees, and debug names each record and field for the
 * message of an aborted call. Locating goes through SourceLoc::of, which clamps the raw range to
 * the text before storing it with the shared source. Both renderings switch on the tag, which is
 * the variant index, so the Tag enum and the variant's order must agree, and the static asserts
 * check that at three points.
 */
#include "src/error/error.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace quorrel::error {

// tag() is read straight from v.index(), so a reordered alternative would send display and debug
// to the wrong case; these pin the first alternative, the event-schema one and the last.
static_assert(std::is_same_v<std::variant_alternative_t<0, decltype(Error::v)>, Error::Parse>);
static_assert(std::is_same_v<std::variant_alternative_t<10, decltype(Error::v)>, Error::EventSchema>);
static_assert(std::is_same_v<std::variant_alternative_t<13, decltype(Error::v)>, Error::PartitioningUnsupported>);

// A null source counts as an empty text, so its location is offset 0, length 0. Example: in a
// 16-byte text, start 10 and end 7 keep start 10, lift end to 10, and give length 0.
SourceLoc SourceLoc::of(cedar::SourceText src, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t size = src ? src->size() : 0;
  start = std::min(start, size);
  end = std::clamp(end, start, size);
  return SourceLoc{start, end - start, std::move(src)};
}

ParseError locate(RawParseError raw, const cedar::SourceText& src) {
  return ParseError{std::move(raw.message), SourceLoc::of(src, raw.start, raw.end)};
}

MacroError locate(RawMacroError raw, const cedar::SourceText& src) {
  return MacroError{std::move(raw.message), SourceLoc::of(src, raw.span.start, raw.span.end)};
}

// The source text alone is not enough for a location: only a raw error that carries a span gets
// one.
CedarifyError locate(RawCedarifyError raw, const cedar::SourceText& src) {
  std::optional<SourceLoc> loc;
  if (raw.span) loc = SourceLoc::of(src, raw.span->start, raw.span->end);
  return CedarifyError{std::move(raw.message), std::move(loc)};
}

Error Error::parse(ParseErrors errors) {
  if (errors.empty()) errors.push_back(ParseError{"the text does not parse", std::nullopt});
  return Error{Parse{std::move(errors)}};
}

std::string Error::display() const {
  switch (tag()) {
    case Tag::Parse: {
      const auto& errors = std::get<Parse>(v).errors;
      // Only the first error reaches the caller, and the rest show only in debug. The empty check
      // covers a Parse built directly rather than through Error::parse.
      return errors.empty() ? std::string() : errors.front().message;
    }
    case Tag::Macro: return std::get<Macro>(v).message;
    case Tag::Cedarify: return std::get<Cedarify>(v).message;
    case Tag::PolicySet: return std::get<PolicySet>(v).text;
    case Tag::CedarSchema: return std::get<CedarSchema>(v).text;
    // The kinds that hold a bare text get a prefix naming their stage, while PolicySet and
    // CedarSchema pass the engine's text through unchanged.
    case Tag::SchemaSerialize: return fmt::format("serialize augmented schema: {}", std::get<SchemaSerialize>(v).text);
    case Tag::McpSchema: return fmt::format("MCP schema generation: {}", std::get<McpSchema>(v).text);
    case Tag::TraceParse: return fmt::format("trace parse: {}", std::get<TraceParse>(v).text);
    case Tag::RequestMissingAction: return "request has no action";
    case Tag::ContextRead: return fmt::format("context read: {}", std::get<ContextRead>(v).text);
    case Tag::EventSchema: return fmt::format("event schema error: {}", std::get<EventSchema>(v).text);
    case Tag::Leaf: {
      const Leaf& leaf = std::get<Leaf>(v);
      return fmt::format("extension leaf `{}`: {}", leaf.id, leaf.message);
    }
    case Tag::InvalidDistincter:
      return fmt::format("invalid distincter `{}`: must be a Cedar identifier ([_A-Za-z][_A-Za-z0-9]*)",
                         std::get<InvalidDistincter>(v).text);
    case Tag::PartitioningUnsupported:
      return "partitioned temporal evaluation requested but the temporal engine does not support "
             "partitioning";
  }
  // Each of the fourteen tags returns inside the switch, so this return only keeps the function
  // from ending without a value.
  return {};
}

namespace {

// Shows the span as offset..offset+length and the whole source text quoted and escaped; a null
// source shows as an empty string.
std::string debug_loc(const std::optional<SourceLoc>& loc) {
  if (!loc) return "None";
  return fmt::format("Some(SourceLoc {{ span: {}..{}, src: {:?} }})", loc->offset, loc->offset + loc->length,
                     loc->src ? *loc->src : std::string());
}

template <typename R>
std::string debug_record(std::string_view name, const R& r) {
  // Serves the three located record kinds, which all have a message field and an optional loc
  // field.
  return fmt::format("{} {{ message: {:?}, loc: {} }}", name, r.message, debug_loc(r.loc));
}

}  // namespace

std::string Error::debug() const {
  switch (tag()) {
    case Tag::Parse: {
      // Lists every parse error in report order, separated by a comma and a space.
      std::string out = "Parse(ParseErrors([";
      bool first = true;
      for (const ParseError& e : std::get<Parse>(v).errors) {
        if (!first) out += ", ";
        first = false;
        out += debug_record("ParseError", e);
      }
      return out + "]))";
    }
    case Tag::Macro: return "Macro(" + debug_record("MacroError", std::get<Macro>(v)) + ")";
    case Tag::Cedarify: return "Cedarify(" + debug_record("CedarifyError", std::get<Cedarify>(v)) + ")";
    case Tag::PolicySet: return fmt::format("PolicySet({:?})", std::get<PolicySet>(v).text);
    case Tag::CedarSchema: return fmt::format("CedarSchema({:?})", std::get<CedarSchema>(v).text);
    case Tag::SchemaSerialize: return fmt::format("SchemaSerialize({:?})", std::get<SchemaSerialize>(v).text);
    case Tag::McpSchema: return fmt::format("McpSchema({:?})", std::get<McpSchema>(v).text);
    case Tag::TraceParse: return fmt::format("TraceParse({:?})", std::get<TraceParse>(v).text);
    case Tag::RequestMissingAction: return "RequestMissingAction";
    case Tag::ContextRead: return fmt::format("ContextRead({:?})", std::get<ContextRead>(v).text);
    case Tag::EventSchema: return fmt::format("EventSchema({:?})", std::get<EventSchema>(v).text);
    case Tag::Leaf: {
      const Leaf& leaf = std::get<Leaf>(v);
      return fmt::format("Leaf {{ id: {:?}, message: {:?} }}", leaf.id, leaf.message);
    }
    case Tag::InvalidDistincter: return fmt::format("InvalidDistincter({:?})", std::get<InvalidDistincter>(v).text);
    case Tag::PartitioningUnsupported: return "PartitioningUnsupported";
  }
  return {};
}

}  // namespace quorrel::error
