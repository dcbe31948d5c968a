// Policy texts that several benchmarks load: a mixed policy set over one
// schema, and one policy whose condition is a single long chain.
#pragma once

#include <cstddef>
#include <string>

namespace quorrel::bench {

// The schema of mixed_policy_set.
inline constexpr const char* kMixedSchema = R"(
entity User in [Group] { dept: String };
entity Group;
entity Doc = { owner: User };
action read, write, share appliesTo { principal: User, resource: Doc,
  context: { ip: String, amount: Long, input: { amount: Long, note: String } } };
)";

// n policies with Cedar conditions, a temporal block (a default macro and a
// context path) and a provider call; `padding` bytes of comment at the end.
inline std::string mixed_policy_set(int n, std::size_t padding = 0) {
  std::string text;
  const char* actions[] = {"read", "write", "share"};
  for (int i = 0; i < n; ++i) {
    const std::string a = actions[i % 3];
    text += "permit(principal in Group::\"g" + std::to_string(i) + "\", action == Action::\"" + a +
            "\", resource) when { resource.owner == principal && context.amount > " + std::to_string(i) +
            " } unless { temporal { count_within(1h, Action::\"" + a +
            "\"::request{input.amount: " + std::to_string(i) +
            "}) > 5 && principal.dept == \"x\" } || ns::risk(context.ip) == \"high\" };\n";
  }
  if (padding > 0) text += "// " + std::string(padding, 'x') + "\n";
  return text;
}

// One policy whose condition is `1 + 1 + ... + 1 > 0`, of about `bytes` bytes.
inline std::string chain_policy(std::size_t bytes) {
  std::string text = "permit(principal, action, resource) when { 1";
  const std::string tail = " > 0 };";
  while (text.size() + 4 + tail.size() <= bytes) text += " + 1";
  return text + tail;
}

}  // namespace quorrel::bench
