/*
 * Converts Cedar JSON values into restricted expressions and uids. read_members walks an object's
 * top level, and read_value recurses through arrays and objects while counting depth. Entity
 * literals and bare uids both go through read_uid. Every failure comes back as a string error, and
 * the first failing element stops the whole read.
 */
#include "tests/oracle/probe/cedar_json.h"

#include <algorithm>
#include <cstdint>

namespace probe {

using cedar::Expr;

std::expected<cedar::EntityUIDRef, std::string> read_uid(const nlohmann::json& j) {
  // Unwraps `__entity` when present, so both the wrapped and the bare form are accepted. Any other
  // keys beside `__entity` are ignored here.
  const nlohmann::json& u = j.is_object() && j.contains("__entity") ? j["__entity"] : j;
  if (!u.is_object() || !u.contains("type") || !u.contains("id") || !u["type"].is_string() || !u["id"].is_string()) {
    return std::unexpected(std::string("bad entity uid"));
  }
  auto type = cedar::EntityType::parse_normalized(u["type"].get<std::string>());
  if (!type) return std::unexpected(type.error().message);
  return cedar::EntityUID::make(*type, cedar::Str(u["id"].get<std::string>()));
}

std::expected<Expr, std::string> read_value(const nlohmann::json& j, std::size_t depth) {
  // Bounds the recursion depth: a value nested deeper than 2000 levels is refused.
  if (depth > 2000) return std::unexpected(std::string("value nesting too deep"));
  if (j.is_boolean()) return Expr(cedar::expr::Lit{j.get<bool>()});
  if (j.is_number_integer()) {
    // An integer above INT64_MAX, such as 9223372036854775808, fits only as unsigned and is
    // refused. Floating-point numbers fall through to the unsupported case at the end.
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(std::string("number out of range"));
    }
    return Expr(cedar::expr::Lit{j.get<std::int64_t>()});
  }
  if (j.is_string()) return Expr(cedar::expr::Lit{cedar::Str(j.get<std::string>())});
  if (j.is_array()) {
    std::vector<Expr> elems;
    for (const auto& e : j) {
      auto x = read_value(e, depth + 1);
      if (!x) return x;
      elems.push_back(std::move(*x));
    }
    return Expr(cedar::expr::Set{std::move(elems)});
  }
  if (j.is_object()) {
    // Only an object whose single key is `__entity` or `__extn` is special. If any other key is
    // present, the object is read as a record.
    if (j.size() == 1 && j.contains("__entity")) {
      auto uid = read_uid(j);
      if (!uid) return std::unexpected(uid.error());
      return Expr(cedar::expr::Lit{*uid});
    }
    if (j.size() == 1 && j.contains("__extn")) {
      const auto& x = j["__extn"];
      if (!x.is_object() || !x.contains("fn") || !x["fn"].is_string())
        return std::unexpected(std::string("bad __extn"));
      auto fn = cedar::Name::parse_normalized(x["fn"].get<std::string>());
      if (!fn) return std::unexpected(fn.error().message);
      std::vector<Expr> args;
      // A single `arg` wins over `args`. With neither, or with a non-array `args`, the call gets
      // no arguments.
      if (x.contains("arg")) {
        auto a = read_value(x["arg"], depth + 1);
        if (!a) return a;
        args.push_back(std::move(*a));
      } else if (x.contains("args") && x["args"].is_array()) {
        for (const auto& e : x["args"]) {
          auto a = read_value(e, depth + 1);
          if (!a) return a;
          args.push_back(std::move(*a));
        }
      }
      return Expr(cedar::expr::ExtensionFunctionApp{std::move(*fn), std::move(args)});
    }
    std::vector<std::pair<cedar::Str, Expr>> entries;
    for (const auto& [k, v] : j.items()) {
      auto x = read_value(v, depth + 1);
      if (!x) return x;
      entries.emplace_back(cedar::Str(k), std::move(*x));
    }
    // Record fields are sorted by name, so {"b":1,"a":2} and {"a":2,"b":1} give the same record.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return Expr(cedar::expr::Record{std::move(entries)});
  }
  return std::unexpected(std::string("unsupported JSON value"));
}

std::expected<std::vector<std::pair<std::string, Expr>>, std::string> read_members(const nlohmann::json& j) {
  std::vector<std::pair<std::string, Expr>> out;
  // An explicit null counts as an empty object.
  if (j.is_null()) return out;
  if (!j.is_object()) return std::unexpected(std::string("expected an object"));
  for (const auto& [k, v] : j.items()) {
    auto x = read_value(v, 0);
    if (!x) return std::unexpected(x.error());
    out.emplace_back(k, std::move(*x));
  }
  return out;
}

}  // namespace probe
