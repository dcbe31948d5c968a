// Reading an event-schema text into an `EventSchema`.
//
//   auto schema = parse_event_schema(text);   // or DEFAULT_EVENT_SCHEMA
//   if (!schema) report(schema.error());      // one message, no partial schema
//
// The text runs through the event-schema grammar (36 rules on the PEG
// runtime); the builder then enforces what the grammar cannot say: the
// `max_window` amount is a positive signed 64-bit number, selector arguments
// name the declaration's own binder, a pin value needs the `pin` marker and
// the marker needs a value, and record-typed fields cannot be pinned. Repeated
// event kinds and field names are accepted here (derivation reports the
// latter). Stateless; any number of texts may be parsed at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/peg/grammar.h"
#include "src/event_schema/ast.h"

namespace quorrel::event_schema::parse {

// The grammar's rules, numbered as the parse-error texts and the selector
// codes (rule number minus 31) rely on.
enum class Rule : std::uint8_t {
  EOI,
  WHITESPACE,
  COMMENT,
  ident,
  schema_entry,
  max_window_decl,
  kw_max_window,
  interval,
  integer,
  time_unit,
  event_decl,
  decision_marker,
  kw_decision,
  kw_event,
  binder,
  event_kind,
  field_list,
  field,
  spread,
  named_field,
  pin_marker,
  kw_pin,
  pin_rhs,
  pin_scope,
  pin_scope_root,
  pin_context,
  type_expr,
  selector_call,
  record_type,
  concrete_type,
  selector,
  sel_inputs,
  sel_outputs,
  sel_principal_type,
  sel_resource_type,
  binder_ref,
};
inline constexpr std::size_t kRuleCount = 36;
static_assert(static_cast<std::size_t>(Rule::binder_ref) + 1 == kRuleCount);

// The event-schema grammar, built once; read-only and shared.
const peg::Grammar& grammar();

// Parses an event-schema text (a leading UTF-8 byte-order mark is dropped;
// spans count from after it). The first failure ends the parse with one
// message.
[[nodiscard]] std::expected<EventSchema, EventSchemaError> parse_event_schema(std::string_view text);

}  // namespace quorrel::event_schema::parse
