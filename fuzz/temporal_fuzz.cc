// Temporal conditions: the body of a `temporal { ... }` block and the body of
// a `def temporal` macro, each read from the same input.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "src/extension/temporal/ast.h"
#include "src/extension/temporal/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = quorrel::fuzz::as_text(data, size);
  namespace t = quorrel::extension::temporal;
  auto block = t::Temporal::parse(text, 0, text.size());
  if (!block) quorrel::fuzz::check(!block.error().empty(), "temporal block error without a message", text);
  auto body = t::parse_macro_body(text);
  if (!body) quorrel::fuzz::check(!body.error().empty(), "macro body error without a message", text);
  return 0;
}
