// The findings of validation: errors and warnings, each located in the policy
// source, and the result that collects them.
//
// Both come in two forms. The Cedar form is made by the Cedar stage from one
// finding of the strict validator and keeps that finding (`cause`, a shared
// immutable copy). The dialect form is made by a validation dialect and names
// it ("temporal", "provider"). Every finding shares the policy source text
// with the lowered set by reference count; spans are clamped to that text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/cedar/validator/validator.h"
#include "src/error/error.h"

namespace quorrel::validate {

// What both forms of an error carry, in this order.
struct FindingBody {
  std::string message;
  std::optional<std::string> label;
  std::optional<std::string> help;
  error::SourceLoc loc;
};

struct ValidationError {
  struct Dialect {
    FindingBody body;
    std::string dialect;  // "temporal" or "provider"
  };
  struct Cedar {
    FindingBody body;
    std::shared_ptr<const cedar::validation::Finding> cause;
  };
  enum class Tag : std::uint8_t { Dialect = 0, Cedar = 1 };
  std::variant<Dialect, Cedar> v;

  Tag tag() const { return static_cast<Tag>(v.index()); }
  const FindingBody& body() const;
  const std::string& message() const { return body().message; }
  const std::optional<std::string>& label() const { return body().label; }
  const std::optional<std::string>& help() const { return body().help; }
  const error::SourceLoc& loc() const { return body().loc; }
  // The display text: the message.
  std::string to_string() const { return message(); }
};

struct ValidationWarning {
  using Dialect = ValidationError::Dialect;
  // One warning of the Cedar validator, whole.
  struct Cedar {
    std::shared_ptr<const cedar::validation::Finding> warning;
  };
  enum class Tag : std::uint8_t { Dialect = 0, Cedar = 1 };
  std::variant<Dialect, Cedar> v;

  Tag tag() const { return static_cast<Tag>(v.index()); }
  // The display text: the message of the dialect form, the engine's own text
  // of the Cedar form.
  std::string to_string() const;
};

struct ValidationResult {
  std::vector<ValidationError> errors;
  std::vector<ValidationWarning> warnings;
  // No errors (warnings do not count).
  bool passed() const { return errors.empty(); }
};

// A dialect's error: no label and no cause; the span [start, end) clamped to
// the source (an end before the start gives length 0).
ValidationError dialect_error(std::string dialect, std::string message, std::optional<std::string> help,
                              std::uint64_t start, std::uint64_t end, const cedar::SourceText& source);

}  // namespace quorrel::validate
