// The validation-dialect interface. A dialect checks one extension of the
// policy language on the lowered set's descriptors of that extension and turns
// what it finds into source-located findings with help texts.
//
// A dialect derives from QuorrelDialect<Self, Item, Finding> and provides
//   std::vector<Finding> validate(std::span<const Item>, const DialectContext&) const;
//   DialectDiagnostic render(Finding, const cedar::SourceText&) const;
// The provided `run` validates, renders every finding in order and files it
// among the errors or the warnings; it neither sorts nor drops anything.
// Dialects hold no state; the driver calls each by its concrete type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cedar/loc.h"
#include "platform/cedar/schema/validator_schema.h"
#include "src/event_schema/derive.h"
#include "src/validate/findings.h"

namespace quorrel::extension::dialect {

// What every dialect is given besides its items; references valid for one
// validation.
struct DialectContext {
  const cedar::ValidatorSchema& schema;  // the augmented schema
  const event_schema::DerivedEventSchema& event_schema;
  const cedar::SourceText& source;  // the shared policy source
};

struct DialectDiagnostic {
  struct Error {
    validate::ValidationError error;
  };
  struct Warning {
    validate::ValidationWarning warning;
  };
  enum class Tag : std::uint8_t { Error = 0, Warning = 1 };
  std::variant<Error, Warning> v;
  Tag tag() const { return static_cast<Tag>(v.index()); }
};

struct DialectRun {
  std::vector<validate::ValidationError> errors;
  std::vector<validate::ValidationWarning> warnings;
};

template <typename Self, typename ItemT, typename FindingT>
class QuorrelDialect {
 public:
  using Item = ItemT;
  using Finding = FindingT;

  DialectRun run(std::span<const Item> items, const DialectContext& ctx) const {
    const Self& self = static_cast<const Self&>(*this);
    DialectRun out;
    for (Finding& finding : self.validate(items, ctx)) {
      DialectDiagnostic diag = self.render(std::move(finding), ctx.source);
      switch (diag.tag()) {
        case DialectDiagnostic::Tag::Error:
          out.errors.push_back(std::move(std::get<DialectDiagnostic::Error>(diag.v).error));
          break;
        case DialectDiagnostic::Tag::Warning:
          out.warnings.push_back(std::move(std::get<DialectDiagnostic::Warning>(diag.v).warning));
          break;
      }
    }
    return out;
  }
};

}  // namespace quorrel::extension::dialect
