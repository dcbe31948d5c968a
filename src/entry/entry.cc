/*
 * Public entry points that load a policy text, its Cedar policy schema and an optional event
 * schema into a lowered policy set, then lower it to Cedar text, print a Cedar schema, validate
 * it, replay a trace, or build an authorizer and decide a request. Each entry point first declares
 * a GiveBackAfter: for a long policy text it reads resident memory before and after the call, and
 * the file-wide give_back_rule decides whether glibc's malloc_trim returns freed heap to the
 * system. Library errors become CallError through library with the flag false; only a request that
 * cannot become an event gets true.
 */
#include "src/entry/entry.h"
#include "src/entry/entry_internal.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/base/try.h"
#include "src/api/service_schema.h"
#include "src/authorize/request.h"
#include "src/trace_api/replay.h"
#include "src/validator/validator.h"

namespace quorrel::api {
namespace {

// The false flag sets policy, schema and trace failures apart from the request failures that
// authorize_with reports with true.
CallError library(const Error& e) { return CallError{e.display(), false}; }

// Resident bytes of the process, or 0 when they cannot be read.
std::size_t resident_bytes() noexcept {
  // The second field of statm is the resident page count, multiplied by the page size below; when
  // the file is missing or does not parse, 0 comes back, and a before of 0 means no trim.
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  unsigned long resident = 0;
  const bool read = std::fscanf(statm, "%lu %lu", &pages, &resident) == 2;
  std::fclose(statm);
  return read ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// One rule for all entry points of the process, so its level carries over from call to call.
GiveBackRule give_back_rule;

// A long policy text leaves millions of small blocks freed inside the heap
// when the call is over (parse tree, syntax trees, Cedar trees). After a
// call on a long text, the freed memory goes back to the system when the
// process's rule says so (GiveBackRule). Declared first in an entry point, so
// that it runs after every other local is gone.
class GiveBackAfter {
 public:
  // Texts under kLongText (64 << 10 = 65536 bytes) keep before_ at 0, which skips both the second
  // read and the trim.
  explicit GiveBackAfter(std::string_view policy_source)
      : before_(policy_source.size() >= kLongText ? resident_bytes() : 0) {}
  ~GiveBackAfter() {
#if defined(__GLIBC__)
    // Without glibc the destructor does nothing.
    if (before_ > 0 && give_back_rule.after_call(before_, resident_bytes())) malloc_trim(0);
#endif
  }
  GiveBackAfter(const GiveBackAfter&) = delete;
  GiveBackAfter& operator=(const GiveBackAfter&) = delete;

 private:
  static constexpr std::size_t kLongText = std::size_t{64} << 10;
  std::size_t before_;
};

// Shared by new_authorizer and authorize_request; the loaded set is moved into the lowered form
// the authorizer is created from.
[[nodiscard]] std::expected<authorize::Authorizer, CallError> authorizer_for(
    std::string_view policy_source, std::string_view policy_schema_source,
    std::optional<std::string_view> event_schema_source) {
  auto set = QUORREL_TRY(load(policy_source, policy_schema_source, event_schema_source));
  return authorize::Authorizer::create(std::move(set).into_lowered());
}

}  // namespace

// The level decays by an eighth per call unless this growth is larger, and the trim compares
// against the level from before the update. Example: level 80 MB, growth 200 MB gives 100 > 80, so
// trim (if 200 MB exceeds kSmallGrowth), and the level becomes 200 MB; the same growth next call
// gives 100 > 200, false, so no trim. A shrink counts as growth 0.
bool GiveBackRule::after_call(std::size_t before, std::size_t after) noexcept {
  const std::size_t growth = after > before ? after - before : 0;
  const std::size_t level = level_.load(std::memory_order_relaxed);
  level_.store(std::max(growth, level - level / 8), std::memory_order_relaxed);
  return growth > kSmallGrowth && growth / 2 > level;
}

// Steps run in order and the first failure returns: the service schema (built from the event
// schema text, or the defaults), then the policy schema, then the set, which needs both.
std::expected<LoweredPolicySet, CallError> load(std::string_view policy_source, std::string_view policy_schema_source,
                                                std::optional<std::string_view> event_schema_source) {
  std::expected<ServiceSchema, Error> service =
      event_schema_source ? ServiceSchemaBuilder().event_schema_str(*event_schema_source).build()
                          : ServiceSchema::defaults();
  if (!service) return std::unexpected(library(service.error()));
  auto policy_schema = PolicySchema::from_cedarschema_str(policy_schema_source);
  if (!policy_schema) return std::unexpected(library(policy_schema.error()));
  auto set = LoweredPolicySet::from_str(policy_source, *service, *policy_schema);
  if (!set) return std::unexpected(library(set.error()));
  return std::move(*set);
}

std::expected<std::string, CallError> lower_to_cedar(std::string_view policy_source,
                                                     std::string_view policy_schema_source,
                                                     std::optional<std::string_view> event_schema_source) {
  // Declared before load, so the set is destroyed before the destructor measures memory.
  const GiveBackAfter give_back(policy_source);
  auto set = QUORREL_TRY(load(policy_source, policy_schema_source, event_schema_source));
  return set.cedar_policies_str();
}

std::expected<std::string, CallError> cedar_schema(std::string_view policy_source,
                                                   std::string_view policy_schema_source,
                                                   std::optional<std::string_view> event_schema_source) {
  const GiveBackAfter give_back(policy_source);
  auto set = QUORREL_TRY(load(policy_source, policy_schema_source, event_schema_source));
  auto text = set.cedar_schema_str();
  if (!text) return std::unexpected(library(text.error()));
  return std::move(*text);
}

std::expected<ValidationReport, CallError> validate_policy(std::string_view policy_source,
                                                           std::string_view policy_schema_source,
                                                           std::optional<std::string_view> event_schema_source) {
  const GiveBackAfter give_back(policy_source);
  auto set = QUORREL_TRY(load(policy_source, policy_schema_source, event_schema_source));
  // Only errors fail the report; warnings are passed on as text.
  validator::ValidationResult result = validator::Validator().validate(set);
  ValidationReport report;
  report.passed = result.errors.empty();
  for (const auto& e : result.errors) report.errors.push_back(e.to_string());
  for (const auto& w : result.warnings) report.warnings.push_back(w.to_string());
  return report;
}

std::expected<std::string, CallError> replay(std::string_view policy_source, std::string_view policy_schema_source,
                                             std::string_view trace_source,
                                             std::optional<std::string_view> event_schema_source) {
  const GiveBackAfter give_back(policy_source);
  auto set = QUORREL_TRY(load(policy_source, policy_schema_source, event_schema_source));
  auto text = trace_api::replay_log(std::move(set).into_lowered(), trace_source);
  if (!text) return std::unexpected(library(text.error()));
  return std::move(*text);
}

// Returns literals, so the view stays valid after the response is gone.
std::string_view decision_string(const std::optional<authorize::Response>& response) {
  if (!response) return "NoDecision";
  return response->decision == authorize::Decision::Allow ? "Allow" : "Deny";
}

std::expected<authorize::Authorizer, CallError> new_authorizer(std::string_view policy_source,
                                                               std::string_view policy_schema_source,
                                                               std::optional<std::string_view> event_schema_source) {
  // The returned authorizer is built before give_back is destroyed, so its memory is part of the
  // growth measured.
  const GiveBackAfter give_back(policy_source);
  return authorizer_for(policy_source, policy_schema_source, event_schema_source);
}

std::expected<std::string_view, CallError> authorize_with(authorize::Authorizer& authorizer,
                                                          const RequestTexts& request) {
  auto event = authorize::request_event(request.action, request.principal, request.resource, request.input_json);
  if (!event) return std::unexpected(CallError{std::move(event.error().message), true});
  return decision_string(authorizer.is_authorized(std::move(*event)));
}

std::expected<std::string_view, CallError> authorize_request(std::string_view policy_source,
                                                             std::string_view policy_schema_source,
                                                             const RequestTexts& request,
                                                             std::optional<std::string_view> event_schema_source) {
  const GiveBackAfter give_back(policy_source);
  // A new authorizer per call; declared after give_back, it is destroyed first, so its freed
  // memory can be trimmed.
  auto authorizer = QUORREL_TRY(authorizer_for(policy_source, policy_schema_source, event_schema_source));
  return authorize_with(authorizer, request);
}

}  // namespace quorrel::api
