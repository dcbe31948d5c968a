// Cedar names (`A::B::C`: a namespace path and a base name) and entity types.
//
// A name is built from identifiers; a name with `__cedar` in any segment is
// refused ("The name `__cedar::X` contains `__cedar`, which is reserved").
// The namespace path is shared: copies of a name, and the entity types made
// from it, hold one reference to the same path.
#pragma once

#include <compare>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cedar/id.h"
#include "platform/cedar/loc.h"
#include "platform/cedar/parse_error.h"

namespace cedar {

class Name {
 public:
  // From path segments and a base name, each read with `Id::parse`; the first
  // refused segment (path first, then the base name) gives the refusal.
  [[nodiscard]] static std::expected<Name, ParseError> from_segments(std::span<const std::string> path,
                                                                     std::string_view basename,
                                                                     std::optional<Loc> loc = std::nullopt);
  // From identifiers already checked.
  [[nodiscard]] static std::expected<Name, ParseError> from_ids(std::vector<Id> path, Id basename,
                                                                std::optional<Loc> loc = std::nullopt);
  // Cedar's name reader: `A::B`, with white space and comments between tokens.
  [[nodiscard]] static std::expected<Name, ParseError> parse(std::string_view text);
  // As `parse`, and the text must be exactly the name's display form.
  [[nodiscard]] static std::expected<Name, ParseError> parse_normalized(std::string_view text);
  // An unqualified name from a fixed identifier; asserts validity.
  static Name unqualified(std::string_view basename);

  const Id& basename() const { return basename_; }
  std::span<const Id> path() const { return *path_; }
  const std::shared_ptr<const std::vector<Id>>& shared_path() const { return path_; }
  const std::optional<Loc>& loc() const { return loc_; }
  bool is_unqualified() const { return path_->empty(); }

  // A copy of this name with another location; the path stays shared.
  Name with_loc(std::optional<Loc> loc) const;

  // `A::B::C`.
  std::string to_string() const;
  // The namespace path joined with "::" (empty for an unqualified name).
  std::string namespace_string() const;

  // Equality and order look at the segments only, never at the location.
  friend bool operator==(const Name& a, const Name& b);
  friend std::strong_ordering operator<=>(const Name& a, const Name& b);

 private:
  Name(std::shared_ptr<const std::vector<Id>> path, Id basename, std::optional<Loc> loc)
      : path_(std::move(path)), basename_(std::move(basename)), loc_(std::move(loc)) {}

  std::shared_ptr<const std::vector<Id>> path_;
  Id basename_;
  std::optional<Loc> loc_;
};

// An entity type is a name used as the type of entities.
class EntityType {
 public:
  explicit EntityType(Name name) : name_(std::move(name)) {}
  [[nodiscard]] static std::expected<EntityType, ParseError> parse(std::string_view text);
  [[nodiscard]] static std::expected<EntityType, ParseError> parse_normalized(std::string_view text);

  const Name& name() const { return name_; }
  const std::optional<Loc>& loc() const { return name_.loc(); }
  EntityType with_loc(std::optional<Loc> loc) const { return EntityType(name_.with_loc(std::move(loc))); }
  std::string to_string() const { return name_.to_string(); }

  friend bool operator==(const EntityType&, const EntityType&) = default;
  friend std::strong_ordering operator<=>(const EntityType& a, const EntityType& b) { return a.name_ <=> b.name_; }

 private:
  Name name_;
};

namespace detail {
class Lexer;
struct Token;
// Reads `Ident (:: Ident)*` and returns the segments; the token after the
// name is left in `after`. With `uid`, the name must end in a `::` followed
// by a string, and the string is left in `after`.
[[nodiscard]] std::expected<std::vector<std::string_view>, ParseError> read_name_segments(Lexer& lexer, Token& after,
                                                                                          bool uid);
// Refuses reserved words (the basename first), then names holding `__cedar`.
[[nodiscard]] std::expected<Name, ParseError> name_of_segments(std::span<const std::string_view> segments,
                                                               std::optional<Loc> loc);
}  // namespace detail

}  // namespace cedar
