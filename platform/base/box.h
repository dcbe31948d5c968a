// Box<T>: a never-null owning pointer with value semantics, used for the
// children of syntax trees.
//
// Copies are cheap: a copied Box shares the pointee until either side is
// changed, and mutable access first gives the Box a private copy when the
// pointee is shared (copy on write). So a copy of a tree behaves exactly like
// a deep copy, while rewrites that repeat a subtree many times (relativized
// conditions, derived field trees) share it instead of copying it.
//
// Contract: a reference or pointer obtained through mutable access stays
// private only until the Box is next copied; don't write through it after
// that. Reads through a const Box never copy. A moved-from Box is empty; it may
// only be destroyed or assigned to. The reference count is atomic, so shared
// pointees may be read from several threads.
#pragma once

#include <memory>
#include <utility>

#include "platform/base/assert.h"

namespace quorrel {

template <typename T>
class Box {
 public:
  Box(const T& value) : ptr_(std::make_shared<T>(value)) {}
  Box(T&& value) : ptr_(std::make_shared<T>(std::move(value))) {}
  explicit Box(std::unique_ptr<T> ptr) : ptr_(std::move(ptr)) {
    QUORREL_ASSERT(ptr_ != nullptr, "a box always holds a value");
  }

  Box(const Box&) = default;
  Box(Box&&) noexcept = default;
  Box& operator=(const Box&) = default;
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

  T& operator*() { return *mut(); }
  T* operator->() { return mut(); }
  T* get() { return mut(); }

  // Mutable access: gives this Box a private copy first when it shares one.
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

  // Hands the value over, leaving the Box empty (a copy when it was shared).
  std::unique_ptr<T> release_unique() {
    std::unique_ptr<T> out = unique() ? std::make_unique<T>(std::move(*ptr_))
                                      : std::make_unique<T>(std::as_const(*ptr_));
    ptr_.reset();
    return out;
  }

  friend bool operator==(const Box& a, const Box& b) {
    return a.ptr_ == b.ptr_ || *a == *b;
  }

 private:
  std::shared_ptr<T> ptr_;
};

template <typename T, typename... Args>
Box<T> make_box(Args&&... args) {
  return Box<T>(std::make_unique<T>(std::forward<Args>(args)...));
}

}  // namespace quorrel
