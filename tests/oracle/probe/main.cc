/*
 * Runs the probe loop. Each nonblank stdin line is parsed as a case and dispatched by its op to a
 * registered handler. The answer is written as one JSON line, with the handler's fields after id
 * and op.
 */
#include <iostream>
#include <map>
#include <string>

#include "tests/oracle/probe/probe.h"

namespace probe {
namespace {
std::map<std::string, Handler>& registry() {
  // A function-local static, so Registration objects in other files can register before main
  // whatever the static initialization order.
  static std::map<std::string, Handler> ops;
  return ops;
}
}  // namespace

void register_op(const std::string& op, Handler handler) { registry()[op] = std::move(handler); }

}  // namespace probe

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    probe::Json answer;
    // Parses without exceptions: a bad line yields an error answer and the loop goes on.
    nlohmann::json kase = nlohmann::json::parse(line, nullptr, false);
    if (kase.is_discarded() || !kase.is_object()) {
      answer["id"] = nullptr;
      answer["ok"] = false;
      answer["errors"] = {{{"message", "probe: unreadable case"}}};
    } else {
      answer["id"] = kase.value("id", "");
      answer["op"] = kase.value("op", "");
      auto it = probe::registry().find(kase.value("op", ""));
      if (it == probe::registry().end()) {
        answer["skipped"] = true;
      } else {
        const probe::Json fields = it->second(kase);
        for (auto& [k, v] : fields.items()) answer[k] = v;
      }
    }
    // Invalid UTF-8 in the output is replaced instead of throwing.
    std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
