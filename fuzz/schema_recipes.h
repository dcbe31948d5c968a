// The large-input mode of the Cedar schema harnesses: an input that starts
// with the byte 0x01 is not a schema but a recipe for one, so that a few
// bytes the fuzzer mutates stand for a schema of a megabyte (a byte-level
// fuzzer given 4 KB never writes a chain of 20,000 aliases).
//
// Recipe bytes after the marker: shape, size (two bytes, big-endian, taken
// modulo the shape's largest size), flags, then free text. The shapes are the ones that cost a reader per link or
// per level rather than per byte:
//
//   alias chain    type T0 = T1; type T1 = T2; ... ; type Tn = Long;
//   parent chain   entity G0 in [G1]; ... (flags: diamonds, a cycle)
//   record nest    { a: { a: ... Long } }, written out n levels deep
//   set nest       Set<Set<... Long>>
//   record aliases type T0 = { a: T1 }; ... : nesting only once inlined
//   set aliases    type T0 = Set<T1>; ...
//   action chain   action "a0" in ["a1"]; ...
//   wide           n entity types with attributes, parents and actions
//
// Flags (bits): 1 closes the chain into a cycle, 2 writes everything in a
// namespace with qualified references, 4 declares in reverse order, 8 ends an
// alias chain in a record instead of Long (for parent chains: each type also
// has its grandparent as parent). The free text is appended as one more
// declaration, so mutations of it reach the readers' error paths at scale.
//
// The generator knows what the schema means, so with no free text the harness
// also checks the built validator schema against it (`Expect`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/limits.h"

namespace quorrel::fuzz {

inline constexpr unsigned char kRecipeMarker = 0x01;

enum class Shape : std::uint8_t {
  AliasChain,
  ParentChain,
  RecordNest,
  SetNest,
  RecordAliases,
  SetAliases,
  ActionChain,
  Wide,
};
inline constexpr std::uint8_t kShapes = 8;

// What building the validator schema of a generated schema must give.
struct Expect {
  Shape shape = Shape::AliasChain;
  std::size_t n = 0;   // links, levels or types
  bool cycle = false;  // the chain closes on itself
  bool diamonds = false;
  bool record_end = false;
  std::string prefix;  // "N::" when in a namespace, else ""
};

struct Recipe {
  std::string text;  // the schema in the requested form
  std::optional<Expect> expect;
};

// A type written in both forms at once.
struct TypeForms {
  std::string text;
  std::string json;
};

inline TypeForms long_type() { return {"Long", R"({"type":"Long"})"}; }
inline TypeForms ref_type(const std::string& name) {
  return {name, R"({"type":"EntityOrCommon","name":")" + name + R"("})"};
}

class RecipeWriter {
 public:
  RecipeWriter(bool json, std::string ns) : json_(json), ns_(std::move(ns)) {}

  void common(const std::string& name, const TypeForms& type) {
    if (json_) {
      list(commons_) += "\"" + name + "\":" + type.json;
    } else {
      text_ += "type " + name + " = " + type.text + ";\n";
    }
  }

  void entity(const std::string& name, const std::string& parents_text, const std::string& parents_json,
              const std::string& attrs_text = {}, const std::string& attrs_json = {}) {
    if (json_) {
      std::string e = "\"" + name + "\":{\"memberOfTypes\":[" + parents_json + "]";
      if (!attrs_json.empty()) e += R"(,"shape":{"type":"Record","attributes":{)" + attrs_json + "}}";
      list(entities_) += e + "}";
    } else {
      text_ += "entity " + name;
      if (!parents_text.empty()) text_ += " in [" + parents_text + "]";
      if (!attrs_text.empty()) text_ += " { " + attrs_text + " }";
      text_ += ";\n";
    }
  }

  void action(const std::string& name, const std::string& parent, const std::string& principal = {},
              const std::string& resource = {}) {
    if (json_) {
      std::string a = "\"" + name + "\":{";
      if (!parent.empty()) a += R"("memberOf":[{"id":")" + parent + "\"}]";
      if (!principal.empty()) {
        a += std::string(parent.empty() ? "" : ",") + R"("appliesTo":{"principalTypes":[")" + principal +
             R"("],"resourceTypes":[")" + resource + "\"]}";
      }
      list(actions_) += a + "}";
    } else {
      text_ += "action \"" + name + "\"";
      if (!parent.empty()) text_ += " in [\"" + parent + "\"]";
      if (!principal.empty()) text_ += " appliesTo { principal: " + principal + ", resource: " + resource + " }";
      text_ += ";\n";
    }
  }

  // The free text: one more declaration, or (JSON) one more member of the
  // entity types, so it lands inside the document.
  void extra(std::string_view free) {
    if (free.empty()) return;
    if (json_) {
      list(entities_) += std::string(free);
    } else {
      text_ += std::string(free);
      text_ += '\n';
    }
  }

  std::string finish() const {
    if (json_) {
      std::string body =
          "{\"commonTypes\":{" + commons_ + "},\"entityTypes\":{" + entities_ + "},\"actions\":{" + actions_ + "}}";
      return "{\"" + ns_ + "\":" + body + "}";
    }
    if (ns_.empty()) return text_;
    return "namespace " + ns_ + " {\n" + text_ + "}\n";
  }

 private:
  std::string& list(std::string& members) {
    if (!members.empty()) members += ',';
    return members;
  }

  bool json_;
  std::string ns_;
  std::string text_;
  std::string commons_, entities_, actions_;
};

// The schema a recipe stands for, or nothing when `data` is no recipe.
inline std::optional<Recipe> read_recipe(std::string_view data, bool json) {
  if (data.size() < 5 || static_cast<unsigned char>(data[0]) != kRecipeMarker) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  const Shape shape = static_cast<Shape>(byte(1) % kShapes);
  const std::size_t size = (std::size_t{byte(2)} << 8) | byte(3);
  const unsigned flags = byte(4);
  const std::string_view free = data.substr(5);
  Expect e;
  e.shape = shape;
  e.cycle = (flags & 1) != 0;
  e.prefix = (flags & 2) != 0 ? "N::" : "";
  const bool reverse = (flags & 4) != 0;
  e.record_end = (flags & 8) != 0;
  e.diamonds = shape == Shape::ParentChain && (flags & 8) != 0;
  // Chains up to 4,096 links and 1,024 wide types (a few hundred KB of
  // text): the instrumented build reads, converts, prints and reads again
  // that much in a few seconds, within the fuzzer's time limit per input
  // also on a busy machine. Nesting goes a little past the readers' limit.
  const std::size_t nest_span = kMaxNesting + 24;
  e.n = shape == Shape::RecordNest || shape == Shape::SetNest ? size % nest_span : size % 4096 + 1;
  if (shape == Shape::Wide) e.n = size % 1024 + 1;

  RecipeWriter w(json, e.prefix.empty() ? "" : "N");
  const std::string& p = e.prefix;
  const auto name = [](char c, std::size_t i) { return std::string(1, c) + std::to_string(i); };
  // Declarations in order or reversed; a chain's link i refers to i + 1.
  const auto each = [&](std::size_t count, auto declare) {
    for (std::size_t k = 0; k < count; ++k) declare(reverse ? count - 1 - k : k);
  };
  const std::size_t n = e.n;
  switch (shape) {
    case Shape::AliasChain:
    case Shape::RecordAliases:
    case Shape::SetAliases: {
      each(n + 1, [&](std::size_t i) {
        if (i == n) {
          if (e.cycle) {
            w.common(name('T', i), ref_type(p + "T0"));
          } else if (e.record_end) {
            w.common(name('T', i), {"{ a: Long }", R"({"type":"Record","attributes":{"a":{"type":"Long"}}})"});
          } else {
            w.common(name('T', i), long_type());
          }
          return;
        }
        const TypeForms next = ref_type(p + name('T', i + 1));
        if (shape == Shape::AliasChain) {
          w.common(name('T', i), next);
        } else if (shape == Shape::RecordAliases) {
          w.common(name('T', i),
                   {"{ a: " + next.text + " }", R"({"type":"Record","attributes":{"a":)" + next.json + "}}"});
        } else {
          w.common(name('T', i), {"Set<" + next.text + ">", R"({"type":"Set","element":)" + next.json + "}"});
        }
      });
      w.entity("E", "", "", "a: " + p + "T0", R"("a":)" + ref_type(p + "T0").json);
      break;
    }
    case Shape::ParentChain: {
      each(n + 1, [&](std::size_t i) {
        std::string text, json;
        auto add = [&](std::size_t j) {
          if (!text.empty()) {
            text += ", ";
            json += ',';
          }
          text += p + name('G', j);
          json += "\"" + p + name('G', j) + "\"";
        };
        if (i < n) add(i + 1);
        if (e.diamonds && i + 2 <= n) add(i + 2);
        if (i == n && e.cycle) add(0);
        w.entity(name('G', i), text, json);
      });
      w.action("view", "", p + "G0", p + name('G', n));
      break;
    }
    case Shape::RecordNest:
    case Shape::SetNest: {
      TypeForms t = long_type();
      std::string text, json;
      const bool record = shape == Shape::RecordNest;
      for (std::size_t i = 0; i < n; ++i) {
        text += record ? "{ a: " : "Set<";
        json += record ? R"({"type":"Record","attributes":{"a":)" : R"({"type":"Set","element":)";
      }
      text += t.text;
      json += t.json;
      for (std::size_t i = 0; i < n; ++i) {
        text += record ? " }" : ">";
        json += record ? "}}" : "}";
      }
      w.common("Deep", {text, json});
      w.entity("E", "", "", "a: " + p + "Deep", R"("a":)" + ref_type(p + "Deep").json);
      break;
    }
    case Shape::ActionChain: {
      each(n + 1, [&](std::size_t i) {
        std::string parent = i < n ? name('a', i + 1) : e.cycle ? std::string("a0") : std::string();
        w.action(name('a', i), parent);
      });
      break;
    }
    case Shape::Wide: {
      w.common("Addr",
               {"{ zip: Long, city?: String }",
                R"({"type":"Record","attributes":{"zip":{"type":"Long"},"city":{"type":"String","required":false}}})"});
      each(n, [&](std::size_t i) {
        const std::string parent = p + name('W', (i * 7 + 1) % n);
        w.entity(name('W', i), parent, "\"" + parent + "\"",
                 "n: Long, s: String, addr: " + p + "Addr, tags: Set<String>",
                 R"("n":{"type":"Long"},"s":{"type":"String"},"addr":)" + ref_type(p + "Addr").json +
                     R"(,"tags":{"type":"Set","element":{"type":"String"}})");
        if (i % 10 == 0) w.action(name('w', i), "", p + name('W', i), p + name('W', (i + 1) % n));
      });
      break;
    }
  }
  w.extra(free);
  Recipe r{w.finish(), std::nullopt};
  if (free.empty()) r.expect = e;
  return r;
}

}  // namespace quorrel::fuzz
