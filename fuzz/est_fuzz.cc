// Cedar's JSON policy form (EST), as a policy and as an expression. Round
// trip: what the reader accepts, the writer writes, and reading that back and
// writing it again gives the same text.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "platform/base/limits.h"
#include "platform/cedar/est.h"
#include "platform/cedar/est_reader.h"

namespace {

// nlohmann's reader follows nesting without bound; the system refuses JSON
// nested deeper than its limit before reading it, and so does the harness.
bool too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 2 * quorrel::kMaxNesting + 16) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using quorrel::fuzz::check;
  const std::string_view text = quorrel::fuzz::as_text(data, size);
  if (too_deep(text)) return 0;
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  if (auto policy = cedar::policy_from_est(json)) {
    const std::string est = cedar::policy_to_est(*policy);
    const nlohmann::json written = nlohmann::json::parse(est, nullptr, false);
    check(!written.is_discarded(), "the EST writer wrote invalid JSON", est);
    auto back = cedar::policy_from_est(written);
    check(back.has_value(), "a written EST does not read back", est);
    check(cedar::policy_to_est(*back) == est, "EST round trip changed the text", est);
  }
  if (auto expr = cedar::expr_from_est(json)) {
    const std::string est = cedar::expr_to_est(*expr);
    const nlohmann::json written = nlohmann::json::parse(est, nullptr, false);
    check(!written.is_discarded(), "the EST writer wrote invalid JSON", est);
    auto back = cedar::expr_from_est(written);
    check(back.has_value(), "a written expression EST does not read back", est);
    check(cedar::expr_to_est(*back) == est, "expression EST round trip changed the text", est);
  }
  return 0;
}
