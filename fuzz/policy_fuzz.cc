// Policy text (policies and macro definitions).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "src/parser/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = quorrel::fuzz::as_text(data, size);
  auto set = quorrel::parser::parse_policies(text);
  if (!set) quorrel::fuzz::check(!set.error().empty(), "policy text refused without an error", text);
  return 0;
}
