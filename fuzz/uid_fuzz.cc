// Entity uid text. Round trip: a uid that reads renders to text that reads
// back to the same uid and renders the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/cedar/uid.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using quorrel::fuzz::check;
  const std::string_view text = quorrel::fuzz::as_text(data, size);
  auto uid = cedar::EntityUID::parse(text);
  if (!uid) return 0;
  const std::string rendered = uid->to_string();
  auto back = cedar::EntityUID::parse(rendered);
  check(back.has_value(), "a rendered uid does not read back", rendered);
  check(*back == *uid, "uid round trip changed the uid", rendered);
  check(back->to_string() == rendered, "uid round trip changed the rendering", rendered);
  return 0;
}
