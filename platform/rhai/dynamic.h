// Dynamic: the value a script computes with.
//
// Arrays, object maps and function pointers are held through reference-
// counted nodes and copied when written while shared (copy on write), so a
// Dynamic behaves as an independent value like the script language says,
// while passing one around costs a counter increment.
//
// A shared value is a cell that several holders see: a variable captured by a
// closure becomes one, and the closure and the variable then read and write
// the same cell. Cells never enter containers: whatever is stored into an
// array or a map is flattened first, so a container can never come to hold
// itself. A run keeps every cell it made and empties them when it ends, which
// also frees closures that captured their own variables.
//
// Values are confined to the one run that made them; nothing here is
// synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/tag.h"
#include "platform/rhai/decimal.h"

namespace rhai {

class Dynamic;
struct ArrayNode;
struct MapNode;
struct FnPtr;
struct SharedCell;
struct FnDef;

struct Range {
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive unless `inclusive`
  bool inclusive = false;
  std::int64_t step = 1;  // non-zero; ranges written with .. have 1
  bool stepped = false;   // made by range(from, to, step)
  friend bool operator==(const Range&, const Range&) = default;
};

class Dynamic {
 public:
  enum class Type : std::uint8_t { Unit, Bool, Int, Float, Decimal, Char, String, Array, Map, FnPtr, Range, Shared };

  Dynamic() = default;
  static Dynamic unit() { return Dynamic(); }
  static Dynamic boolean(bool b) { return Dynamic(Data(std::in_place_type<bool>, b)); }
  static Dynamic integer(std::int64_t n) { return Dynamic(Data(std::in_place_type<std::int64_t>, n)); }
  static Dynamic floating(double d) { return Dynamic(Data(std::in_place_type<double>, d)); }
  static Dynamic decimal(Decimal d) { return Dynamic(Data(std::in_place_type<Decimal>, d)); }
  static Dynamic character(char32_t c) { return Dynamic(Data(std::in_place_type<char32_t>, c)); }
  static Dynamic string(std::string s) { return Dynamic(Data(std::in_place_type<std::string>, std::move(s))); }
  static Dynamic array(std::vector<Dynamic> items);
  static Dynamic map(std::map<std::string, Dynamic, std::less<>> entries);
  static Dynamic fn_ptr(FnPtr f);
  static Dynamic range(Range r) { return Dynamic(Data(std::in_place_type<Range>, r)); }
  static Dynamic shared(std::shared_ptr<SharedCell> cell) {
    return Dynamic(Data(std::in_place_type<std::shared_ptr<SharedCell>>, std::move(cell)));
  }

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is(Type t) const { return type() == t; }
  bool is_unit() const { return is(Type::Unit); }

  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const Decimal& as_decimal() const { return std::get<Decimal>(data_); }
  char32_t as_char() const { return std::get<char32_t>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& string_mut() { return std::get<std::string>(data_); }
  const std::vector<Dynamic>& as_array() const;
  std::vector<Dynamic>& array_mut();  // private copy first when shared
  const std::map<std::string, Dynamic, std::less<>>& as_map() const;
  std::map<std::string, Dynamic, std::less<>>& map_mut();
  const FnPtr& as_fn_ptr() const;
  const Range& as_range() const { return std::get<Range>(data_); }
  const std::shared_ptr<SharedCell>& as_shared() const { return std::get<std::shared_ptr<SharedCell>>(data_); }

  // The value itself, or for a shared value the value in its cell.
  const Dynamic& flat() const;
  Dynamic& flat_mut();
  // A copy with the shared cell replaced by its content.
  Dynamic flattened() const { return flat(); }

  // The type name scripts see through type_of().
  std::string_view type_name() const;

 private:
  using Data = std::variant<std::monostate, bool, std::int64_t, double, Decimal, char32_t, std::string,
                            std::shared_ptr<ArrayNode>, std::shared_ptr<MapNode>, std::shared_ptr<FnPtr>, Range,
                            std::shared_ptr<SharedCell>>;
  // `type()` is the variant index.
  static_assert(quorrel::tag_names<Data, Type::Unit, std::monostate> && quorrel::tag_names<Data, Type::Bool, bool> &&
                quorrel::tag_names<Data, Type::Int, std::int64_t> && quorrel::tag_names<Data, Type::Float, double> &&
                quorrel::tag_names<Data, Type::Decimal, Decimal> && quorrel::tag_names<Data, Type::Char, char32_t> &&
                quorrel::tag_names<Data, Type::String, std::string> &&
                quorrel::tag_names<Data, Type::Array, std::shared_ptr<ArrayNode>> &&
                quorrel::tag_names<Data, Type::Map, std::shared_ptr<MapNode>> &&
                quorrel::tag_names<Data, Type::FnPtr, std::shared_ptr<FnPtr>> &&
                quorrel::tag_names<Data, Type::Range, Range> &&
                quorrel::tag_names<Data, Type::Shared, std::shared_ptr<SharedCell>> &&
                quorrel::tag_count<Data, Type::Shared>);
  explicit Dynamic(Data d) : data_(std::move(d)) {}
  Data data_;
};

using Array = std::vector<Dynamic>;
using Map = std::map<std::string, Dynamic, std::less<>>;

struct ArrayNode {
  Array items;
};
struct MapNode {
  Map entries;
};
struct SharedCell {
  Dynamic value;
};

// A function pointer: a function's name, arguments bound in front of the
// caller's (curried), and for a closure its definition.
struct FnPtr {
  std::string name;
  Array curry;
  std::shared_ptr<const FnDef> closure;
};

// The type name of a type, as type_of() shows it.
std::string_view type_name(Dynamic::Type t);

// Equality as the script's == sees it: integers, floats and decimals compare
// as numbers across kinds; other values of different kinds are unequal.
bool script_equal(const Dynamic& a, const Dynamic& b);

// The to_string() form; `debug` gives the to_debug() form (strings quoted).
std::string to_display(const Dynamic& v, bool debug = false);

}  // namespace rhai
