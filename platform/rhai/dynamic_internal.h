// Steps on script values shared by the files of this folder; not for use
// outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rhai/dynamic.h"

namespace rhai {

// The to_string() form of a float.
std::string float_to_string(double d);

// Total sizes inside a value, nested containers included: array elements
// (and the values bound into a function pointer), map properties and string
// bytes. The walk stops once a total passes its `cap`.
struct DataSizes {
  std::size_t arrays = 0;
  std::size_t maps = 0;
  std::size_t strings = 0;
};
DataSizes data_sizes(const Dynamic& v, const DataSizes& cap = {SIZE_MAX, SIZE_MAX, SIZE_MAX});

}  // namespace rhai
