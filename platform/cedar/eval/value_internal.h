// Steps on evaluated values shared by the files of this folder; not for use
// outside it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/cedar/eval/value.h"
#include "platform/cedar/expr.h"

namespace cedar {

// The value in a record, or null.
const Value* record_find(const ValueRecord& record, std::string_view key);
// The same, trying the hint's position first and leaving there the position
// where the key was found. A key sharing its buffer with the record's key at
// the hint is found without reading either text.
const Value* record_find(const ValueRecord& record, const Str& key, const PositionHint& hint);
// Whether the sorted set holds the value.
bool set_contains(const ValueSet& set, const Value& v);

// The type as Cedar's type errors name it: `bool`, `long`, `string`,
// `(entity of type `User`)`, `set`, `record`, `decimal`, `ipaddr`,
// `datetime`, `duration`.
std::string type_name_of(const Value& v);

// The depth of nested sets and records (a scalar has depth 0).
std::size_t value_depth(const Value& v);

}  // namespace cedar
