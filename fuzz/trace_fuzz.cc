// Trace text (the event log reader).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "src/interpreter/log_parse.h"

// A trace that reads is accepted as is; one that is refused must carry a non-empty message, or the
// fuzz check fails.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = quorrel::fuzz::as_text(data, size);
  auto events = quorrel::interpreter::log_parse::parse_trace(text);
  if (!events) quorrel::fuzz::check(!events.error().message.empty(), "trace refused without a message", text);
  return 0;
}
