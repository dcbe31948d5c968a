// cedar_probe: answers differential-test cases with our Cedar layer. It reads
// one JSON case per line on stdin ({"id", "op", ...}) and writes one answer
// per line ({"id", "op", ...fields}). An op without a handler is answered
// with "skipped": true. Handlers register themselves, one file per kind.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace probe {

using Json = nlohmann::ordered_json;
using Handler = std::function<Json(const nlohmann::json& kase)>;

void register_op(const std::string& op, Handler handler);

struct Registration {
  Registration(const std::string& op, Handler handler) { register_op(op, std::move(handler)); }
};

}  // namespace probe
