// The texts that describe the protected service, turned into the values a
// load works from. The ServiceSchema holds what the temporal and provider
// extensions need: provider declarations, the parsed event schema and the
// (unparsed) macro-library text. The PolicySchema holds the service's Cedar
// schema text, which the lowering parses and augments.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/error/error.h"
#include "src/event_schema/ast.h"
#include "src/extension/provider/declarations.h"

namespace quorrel::api {

using error::Error;

struct ServiceSchema {
  std::optional<extension::provider::ProviderDecls> providers;
  event_schema::EventSchema event_schema;
  std::string macro_library;

  // The built-in default event schema and macro library, no providers.
  static ServiceSchema defaults();
};

class ServiceSchemaBuilder {
 public:
  ServiceSchemaBuilder event_schema_str(std::string_view text) &&;
  // Replaces the built-in macro library; a blank text loads as no library.
  ServiceSchemaBuilder macro_library_str(std::string_view text) &&;
  ServiceSchemaBuilder provider_decls(extension::provider::ProviderDecls decls) &&;

  [[nodiscard]] std::expected<ServiceSchema, Error> build() &&;

 private:
  std::optional<extension::provider::ProviderDecls> providers_;
  std::optional<std::string> event_schema_;
  std::optional<std::string> macro_library_;
};

struct PolicySchema {
  std::string cedar_schema;  // Cedar schema syntax, without a byte-order mark

  // A copy of `text` with one leading UTF-8 byte-order mark removed. Never
  // fails; a malformed schema is reported by the lowering.
  [[nodiscard]] static std::expected<PolicySchema, Error> from_cedarschema_str(std::string_view text);
};

}  // namespace quorrel::api
