// `like` patterns: a sequence of literal characters and wildcards.
//
// Matching is the classic two-pointer wildcard match: on a mismatch it
// returns to the last wildcard and lets it swallow one more character. That
// is O(text × pattern) in the worst case and never exponential.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cedar {

struct PatternElem {
  enum class Kind : std::uint8_t { Char, Wildcard };
  Kind kind;
  char32_t ch = 0;  // for Char

  static PatternElem literal(char32_t c) { return PatternElem{Kind::Char, c}; }
  static PatternElem wildcard() { return PatternElem{Kind::Wildcard, 0}; }
  bool is_wildcard() const { return kind == Kind::Wildcard; }

  friend bool operator==(const PatternElem&, const PatternElem&) = default;
};

class Pattern {
 public:
  Pattern() : elems_(std::make_shared<const std::vector<PatternElem>>()) {}
  explicit Pattern(std::vector<PatternElem> elems)
      : elems_(std::make_shared<const std::vector<PatternElem>>(std::move(elems))) {}

  const std::vector<PatternElem>& elems() const { return *elems_; }

  // Whether the UTF-8 text matches the whole pattern.
  bool matches(std::string_view text) const;

  // The pattern as Cedar prints it between the quotes of `like "..."`: the
  // wildcard as `*`, a literal star as `\*`, every other character escaped
  // on its own (combining marks included, wherever they stand).
  std::string to_string() const;

  friend bool operator==(const Pattern& a, const Pattern& b) { return *a.elems_ == *b.elems_; }

 private:
  std::shared_ptr<const std::vector<PatternElem>> elems_;
};

}  // namespace cedar
