#pragma once

#include <cstddef>
#include <new>

namespace rp::base {

// Memory for an operation that may stay pending for long, such as the wait for an idle client:
// taken from the heap at its own size. The I/O library otherwise reuses its thread's recycled
// blocks, which are often several times larger, and a waiting connection would hold one.
template <class T>
struct exact_allocator {
  using value_type = T;

  exact_allocator() noexcept = default;
  template <class U>
  exact_allocator(const exact_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* at, std::size_t) noexcept { ::operator delete(at); }

  friend bool operator==(exact_allocator, exact_allocator) noexcept { return true; }
};

// A completion handler that derives from this has its operation taken at its own size.
struct exactly_allocated {
  using allocator_type = exact_allocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }
};

}  // namespace rp::base
