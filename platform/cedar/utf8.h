// The Cedar layer reads text with the shared UTF-8 helpers: a malformed byte
// decodes as U+FFFD, so no input can make a reader go out of bounds.
#pragma once

#include "platform/base/utf8.h"

namespace cedar {

using quorrel::append_utf8;
using quorrel::decode_utf8;

}  // namespace cedar
