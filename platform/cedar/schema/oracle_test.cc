// Differential test of the schema layer against the official Cedar engine's
// recorded answers (tests/oracle/schema/golden, written by regen.cjs from the
// cases in tests/oracle/schema/cases). Runs offline.
//
// Per case and operation it compares:
//   parse    our fragment's JSON form (in Cedar's key order) and warnings
//            (as a multiset: Cedar's order is a hash order) with schemaToJson;
//            a parse error's display text and help with Cedar's first error.
//   json     reading the oracle's JSON form and writing it back is the identity.
//   print    our printer on the oracle's JSON form equals schemaToText.
//   resolve  our resolved fragment equals schemaToJsonWithResolvedTypes.
//   check    building the validator schema gives checkParseSchema's first
//            error (display text and help) or succeeds with it.
//   envs     request environments of a scope equal getValidRequestEnvsPolicy.
// A difference fails the test unless allowlist.json names the case and the
// operation with a reason.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/cedar/schema/json.h"
#include "platform/cedar/schema/parser.h"
#include "platform/cedar/schema/printer.h"
#include "platform/cedar/schema/resolve.h"
#include "platform/cedar/schema/validator_schema.h"

namespace cedar {
namespace {

namespace fs = std::filesystem;

fs::path schema_oracle_dir() {
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "tests" / "oracle" / "schema";
}

std::vector<OrderedJson> read_jsonl(const fs::path& file) {
  std::vector<OrderedJson> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(OrderedJson::parse(line));
  }
  return out;
}

// JavaScript objects list integer-like keys first, so the recorded key order
// is not Cedar's when such a key occurs; those values compare unordered.
bool has_index_key(const OrderedJson& j) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (!k.empty() && std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
      if (has_index_key(v)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (has_index_key(v)) return true;
    }
  }
  return false;
}

bool same_json(const OrderedJson& ours, const OrderedJson& theirs) {
  if (ours == theirs) return true;
  if (!has_index_key(theirs)) return false;
  return nlohmann::json::parse(ours.dump()) == nlohmann::json::parse(theirs.dump());
}

// Where a schema has several problems of one kind, Cedar picks the one it
// reports in a hash order (which unresolved names it lists, which shadowing
// action, which action's context or cycle). For those families the
// comparison asks only that both sides report that kind of problem, and for
// unresolved names and undeclared actions that both list the same names.
std::string family(const std::string& message) {
  if (message.rfind("failed to resolve type", 0) == 0) return "unresolved";
  if (message.rfind("undeclared action", 0) == 0) return "undeclared";
  if (message.rfind("definition of `", 0) == 0 && message.find("::Action::\"") != std::string::npos) {
    return "shadowed action";
  }
  if (message.rfind("Context for action ", 0) == 0) return "context";
  if (message.rfind("cycle in action hierarchy", 0) == 0) return "action cycle";
  if (message.rfind("cycle in common type references", 0) == 0) return "common cycle";
  return "";
}

std::multiset<std::string> listed_items(const std::string& message) {
  std::multiset<std::string> items;
  std::string rest = message.substr(message.find(": ") + 2);
  std::size_t start = 0;
  while (true) {
    std::size_t pos = rest.find(", ", start);
    std::string item = rest.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (item.rfind("and ", 0) == 0) item = item.substr(4);
    std::size_t space_and = item.find(" and ");
    if (space_and != std::string::npos) {
      items.insert(item.substr(0, space_and));
      item = item.substr(space_and + 5);
    }
    items.insert(item);
    if (pos == std::string::npos) break;
    start = pos + 2;
  }
  return items;
}

OrderedJson error_json(const SchemaError& e) {
  OrderedJson j = OrderedJson::object();
  j["message"] = e.message;
  j["help"] = e.help ? OrderedJson(*e.help) : OrderedJson(nullptr);
  return j;
}

bool same_error(const SchemaError& ours, const OrderedJson& theirs) {
  std::string message = theirs["message"].get<std::string>();
  OrderedJson help = theirs["help"];
  bool same_help = help.is_null() ? !ours.help : ours.help && *ours.help == help.get<std::string>();
  std::string f = family(message);
  if (f.empty()) return ours.message == message && same_help;
  if (family(ours.message) != f) return false;
  if (f == "unresolved" || f == "undeclared") {
    // The same names, in any order.
    auto mine = listed_items(ours.message);
    auto listed = listed_items(message);
    if (mine != listed) return false;
    return mine.size() > 1 || same_help;
  }
  return true;
}

struct Tally {
  int passed = 0;
  int failed = 0;
  int allowed = 0;
  int skipped = 0;
};

class Differ {
 public:
  Differ() {
    std::ifstream in(schema_oracle_dir() / "allowlist.json");
    if (in) {
      OrderedJson list = OrderedJson::parse(in);
      for (const auto& e : list) {
        EXPECT_TRUE(e.contains("reason") && !e["reason"].get<std::string>().empty())
            << "allowlist entry without a reason: " << e.dump();
        allow_.insert({e["id"].get<std::string>(), e["op"].get<std::string>()});
      }
    }
  }

  void result(const std::string& id, const std::string& op, bool ok, const std::string& detail) {
    Tally& t = tallies_[op];
    if (ok) {
      ++t.passed;
    } else if (allow_.contains({id, op})) {
      ++t.allowed;
    } else {
      ++t.failed;
      if (shown_++ < 40) ADD_FAILURE() << id << " [" << op << "] " << detail;
    }
  }
  void skip(const std::string& op) { ++tallies_[op].skipped; }

  void report() const {
    int failed = 0;
    for (const auto& [op, t] : tallies_) {
      std::cout << fmt::format("{}: {} passed, {} failed, {} allowlisted, {} skipped\n", op, t.passed, t.failed,
                               t.allowed, t.skipped);
      failed += t.failed;
    }
    EXPECT_EQ(failed, 0);
  }

  int passed(const std::string& op) const {
    auto it = tallies_.find(op);
    return it == tallies_.end() ? 0 : it->second.passed;
  }

 private:
  std::set<std::pair<std::string, std::string>> allow_;
  std::map<std::string, Tally> tallies_;
  int shown_ = 0;
};

void run_text_case(Differ& d, const OrderedJson& k) {
  const std::string id = k["id"].get<std::string>();
  const std::string text = k["text"].get<std::string>();
  const OrderedJson& parse = k["parse"];
  auto ours = parse_schema_text(text);

  // parse
  bool oracle_ok = parse["ok"].get<bool>();
  std::string oracle_msg = oracle_ok ? "" : parse["error"]["message"].get<std::string>();
  bool oracle_parse_error = !oracle_ok && oracle_msg.rfind("error parsing schema: ", 0) == 0;
  if (oracle_parse_error) {
    d.result(id, "parse", !ours && same_error(ours.error(), parse["error"]),
             ours ? "we parsed it; oracle: " + parse["error"].dump()
                  : "ours: " + error_json(ours.error()).dump() + " oracle: " + parse["error"].dump());
  } else if (!ours) {
    // Refusals past the grammar (an entity type named `Action`, a context
    // named by a type keyword) are Cedar's schemaToJson errors too.
    d.result(id, "parse", !oracle_ok && same_error(ours.error(), parse["error"]),
             "ours: " + error_json(ours.error()).dump() + (oracle_ok ? "" : " oracle: " + parse["error"].dump()));
  } else if (oracle_ok) {
    OrderedJson j = fragment_to_json(ours->fragment);
    std::vector<std::string> warnings;
    for (const auto& w : ours->warnings) warnings.push_back(w.message);
    std::sort(warnings.begin(), warnings.end());
    OrderedJson theirs_w = parse["warnings"];
    std::vector<std::string> oracle_w;
    for (const auto& w : theirs_w) oracle_w.push_back(w.get<std::string>());
    std::sort(oracle_w.begin(), oracle_w.end());
    bool same = same_json(j, parse["json"]) && warnings == oracle_w;
    d.result(id, "parse", same,
             fmt::format("ours: {} {}\noracle: {} {}", j.dump(), OrderedJson(warnings).dump(), parse["json"].dump(),
                         theirs_w.dump()));
  } else {
    d.result(id, "parse", true, "");  // parses; the oracle's failure is a build error, checked below
  }

  // json read-write identity, and the printer on the oracle's JSON form
  if (oracle_ok) {
    auto back = fragment_from_json(parse["json"]);
    d.result(id, "json", back && same_json(fragment_to_json(*back), parse["json"]),
             back ? fragment_to_json(*back).dump() : back.error().message);
    if (k.contains("print") && back) {
      const OrderedJson& p = k["print"];
      auto printed = print_schema(*back);
      if (p["ok"].get<bool>()) {
        d.result(id, "print", printed && *printed == p["text"].get<std::string>(),
                 fmt::format("ours:\n{}\noracle:\n{}", printed ? *printed : printed.error().message,
                             p["text"].get<std::string>()));
      } else {
        d.result(id, "print", !printed && same_error(printed.error(), p["error"]),
                 fmt::format("ours: {} oracle: {}", printed ? *printed : printed.error().message, p["error"].dump()));
      }
    }
  }

  if (!ours) return;

  // resolve
  const OrderedJson& r = k["resolve"];
  auto resolved = resolve_schema(ours->fragment);
  if (r["ok"].get<bool>()) {
    d.result(id, "resolve", resolved && same_json(fragment_to_json(*resolved), r["json"]),
             fmt::format("ours: {}\noracle: {}",
                         resolved ? fragment_to_json(*resolved).dump() : error_json(resolved.error()).dump(),
                         r["json"].dump()));
  } else if (r["error"]["message"].get<std::string>().rfind("error parsing schema: ", 0) != 0) {
    d.result(id, "resolve", !resolved && same_error(resolved.error(), r["error"]),
             fmt::format("ours: {}\noracle: {}",
                         resolved ? fragment_to_json(*resolved).dump() : error_json(resolved.error()).dump(),
                         r["error"].dump()));
  }

  // check (build the validator schema)
  const OrderedJson& c = k["check"];
  auto built = ValidatorSchema::build(ours->fragment);
  if (c["ok"].get<bool>()) {
    d.result(id, "check", built.has_value(), built ? "" : "ours: " + error_json(built.error()).dump());
  } else if (c["error"]["message"].get<std::string>().rfind("error parsing schema: ", 0) != 0) {
    d.result(id, "check", !built && same_error(built.error(), c["error"]),
             fmt::format("ours: {} oracle: {}", built ? "ok" : error_json(built.error()).dump(), c["error"].dump()));
  }
}

void run_json_case(Differ& d, const OrderedJson& k) {
  const std::string id = k["id"].get<std::string>();
  auto fragment = fragment_from_json(k["json"]);
  const OrderedJson& p = k["print"];
  const OrderedJson& c = k["check"];
  if (!fragment) {
    d.result(id, "print", !p["ok"].get<bool>() && same_error(fragment.error(), p["error"]),
             "ours: " + error_json(fragment.error()).dump() + " oracle: " + p.dump());
    return;
  }
  auto built = ValidatorSchema::build(*fragment);
  if (c["ok"].get<bool>()) {
    d.result(id, "check", built.has_value(), built ? "" : "ours: " + error_json(built.error()).dump());
  } else {
    d.result(id, "check", !built && same_error(built.error(), c["error"]),
             fmt::format("ours: {} oracle: {}", built ? "ok" : error_json(built.error()).dump(), c["error"].dump()));
  }
  // schemaToText builds the schema before it prints; a build error there is
  // the check above, not a printer difference.
  if (!p["ok"].get<bool>() && !c["ok"].get<bool>()) return;
  auto printed = print_schema(*fragment);
  if (p["ok"].get<bool>()) {
    d.result(id, "print", printed && *printed == p["text"].get<std::string>(),
             fmt::format("ours:\n{}\noracle:\n{}", printed ? *printed : printed.error().message,
                         p["text"].get<std::string>()));
  } else {
    d.result(id, "print", !printed && same_error(printed.error(), p["error"]),
             fmt::format("ours: {} oracle: {}", printed ? *printed : printed.error().message, p["error"].dump()));
  }
}

void run_envs_case(Differ& d, const OrderedJson& k) {
  const std::string id = k["id"].get<std::string>();
  auto parsed = parse_schema_text(k["schema"].get<std::string>());
  if (!parsed) return d.result(id, "envs", false, parsed.error().message);
  auto schema = ValidatorSchema::build(parsed->fragment);
  const OrderedJson& e = k["envs"];
  if (!schema) return d.result(id, "envs", !e["ok"].get<bool>(), schema.error().message);
  const OrderedJson& s = k["scope"];
  auto constraint = [](const OrderedJson& j) {
    ScopeFilter f;
    std::string op = j["op"].get<std::string>();
    if (op == "All") return f;
    if (op == "==") f.kind = ScopeFilter::Kind::Eq;
    if (op == "in") f.kind = ScopeFilter::Kind::In;
    if (op == "is") f.kind = ScopeFilter::Kind::Is;
    if (op == "is_in") f.kind = ScopeFilter::Kind::IsIn;
    if (j.contains("type")) f.entity_type = j["type"].get<std::string>();
    if (j.contains("entity")) f.entity_uid_type = j["entity"].get<std::string>();
    return f;
  };
  ActionFilter actions;
  std::string aop = s["action"]["op"].get<std::string>();
  actions.kind = aop == "All" ? ActionFilter::Kind::Any : aop == "==" ? ActionFilter::Kind::Eq : ActionFilter::Kind::In;
  if (s["action"].contains("uids")) {
    for (const auto& u : s["action"]["uids"]) actions.uids.push_back(u.get<std::string>());
  }
  auto envs = schema->request_envs(constraint(s["principal"]), actions, constraint(s["resource"]));
  std::set<std::string> ps, as, rs;
  for (const auto& env : envs) {
    ps.insert(env.principal);
    as.insert(env.action);
    rs.insert(env.resource);
  }
  OrderedJson ours = OrderedJson::object();
  ours["principals"] = std::vector<std::string>(ps.begin(), ps.end());
  ours["actions"] = std::vector<std::string>(as.begin(), as.end());
  ours["resources"] = std::vector<std::string>(rs.begin(), rs.end());
  OrderedJson theirs = OrderedJson::object();
  theirs["principals"] = e["principals"];
  theirs["actions"] = e["actions"];
  theirs["resources"] = e["resources"];
  d.result(id, "envs", ours == theirs, fmt::format("ours: {} oracle: {}", ours.dump(), theirs.dump()));
}

TEST(SchemaOracle, MatchesRecordedAnswers) {
  Differ d;
  fs::path golden = schema_oracle_dir() / "golden";
  ASSERT_TRUE(fs::exists(golden)) << golden;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(golden)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    for (const auto& k : read_jsonl(file)) {
      if (k.contains("text")) {
        run_text_case(d, k);
      } else if (k.contains("json")) {
        run_json_case(d, k);
      } else if (k.contains("envs")) {
        run_envs_case(d, k);
      }
    }
  }
  d.report();
  // The corpus sizes the differential check promises.
  EXPECT_GE(d.passed("print"), 100);
  EXPECT_GE(d.passed("parse"), 150);
}

}  // namespace
}  // namespace cedar
