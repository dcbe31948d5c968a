// The library error: what every operation of the library that can fail on its
// input returns as a value. An error found in a source text carries a
// SourceLoc into that very text (the policy text, or the macro-library text
// for errors found there); the location never enters the display text.
//
// Raw errors (RawParseError, RawMacroError, RawCedarifyError) are what the
// stages report before a source text is attached; `locate` turns them into
// located records. Locating clamps the range to the text, so a location never
// points past its source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/cedar/loc.h"
#include "src/error/raw_parse_error.h"
#include "src/error/span.h"

namespace quorrel::error {

// The labelled text as offset and length, and the shared text it lies in.
struct SourceLoc {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  cedar::SourceText src;

  // [start, end) in `src`, clamped to the text: an end before the start gives
  // length 0, and neither bound lies past the end of the text.
  static SourceLoc of(cedar::SourceText src, std::uint64_t start, std::uint64_t end);

  friend bool operator==(const SourceLoc&, const SourceLoc&) = default;
};

// A failure of the macro checks or of expansion, before a text is attached.
struct RawMacroError {
  std::string message;
  Span span{};

  friend bool operator==(const RawMacroError&, const RawMacroError&) = default;
};

// A failure of the lowering, with the span it concerns when there is one.
struct RawCedarifyError {
  std::string message;
  std::optional<Span> span;

  friend bool operator==(const RawCedarifyError&, const RawCedarifyError&) = default;
};

struct ParseError {
  std::string message;
  std::optional<SourceLoc> loc;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// The errors of one failed parse in report order; never empty inside an Error.
using ParseErrors = std::vector<ParseError>;

struct MacroError {
  std::string message;
  std::optional<SourceLoc> loc;
  friend bool operator==(const MacroError&, const MacroError&) = default;
};

struct CedarifyError {
  std::string message;
  std::optional<SourceLoc> loc;
  friend bool operator==(const CedarifyError&, const CedarifyError&) = default;
};

ParseError locate(RawParseError raw, const cedar::SourceText& src);
MacroError locate(RawMacroError raw, const cedar::SourceText& src);
// Located exactly when the raw error has a span.
CedarifyError locate(RawCedarifyError raw, const cedar::SourceText& src);

// The fourteen kinds of library error, in tag order.
struct Error {
  struct Parse {
    ParseErrors errors;  // never empty
    friend bool operator==(const Parse&, const Parse&) = default;
  };
  using Macro = MacroError;
  using Cedarify = CedarifyError;
  // The Cedar engine's policy-set and schema errors, held as their texts.
  struct PolicySet {
    std::string text;
    friend bool operator==(const PolicySet&, const PolicySet&) = default;
  };
  struct CedarSchema {
    std::string text;
    friend bool operator==(const CedarSchema&, const CedarSchema&) = default;
  };
  struct SchemaSerialize {
    std::string text;
    friend bool operator==(const SchemaSerialize&, const SchemaSerialize&) = default;
  };
  struct McpSchema {
    std::string text;
    friend bool operator==(const McpSchema&, const McpSchema&) = default;
  };
  struct TraceParse {
    std::string text;
    friend bool operator==(const TraceParse&, const TraceParse&) = default;
  };
  struct RequestMissingAction {
    friend bool operator==(const RequestMissingAction&, const RequestMissingAction&) = default;
  };
  struct ContextRead {
    std::string text;
    friend bool operator==(const ContextRead&, const ContextRead&) = default;
  };
  struct EventSchema {
    std::string text;
    friend bool operator==(const EventSchema&, const EventSchema&) = default;
  };
  struct Leaf {
    std::string id;
    std::string message;
    friend bool operator==(const Leaf&, const Leaf&) = default;
  };
  struct InvalidDistincter {
    std::string text;
    friend bool operator==(const InvalidDistincter&, const InvalidDistincter&) = default;
  };
  struct PartitioningUnsupported {
    friend bool operator==(const PartitioningUnsupported&, const PartitioningUnsupported&) = default;
  };

  enum class Tag : std::uint8_t {
    Parse = 0,
    Macro = 1,
    Cedarify = 2,
    PolicySet = 3,
    CedarSchema = 4,
    SchemaSerialize = 5,
    McpSchema = 6,
    TraceParse = 7,
    RequestMissingAction = 8,
    ContextRead = 9,
    EventSchema = 10,
    Leaf = 11,
    InvalidDistincter = 12,
    PartitioningUnsupported = 13,
  };

  std::variant<Parse, Macro, Cedarify, PolicySet, CedarSchema, SchemaSerialize, McpSchema, TraceParse,
               RequestMissingAction, ContextRead, EventSchema, Leaf, InvalidDistincter, PartitioningUnsupported>
      v;

  // An Error::Parse from the errors of a failed parse. An empty list (which a
  // failed parse never reports) becomes one error without a location, so the
  // payload is never empty.
  static Error parse(ParseErrors errors);

  Tag tag() const { return static_cast<Tag>(v.index()); }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }

  // The text a caller of the system sees.
  std::string display() const;
  // Every record and variant by name with its fields; only for the message of
  // an aborted call.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace quorrel::error
