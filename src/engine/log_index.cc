// The log index: per (action path, action, kind) the timepoints of its
// events, per field path and value the timepoints of those events, and what
// the scans need to know of timestamps that go back (see log_index.h).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/assert.h"
#include "src/engine/log_index.h"
#include "src/interpreter/condition_support.h"

namespace quorrel::engine::fast {

using interpreter::Event;

namespace {
std::atomic<std::uint64_t> next_index_id{1};
}  // namespace

LogIndex::LogIndex() : id_(next_index_id.fetch_add(1, std::memory_order_relaxed)) {}
LogIndex::~LogIndex() = default;
LogIndex::LogIndex(LogIndex&&) noexcept = default;
LogIndex& LogIndex::operator=(LogIndex&&) noexcept = default;

std::string LogIndex::action_key(std::span<const std::string> path, std::string_view action, std::string_view kind) {
  // Length-prefixed parts: distinct (path, action, kind) give distinct keys.
  std::string key;
  auto part = [&](std::string_view s) {
    key += std::to_string(s.size());
    key += ':';
    key += s;
  };
  key += std::to_string(path.size());
  key += '/';
  for (const std::string& segment : path) part(segment);
  part(action);
  part(kind);
  return key;
}

void LogIndex::sync(const Trace& trace) {
  QUORREL_ASSERT(trace.size() >= size_, "a log index follows a log that only grows");
  for (std::size_t i = size_; i < trace.size(); ++i) {
    const Event& event = trace.at(i);
    least_ = i == 0 ? event.timestamp : std::min(least_, event.timestamp);
    greatest_ = i == 0 ? event.timestamp : std::max(greatest_, event.timestamp);
    if (i > 0 && event.timestamp < last_timestamp_) {
      stretches_.push_back(static_cast<std::uint32_t>(i));
      stretch_least_.push_back(
          std::min(stretch_least_.empty() ? trace.at(0).timestamp : stretch_least_.back(), event.timestamp));
    }
    if (i > 0 && event.timestamp < last_timestamp_ && monotone_) {
      monotone_ = false;
      late_from_ = i;
      for (std::size_t k = 0; k < i; ++k) tree_.push(trace.at(k).timestamp);
      // Before i each timestamp is the largest so far: i - 1's is at least
      // every earlier one's.
      above_later_.push_back(static_cast<std::uint32_t>(i - 1));
    }
    if (!monotone_) {
      const std::int64_t before = running_max_.empty() ? last_timestamp_ : running_max_.back();
      running_max_.push_back(std::max(before, event.timestamp));
      if (event.timestamp >= before) {
        largest_.push_back({std::numeric_limits<std::int64_t>::min(), static_cast<std::uint32_t>(i)});
      } else if (largest_.empty()) {
        // Before late_from_ the largest so far is the timepoint before.
        largest_.push_back({event.timestamp, static_cast<std::uint32_t>(i - 1)});
      } else {
        largest_.push_back({std::max(largest_.back().after, event.timestamp), largest_.back().at});
      }
      tree_.push(event.timestamp);
      while (!above_later_.empty() && trace.at(above_later_.back()).timestamp <= event.timestamp) {
        above_later_.pop_back();
      }
      last_above_.push_back(above_later_.empty() ? kNoTimepoint : above_later_.back());
      above_later_.push_back(static_cast<std::uint32_t>(i));
      // The clock of i - 1 is the lower middle found for it, when it was
      // synced after the log stopped being monotone.
      const std::int64_t before_clock = i > late_from_ ? last_clock_ : clock(trace, static_cast<std::uint32_t>(i - 1));
      lateness_ = std::max(lateness_, interpreter::eval::saturating_sub(before_clock, event.timestamp));
      const auto [lower, upper] = middles(trace, static_cast<std::uint32_t>(i));
      disagreement_ = std::max(disagreement_, interpreter::eval::saturating_sub(upper, lower));
      last_clock_ = lower;
    }
    last_timestamp_ = event.timestamp;
    std::string key = action_key(event.data.action_path(), event.data.action(), event.data.kind());
    const std::uint32_t at = slot(key);
    Slot& slot = slots_[at];
    const auto tp = static_cast<std::uint32_t>(i);
    for (const auto& index : slot.fields) {
      if (const Value* v = event.data.field_path(index->path)) {
        index->by_value[*v].push_back(tp);
      }
    }
    slot.timepoints.push_back(tp);
    slot_at_.push_back(at);
  }
  size_ = trace.size();
}

std::uint32_t LogIndex::keep_from(const Trace& trace, std::uint32_t j, std::int64_t length, std::uint32_t serves,
                                  std::int64_t reach) {
  // An answer found for a timepoint a little before j serves j too: it
  // keeps a little more than it must.
  for (const KeepFrom& kept : keep_from_) {
    if (kept.length == length && kept.reach == reach && kept.j <= j && j - kept.j < serves) return kept.from;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t ahead = length > kMax / 2 ? kMax : 2 * length;
  // Back by as much as events have come late, up to kLateWindows of the
  // program's longest windows: a state keeps what the windows of events
  // late by that much hold, so that their calls are answered from it,
  // also where an outer window asks an inner state at its own older
  // timepoints. An event later still has its call answered by a scan,
  // which costs what its windows hold; kept for it, every state would hold
  // (and take in once) all that was logged within its lateness, however
  // short its windows. Three windows late is the furthest the clock rows
  // and the growth clocks go (late_far). Capped by the state's own length
  // alone, a nested `formerly` on a clock that stepped back by its outer
  // window refused and scanned on most calls after the step
  // (FastEvalGrowth.AnInnerStateKeepsWhatItsOuterWindowAsksForAfterAStepBack).
  constexpr std::int64_t kLateWindows = 4;
  const std::int64_t longest = std::max(length, reach);
  const std::int64_t late =
      std::clamp<std::int64_t>(lateness_, 0, longest > kMax / kLateWindows ? kMax : kLateWindows * longest);
  std::int64_t behind;
  if (__builtin_add_overflow(ahead, late, &behind)) behind = kMax;
  const std::int64_t now = clock(trace, j);
  // A window that reaches back as far as timestamps go holds the least of
  // them from any now (the distance to it saturates): nothing is dropped.
  const std::int64_t lo =
      behind == kMax ? std::numeric_limits<std::int64_t>::min() : interpreter::eval::saturating_sub(now, behind);
  std::int64_t beyond, hi;
  if (__builtin_add_overflow(ahead, disagreement_, &beyond)) beyond = kMax;
  if (__builtin_add_overflow(now, beyond, &hi)) hi = kMax;
  // The clock is the timestamp of one of the eight timepoints up to j, so
  // some timepoint up to j is found.
  const std::optional<std::uint32_t> first = tree_.first_in(lo, hi, 0, j);
  const std::uint32_t from = first ? *first : j;
  keep_from_[keep_from_next_] = KeepFrom{j, length, reach, from};
  keep_from_next_ = (keep_from_next_ + 1) % keep_from_.size();
  return from;
}

std::uint32_t LogIndex::slot(const std::string& key) {
  auto [at, fresh] = slot_of_key_.try_emplace(key, static_cast<std::uint32_t>(slots_.size()));
  if (fresh) slots_.emplace_back();
  return at->second;
}

LogIndex::FieldIndex& LogIndex::field_index(const Trace& trace, std::uint32_t slot, std::span<const std::string> path) {
  Slot& s = slots_[slot];
  for (const auto& candidate : s.fields) {
    if (std::equal(candidate->path.begin(), candidate->path.end(), path.begin(), path.end())) return *candidate;
  }
  s.fields.push_back(std::make_unique<FieldIndex>());
  FieldIndex& index = *s.fields.back();
  index.path.assign(path.begin(), path.end());
  for (std::uint32_t tp : s.timepoints) {
    if (const Value* v = trace.at(tp).data.field_path(index.path)) index.by_value[*v].push_back(tp);
  }
  return index;
}

const LogIndex::Timepoints& LogIndex::by_value(FieldIndex& index, const Value& value) {
  return index.by_value.try_emplace(value).first->second;
}

}  // namespace quorrel::engine::fast
