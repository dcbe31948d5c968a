#include "binding/stack.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorrel::binding {
namespace {

// The lowest address of this thread's stack, found once per thread (for the
// main thread the C library reads the process's memory map to find it).
std::uintptr_t stack_low_end() noexcept {
  thread_local std::uintptr_t low = 0;
  thread_local bool known = false;
  if (!known) {
    known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
  }
  return low;
}

// Starts a thread with a `kHelperStack` stack running `body(arg)`, detached or
// to be joined.
bool start_thread(void* (*body)(void*), void* arg, bool detached, pthread_t& thread) noexcept {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool started = pthread_attr_setstacksize(&attr, kHelperStack) == 0 &&
                       (!detached || pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) &&
                       pthread_create(&thread, &attr, body, arg) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

void* run_once(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

// One thread with a deep stack that runs work handed to it, kept for the life
// of the process: starting a thread with such a stack costs about a
// millisecond, a hand-off to a waiting one some microseconds. One caller uses
// it at a time; `busy` says so.
class Worker {
 public:
  std::mutex busy;

  // Runs `work` on the worker thread and waits for it. The caller holds `busy`.
  void run(const std::function<void()>& work) {
    std::unique_lock lock(mutex_);
    job_ = &work;
    wake_.notify_all();
    wake_.wait(lock, [&] { return job_ == nullptr; });
  }

  static void* loop(void* arg) {
    auto& self = *static_cast<Worker*>(arg);
    std::unique_lock lock(self.mutex_);
    while (true) {
      self.wake_.wait(lock, [&] { return self.job_ != nullptr; });
      (*self.job_)();
      self.job_ = nullptr;
      self.wake_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void()>* job_ = nullptr;  // guarded by mutex_
};

// The worker, started on first use. A child process made by fork() has no
// worker thread, so it starts its own: the handlers hold `start_mutex` across
// the fork and forget the parent's worker in the child (which is leaked, as
// the parent's worker always is).
std::mutex start_mutex;
Worker* worker = nullptr;  // guarded by start_mutex

void register_fork_handlers() {
  pthread_atfork([] { start_mutex.lock(); }, [] { start_mutex.unlock(); },
                 [] {
                   worker = nullptr;
                   start_mutex.unlock();
                 });
}

Worker* the_worker() noexcept {
  static const bool registered = (register_fork_handlers(), true);
  (void)registered;
  std::lock_guard lock(start_mutex);
  if (worker == nullptr) {
    auto* fresh = new Worker();
    pthread_t thread;
    if (!start_thread(Worker::loop, fresh, /*detached=*/true, thread)) {
      delete fresh;
      return nullptr;
    }
    worker = fresh;
  }
  return worker;
}

}  // namespace

std::size_t stack_left() noexcept {
  const std::uintptr_t low = stack_low_end();
  char here = 0;
  const auto at = reinterpret_cast<std::uintptr_t>(&here);
  return low != 0 && at > low ? at - low : 0;
}

bool run_on_helper_thread(const std::function<void()>& work) noexcept {
  if (Worker* w = the_worker()) {
    std::unique_lock busy(w->busy, std::try_to_lock);
    if (busy.owns_lock()) {
      w->run(work);
      return true;
    }
  }
  // The worker is taken by another caller (or could not start): a thread of
  // this call's own.
  pthread_t thread;
  if (!start_thread(run_once, const_cast<std::function<void()>*>(&work), /*detached=*/false, thread)) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace quorrel::binding
