#pragma once
// One visitor from several lambdas, for std::visit with one branch per alternative.

namespace qm {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace qm
