#include "util/huge_pages.h"

#include <sys/mman.h>

#include <cstring>

namespace orvane::util {

void* allocate_large(std::size_t bytes) {
    if (bytes < kHugePage) {
        void* memory = std::calloc(1, bytes == 0 ? 1 : bytes);
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        return memory;
    }
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = std::aligned_alloc(kHugePage, rounded);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    // Only advice: on small pages the arrays work as before.
    (void)madvise(memory, rounded, MADV_HUGEPAGE);
    std::memset(memory, 0, rounded);
    return memory;
}

}  // namespace orvane::util
