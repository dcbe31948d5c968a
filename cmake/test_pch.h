// The precompiled header of every test executable (cmake/quorrel.cmake,
// QUORREL_TEST_PCH): the headers nearly every test includes, and nothing of
// ours, so that a change to the code never rebuilds it.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
