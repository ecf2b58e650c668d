#pragma once
// The visitor of the dispatch groups: one lambda per message kind.

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
