// A visitor made of lambdas, for std::visit over the session message variant.
#pragma once

namespace base {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace base
