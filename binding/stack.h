// Running native work on a stack deep enough for the deepest input the
// system accepts.
//
// The parsers, the macro expansion, the lowering, the validator and the
// evaluator recurse once per nesting level of their input, up to the system's
// nesting limits, and at those limits they need a few MiB of native stack
// (bench/validation, validation_stack_bench: about 2.7 MiB for 256 nested
// brackets in a policy). A Python thread may have far less:
// `threading.stack_size` accepts 32 KiB, and with an unlimited RLIMIT_STACK
// a new thread gets 2 MiB. So each entry point runs its work where it fits: on
// the calling thread when that thread's stack has `kNeededStack` bytes left,
// otherwise on a helper thread with a `kHelperStack` stack, which the caller
// waits for (about ten microseconds more per call). The caller keeps the interpreter lock meanwhile, so the work must
// not touch the interpreter; anything it throws is thrown again on the caller.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorrel::binding {

// The stack the deepest accepted input needs, with room to spare, and the
// stack a helper thread gets.
inline constexpr std::size_t kNeededStack = std::size_t{4} << 20;
inline constexpr std::size_t kHelperStack = std::size_t{8} << 20;

// Bytes of stack left below the caller's frame on this thread; 0 when the
// thread's stack cannot be found.
std::size_t stack_left() noexcept;

// Runs `work` on a thread with a `kHelperStack` stack and waits for it: a
// worker thread kept for the purpose, or a thread of its own when another
// caller has the worker. `work` must not throw. False when no thread could be
// started; `work` has not run then.
bool run_on_helper_thread(const std::function<void()>& work) noexcept;

template <typename F>
std::invoke_result_t<F&> with_deep_stack(F&& work) {
  using Result = std::invoke_result_t<F&>;
  if (stack_left() >= kNeededStack) return work();
  std::optional<Result> result;
  std::exception_ptr error;
  const bool ran = run_on_helper_thread([&] {
    try {
      result.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
  });
  // Without a helper (threads exhausted) the work runs here: ordinary input
  // is shallow, and only input near the nesting limits needs the deep stack.
  if (!ran) return work();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace quorrel::binding
