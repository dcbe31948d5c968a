// Cycles of a directed graph over the nodes 0..n-1, found with Tarjan's
// strongly connected components without recursion, so that a long chain of
// links costs heap, not native stack. Used for parent hierarchies, where
// input decides how long a chain is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorrel {

// Calls `on_cycle(v)` once for every node v that lies on a cycle: a component
// of more than one node, or a node that links to itself. `links(v)` gives the
// nodes v links to, as a random-access range of std::uint32_t.
template <class Links, class OnCycle>
void for_each_on_cycle(std::size_t n, Links&& links, OnCycle&& on_cycle) {
  constexpr std::uint32_t kUnseen = UINT32_MAX;
  std::vector<std::uint32_t> order(n, kUnseen), low(n, 0), stack;
  std::vector<bool> on_stack(n, false);
  std::vector<std::pair<std::uint32_t, std::size_t>> calls;  // node, next link to follow
  std::uint32_t counter = 0;
  auto enter = [&](std::uint32_t v) {
    order[v] = low[v] = counter++;
    stack.push_back(v);
    on_stack[v] = true;
    calls.emplace_back(v, 0);
  };
  for (std::uint32_t root = 0; root < n; ++root) {
    if (order[root] != kUnseen) continue;
    enter(root);
    while (!calls.empty()) {
      const std::uint32_t v = calls.back().first;
      const auto& out = links(v);
      if (calls.back().second < out.size()) {
        const std::uint32_t w = out[calls.back().second++];
        if (order[w] == kUnseen) {
          enter(w);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], order[w]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[v]);
      if (low[v] != order[v]) continue;
      // `v` roots a component.
      const bool cycle = stack.back() != v || std::find(out.begin(), out.end(), v) != out.end();
      std::uint32_t w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack[w] = false;
        if (cycle) on_cycle(w);
      } while (w != v);
    }
  }
}

}  // namespace quorrel
