// The request variables and template slots of Cedar expressions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/cedar/loc.h"

namespace cedar {

enum class Var : std::uint8_t { Principal = 0, Action = 1, Resource = 2, Context = 3 };

enum class SlotId : std::uint8_t { Principal = 0, Resource = 1 };

struct Slot {
  SlotId id;
  std::optional<Loc> loc;

  // Slots are equal by position; the location does not count.
  friend bool operator==(const Slot& a, const Slot& b) { return a.id == b.id; }
};

constexpr std::string_view var_name(Var var) {
  switch (var) {
    case Var::Principal: return "principal";
    case Var::Action: return "action";
    case Var::Resource: return "resource";
    case Var::Context: return "context";
  }
  return "";
}

// `?principal` or `?resource`.
constexpr std::string_view slot_name(SlotId slot) { return slot == SlotId::Principal ? "?principal" : "?resource"; }

}  // namespace cedar
