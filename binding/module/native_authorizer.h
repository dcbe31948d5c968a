// The class NativeAuthorizer: one authorizer kept for the life of the
// instance, bound to the thread that created it.
#pragma once

#include "binding/python.h"

namespace quorrel::binding {

// A new reference to the class object (created on the first call), or
// nullptr with the exception set.
PyObject* native_authorizer_type() noexcept;

}  // namespace quorrel::binding
