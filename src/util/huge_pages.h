#pragma once
// Memory for large arrays that are read whole and often (the encoder's
// weights, the facts' vectors), on 2 MiB pages where the kernel gives them:
// on 4 KiB pages each page read costs a TLB miss, and a stream of them ran
// about a third slower (measured).
//
// Threading: no state; any thread.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace orvane::util {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// At least `bytes`, zeroed, aligned to a huge page when as large as one;
// freed with std::free. Throws std::bad_alloc.
void* allocate_large(std::size_t bytes);

// A vector's allocator over allocate_large.
template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) { std::free(p); }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const {
        return true;
    }
};

}  // namespace orvane::util
