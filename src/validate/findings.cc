/*
 * Defines the out-of-line members of the finding types. One reaches the common body of an error in
 * either form. One gives the display text of a warning in either form. One builds a dialect error
 * with a source location.
 */
#include "src/validate/findings.h"

#include <utility>

namespace quorrel::validate {

// Both switches below map each Tag to one variant alternative. A third alternative fails
// compilation here instead of going unhandled.
static_assert(std::variant_size_v<decltype(ValidationError::v)> == 2);

const FindingBody& ValidationError::body() const {
  switch (tag()) {
    case Tag::Dialect: return std::get<Dialect>(v).body;
    case Tag::Cedar: return std::get<Cedar>(v).body;
  }
  return std::get<Dialect>(v).body;
}

std::string ValidationWarning::to_string() const {
  switch (tag()) {
    case Tag::Dialect: return std::get<Dialect>(v).body.message;
    // A Cedar warning has no body of its own; its text is the message of the stored finding.
    case Tag::Cedar: return std::get<Cedar>(v).warning->message;
  }
  return {};
}

ValidationError dialect_error(std::string dialect, std::string message, std::optional<std::string> help,
                              std::uint64_t start, std::uint64_t end, const cedar::SourceText& source) {
  // The fields follow FindingBody's order: message, no label, help, then the location made from
  // `start` and `end` over `source`.
  FindingBody body{std::move(message), std::nullopt, std::move(help), error::SourceLoc::of(source, start, end)};
  return ValidationError{ValidationError::Dialect{std::move(body), std::move(dialect)}};
}

}  // namespace quorrel::validate
