// The boundary-index vector of the stable sort, one entry per record, and
// the allocator that makes it cost memory only where run starts land.
#ifndef TESSALOOM_ENGINE_BOUNDARY_VECTOR_HPP
#define TESSALOOM_ENGINE_BOUNDARY_VECTOR_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <tbb/blocked_range.h>

#include "partition/memory.hpp"
#include "partition/scan/vector_scan.hpp"
#include "partition/tuning.hpp"
#include "partition/whole_tasks.hpp"
#include "task_seam.hpp"

namespace internal {
namespace detail {

constexpr std::size_t boundary_page_bytes = 4096;
constexpr std::uintptr_t boundary_huge_page_bytes = std::uintptr_t{1} << 21;

// Whether any of words [0, count) is not zero: in vectors on the unit in
// force, the words they leave one by one.
inline bool any_word_set(const std::uint64_t* words, std::size_t count) {
    bool any = false;
    std::size_t w = set_word_in_vectors(words, count, any);
    std::uint64_t rest = 0;  // an or of the words left, which the compiler vectorises
    for (; w < count; ++w) rest |= words[w];
    return any || rest != 0;
}

// Gives the kernel back every page of [storage, storage + bytes), which
// starts on a page, that holds a byte other than zero: read again, such a
// page is the zero page once more.  Pages that hold only zeros keep their
// mappings, except between two written ones of one task's stretch: each
// stretch goes back in one call from its first written page to its last.
// A call per written page, where every few pages hold a run start (keys
// over all 65,536 values), took 0.2 s at 100M records, each call stopping
// every thread of the process to flush its mappings.  In parallel; where
// the task runtime fails, or a page cannot be given back, throws with some
// pages given back and others not.
inline void give_back_written_pages(void* storage, std::size_t bytes) {
    constexpr std::size_t words_per_page = boundary_page_bytes / sizeof(std::uint64_t);
    auto* const words = static_cast<std::uint64_t*>(storage);
    const std::size_t pages = (bytes + boundary_page_bytes - 1) / boundary_page_bytes;
    const auto written = [words](std::size_t page) {
        return any_word_set(words + page * words_per_page, words_per_page);
    };
    run_whole([&] {
        task_seam::parallel_for(tbb::blocked_range<std::size_t>(0, pages, boundary_pages_per_task),
                                [&](const tbb::blocked_range<std::size_t>& range) {
                                    std::size_t first = range.end();
                                    std::size_t last = range.begin();
                                    for (std::size_t page = range.begin(); page != range.end(); ++page) {
                                        if (!written(page)) continue;
                                        first = std::min(first, page);
                                        last = page + 1;
                                    }
                                    if (first < last && madvise(words + first * words_per_page,
                                                                (last - first) * boundary_page_bytes,
                                                                MADV_DONTNEED) != 0) {
                                        throw std::runtime_error("written pages not given back");
                                    }
                                });
    });
}

// Splits every mapping of the huge zero page in [storage, storage + bytes)
// into mappings of the 4 KiB zero page, which cost no memory: a write into
// the huge zero page gets a whole huge page, zeroed, even where huge pages
// are no longer asked for.  Giving back one page of each 2 MiB-aligned
// stretch makes the kernel split it; that page alone faults in again.  One
// call at a time: each split flushes the mappings of every thread, and in
// parallel the calls took twice as long (docs/tuning.md).  Whether every
// stretch was split.
inline bool split_huge_zero_pages(void* storage, std::size_t bytes) {
    const whole_pages stretches = whole_pages_in(storage, bytes, boundary_huge_page_bytes);
    for (std::uintptr_t stretch = stretches.first; stretch < stretches.last; stretch += boundary_huge_page_bytes) {
        if (madvise(reinterpret_cast<void*>(stretch), boundary_page_bytes, MADV_DONTNEED) != 0) return false;
    }
    return true;
}

// Whether the kernel maps a read of an untouched huge page to the huge zero
// page.  Where it is told not to, such a read gets a whole huge page,
// zeroed: a fresh mapping read in huge pages would then hold all of its 8
// bytes a record.
inline bool reads_through_huge_zero_page() {
    static const bool reads = [] {
        std::ifstream setting("/sys/kernel/mm/transparent_hugepage/use_zero_page");
        int value = 0;
        return static_cast<bool>(setting >> value) && value == 1;
    }();
    return reads;
}

// The storage of the last boundary-index vector, kept, every byte zero, for
// the next one.  A fresh mapping costs the compaction a fault for every
// page it reads, which maps the kernel's zero page there: some 200,000 at
// 100M records, most of the compaction's time.  Kept, those mappings stay,
// and only the stretches that held run starts are given back and fault
// again.
// Kept without huge pages: a write into a range read through the huge zero
// page gets a whole huge page, zeroed, for each run start of the next sort.
// A fresh mapping's first sort, which may be a process's only one, reads
// it through the huge zero page all the same, one fault per 2 MiB; when
// the next sort takes it, those mappings are split into mappings of the
// 4 KiB zero page, so that it and the sorts after it read without faults.
// Dropped instead, they cost the next sort's compaction a fault for every
// 4 KiB: some 250 ms at a billion records, where the split takes 30-40.
// One mapping lent at a time, behind a lock that only the allocation and
// the release of a vector take; the others are fresh and their own.
class kept_boundary_storage {
public:
    kept_boundary_storage() = default;
    kept_boundary_storage(const kept_boundary_storage&) = delete;
    kept_boundary_storage& operator=(const kept_boundary_storage&) = delete;
    ~kept_boundary_storage() { unmap(kept_); }

    // Zeroed storage of at least `bytes`, a whole number of pages: the kept
    // mapping, grown where it is short, or a fresh one.
    void* take(std::size_t bytes) {
        mapping taken = grown_to(split_where_read_in_huge_pages(take_kept()), bytes);
        if (taken.storage == nullptr) taken = fresh_mapping(bytes);
        const std::lock_guard<std::mutex> locked(mutex_);
        if (lent_.storage == nullptr) lent_ = taken;
        return taken.storage;
    }

    // After the marking, where storage is the lent mapping and fresh from
    // the kernel, and the kernel has the huge zero page: asks for huge
    // pages on it, so that the compaction reads its untouched pages
    // through the huge zero page.  Asked before the marking, every page it
    // wrote would have been a whole huge page.
    void read_in_huge_pages_if_fresh(void* storage) {
        const std::lock_guard<std::mutex> locked(mutex_);
        if (lent_.storage != storage || !lent_.fresh || !reads_through_huge_zero_page()) return;
        advise_huge_pages(storage, lent_.bytes);
        lent_.in_huge_pages = true;
    }

    // Takes back storage of which a vector used the first `used` bytes:
    // kept, once it is all zero again, where it is the larger of it and the
    // mapping kept; unmapped otherwise, and where it cannot be made zero.
    void give_back(void* storage, std::size_t used) noexcept {
        mapping returned{storage, used};
        {
            const std::lock_guard<std::mutex> locked(mutex_);
            if (lent_.storage == storage) returned = std::exchange(lent_, {});
        }
        if (!made_zero(returned, used)) {
            unmap(returned);
            return;
        }
        returned.fresh = false;
        const std::lock_guard<std::mutex> locked(mutex_);
        if (kept_.bytes < returned.bytes) std::swap(kept_, returned);
        unmap(returned);
    }

private:
    struct mapping {
        void* storage = nullptr;
        std::size_t bytes = 0;
        bool fresh = false;          // never read or written since it was mapped
        bool in_huge_pages = false;  // read through the huge zero page, not yet split
    };

    // Whether the mapping, of which a vector used the first `used` bytes,
    // is all zero again: the pages written given back, and where it was
    // read through huge pages, no more of them asked for.
    static bool made_zero(const mapping& map, std::size_t used) noexcept {
        if (map.in_huge_pages && madvise(map.storage, map.bytes, MADV_NOHUGEPAGE) != 0) return false;
        try {
            give_back_written_pages(map.storage, used);
            return true;
        } catch (...) {
            return false;
        }
    }

    // The kept mapping with no huge zero page left in it, which the next
    // marking would write whole huge pages into: split when the mapping is
    // taken again, not as it comes back, so that a process's only sort
    // does not pay for it.  None where it cannot be split, and then it is
    // unmapped.
    static mapping split_where_read_in_huge_pages(mapping map) {
        if (!map.in_huge_pages) return map;
        map.in_huge_pages = false;
        if (split_huge_zero_pages(map.storage, map.bytes)) return map;
        unmap(map);
        return {};
    }

    // The mapping grown to at least `bytes`, its pages kept; none where it
    // cannot grow, and then it is unmapped.
    static mapping grown_to(mapping map, std::size_t bytes) {
        if (map.storage == nullptr || map.bytes >= bytes) return map;
        void* grown = mremap(map.storage, map.bytes, bytes, MREMAP_MAYMOVE);
        if (grown != MAP_FAILED) return {grown, bytes};
        unmap(map);
        return {};
    }

    static mapping fresh_mapping(std::size_t bytes) {
        void* storage = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (storage == MAP_FAILED) throw std::bad_alloc();
        madvise(storage, bytes, MADV_NOHUGEPAGE);
        return {storage, bytes, true};
    }

    // The kept mapping, where none is lent.
    mapping take_kept() {
        const std::lock_guard<std::mutex> locked(mutex_);
        if (lent_.storage == nullptr) return std::exchange(kept_, {});
        return {};
    }

    static void unmap(const mapping& map) {
        if (map.storage != nullptr) munmap(map.storage, map.bytes);
    }

    std::mutex mutex_;
    mapping kept_;
    mapping lent_;
};

// The process's one keeper.
inline kept_boundary_storage& boundary_storage_kept() {
    static kept_boundary_storage keeper;
    return keeper;
}

// Before the compaction, which reads all of storage, where it is fresh:
// through the huge zero page (kept_boundary_storage).
inline void read_fresh_boundary_storage_in_huge_pages(void* storage) {
    boundary_storage_kept().read_in_huge_pages_if_fresh(storage);
}

}  // namespace detail

// Allocator for the boundary-index vector, which is created as N zeros and
// of which the kernel then writes only the run starts.  Zero-filling it on
// one thread, as vector::resize does, cost as much as the key sort at a
// billion records; a parallel fill still writes 8 bytes a record for
// nothing.  Instead the storage is a mapping whose pages the kernel supplies
// zeroed, and only on first touch: pages never written stay unmaterialised
// (reads of them see the shared zero page), so the vector costs memory only
// where run starts land.  Not calloc: once a large block has been freed,
// glibc serves blocks of that size from its heap, which calloc must clear
// page by page, touching all of it.  The mapping is kept from one vector to
// the next (kept_boundary_storage), with the pages written given back.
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
        if (n > (std::numeric_limits<std::size_t>::max() - detail::boundary_page_bytes) / sizeof(T)) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(detail::boundary_storage_kept().take(bytes(n)));
    }
    void deallocate(T* storage, std::size_t n) noexcept { detail::boundary_storage_kept().give_back(storage, bytes(n)); }

    template <typename U>
    void construct(U*) noexcept {}  // the fresh mapping is zero
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    // Whole pages, at least one, for a vector of no elements too.
    static std::size_t bytes(std::size_t n) {
        const std::size_t page = detail::boundary_page_bytes;
        return std::max<std::size_t>(1, (n * sizeof(T) + page - 1) / page) * page;
    }

    friend bool operator==(const zero_page_allocator&, const zero_page_allocator&) { return true; }
    friend bool operator!=(const zero_page_allocator&, const zero_page_allocator&) { return false; }
};

// The boundary-index vector: one entry per record, zero where no run starts.
using boundary_vector = std::vector<std::size_t, zero_page_allocator<std::size_t>>;

}  // namespace internal

#endif  // TESSALOOM_ENGINE_BOUNDARY_VECTOR_HPP
