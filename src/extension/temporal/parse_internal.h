// Steps of the temporal condition reader shared by the files of this folder; not for use outside it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/extension/temporal/parse.h"

namespace quorrel::extension::temporal {

// The message for a failed grammar run over `text`. A run aborted by a safety
// limit of the parser keeps its own message unchanged.
std::string enhance_temporal_error(const peg::Failure& failure, std::string_view text);
// The token at a report position, or none at the end of the text.
std::optional<std::string_view> extract_temporal_token(std::string_view text, std::uint64_t pos);
// The display texts of the rules, in ascending byte order, without repeats.
std::vector<std::string_view> deduplicate_temporal_descriptions(std::span<const Rule> rules);

}  // namespace quorrel::extension::temporal
