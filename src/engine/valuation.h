// What evaluation reads of its environment, and the one key by which a
// call's memo entries and the states kept between calls are found; for the
// files of this folder only.
//
// (F3) The result at a node depends on the environment only through the
//      variables free in the node and the request keys ("context.*", "@*"),
//      which no binder can shadow (variables are plain identifiers) and which
//      one call never changes. So results are memoised per call by (node,
//      timepoint, values of the free variables), and environments are
//      overlays on the request environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/engine/hashing.h"
#include "src/engine/request_numbers.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::engine::fast::detail {

// Overlay environments: a chain of frames over the request environment.
struct Frame {
  enum class Kind : std::uint8_t { Bind, BindMap, Hide, HideBinders };
  const Frame* parent = nullptr;
  Kind kind = Kind::Hide;
  const void* data = nullptr;
};

// The value of `name` seen through the frames, or null when unbound.
inline const Value* lookup(const Env& base, const Frame* frame, std::string_view name) {
  for (const Frame* f = frame; f; f = f->parent) {
    switch (f->kind) {
      case Frame::Kind::Bind: {
        const BSet& b = *static_cast<const BSet*>(f->data);
        for (const auto& [n, v] : b) {
          if (n == name) return &v;
        }
        break;
      }
      case Frame::Kind::BindMap: {
        const auto& b = *static_cast<const interpreter::eval::NewBindings*>(f->data);
        if (auto it = b.find(name); it != b.end()) return &it->second;
        break;
      }
      case Frame::Kind::Hide:
        if (*static_cast<const std::string*>(f->data) == name) return nullptr;
        break;
      case Frame::Kind::HideBinders:
        for (const extension::temporal::TypedBinder& binder :
             *static_cast<const std::vector<extension::temporal::TypedBinder>*>(f->data)) {
          if (binder.slot.name() == name) return nullptr;
        }
        break;
    }
  }
  auto it = base.find(name);
  return it == base.end() ? nullptr : &it->second;
}

// One value of a valuation, appended to `vals` (see below) and mixed into
// `hash`.
template <class Vals>
[[gnu::always_inline]] inline void add_to_valuation(Vals& vals, std::size_t& hash, const Value* v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(vals[0])>, std::optional<Value>>) {
    vals.push_back(v ? std::optional<Value>(*v) : std::nullopt);
  } else {
    vals.push_back(v);
  }
  hash = mix(hash, v ? dom_hash(*v) : 0x77);
}

// The valuation a memo entry or kept state is keyed by (F3, F6): the values
// of the node's free variables `vars` as the frames bind them, then the
// request's values of the numbered request keys `numbers` it reads, in that
// order, appended to `vals` (pointers to borrow, or optional copies for a
// key that owns them; none: unbound). Returns their hash, in which an
// unbound name or an absent key counts as a value of its own. Inlined in
// every caller: the common valuation is of a variable or two.
template <class Vals>
[[gnu::always_inline]] inline std::size_t valuation(Vals& vals, const Env& env, const Frame* f,
                                                    std::span<const std::string> vars, RequestNumbers& requests,
                                                    std::span<const std::uint32_t> numbers) {
  std::size_t hash = 0;
  for (const std::string& name : vars) add_to_valuation(vals, hash, lookup(env, f, name));
  for (const std::uint32_t number : numbers) add_to_valuation(vals, hash, requests.value(env, number));
  return hash;
}

// The hash of a kept state's key: what it belongs to (a node, or an
// aggregate's shape), the log and the hash of its valuation.
inline std::size_t kept_hash(const void* owner, std::uint64_t log, std::size_t valuation) {
  return mix(mix(std::hash<const void*>()(owner), log), valuation);
}

}  // namespace quorrel::engine::fast::detail
