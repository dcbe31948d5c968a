// Steps of the request event shared by the files of this folder; not for
// use outside it.
#pragma once

#include "src/authorize/json.h"
#include "src/interpreter/value.h"

namespace quorrel::authorize {

// The runtime value of a JSON value: null, booleans and strings as such, a
// Long as a Long, an Unsigned as a Decimal of its digits, a Float as a
// Decimal of its float_text, an array as a Set in order (duplicates kept), an
// object as a Record. Recurses once per nesting level: the value must come
// from read_json, which bounds the nesting.
interpreter::Value json_to_quorrel(const JsonValue& json);

}  // namespace quorrel::authorize
