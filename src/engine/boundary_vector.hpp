// The boundary-index vector of the stable sort, one entry per record, and
// the allocator that makes it cost memory only where run starts land.
#ifndef TESSALOOM_ENGINE_BOUNDARY_VECTOR_HPP
#define TESSALOOM_ENGINE_BOUNDARY_VECTOR_HPP

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "partition/memory.hpp"

namespace internal {

// Allocator for the boundary-index vector, which is created as N zeros and
// of which the kernel then writes only the run starts.  Zero-filling it on
// one thread, as vector::resize does, cost as much as the key sort at a
// billion records; a parallel fill still writes 8 bytes a record for
// nothing.  Instead the storage is a fresh mapping, whose pages the kernel
// supplies zeroed, and only on first touch: pages never written stay
// unmaterialised (reads of them see the shared zero page), so the vector
// costs memory only where run starts land.  Not calloc: once a large block
// has been freed, glibc serves blocks of that size from its heap, which
// calloc must clear page by page, touching all of it.
//
// Default construction therefore does nothing: the storage is already zero.
// That holds only for storage fresh from allocate, so a vector with this
// allocator must be sized once and never grown again by resize.
template <typename T>
struct zero_page_allocator {
    static_assert(std::is_trivial_v<T>, "zero bytes must be a value-initialised T");
    using value_type = T;

    zero_page_allocator() = default;
    template <typename U>
    zero_page_allocator(const zero_page_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* storage = mmap(nullptr, bytes(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (storage == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(storage);
    }
    void deallocate(T* storage, std::size_t n) noexcept { munmap(storage, bytes(n)); }

    template <typename U>
    void construct(U*) noexcept {}  // the fresh mapping is zero
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    // A mapping of at least one byte, for a vector of no elements too.
    static std::size_t bytes(std::size_t n) { return std::max<std::size_t>(1, n * sizeof(T)); }

    friend bool operator==(const zero_page_allocator&, const zero_page_allocator&) { return true; }
    friend bool operator!=(const zero_page_allocator&, const zero_page_allocator&) { return false; }

};

// The boundary-index vector: one entry per record, zero where no run starts.
using boundary_vector = std::vector<std::size_t, zero_page_allocator<std::size_t>>;

namespace detail {

// Gives the kernel back the whole pages of pv's storage past its entries,
// once the compaction has shrunk it to the run starts: where keys are
// dense the marking touched every page, and they would stay resident
// through the sort of the runs.
inline void release_pages_past_entries(boundary_vector& pv) {
    advise_whole_pages(pv.data() + pv.size(), (pv.capacity() - pv.size()) * sizeof(std::size_t), 4096,
                       MADV_DONTNEED);
}

}  // namespace detail

}  // namespace internal

#endif  // TESSALOOM_ENGINE_BOUNDARY_VECTOR_HPP
