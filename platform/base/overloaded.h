// Overloaded: one visitor made of several lambdas, for std::visit over a
// variant whose alternatives need different code:
//
//   std::visit(Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, v);
//
// Prefer a `switch` on the tag where every kind needs its own branch (the
// compiler then names a missing kind); Overloaded suits visitors where a few
// kinds matter and a generic lambda takes the rest.
#pragma once

namespace quorrel {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace quorrel
