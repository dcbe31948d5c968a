// Binding an object to the thread that created it.
//
// Some native objects may only be used, and only be freed, on their creating
// thread. The identity is a number handed out once per thread for the life
// of the process; unlike the interpreter's thread ident (a pthread id, reused
// once a thread has exited), a thread that starts after the owner has ended
// never passes for the owner.
#pragma once

#include <cstdint>

namespace quorrel::binding {

// This thread's identity: unique among all threads the process ever runs.
std::uint64_t current_thread_id() noexcept;

// Remembers the thread it was created on.
class OwnerThread {
 public:
  OwnerThread() noexcept : id_(current_thread_id()) {}
  bool is_current() const noexcept { return current_thread_id() == id_; }

 private:
  std::uint64_t id_;
};

}  // namespace quorrel::binding
