// Source locations of the Cedar policy model: a byte range into a source
// text that every location made from that text shares by reference count.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace cedar {

// Immutable source text shared by every location into it. The count is
// atomic, so locations into one text may be dropped on different threads.
using SourceText = std::shared_ptr<const std::string>;

inline SourceText make_source(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

struct Loc {
  std::size_t offset = 0;  // first byte
  std::size_t length = 0;  // in bytes
  SourceText src;          // may be null for a location without text

  // The location of the half-open byte range [start, end); an end before the
  // start gives an empty range at start.
  static Loc from_range(SourceText src, std::size_t start, std::size_t end) {
    return Loc{start, end >= start ? end - start : 0, std::move(src)};
  }

  std::size_t end() const { return offset + length; }

  // The located text, clamped to the source; empty without a source.
  std::string_view snippet() const {
    if (!src || offset > src->size()) return {};
    return std::string_view(*src).substr(offset, length);
  }

  // Two locations are equal when they cover the same bytes of the same text
  // object (texts are compared by identity, not content).
  friend bool operator==(const Loc& a, const Loc& b) {
    return a.offset == b.offset && a.length == b.length && a.src == b.src;
  }
};

}  // namespace cedar
