// The memory the parallel step takes: grants that keep all steps together
// within what the process can still use, and the copies of the sorted
// range that the steps share.
#ifndef TESSALOOM_PARTITION_MEMORY_HPP
#define TESSALOOM_PARTITION_MEMORY_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include <tbb/blocked_range.h>

#include "partition/tuning.hpp"
#include "partition/whole_tasks.hpp"
#include "task_seam.hpp"

namespace internal {
namespace detail {

// Bytes held by the buffer grants alive now.  Their pages may not be
// touched yet, so the available memory does not show them all.
inline std::atomic<std::uint64_t> granted_buffer_bytes{0};

// The right to allocate a buffer of some bytes, given only while what the
// process can still use holds it beside the other grants alive, and given
// back when the grant ends.  Steps that run at once thus never together
// take more than there is, and none drives the process into the kernel's
// out-of-memory killer.  available: a reading of memory_available_to_buffers
// taken for this grant, where it was taken beforehand.
class buffer_grant {
public:
    explicit buffer_grant(std::uint64_t bytes) : buffer_grant(bytes, memory_available_to_buffers.load()()) {}
    buffer_grant(std::uint64_t bytes, std::uint64_t available) : bytes_(bytes) {
        std::uint64_t held = granted_buffer_bytes.load();
        do {
            if (held > available || bytes > available - held) {
                bytes_ = 0;
                return;
            }
        } while (!granted_buffer_bytes.compare_exchange_weak(held, held + bytes));
        granted_ = true;
    }
    ~buffer_grant() {
        if (granted_) granted_buffer_bytes.fetch_sub(bytes_);
    }
    buffer_grant(const buffer_grant&) = delete;
    buffer_grant& operator=(const buffer_grant&) = delete;

    explicit operator bool() const { return granted_; }

private:
    std::uint64_t bytes_;
    bool granted_ = false;
};

// Grants whose buffers have become resident and that were then given back:
// the available memory shows such a buffer as taken only from then on, so a
// reading taken before one no longer tells what a new grant can have.
inline std::atomic<std::uint64_t> grants_made_resident{0};

// A reading of memory_available_to_buffers, with the number of grants made
// resident when it was taken.
struct memory_reading {
    std::uint64_t available = 0;
    std::uint64_t resident_grants = 0;
};

inline memory_reading read_available_memory() {
    const std::uint64_t resident = grants_made_resident.load();
    return memory_reading{memory_available_to_buffers.load()(), resident};
}

// The reading's figure while no grant has been made resident since it was
// taken; a new reading's otherwise.  A step reads while it counts, and a
// sibling sort may meanwhile take its copies and give back their grant.
inline std::uint64_t still_available(const memory_reading& reading) {
    return reading.resident_grants == grants_made_resident.load() ? reading.available
                                                                   : read_available_memory().available;
}

// Gives the kernel advice on the pages of `page` bytes that lie wholly
// inside a block.
inline void advise_whole_pages(void* storage, std::size_t bytes, std::uintptr_t page, int advice) {
    const auto begin = reinterpret_cast<std::uintptr_t>(storage);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, advice);
}

// Asks for transparent huge pages on the whole 2 MiB-aligned part of a block,
// so that first touches of a large buffer fault 2 MiB at a time.  A hint
// only: if it fails, nothing changes.
inline void advise_huge_pages(void* storage, std::size_t bytes) {
    advise_whole_pages(storage, bytes, std::uintptr_t{1} << 21, MADV_HUGEPAGE);
}

// Faults in every page of a fresh buffer, in parallel.  Its first writes
// would fault the pages in one at a time anyway; once they are resident,
// the available memory shows them, and a grant that still counted them
// would count them twice and hold back later steps for nothing.
// Every page the block spans is written once, at its first byte inside the
// block: the block need not start on a page.
inline void touch_pages(void* storage, std::size_t bytes) {
    constexpr std::uintptr_t page = 4096;
    if (bytes == 0) return;
    auto* const first_byte = static_cast<unsigned char*>(storage);
    const auto begin = reinterpret_cast<std::uintptr_t>(storage);
    const std::uintptr_t first_page = begin / page;
    const std::uintptr_t pages = (begin + bytes - 1) / page - first_page + 1;
    run_whole([&] {
        task_seam::parallel_for(tbb::blocked_range<std::size_t>(0, pages, touch_pages_per_task),
                                [&](const tbb::blocked_range<std::size_t>& range) {
                                    for (std::size_t p = range.begin(); p != range.end(); ++p) {
                                        const std::uintptr_t at = std::max(begin, (first_page + p) * page);
                                        first_byte[at - begin] = 0;
                                    }
                                });
    });
}

// Asks for huge pages on a fresh buffer and faults in all its pages, in
// parallel.
inline void fault_in_huge_pages(void* storage, std::size_t bytes) {
    advise_huge_pages(storage, bytes);
    touch_pages(storage, bytes);
}

}  // namespace detail

// The copies that the parallel steps of one sort make of their ranges: one
// record for each position of the sorted range, the step of [low, high]
// using those of low..high, so that steps running at once, always on
// disjoint ranges, never share any.  Taken by the first step that asks,
// where the memory the process can still use holds it, and kept for the
// steps after it, whose ranges lie inside the first one's: the kernel
// faults its pages in once for the sort, all of them when they are taken,
// rather than once for every step.  Released with the sort.
template <typename Record>
class step_copies {
public:
    step_copies(std::uint64_t first, std::uint64_t count) : first_(first), count_(count) {}
    step_copies(const step_copies&) = delete;
    step_copies& operator=(const step_copies&) = delete;

    // Room for the records from position low on, or nullptr when the
    // memory cannot be had.
    Record* at(std::uint64_t low) {
        std::call_once(taken_, [this] { take(); });
        return records_ ? records_.get() + (low - first_) : nullptr;
    }

private:
    // The grant is held only while the copies are taken: once their pages
    // are resident the available memory counts them, and where taking them
    // fails, in the allocation or in touching the pages, nothing is kept.
    void take() {
        const detail::buffer_grant grant(count_ * sizeof(Record));
        if (!grant) return;
        try {
            std::unique_ptr<Record[]> records(new Record[count_]);
            detail::fault_in_huge_pages(records.get(), count_ * sizeof(Record));
            records_ = std::move(records);
            // Counted before the grant is given back, so that no reading
            // taken before the pages were resident passes for a fresh one.
            detail::grants_made_resident.fetch_add(1);
        } catch (const std::bad_alloc&) {
        }
    }

    std::uint64_t first_;
    std::uint64_t count_;
    std::once_flag taken_;
    std::unique_ptr<Record[]> records_;
};

}  // namespace internal

#endif  // TESSALOOM_PARTITION_MEMORY_HPP
