// Request keys by number; for the files of this folder only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/engine/fast_eval.h"

namespace quorrel::engine::fast::detail {

// Request keys ("context.*", "@*") by number: each key a node reads is
// numbered once, and a call looks the request's value of a number up once,
// for every node that reads it (and, while a request is bound, once for all
// the calls under it). A value is current where its stamp is `serial_`.
class RequestNumbers {
 public:
  std::uint32_t number(const std::string& key) {
    auto [it, fresh] = numbers_of_.try_emplace(key, static_cast<std::uint32_t>(names_.size()));
    if (fresh) {
      names_.push_back(key);
      values_.push_back(nullptr);
      stamps_.push_back(0);
    }
    return it->second;
  }
  std::vector<std::uint32_t> numbered(std::span<const std::string> keys) {
    std::vector<std::uint32_t> out;
    out.reserve(keys.size());
    for (const std::string& key : keys) out.push_back(number(key));
    return out;
  }
  // The value of the request key numbered `number` in `env`, the call's
  // request, or null when it has none.
  const Value* value(const Env& env, std::uint32_t number) {
    if (stamps_[number] != serial_) {
      auto it = env.find(names_[number]);
      values_[number] = it == env.end() ? nullptr : &it->second;
      stamps_[number] = serial_;
    }
    return values_[number];
  }
  // At the start of a call under `env`: the values looked up before stay
  // current only for the bound request.
  void begin(const Env& env) {
    if (&env == bound_) return;
    bound_ = nullptr;
    ++serial_;
  }
  // Distinct for every run of calls that read the same request values: a
  // value looked up under one serial stays current while it lasts.
  std::uint64_t serial() const { return serial_; }
  // See Program::bind_request.
  void bind(const Env* env) {
    bound_ = env;
    ++serial_;
  }

 private:
  std::unordered_map<std::string, std::uint32_t> numbers_of_;
  std::vector<std::string> names_;
  std::vector<const Value*> values_;
  std::vector<std::uint64_t> stamps_;
  std::uint64_t serial_ = 1;
  const Env* bound_ = nullptr;
};

}  // namespace quorrel::engine::fast::detail
