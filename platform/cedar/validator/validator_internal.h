// What the validator's parts share: the findings of one policy, and the
// labels of a finding at a location.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/cedar/validator/validator.h"

namespace cedar::validation {

// The findings of one policy, kept once each in order of discovery.
class Sink {
 public:
  explicit Sink(std::vector<Finding>& out) : out_(out) {}
  void add(Finding f) {
    std::string key = fmt::format("{}\x1f{}\x1f{}", static_cast<int>(f.kind), f.message, f.help.value_or("\x1e"));
    for (const Label& l : f.labels) key += fmt::format("\x1f{}:{}", l.offset, l.length);
    if (seen_.insert(std::move(key)).second) out_.push_back(std::move(f));
  }

 private:
  std::vector<Finding>& out_;
  std::unordered_set<std::string> seen_;
};

// The label of a location clamped to the text it indexes; none without one.
std::vector<Label> labels_of(const std::optional<Loc>& loc);

}  // namespace cedar::validation
