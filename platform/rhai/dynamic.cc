/*
 * Implements the heap-held kinds of Dynamic and the operations that read any value. Arrays, maps
 * and function pointers live behind shared_ptr, so copies share a node until array_mut or map_mut
 * clones one that is still held elsewhere. Shared cells are looked through with flat, and
 * type_name, script_equal, to_display and data_sizes all start from the flattened value.
 * data_sizes walks nested values with an explicit stack and stops as soon as any total passes its
 * cap.
 */
#include "platform/rhai/dynamic.h"
#include "platform/rhai/dynamic_internal.h"

#include <charconv>
#include <cmath>

#include "platform/base/utf8.h"

namespace rhai {

Dynamic Dynamic::array(std::vector<Dynamic> items) {
  return Dynamic(
      Data(std::in_place_type<std::shared_ptr<ArrayNode>>, std::make_shared<ArrayNode>(ArrayNode{std::move(items)})));
}

Dynamic Dynamic::map(Map entries) {
  return Dynamic(
      Data(std::in_place_type<std::shared_ptr<MapNode>>, std::make_shared<MapNode>(MapNode{std::move(entries)})));
}

Dynamic Dynamic::fn_ptr(FnPtr f) {
  return Dynamic(Data(std::in_place_type<std::shared_ptr<FnPtr>>, std::make_shared<FnPtr>(std::move(f))));
}

// std::get throws std::bad_variant_access when the value holds another kind, so check the type
// first.
const Array& Dynamic::as_array() const { return std::get<std::shared_ptr<ArrayNode>>(data_)->items; }

Array& Dynamic::array_mut() {
  auto& p = std::get<std::shared_ptr<ArrayNode>>(data_);
  // Copy on write: while another Dynamic holds the same node, the node is cloned first so the
  // change does not show through the other copies.
  if (p.use_count() > 1) p = std::make_shared<ArrayNode>(*p);
  return p->items;
}

const Map& Dynamic::as_map() const { return std::get<std::shared_ptr<MapNode>>(data_)->entries; }

Map& Dynamic::map_mut() {
  auto& p = std::get<std::shared_ptr<MapNode>>(data_);
  if (p.use_count() > 1) p = std::make_shared<MapNode>(*p);
  return p->entries;
}

const FnPtr& Dynamic::as_fn_ptr() const { return *std::get<std::shared_ptr<FnPtr>>(data_); }

const Dynamic& Dynamic::flat() const {
  // Looks through one shared cell to the value it holds; any other value is returned as itself.
  if (auto* c = std::get_if<std::shared_ptr<SharedCell>>(&data_)) return (*c)->value;
  return *this;
}

Dynamic& Dynamic::flat_mut() {
  // Writing through the result changes the cell itself, so every holder of that cell sees the
  // change.
  if (auto* c = std::get_if<std::shared_ptr<SharedCell>>(&data_)) return (*c)->value;
  return *this;
}

std::string_view type_name(Dynamic::Type t) {
  using T = Dynamic::Type;
  switch (t) {
    case T::Unit: return "()";
    case T::Bool: return "bool";
    case T::Int: return "i64";
    case T::Float: return "f64";
    case T::Decimal: return "decimal";
    case T::Char: return "char";
    case T::String: return "string";
    case T::Array: return "array";
    case T::Map: return "map";
    case T::FnPtr: return "Fn";
    case T::Range: return "range";
    case T::Shared: return "shared";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::string_view Dynamic::type_name() const {
  const Dynamic& v = flat();
  // Ranges get finer names than their type: stepped ones are reported as iterator, and inclusive
  // ones add = after range.
  if (v.is(Type::Range)) {
    const Range& r = v.as_range();
    if (r.stepped) return "iterator";
    return r.inclusive ? "range=" : "range";
  }
  return rhai::type_name(v.type());
}

namespace {

bool numeric(const Dynamic& v) {
  return v.is(Dynamic::Type::Int) || v.is(Dynamic::Type::Float) || v.is(Dynamic::Type::Decimal);
}

}  // namespace

bool script_equal(const Dynamic& x, const Dynamic& y) {
  const Dynamic& a = x.flat();
  const Dynamic& b = y.flat();
  using T = Dynamic::Type;
  if (a.type() != b.type()) {
    // Values of different types are equal only when both are numbers. A decimal never equals a
    // float, and a decimal and an int are compared exactly as decimals. An int and a float are
    // compared as doubles, so an int above 2^53 can equal a nearby float.
    if (numeric(a) && numeric(b)) {
      if (a.is(T::Decimal) || b.is(T::Decimal)) {
        if (a.is(T::Float) || b.is(T::Float)) return false;
        Decimal da = a.is(T::Decimal) ? a.as_decimal() : Decimal::from_int(a.as_int());
        Decimal db = b.is(T::Decimal) ? b.as_decimal() : Decimal::from_int(b.as_int());
        return da == db;
      }
      double da = a.is(T::Float) ? a.as_float() : double(a.as_int());
      double db = b.is(T::Float) ? b.as_float() : double(b.as_int());
      return da == db;
    }
    return false;
  }
  switch (a.type()) {
    case T::Unit: return true;
    case T::Bool: return a.as_bool() == b.as_bool();
    case T::Int: return a.as_int() == b.as_int();
    // Plain ==, so NaN never equals itself.
    case T::Float: return a.as_float() == b.as_float();
    case T::Decimal: return a.as_decimal() == b.as_decimal();
    case T::Char: return a.as_char() == b.as_char();
    case T::String: return a.as_string() == b.as_string();
    case T::Array: {
      const Array& p = a.as_array();
      const Array& q = b.as_array();
      if (p.size() != q.size()) return false;
      for (std::size_t i = 0; i < p.size(); ++i)
        if (!script_equal(p[i], q[i])) return false;
      return true;
    }
    case T::Map: {
      const Map& p = a.as_map();
      const Map& q = b.as_map();
      if (p.size() != q.size()) return false;
      // Walks both maps in step, so the entries must match key by key at the same positions in
      // iteration order.
      for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j)
        if (i->first != j->first || !script_equal(i->second, j->second)) return false;
      return true;
    }
    case T::FnPtr: {
      const FnPtr& p = a.as_fn_ptr();
      const FnPtr& q = b.as_fn_ptr();
      // Pointers with curried values never compare equal, even to themselves.
      return p.name == q.name && p.closure == q.closure && p.curry.empty() && q.curry.empty();
    }
    case T::Range: return a.as_range() == b.as_range();
    case T::Shared: return false;  // flat() never gives a cell
  }
  return false;
}

std::string float_to_string(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Whole numbers below 1e16 in magnitude print with one fraction digit, so 3 prints as 3.0. Other
  // values take the shortest text that reads back, in fixed form from 1e-5 up to 1e16 and in
  // scientific form outside that range, so 1e20 prints as 1e+20.
  if (d == std::trunc(d) && std::fabs(d) < 1e16) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
  }
  char buf[64];
  double a = std::fabs(d);
  auto fmt = (a >= 1e-5 && a < 1e16) ? std::chars_format::fixed : std::chars_format::scientific;
  auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
  return std::string(buf, r.ptr);
}

namespace {

// Escapes only the quote, backslash, newline, tab and carriage return; every other byte, including
// other control bytes, is copied as it is.
void debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
}

void display(std::string& out, const Dynamic& x, bool debug) {
  const Dynamic& v = x.flat();
  using T = Dynamic::Type;
  switch (v.type()) {
    // Unit prints as nothing outside the debug form.
    case T::Unit: out += debug ? "()" : ""; return;
    case T::Bool: out += v.as_bool() ? "true" : "false"; return;
    case T::Int: out += std::to_string(v.as_int()); return;
    case T::Float: out += float_to_string(v.as_float()); return;
    case T::Decimal: out += v.as_decimal().to_string(); return;
    case T::Char:
      if (debug) out += '\'';
      quorrel::append_utf8(out, v.as_char());
      if (debug) out += '\'';
      return;
    case T::String:
      if (debug)
        debug_string(out, v.as_string());
      else
        out += v.as_string();
      return;
    case T::Array: {
      out += '[';
      bool first = true;
      for (const Dynamic& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        // Elements always use the debug form, so a string inside an array keeps its quotes.
        display(out, e, true);
      }
      out += ']';
      return;
    }
    case T::Map: {
      out += "#{";
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        // Map keys are always quoted and escaped.
        debug_string(out, k);
        out += ": ";
        display(out, e, true);
      }
      out += '}';
      return;
    }
    case T::FnPtr: out += "Fn(" + v.as_fn_ptr().name + ")"; return;
    case T::Range: {
      const Range& r = v.as_range();
      // Only the start and end are printed; a stepped range shows no step.
      out += std::to_string(r.start);
      out += r.inclusive ? "..=" : "..";
      out += std::to_string(r.end);
      return;
    }
    case T::Shared: return;
  }
}

}  // namespace

std::string to_display(const Dynamic& v, bool debug) {
  std::string out;
  display(out, v, debug);
  return out;
}

DataSizes data_sizes(const Dynamic& v, const DataSizes& cap) {
  DataSizes s;
  // Iterative: values may nest as deep as the size limits allow.
  std::vector<const Dynamic*> todo{&v.flat()};
  while (!todo.empty()) {
    // The pointers into the containers stay valid because nothing is changed during the walk.
    const Dynamic& x = *todo.back();
    todo.pop_back();
    switch (x.type()) {
      // Strings add their bytes, arrays their elements and maps their entries; map keys are not
      // counted. For ["ab", ["c"]], arrays is 2 + 1 = 3 and strings is 3.
      case Dynamic::Type::String: s.strings += x.as_string().size(); break;
      case Dynamic::Type::Array:
        s.arrays += x.as_array().size();
        // Elements are pushed as they are, without flattening, so a shared cell inside a container
        // falls to the Shared case and adds nothing.
        for (const Dynamic& e : x.as_array()) todo.push_back(&e);
        break;
      case Dynamic::Type::Map:
        s.maps += x.as_map().size();
        for (const auto& [k, e] : x.as_map()) todo.push_back(&e);
        break;
      case Dynamic::Type::FnPtr:
        // Bound values are held like the elements of an array; a captured
        // variable's cell is counted by the run that made it.
        s.arrays += x.as_fn_ptr().curry.size();
        for (const Dynamic& e : x.as_fn_ptr().curry)
          if (!e.is(Dynamic::Type::Shared)) todo.push_back(&e);
        break;
      case Dynamic::Type::Unit:
      case Dynamic::Type::Bool:
      case Dynamic::Type::Int:
      case Dynamic::Type::Float:
      case Dynamic::Type::Decimal:
      case Dynamic::Type::Char:
      case Dynamic::Type::Range:
      case Dynamic::Type::Shared: break;
    }
    // Stops as soon as any total passes its cap; the sizes returned are then partial but already
    // over the cap.
    if (s.arrays > cap.arrays || s.maps > cap.maps || s.strings > cap.strings) break;
  }
  return s;
}

}  // namespace rhai
