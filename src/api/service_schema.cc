/*
 * Builds a ServiceSchema through an rvalue-qualified builder. Each setter stores its value and
 * returns the moved builder, so calls chain on a temporary. build parses the given event schema or
 * the default one, and takes the given macro library or the default one. defaults() is build with
 * nothing set.
 */
#include "src/api/service_schema.h"
#include "src/api/service_schema_internal.h"

#include "platform/base/assert.h"
#include "platform/base/text.h"
#include "src/event_schema/default_event_schema.h"
#include "src/event_schema/parse.h"
#include "src/macros/default_macros.h"

namespace quorrel::api {

// Blank means empty after trim_start, so " \n" is blank.
bool is_blank(std::string_view text) { return trim_start(text).empty(); }

ServiceSchemaBuilder ServiceSchemaBuilder::event_schema_str(std::string_view text) && {
  event_schema_ = std::string(text);
  return std::move(*this);
}

ServiceSchemaBuilder ServiceSchemaBuilder::macro_library_str(std::string_view text) && {
  macro_library_ = std::string(text);
  return std::move(*this);
}

ServiceSchemaBuilder ServiceSchemaBuilder::provider_decls(extension::provider::ProviderDecls decls) && {
  providers_ = std::move(decls);
  return std::move(*this);
}

std::expected<ServiceSchema, Error> ServiceSchemaBuilder::build() && {
  // An event schema that is given but blank is refused; only an absent one falls back to the
  // default.
  if (event_schema_ && is_blank(*event_schema_)) {
    return std::unexpected(Error{Error::EventSchema{
        "event_schema_str was given an empty event schema, which declares no events (so authorization could "
        "never run); omit event_schema_str to use the default request/response schema, or pass a schema that "
        "declares a `decision` event"}});
  }
  auto parsed = event_schema::parse::parse_event_schema(event_schema_ ? std::string_view(*event_schema_)
                                                                      : event_schema::DEFAULT_EVENT_SCHEMA);
  if (!parsed) return std::unexpected(Error{Error::EventSchema{std::move(parsed.error().message)}});
  return ServiceSchema{std::move(providers_), std::move(*parsed),
                       macro_library_ ? std::move(*macro_library_) : std::string(macros::DEFAULT_MACROS)};
}

ServiceSchema ServiceSchema::defaults() {
  auto built = ServiceSchemaBuilder().build();
  // A failure here counts as a broken invariant, not a recoverable Error.
  if (!built) invariant_failed("the default event schema always parses: " + built.error().debug());
  return std::move(*built);
}

std::expected<PolicySchema, Error> PolicySchema::from_cedarschema_str(std::string_view text) {
  // A leading UTF-8 byte order mark is stripped. This function never returns an error.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return PolicySchema{std::string(text)};
}

}  // namespace quorrel::api
