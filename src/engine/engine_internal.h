// Steps of the temporal engine shared by the files of this folder; not for
// use outside it.
#pragma once

#include <string>

#include "src/interpreter/value.h"

namespace quorrel::engine {

using interpreter::Value;

// The self-delimiting tagged text of a value that names a partition: a tag
// letter, the payload's byte length, ':' and the payload.
std::string encode_partition_value(const Value& value);

}  // namespace quorrel::engine
