#pragma once

// The most heap memory a piece of work held at once, as the address sanitizer's allocator counts
// it: every malloc, new and aligned allocation, in this program and in the libraries it calls.
// Only a build with the address sanitizer can count; elsewhere there is no reading.

#include <atomic>
#include <cstddef>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace tamberlync::test {

class AllocationMeter {
 public:
  AllocationMeter() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    (void)installed;
    base_ = __sanitizer_get_current_allocated_bytes();
    peak().store(base_);
#endif
  }

  // Bytes held at the peak since the meter was made, above what was held when it was made.
  std::optional<size_t> peak_bytes() const {
#if defined(__SANITIZE_ADDRESS__)
    size_t top = peak().load();
    return top > base_ ? top - base_ : 0;
#else
    return std::nullopt;
#endif
  }

 private:
  static std::atomic<size_t>& peak() {
    static std::atomic<size_t> value{0};
    return value;
  }
#if defined(__SANITIZE_ADDRESS__)
  // The counter already includes the block just handed out.
  static void on_malloc(const volatile void*, size_t) {
    size_t now = __sanitizer_get_current_allocated_bytes();
    size_t seen = peak().load(std::memory_order_relaxed);
    while (now > seen && !peak().compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  static void on_free(const volatile void*) {}
#endif
  size_t base_ = 0;
};

}  // namespace tamberlync::test
