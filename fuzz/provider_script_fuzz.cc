// Provider scripts: compiling a script text under the limits providers run with.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/rhai/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = quorrel::fuzz::as_text(data, size);
  rhai::Limits limits;
  limits.max_string_size = 1 << 16;
  limits.max_array_size = 1 << 12;
  limits.max_map_size = 1 << 12;
  auto ast = rhai::parse_script(text, limits);
  if (!ast) quorrel::fuzz::check(!ast.error().message.empty(), "script refused without a message", text);
  return 0;
}
