// Box<T>: a never-null owning pointer with value semantics, used for the
// children of syntax trees.
//
// Copies are cheap: a copied Box shares the pointee until either side is
// changed, and mutable access first gives the Box a private copy when the
// pointee is shared (copy on write). So a copy of a tree behaves exactly like
// a deep copy, while rewrites that repeat a subtree many times (relativized
// conditions, derived field trees) share it instead of copying it.
//
// Writes are explicit: `mut()` is the only write path, and reads (`*`, `->`,
// `get`) never copy, even through a non-const Box. A reference obtained from
// `mut()` stays private only until the Box is next copied; don't write
// through it after that. Construction from a value is explicit, so a copy of
// a tree never appears where a reference was meant. A moved-from or taken Box
// is empty; it may only be destroyed or assigned to. The reference count is
// atomic, so shared pointees may be read from several threads.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "platform/base/assert.h"

namespace quorrel {

template <typename T>
class Box {
 public:
  explicit Box(const T& value) : ptr_(std::make_shared<T>(value)) {}
  explicit Box(T&& value) : ptr_(std::make_shared<T>(std::move(value))) {}
  explicit Box(std::unique_ptr<T> ptr) : ptr_(std::move(ptr)) {
    QUORREL_ASSERT(ptr_ != nullptr, "a box always holds a value");
  }

  Box(const Box&) = default;
  Box(Box&&) noexcept = default;
  Box& operator=(const Box&) = default;
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  // Reads never copy, whether the Box is const or not.
  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

  // The one write path: gives this Box a private copy first when it shares
  // one, so a write never shows through another Box.
  T* mut() {
    if (ptr_.use_count() > 1) ptr_ = std::make_shared<T>(std::as_const(*ptr_));
    return ptr_.get();
  }

  // Whether no other Box shares the pointee. Iterative destructors of long
  // chains only take apart the nodes they own alone.
  bool unique() const { return ptr_.use_count() == 1; }
  bool empty() const { return ptr_ == nullptr; }
  // Whether two Boxes share one pointee (for tests of sharing).
  bool shares_with(const Box& other) const { return ptr_ == other.ptr_; }

  // Moves the value out when this Box owns it alone, leaving the Box empty;
  // otherwise (shared, or empty) leaves the Box as it is and returns nothing.
  // Never allocates: iterative destructors take apart what they own alone and
  // merely release their reference to shared nodes.
  std::optional<T> take_if_unique() {
    if (ptr_ == nullptr || ptr_.use_count() != 1) return std::nullopt;
    std::optional<T> out(std::move(*ptr_));
    ptr_.reset();
    return out;
  }

  // Hands the value over, leaving the Box empty: moved out when this Box owns
  // it alone, copied when it is shared.
  T take() {
    T out = unique() ? T(std::move(*ptr_)) : T(std::as_const(*ptr_));
    ptr_.reset();
    return out;
  }

  friend bool operator==(const Box& a, const Box& b) { return a.ptr_ == b.ptr_ || *a == *b; }

 private:
  std::shared_ptr<T> ptr_;
};

template <typename T, typename... Args>
Box<T> make_box(Args&&... args) {
  return Box<T>(std::make_unique<T>(std::forward<Args>(args)...));
}

}  // namespace quorrel
