// Steps of the entry points shared by the files of this folder; not for use outside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/entry/entry.h"

namespace quorrel::api {

// "NoDecision" without a response, "Allow" for an Allow, "Deny" otherwise.
std::string_view decision_string(const std::optional<authorize::Response>& response);

// When a call on a long text should hand the heap memory it freed back to the
// system. A call leaves the memory its work needed with the allocator, which
// keeps it for reuse; giving it back costs the next call that much again (it
// faults the pages back in and allocates from a consolidated heap: a loop of
// calls on 1,000 policies ran 3 times slower). So memory goes back only after
// a call that grew the resident memory of the process far more than the
// recent calls did: the first call that grows it by more than kSmallGrowth,
// or one that grows it by at least twice the level the recent ones reached.
// A call that finds its memory still resident grows nothing and keeps it.
// The level decays by an eighth per call that does not reach it, so that
// after a run of smaller calls a large one gives its memory back again.
class GiveBackRule {
 public:
  // Growth a call may leave without its memory going back.
  static constexpr std::size_t kSmallGrowth = std::size_t{8} << 20;

  // Resident bytes before and after a call: whether to give memory back now.
  bool after_call(std::size_t before, std::size_t after) noexcept;

 private:
  // The growth recent calls left behind, decaying.
  std::atomic<std::size_t> level_{0};
};

}  // namespace quorrel::api
