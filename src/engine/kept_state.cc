#include "src/engine/kept_state.h"

#include <functional>

namespace quorrel::engine::fast::detail {

std::size_t bset_hash(const BSet& b) {
  std::size_t h = b.size();
  for (const auto& [name, value] : b) h = mix(mix(h, std::hash<std::string>()(name)), dom_hash(value));
  return h;
}

bool bset_same(const BSet& a, const BSet& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].first != b[k].first || !a[k].second.dom_eq(b[k].second)) return false;
  }
  return true;
}

bool StateKeyEq::operator()(const StateKey& a, const StateKey& b) const {
  if (a.node != b.node || a.log != b.log || a.vals.size() != b.vals.size()) return false;
  for (std::size_t k = 0; k < a.vals.size(); ++k) {
    if (a.vals[k].has_value() != b.vals[k].has_value()) return false;
    if (a.vals[k] && !a.vals[k]->dom_eq(*b.vals[k])) return false;
  }
  return true;
}

bool StateKeyEq::operator()(const StateProbe& a, const StateKey& b) const {
  if (a.node != b.node || a.log != b.log || a.vals.size() != b.vals.size()) return false;
  for (std::size_t k = 0; k < a.vals.size(); ++k) {
    if ((a.vals[k] != nullptr) != b.vals[k].has_value()) return false;
    if (a.vals[k] && !a.vals[k]->dom_eq(*b.vals[k])) return false;
  }
  return true;
}

namespace {

// The long values of the pairs named `summed` in a projection.
__int128 projection_total(const BSet& projection, const std::string& summed) {
  __int128 total = 0;
  for (const auto& [name, value] : projection) {
    if (name != summed) continue;
    if (const std::int64_t* n = value.as_long()) total += *n;
  }
  return total;
}

}  // namespace

void AggWindow::enter(BSet projection, const std::string* summed) {
  const std::size_t h = bset_hash(projection);
  auto [lo, hi] = counts_.equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    if (bset_same(it->second.projection, projection)) {
      ++it->second.n;
      refs_.push_back(&it->second);
      return;
    }
  }
  ++distinct_;
  if (summed) total_ += projection_total(projection, *summed);
  refs_.push_back(&counts_.emplace(h, Count{std::move(projection), h, 1})->second);
}

void AggWindow::close(std::uint32_t timepoint) {
  timepoints_.push_back(timepoint);
  ends_.push_back(refs_.size());
}

void AggWindow::leave(Count* c, const std::string* summed) {
  if (--c->n > 0) return;
  --distinct_;
  if (summed) total_ -= projection_total(c->projection, *summed);
  auto [lo, hi] = counts_.equal_range(c->hash);
  for (auto it = lo; it != hi; ++it) {
    if (&it->second == c) {
      counts_.erase(it);
      return;
    }
  }
}

void AggWindow::compact() {
  if (front_ <= 64 || front_ * 2 <= timepoints_.size()) return;
  const std::size_t cut = ends_[front_ - 1];
  const auto gone = static_cast<std::ptrdiff_t>(front_);
  timepoints_.erase(timepoints_.begin(), timepoints_.begin() + gone);
  ends_.erase(ends_.begin(), ends_.begin() + gone);
  refs_.erase(refs_.begin(), refs_.begin() + static_cast<std::ptrdiff_t>(cut));
  for (std::size_t& end : ends_) end -= cut;
  front_ = 0;
}

}  // namespace quorrel::engine::fast::detail
