// Entity uids: an entity type and an id, with an optional source location.
// Uids are immutable and shared by reference count (`EntityUIDRef`); a uid
// with another location is a new uid.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cedar/loc.h"
#include "platform/cedar/name.h"
#include "platform/cedar/parse_error.h"
#include "platform/cedar/str.h"

namespace cedar {

class EntityUID;
using EntityUIDRef = std::shared_ptr<const EntityUID>;

class EntityUID {
 public:
  EntityUID(EntityType type, Str eid, std::optional<Loc> loc = std::nullopt)
      : type_(std::move(type)), eid_(std::move(eid)), loc_(std::move(loc)) {}

  static EntityUIDRef make(EntityType type, Str eid, std::optional<Loc> loc = std::nullopt) {
    return std::make_shared<const EntityUID>(std::move(type), std::move(eid), std::move(loc));
  }

  // Cedar's uid reader: `Type::"id"`, white space and `//` comments allowed
  // between tokens, the id a Cedar string literal with Cedar's escapes.
  [[nodiscard]] static std::expected<EntityUID, ParseError> parse(std::string_view text);

  const EntityType& type() const { return type_; }
  const Str& eid() const { return eid_; }
  const std::optional<Loc>& loc() const { return loc_; }

  // A new shared uid with the same type and id and the given location.
  EntityUIDRef with_loc(std::optional<Loc> loc) const { return make(type_, eid_, std::move(loc)); }

  // `Type::"id"` with the id escaped as Cedar prints it.
  std::string to_string() const;

  // Equality and order look at type and id only, never at the location.
  friend bool operator==(const EntityUID& a, const EntityUID& b) { return a.type_ == b.type_ && a.eid_ == b.eid_; }
  friend std::strong_ordering operator<=>(const EntityUID& a, const EntityUID& b) {
    if (auto c = a.type_ <=> b.type_; c != 0) return c;
    return a.eid_ <=> b.eid_;
  }

 private:
  EntityType type_;
  Str eid_;
  std::optional<Loc> loc_;
};

// A hash of the type and id, never of the location; never 0, so that callers
// may use 0 for "no uid".
std::uint64_t uid_hash(const EntityUID& uid);

// Source location of the byte range [start, end) in `src` (for scope uids).
inline EntityUIDRef euid_with_loc(const EntityUID& uid, const SourceText& src, std::size_t start, std::size_t end) {
  return uid.with_loc(Loc::from_range(src, start, end));
}

}  // namespace cedar
