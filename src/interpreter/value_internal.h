// Steps of logged values shared by the files of this folder; not for use outside it.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/interpreter/value.h"

namespace quorrel::interpreter::value {

// The entity that a uid text denotes: the type is the text before the first
// `::"` (unchanged, possibly empty), the id the unescaped text between it and
// the final `"`. None when the text has no such form.
std::optional<Value> uid_to_value(std::string_view text);

}  // namespace quorrel::interpreter::value
