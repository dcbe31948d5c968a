// A realistic policy set for the parsing benchmarks: annotated policies with
// the usual scope shapes, attribute tests, extension calls, conditionals, sets
// and records, and temporal blocks in about a quarter of them. Deterministic
// for a given count.
//
// Each policy comes in two forms: the full text, and its Cedar subset (the
// same policy without its temporal clauses; an expression holding a temporal
// block loses that conjunct), which the official engine can read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// Both strings hold the same policies in the same order, so a count of policies applies to either
// text.
struct PolicySetTexts {
  std::string full;
  std::string cedar;
};

// The generator starts from a fixed seed and makes its draws in the same order on every call, so
// the first N policies are the same for any count of N or more. A count of zero or less gives two
// empty strings.
inline PolicySetTexts realistic_policy_set(std::int64_t count) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  // Each call advances a 64-bit xorshift state and reduces it modulo `bound`, giving a value in
  // 0..bound-1; `bound` must not be zero.
  auto next = [&state](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  // Picks one entry of a fixed array; the array must not be empty.
  auto pick = [&next](auto const& options) -> std::string_view { return options[next(std::size(options))]; };
  static constexpr std::string_view kVerbs[] = {"read", "write", "list", "delete", "share", "approve"};
  static constexpr std::string_view kConditions[] = {
      "resource.owner == principal",
      "principal.department == resource.department && principal.level >= 3",
      "context.authenticated && context.mfa",
      "resource has classification && resource.classification != \"secret\"",
      "principal.email like \"*@example.com\"",
      "context.ip.isInRange(ip(\"10.0.0.0/8\"))",
      "context.amount.lessThanOrEqual(decimal(\"1000.00\"))",
      "principal.roles.contains(\"admin\") || principal.roles.containsAny([\"editor\", \"owner\"])",
      "resource.tags.containsAll([\"public\", \"approved\"])",
      "if context has region then context.region == \"eu\" else false",
      "context.time.hour >= 9 && context.time.hour < 17",
      "[1, 2, 3].contains(context.level)",
      "{level: principal.level, limit: 4}.level < 4",
      "-context.delta < 10 * 2 + resource.quota",
      "principal in resource.readers || principal in resource.editors",
      "resource is Document && resource.size <= 1048576",
  };
  static constexpr std::string_view kTemporal[] = {
      "formerly within 1h Action::\"login\"::request{}",
      "count_within(1h, Action::\"read\"::request{}) > 3",
      "previous within 10m Action::\"approve\"::response{}",
      "!formerly within 24h Action::\"lock\"::request{}",
      "formerly within 1d Action::\"mfa\"::request{} && previous within 5m Action::\"view\"::request{}",
  };

  PolicySetTexts out;
  for (std::int64_t i = 0; i < count; ++i) {
    std::string head;
    if (next(2) == 0) head += "@id(\"policy-" + std::to_string(i) + "\")\n";
    if (next(5) == 0) head += "@advice(\"ask the owner of the folder first\")\n";
    head += next(4) == 0 ? "forbid(\n" : "permit(\n";
    // Drawn once per policy, so a principal and a resource that both name an entity share the same
    // number in 0..499. It is drawn even when neither case uses it, which keeps later draws
    // unchanged.
    const std::string n = std::to_string(next(500));
    switch (next(5)) {
      case 0: head += "  principal,\n"; break;
      case 1: head += "  principal == User::\"user-" + n + "\",\n"; break;
      case 2: head += "  principal in Group::\"group-" + n + "\",\n"; break;
      case 3: head += "  principal is User,\n"; break;
      default: head += "  principal is User in Group::\"group-" + n + "\",\n"; break;
    }
    switch (next(4)) {
      case 0: head += "  action,\n"; break;
      case 1: head += "  action == Action::\"" + std::string(pick(kVerbs)) + "\",\n"; break;
      case 2:
        head += "  action in [Action::\"" + std::string(pick(kVerbs)) + "\", Action::\"" + std::string(pick(kVerbs)) +
                "\"],\n";
        break;
      default: head += "  action in Action::\"readActions\",\n"; break;
    }
    switch (next(4)) {
      case 0: head += "  resource\n)"; break;
      case 1: head += "  resource in Folder::\"folder-" + n + "\"\n)"; break;
      case 2: head += "  resource == Document::\"doc-" + n + "\"\n)"; break;
      default: head += "  resource is Document\n)"; break;
    }
    // Both forms start from the same scope, and every ordinary clause goes into both, so the two
    // texts differ only where a temporal block appears.
    std::string full = head;
    std::string cedar = head;
    // Gives 0..3 clauses: 0..2 from the first draw, plus one more when the second draw is 0. For
    // example, draws of 2 and 0 give three clauses.
    const std::uint64_t clauses = next(3) + (next(3) == 0 ? 1 : 0);
    for (std::uint64_t c = 0; c < clauses; ++c) {
      const std::string_view kw = next(4) == 0 ? "unless" : "when";
      const std::string cond(pick(kConditions));
      std::string clause = "\n" + std::string(kw) + " { " + cond + " }";
      full += clause;
      cedar += clause;
    }
    // Taken for about a quarter of the policies. In half of those cases the temporal block stands
    // alone and the Cedar form drops the whole clause. In the other half it is a conjunct, and the
    // Cedar form keeps only the condition.
    if (next(4) == 0) {
      const std::string temporal = "temporal { " + std::string(pick(kTemporal)) + " }";
      if (next(2) == 0) {
        full += "\nwhen { " + temporal + " }";
      } else {
        const std::string cond(pick(kConditions));
        // The parentheses keep a condition that contains `||` grouped as a whole under the `&&`
        // with the temporal block.
        full += "\nwhen { (" + cond + ") && " + temporal + " }";
        cedar += "\nwhen { " + cond + " }";
      }
    }
    full += ";\n\n";
    cedar += ";\n\n";
    out.full += full;
    out.cedar += cedar;
  }
  return out;
}

}  // namespace bench
