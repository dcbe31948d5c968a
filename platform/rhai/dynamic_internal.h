// Steps on script values shared by the files of this folder; not for use
// outside it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/rhai/dynamic.h"

namespace rhai {

// The to_string() form of a float.
std::string float_to_string(double d);

// Total sizes inside a value, nested containers included: array elements,
// map properties and string bytes.
struct DataSizes {
  std::size_t arrays = 0;
  std::size_t maps = 0;
  std::size_t strings = 0;
};
DataSizes data_sizes(const Dynamic& v);

}  // namespace rhai
