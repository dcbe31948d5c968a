// A vector that holds a few items in place and spills to the heap past
// them, for the short lists the fast evaluator builds on every scan and
// lookup; for the files of this folder only.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace quorrel::engine::fast::detail {

// A few items in place, more on the heap: candidate lists are built on every
// scan and hold one entry per predicate of a disjunction (the relativized
// schemes' own-event tests are disjunctions of six); memo keys hold the
// values of a node's free variables, rarely more than two.
template <typename T, std::size_t N>
class SmallVec {
 public:
  void push_back(T v) {
    if (size_ < N) {
      inline_[size_] = std::move(v);
    } else {
      if (size_ == N) spill_.assign(inline_.begin(), inline_.end());
      spill_.push_back(std::move(v));
    }
    ++size_;
  }
  const T& operator[](std::size_t k) const { return begin()[k]; }
  void append(const SmallVec& other) {
    for (const T& v : other) push_back(v);
  }
  const T* begin() const { return size_ <= N ? inline_.data() : spill_.data(); }
  const T* end() const { return begin() + size_; }
  T* begin() { return size_ <= N ? inline_.data() : spill_.data(); }
  T* end() { return begin() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& front() const { return *begin(); }
  const T& back() const { return end()[-1]; }

 private:
  std::array<T, N> inline_{};
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

}  // namespace quorrel::engine::fast::detail
