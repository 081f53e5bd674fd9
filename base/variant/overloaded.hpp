#pragma once

// The visitor made of several lambdas that `std::visit` takes, one overload per alternative.

namespace base {

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace base
