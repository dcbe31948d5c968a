// Steps of the policy reader shared by the files of this folder; not for use outside it.
//
// Small operations on policy parse trees shared by the policy tree builders:
// spans, searches, attribute names, and reading entity type names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cedar/name.h"
#include "platform/peg/parse_tree.h"
#include "src/error/raw_parse_error.h"
#include "src/error/span.h"
#include "src/parser/grammar.h"

namespace quorrel::parser {

using error::RawParseError;

// The node's byte range as the parser matched it.
Span node_span(peg::NodeRef node);

// The node's range without trailing white space: a chain `x (op x)*` whose
// repetition matched nothing ends in the blanks skipped before it. A trailing
// comment stays inside.
Span chain_span(peg::NodeRef node);

// The first node of rule `rule` in a pre-order search that tests `node` first.
std::optional<peg::NodeRef> find_descendant(peg::NodeRef node, Rule rule);

// The node of rule `rule` reached from `node` by following single children
// (the node itself included), if any.
std::optional<peg::NodeRef> sole_descendant(peg::NodeRef node, Rule rule);

// The attribute name of an `access_field` node: the text of its identifier.
std::string field_name(peg::NodeRef access_field);

// A `name` node's segments, read from its identifier children, so blanks and
// comments around `::` never become part of a segment.
std::vector<std::string> name_node_segments(peg::NodeRef name);

// `text` split at every `::`, each piece trimmed of white space; never empty.
std::vector<std::string> name_segments(std::string_view text);

// Segments joined with "::".
std::string join_segments(const std::vector<std::string>& segments);

// The entity type named by `segments` (namespace path, then the base name),
// or the refusal of the Cedar name constructor located at [start, end).
[[nodiscard]] std::expected<cedar::EntityType, RawParseError> make_entity_type(const std::vector<std::string>& segments,
                                                                               std::uint64_t start, std::uint64_t end);

// make_entity_type of a `name` node's segments. Entity types repeat from
// policy to policy, so the last few that this thread read are kept by the
// name's text and shared (a type is an immutable Cedar value, and equal text
// gives equal segments); refused names are not kept.
[[nodiscard]] std::expected<cedar::EntityType, RawParseError> name_entity_type(peg::NodeRef name, std::uint64_t start,
                                                                               std::uint64_t end);

// The entity type that the node names. When the node is a plain name (a chain
// of single children down to a `name`), the segments come from that name's
// identifiers; otherwise from the node's trimmed text, which the name
// constructor then refuses. Errors are located at [start, end).
[[nodiscard]] std::expected<cedar::EntityType, RawParseError> extract_entity_type(peg::NodeRef node,
                                                                                  std::uint64_t start,
                                                                                  std::uint64_t end);

}  // namespace quorrel::parser
