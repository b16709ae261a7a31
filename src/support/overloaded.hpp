// Overloaded: one visitor out of several lambdas, for std::visit over a
// variant whose alternatives each get their own branch:
//   std::visit(support::Overloaded{[](const A&) {...}, [](const B&) {...}}, value);
#pragma once

namespace vesk::support {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace vesk::support
