// Event schema text, and derivation against a Cedar schema. The input is the
// event schema; when it holds a line `%%`, the text after that line is the
// Cedar schema, otherwise a small fixed one is used.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "src/event_schema/derive.h"
#include "src/event_schema/parse.h"

namespace {

constexpr std::string_view kCedar =
    "namespace App {\n"
    "  entity User in [Group] { dept: String }; entity Group; entity Doc { owner: User };\n"
    "  action view appliesTo { principal: User, resource: Doc, context: { input: { q: String } } };\n"
    "  action edit appliesTo { principal: [User, Group], resource: Doc };\n"
    "}\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = quorrel::fuzz::as_text(data, size);
  std::string_view cedar = kCedar;
  if (const std::size_t split = text.find("\n%%\n"); split != std::string_view::npos) {
    cedar = text.substr(split + 4);
    text = text.substr(0, split);
  }
  namespace es = quorrel::event_schema;
  auto schema = es::parse::parse_event_schema(text);
  if (!schema) return 0;
  auto derived = es::derive(*schema, cedar);
  if (!derived) quorrel::fuzz::check(!derived.error().message.empty(), "derivation error without a message", text);
  return 0;
}
