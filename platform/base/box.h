// Box<T>: a never-null owning pointer with value semantics. Copying a Box
// deep-copies the pointee; moving transfers it. Syntax trees hold their
// children in Boxes so that a tree owns its children exclusively and copies
// of a tree are independent.
//
// A moved-from Box is empty; it may only be destroyed or assigned to.
#pragma once

#include <memory>
#include <utility>

#include "platform/base/assert.h"

namespace quorrel {

template <typename T>
class Box {
 public:
  Box(const T& value) : ptr_(std::make_unique<T>(value)) {}
  Box(T&& value) : ptr_(std::make_unique<T>(std::move(value))) {}
  explicit Box(std::unique_ptr<T> ptr) : ptr_(std::move(ptr)) {
    QUORREL_ASSERT(ptr_ != nullptr, "a box always holds a value");
  }

  Box(const Box& other) : ptr_(std::make_unique<T>(*other)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

  // Hands the pointee over, leaving the Box empty. Used by iterative
  // destructors that unlink long chains before they are freed.
  std::unique_ptr<T> release_unique() { return std::move(ptr_); }
  bool empty() const { return ptr_ == nullptr; }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  std::unique_ptr<T> ptr_;
};

template <typename T, typename... Args>
Box<T> make_box(Args&&... args) {
  return Box<T>(std::make_unique<T>(std::forward<Args>(args)...));
}

}  // namespace quorrel
