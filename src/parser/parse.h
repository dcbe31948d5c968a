// Parsing a policy text (or a macro-library text) into a PolicySet.
//
//   auto source = parser::shared_source(text);   // the text without its BOM
//   auto set = parser::parse_shared_policies(source);
//   if (!set) { for (const RawParseError& e : set.error()) ... }
//
// Errors: a text that does not parse gives exactly one error; otherwise each
// policy or macro definition that fails to build gives one (its first), in
// source order, and any error makes the whole result the error list.
// Offsets count from the first byte after a byte-order mark; inside a
// `def cedar` body the tree's spans are offsets into the body text, while
// errors there are shifted into the outer text.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "platform/cedar/loc.h"
#include "src/ast/policy.h"
#include "src/error/raw_parse_error.h"

namespace quorrel::parser {

using error::RawParseError;

using ParseResult = std::expected<ast::PolicySet, std::vector<RawParseError>>;

// `text` without a leading UTF-8 byte-order mark (EF BB BF), as one shared
// immutable copy: the text every offset of the parse refers to and every
// scope uid's location holds. Strip the mark once, here: a caller that needs
// the same text (to attach it to errors) makes it with this and passes it on.
cedar::SourceText shared_source(std::string_view text);

// Parses `source` exactly as given (no mark is stripped).
[[nodiscard]] ParseResult parse_shared_policies(const cedar::SourceText& source);

// shared_source, then parse_shared_policies.
[[nodiscard]] ParseResult parse_policies(std::string_view text);

}  // namespace quorrel::parser
