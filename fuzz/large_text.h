// The large-input mode of the policy and temporal harnesses: an input whose
// first byte is 0 is not read as text but as a recipe that builds one, so
// that short fuzz inputs reach the sizes and shapes plain mutation never does
// (libFuzzer keeps inputs to a few KiB): flat chains of any operator with up
// to a hundred thousand links, nesting up to and past the limits, lists of
// any length, texts of up to 96 KiB.
//
// A recipe is a start text followed by steps; each step reads three bytes:
//   op     what to do (op % 4): chain, nest, list or repeat
//   piece  which of the harness's pieces of that kind (piece % count)
//   count  how many times: a size class (see count_of), so that every size
//          from 1 to a million, and the values around the nesting limits,
//          are a byte away
// The text grows step by step:
//   chain   text + (link)*n        `a && b && b ...`, `x.a.a.a`, `1 + 1 + ...`
//   nest    open*n + text + close*n
//   list    head + (item + sep)*n + text + tail
//   repeat  (text + sep)*n + text
// and stops growing at kMaxBytes. Bytes past the last whole step are ignored.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorrel::fuzz {

// The instrumented build reads some 20 KB a second of the densest texts (a
// call with tens of thousands of arguments, long argument lists the temporal
// reader leaves to the grammar), and libFuzzer gives an input 10 s; longer
// texts are the benchmarks' business (bench/validation/chain_bench and
// bench/policy_grammar/failing_text_bench read a megabyte in the release build).
inline constexpr std::size_t kMaxBytes = std::size_t{96} << 10;
// The largest text a harness also reads with the grammar to compare trees.
inline constexpr std::size_t kCompareBytes = std::size_t{1} << 16;

// Whether the input is a recipe rather than a text.
inline bool is_recipe(std::string_view input) { return !input.empty() && input[0] == '\0'; }

struct Chain {
  std::string_view link;  // appended n times
};
struct Nest {
  std::string_view open, close;
};
struct ListShape {
  std::string_view head, item, sep, tail;
};

struct Pieces {
  std::span<const std::string_view> starts;
  std::span<const Chain> chains;
  std::span<const Nest> nests;
  std::span<const ListShape> lists;
  std::span<const std::string_view> separators;  // of `repeat`
};

// A size class: below 64 the byte itself; 64..127 the values around the
// nesting limits (255..258, 999..1002, 4095..4098 and a few more); from 128
// on powers of two times 1..8, up to a million.
inline std::size_t count_of(std::uint8_t byte) {
  static constexpr std::size_t kNear[] = {254,  255,  256,  257,  258,  998,  999,  1000,
                                          1001, 1002, 1023, 1024, 2048, 4095, 4096, 4097};
  if (byte < 64) return byte;
  if (byte < 128) return kNear[byte % std::size(kNear)];
  const std::size_t shift = std::min<std::size_t>((byte - 128) / 8, 17);
  return (static_cast<std::size_t>(byte % 8) + 1) << shift;
}

// Appends `piece` n times, or as many times as fit under kMaxBytes.
inline void append_times(std::string& out, std::string_view piece, std::size_t n) {
  if (piece.empty()) return;
  const std::size_t room = out.size() < kMaxBytes ? (kMaxBytes - out.size()) / piece.size() : 0;
  n = std::min(n, room);
  out.reserve(out.size() + n * piece.size());
  for (std::size_t i = 0; i < n; ++i) out += piece;
}

// The text a recipe (the input after its first byte) builds.
inline std::string build_text(std::string_view recipe, const Pieces& pieces) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(recipe[i]); };
  if (recipe.empty()) return {};
  std::string text(pieces.starts[byte(0) % pieces.starts.size()]);
  for (std::size_t i = 1; i + 3 <= recipe.size() && text.size() < kMaxBytes; i += 3) {
    const std::uint8_t piece = byte(i + 1);
    std::size_t n = count_of(byte(i + 2));
    switch (byte(i) % 4) {
      case 0: append_times(text, pieces.chains[piece % pieces.chains.size()].link, n); break;
      case 1: {
        const Nest& nest = pieces.nests[piece % pieces.nests.size()];
        const std::size_t per = nest.open.size() + nest.close.size();
        n = std::min(n, text.size() < kMaxBytes ? (kMaxBytes - text.size()) / std::max<std::size_t>(per, 1) : 0);
        std::string out;
        append_times(out, nest.open, n);
        out += text;
        append_times(out, nest.close, n);
        text = std::move(out);
        break;
      }
      case 2: {
        const ListShape& list = pieces.lists[piece % pieces.lists.size()];
        std::string out(list.head);
        std::string item(list.item);
        item += list.sep;
        append_times(out, item, std::min(n, (kMaxBytes - std::min(kMaxBytes, text.size())) / item.size()));
        out += text;
        out += list.tail;
        text = std::move(out);
        break;
      }
      default: {
        std::string unit = text;
        unit += pieces.separators[piece % pieces.separators.size()];
        std::string out;
        append_times(out, unit, std::min(n, kMaxBytes / unit.size()));
        out += text;
        text = std::move(out);
        break;
      }
    }
  }
  return text;
}

}  // namespace quorrel::fuzz
