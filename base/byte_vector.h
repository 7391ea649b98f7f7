#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace rp::base {

// Leaves the elements a container grows by unset instead of value-initialising them.
template <class T>
class default_init_allocator : public std::allocator<T> {
 public:
  template <class U>
  struct rebind {
    using other = default_init_allocator<U>;
  };

  default_init_allocator() = default;
  template <class U>
  default_init_allocator(const default_init_allocator<U>&) noexcept {}

  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// Bytes for input that is always written before it is read: growing it costs no zero-filling,
// which took more of a request's instructions than reading the request.
using byte_vector = std::vector<char, default_init_allocator<char>>;

}  // namespace rp::base
