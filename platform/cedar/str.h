// Str: the policy model's immutable string. Copies share one buffer, so a
// literal copied into many trees costs one atomic increment per copy.
#pragma once

#include <compare>
#include <memory>
#include <string>
#include <string_view>

namespace cedar {

class Str {
 public:
  Str() : Str(std::string()) {}
  Str(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  Str(std::string_view text) : Str(std::string(text)) {}
  Str(const char* text) : Str(std::string(text)) {}

  const std::string& str() const { return *text_; }
  std::string_view view() const { return *text_; }
  operator std::string_view() const { return *text_; }
  bool empty() const { return text_->empty(); }
  std::size_t size() const { return text_->size(); }

  // Whether both share one buffer (and so are equal without a look at the text).
  bool shares(const Str& other) const { return text_ == other.text_; }

  friend bool operator==(const Str& a, const Str& b) { return a.shares(b) || a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const Str& a, const Str& b) { return a.view() <=> b.view(); }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace cedar
