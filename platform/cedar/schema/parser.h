// Parsing Cedar schema text into a schema fragment, with Cedar 4.13's errors
// and warnings. Every extension type is available. The fragment keeps names
// as written: a type given by name becomes EntityOrCommon, a context given by
// name a common-type reference; an action without `appliesTo` still gets one
// with two empty lists. Error texts are Cedar's display texts
// ("error parsing schema: ..."); only the first error is reported.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cedar/schema/fragment.h"

namespace cedar {

struct SchemaWarning {
  std::string message;
  std::vector<SchemaLabel> labels;
};

struct ParsedSchema {
  SchemaFragment fragment;
  // In no particular order (Cedar's own order is a hash order).
  std::vector<SchemaWarning> warnings;
};

[[nodiscard]] std::expected<ParsedSchema, SchemaError> parse_schema_text(std::string_view text);

}  // namespace cedar
