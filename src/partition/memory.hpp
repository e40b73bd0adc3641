// The memory the parallel step takes: grants that keep all steps together
// within what the process can still use, and the copies of the sorted
// range that the steps share.
#ifndef TESSALOOM_PARTITION_MEMORY_HPP
#define TESSALOOM_PARTITION_MEMORY_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <sys/mman.h>

#include "partition/tuning.hpp"
#include "partition/whole_tasks.hpp"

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

// Asks for transparent huge pages on the whole 2 MiB-aligned part of a block,
// so that first touches of a large buffer fault 2 MiB at a time.  A hint
// only: if it fails, nothing changes.
inline void advise_huge_pages(void* storage, std::size_t bytes) {
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(storage);
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Faults in every page of a fresh buffer, in parallel.  Its first writes
// would fault the pages in one at a time anyway; once they are resident,
// the available memory shows them, and a grant that still counted them
// would count them twice and hold back later steps for nothing.
inline void touch_pages(void* storage, std::size_t bytes) {
    constexpr std::size_t page = 4096;
    constexpr std::size_t pages_per_task = 512;
    auto* const first_byte = static_cast<unsigned char*>(storage);
    run_whole([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (bytes + page - 1) / page, pages_per_task),
                          [&](const tbb::blocked_range<std::size_t>& pages) {
                              for (std::size_t p = pages.begin(); p != pages.end(); ++p) first_byte[p * page] = 0;
                          });
    });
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
    void take() {
        grant_.emplace(count_ * sizeof(Record));
        if (!*grant_) return;
        try {
            records_.reset(new Record[count_]);
            detail::advise_huge_pages(records_.get(), count_ * sizeof(Record));
            detail::touch_pages(records_.get(), count_ * sizeof(Record));
            // Resident now: the available memory counts them.
            grant_.reset();
        } catch (const std::bad_alloc&) {
        }
    }

    std::uint64_t first_;
    std::uint64_t count_;
    std::once_flag taken_;
    std::optional<detail::buffer_grant> grant_;
    std::unique_ptr<Record[]> records_;
};

}  // namespace internal

#endif  // TESSALOOM_PARTITION_MEMORY_HPP
