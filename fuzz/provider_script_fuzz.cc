// Provider scripts: compiling a script text under the limits providers run with.
//
// An input that starts with the byte 0x01 is a recipe for a large script
// rather than a script: deep nesting, long chains and megabyte texts come from
// a few bytes, which the mutations of a byte-level fuzzer would never grow:
//
//   0x01  wrapper  repeats  layers  (shape scale fraction1 fraction0){layers}  middle...
//
// The script is the wrapper around the layers around the middle text: each
// layer opens its shape `count` times before the inner part and closes it as
// often after it, the outer layer first; a shape with an empty opening is a
// chain (`1 + 1 + ...`, `x.abs().abs()...`). A layer's count is 2^s plus the
// low s bits of the 16-bit fraction, s = scale % 22, so sizes spread evenly
// on a log scale up to 2^21 and more. The middle is repeated 2^(repeats % 17)
// times. The whole is at most 256 KiB, which compiles within a few seconds
// under the sanitizers.
//
// Compiling must not go deeper into the stack than the nesting limits allow,
// whatever the text; the harness lowers the stack limit to the 8 MiB of an
// ordinary thread so that a descent that escapes the limits shows up as a
// stack overflow even for inputs the fuzzing run's larger stack would hold.
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/rhai/parser.h"

namespace {

constexpr std::size_t kMaxScript = 256u << 10;

struct Shape {
  std::string_view open;
  std::string_view close;
};

// Every recursive production of the grammar, and the chains that build
// left-leaning trees.
constexpr Shape kShapes[] = {
    {"(", ")"},
    {"[", "]"},
    {"{ ", " }"},
    {"#{a: ", "}"},
    {"|| ", ""},
    {"|x, y| ", ""},
    {"try { ", " } catch { }"},
    {"try { } catch (e) { ", " }"},
    {"Fn(\"a\").curry(", ")"},
    {"f(", ")"},
    {"x.m(1, ", ")"},
    {"x[", "]"},
    {"x?[", "]"},
    {"`${", "}`"},
    {"if x { ", " } else { 0 }"},
    {"if x { 0 } else if x { ", " }"},
    {"while x { ", " }"},
    {"loop { ", " }"},
    {"do { ", " } while x"},
    {"for i in 0..1 { ", " }"},
    {"switch x { 1 => ", ", _ => 0 }"},
    {"switch x { _ => { ", " } }"},
    {"-", ""},
    {"!", ""},
    {"x = ", ""},
    {"let v = ", ""},
    {"return ", ""},
    {"throw ", ""},
    {"", " + 1"},
    {"", " ** 2"},
    {"", " && x"},
    {"", " ?? x"},
    {"", ".abs()"},
    {"", ".len"},
    {"", "[0]"},
    {"", "; x"},
    {"", ", 1"},
    {"", "\n"},
};

constexpr std::string_view kWrappers[][2] = {
    {"", ""},   {"fn evaluate() { ", " }"}, {"fn evaluate(x) { let f = ", "; 1 }"}, {"let x = [", "];"}, {"#{a: ", "}"},
    {"`", "`"},
};

std::uint32_t byte_at(std::string_view in, std::size_t& i) {
  return i < in.size() ? static_cast<unsigned char>(in[i++]) : 0;
}

// The script a recipe (the input after its first byte) describes.
std::string expand(std::string_view in) {
  std::size_t i = 0;
  const auto& wrap = kWrappers[byte_at(in, i) % std::size(kWrappers)];
  const std::size_t repeats = std::size_t{1} << (byte_at(in, i) % 17);
  const std::size_t n_layers = byte_at(in, i) % 5;
  struct Layer {
    const Shape* shape;
    std::size_t count;
  };
  Layer layers[4];
  for (std::size_t k = 0; k < n_layers; ++k) {
    layers[k].shape = &kShapes[byte_at(in, i) % std::size(kShapes)];
    // Log-uniform: most recipes stay small and quick, a few reach the budget.
    const std::size_t scale = byte_at(in, i) % 22;
    std::size_t fraction = byte_at(in, i);
    fraction = fraction << 8 | byte_at(in, i);
    layers[k].count = (std::size_t{1} << scale) + (fraction & ((std::size_t{1} << scale) - 1));
  }
  const std::string_view middle = in.substr(std::min(i, in.size()));

  // Fit the parts into the budget, the middle first, then the layers in order.
  std::size_t budget = kMaxScript - std::min(kMaxScript, wrap[0].size() + wrap[1].size());
  const std::size_t middle_copies = middle.empty() ? 0 : std::min(repeats, budget / middle.size());
  budget -= middle_copies * middle.size();
  for (std::size_t k = 0; k < n_layers; ++k) {
    const std::size_t unit = layers[k].shape->open.size() + layers[k].shape->close.size();
    layers[k].count = std::min(layers[k].count, budget / unit);
    budget -= layers[k].count * unit;
  }

  std::string out;
  out.reserve(kMaxScript - budget);
  out += wrap[0];
  for (std::size_t k = 0; k < n_layers; ++k)
    for (std::size_t c = 0; c < layers[k].count; ++c) out += layers[k].shape->open;
  for (std::size_t c = 0; c < middle_copies; ++c) out += middle;
  for (std::size_t k = n_layers; k-- > 0;)
    for (std::size_t c = 0; c < layers[k].count; ++c) out += layers[k].shape->close;
  out += wrap[1];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rlimit stack{};
  if (getrlimit(RLIMIT_STACK, &stack) == 0) {
    stack.rlim_cur = std::min<rlim_t>(stack.rlim_cur, rlim_t{8} << 20);
    setrlimit(RLIMIT_STACK, &stack);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = quorrel::fuzz::as_text(data, size);
  std::string large;
  if (!text.empty() && text[0] == '\x01') {
    large = expand(text.substr(1));
    text = large;
  }
  rhai::Limits limits;
  limits.max_string_size = 1 << 16;
  limits.max_array_size = 1 << 12;
  limits.max_map_size = 1 << 12;
  auto ast = rhai::parse_script(text, limits);
  if (!ast)
    quorrel::fuzz::check(!ast.error().message.empty(), "script refused without a message", text.substr(0, 4096));
  return 0;
}
