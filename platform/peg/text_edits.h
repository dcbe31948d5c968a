// Seeded random edits of sample texts, for the tests that hold a hand-written
// reader to the grammar it transcribes: the same seed gives the same texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace peg {

class TextEdits {
 public:
  enum class Kinds : std::uint8_t { EraseInsert, EraseInsertOverwrite };

  explicit TextEdits(std::uint64_t seed) : state_(seed) {}

  // A number below `bound` (0 for 0).
  std::uint64_t next(std::uint64_t bound) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return bound == 0 ? 0 : state_ % bound;
  }

  // `base` with one to three edits at random places: erasing one to three
  // bytes, inserting one of `pieces`, or (EraseInsertOverwrite) replacing a
  // byte by the first byte of a piece.
  std::string edit(std::string_view base, std::span<const std::string_view> pieces, Kinds kinds) {
    std::string text(base);
    const std::uint64_t edits = 1 + next(3);
    for (std::uint64_t e = 0; e < edits; ++e) {
      const std::size_t at = next(text.size() + 1);
      switch (next(kinds == Kinds::EraseInsert ? 2 : 3)) {
        case 0:
          if (at < text.size()) text.erase(at, 1 + next(3));
          break;
        case 1: text.insert(at, pieces[next(pieces.size())]); break;
        default:
          if (at < text.size()) text[at] = pieces[next(pieces.size())][0];
          break;
      }
    }
    return text;
  }

 private:
  std::uint64_t state_;
};

}  // namespace peg
