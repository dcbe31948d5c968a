// The request input JSON (`input_json`), turned into the request event.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "src/authorize/request.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = quorrel::fuzz::as_text(data, size);
  auto event = quorrel::authorize::request_event(R"(App::Action::"view")", R"(User::"alice")", R"(Doc::"d")", text);
  if (!event) quorrel::fuzz::check(!event.error().message.empty(), "input refused without a message", text);
  return 0;
}
