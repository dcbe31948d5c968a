// The one use of C++ exceptions in this codebase: a broken internal
// invariant. QUORREL_ASSERT states the invariant as its message; the Python
// binding turns the exception into the module's panic exception, and nothing
// else catches it. Ordinary failures are values (std::expected), never thrown.
#pragma once

#include <stdexcept>
#include <string>

namespace quorrel {

class InvariantViolation : public std::logic_error {
 public:
  explicit InvariantViolation(const std::string& message) : std::logic_error(message) {}
};

[[noreturn]] inline void invariant_failed(const std::string& message) { throw InvariantViolation(message); }

}  // namespace quorrel

// QUORREL_ASSERT(cond, "the default event schema always parses")
#define QUORREL_ASSERT(cond, message)       \
  do {                                      \
    if (!(cond)) [[unlikely]]               \
      ::quorrel::invariant_failed(message); \
  } while (false)
