/*
 * Gives each thread, on its first call, the next number of a process-wide counter that starts at
 * 1.
 */
#include "binding/thread.h"

#include <atomic>

namespace quorrel::binding {

std::uint64_t current_thread_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t id = 0;  // 0: not handed out yet
  // Relaxed order is enough here, because the atomic increment alone keeps every number distinct.
  if (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace quorrel::binding
