#pragma once
// The visitor of the dispatch groups: one lambda per message kind.

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 16 deduces no aggregate without it
