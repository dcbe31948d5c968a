// The event-schema tree: what an event-schema text declares, before it is
// combined with a Cedar action schema.
//
// An `EventDecl` is a template over an action binder (`event <A>::kind {...}`);
// derivation instantiates it for every action of the Cedar schema. Fields are
// spreads of a selector (`...inputs(A)`), or named fields with a type and an
// optional pin. Every value owns its texts and lists; copies are deep. Record
// types nest at most `kMaxRecordNesting` levels (the parser refuses deeper
// input), so the recursive copies and destructors stay shallow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/error/span.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::event_schema {

// Why an event-schema text does not parse, or does not derive against a
// Cedar schema: the first failure's message.
struct EventSchemaError {
  std::string message;

  friend bool operator==(const EventSchemaError&, const EventSchemaError&) = default;
};

using extension::temporal::Interval;
using extension::temporal::TimeUnit;

// The deepest nesting of record types an event schema may write.
inline constexpr std::size_t kMaxRecordNesting = 256;

// A selector keyword; the values are fixed (the parser derives them from the
// grammar's rule numbers).
enum class Selector : std::uint8_t {
  Inputs = 0,         // "inputs"
  Outputs = 1,        // "outputs"
  PrincipalType = 2,  // "principalType"
  ResourceType = 3,   // "resourceType"
};

// The right-hand side of a pinned field.
struct PinValue {
  // Never empty. A scope value starts with "principal" or "resource"; a
  // context value holds only the identifiers after the word `context`.
  std::vector<std::string> path;
  bool is_context = false;
  // From the "=" to the last identifier.
  Span span;

  friend bool operator==(const PinValue&, const PinValue&) = default;
};

struct FieldSpec;

struct TypeExpr {
  // A selector used as the field's type: `principalType(A)`.
  struct Selector {
    event_schema::Selector selector = event_schema::Selector::Inputs;
    friend bool operator==(const Selector&, const Selector&) = default;
  };
  // A type path, one or more identifiers: `Ns::Ty` gives two segments.
  struct Concrete {
    std::vector<std::string> segments;
    friend bool operator==(const Concrete&, const Concrete&) = default;
  };
  // A nested record type, possibly empty.
  struct Record {
    std::vector<FieldSpec> fields;
    friend bool operator==(const Record&, const Record&);
  };

  // Alternatives in tag order: 0 Selector, 1 Concrete, 2 Record.
  using Kind = std::variant<Selector, Concrete, Record>;
  Kind kind;

  friend bool operator==(const TypeExpr&, const TypeExpr&) = default;
};

struct FieldSpec {
  // `...inputs(A)`: the binder reference always equals the declaration's
  // binder, so it is not stored.
  struct Spread {
    event_schema::Selector selector = event_schema::Selector::Inputs;
    friend bool operator==(const Spread&, const Spread&) = default;
  };
  // `[pin] name: type [= value]`. `pin` is present exactly when the field was
  // written with the `pin` marker; a pinned field never has a record type.
  struct Named {
    std::string name;
    std::optional<PinValue> pin;
    TypeExpr ty;
    friend bool operator==(const Named&, const Named&) = default;
  };

  using Kind = std::variant<Spread, Named>;
  Kind kind;
  // The whole field.
  Span span;

  friend bool operator==(const FieldSpec&, const FieldSpec&) = default;
};

inline bool operator==(const TypeExpr::Record& a, const TypeExpr::Record& b) { return a.fields == b.fields; }

struct EventDecl {
  // The action binder as written inside the angle brackets.
  std::string binder;
  // The event kind's identifier.
  std::string kind;
  // Written with the keyword `decision`.
  bool decision = false;
  std::vector<FieldSpec> fields;
  // The whole declaration.
  Span span;

  // A deep copy of a declaration list, every field included.
  static std::vector<EventDecl> clone(const std::vector<EventDecl>& decls);

  friend bool operator==(const EventDecl&, const EventDecl&) = default;
};

struct EventSchema {
  // In source order.
  std::vector<EventDecl> events;
  // At least 1 when present; absent when the text declares no `max_window`.
  std::optional<Interval> max_window;

  friend bool operator==(const EventSchema&, const EventSchema&) = default;
};

}  // namespace quorrel::event_schema
