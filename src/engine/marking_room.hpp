// Room for the marking beside the step's copies.  Where keys take many
// values, a run starts on nearly every page of the boundary-index vector:
// the marking writes all of them, 8 bytes a record, while the copies that
// the key sort took hold 4 more, kept for the run sorts.  Then the copies
// give back their pages beside run starts, which the run sorts, short
// runs, hardly need, and the two together stay within the stable sort's
// memory.
#ifndef TESSALOOM_ENGINE_MARKING_ROOM_HPP
#define TESSALOOM_ENGINE_MARKING_ROOM_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include <tbb/blocked_range.h>

#include "engine/boundary_vector.hpp"
#include "partition/memory.hpp"
#include "partition/tuning.hpp"
#include "partition/whole_tasks.hpp"
#include "task_seam.hpp"

namespace internal::detail {

// Entries of the boundary-index vector on one of its pages, whose storage
// starts on a page.
constexpr std::uint64_t entries_per_boundary_page = boundary_page_bytes / sizeof(std::size_t);

// Whether a run starts at a record of [low, end), other than the array's
// first, in an array sorted by key: whether the marking writes one of
// pv[low..end-1].  Sorted, the keys differ there only if they differ
// between the record before low, or low itself for the first, and end - 1.
template <typename Container, typename CompareKey>
bool run_starts_in(const Container& array, std::uint64_t low, std::uint64_t end, const CompareKey& comp_key) {
    return comp_key(array[low == 0 ? 0 : low - 1], array[end - 1]);
}

// Whether a run starts on one of the pages of the boundary-index vector
// that hold pv[low..end-1].
template <typename Container, typename CompareKey>
bool run_starts_on_pages_of(const Container& array, std::uint64_t low, std::uint64_t end,
                            const CompareKey& comp_key) {
    const std::uint64_t page_low = low / entries_per_boundary_page * entries_per_boundary_page;
    const std::uint64_t page_end =
        std::min<std::uint64_t>(array.size(), (end + entries_per_boundary_page - 1) / entries_per_boundary_page *
                                                  entries_per_boundary_page);
    return run_starts_in(array, page_low, page_end, comp_key);
}

// The pages of the boundary-index vector that the marking will write, of
// an array sorted by key: two records read a page, in parallel.
template <typename Container, typename CompareKey>
std::uint64_t boundary_pages_to_mark(const Container& array, const CompareKey& comp_key) {
    const std::uint64_t pages = (array.size() + entries_per_boundary_page - 1) / entries_per_boundary_page;
    std::atomic<std::uint64_t> marked{0};
    run_whole([&] {
        task_seam::parallel_for(tbb::blocked_range<std::uint64_t>(0, pages, copies_pages_per_task),
                                [&](const tbb::blocked_range<std::uint64_t>& range) {
                                    std::uint64_t in_range = 0;
                                    for (std::uint64_t p = range.begin(); p != range.end(); ++p) {
                                        const std::uint64_t low = p * entries_per_boundary_page;
                                        const std::uint64_t end =
                                            std::min<std::uint64_t>(array.size(), low + entries_per_boundary_page);
                                        in_range += run_starts_in(array, low, end, comp_key);
                                    }
                                    marked.fetch_add(in_range, std::memory_order_relaxed);
                                });
    });
    return marked.load();
}

// After the key sort, before the marking: where the pages the marking will
// write, the copies and the tape's ring kept would hold more than
// budget_bytes together, the ring is given back, and the copies give back
// every page whose records share a page of the boundary-index vector with
// a run start.  Each record then holds at most its 8 bytes of the vector
// or its 4 of copies, never both.  The run sorts that need copies, those of
// long runs, find them resident inside their runs, and fault in again the
// pages at their ends.  Where the task runtime cannot run this, the sort
// goes on with the copies as they are.
template <typename Container, typename CompareKey>
void make_room_for_the_marks(const Container& array, step_copies<typename Container::value_type>& copies,
                             const CompareKey& comp_key, std::uint64_t budget_bytes) {
    const std::uint64_t copies_bytes = copies.taken_bytes();
    if (copies_bytes == 0) return;
    try {
        const std::uint64_t marked_bytes = boundary_pages_to_mark(array, comp_key) * boundary_page_bytes;
        const std::uint64_t ring_bytes = tape_ring_kept().resident_bytes();
        if (copies_bytes + marked_bytes + ring_bytes <= budget_bytes) return;
        tape_ring_kept().release();
        copies.give_back_pages_of([&](std::uint64_t low, std::uint64_t end) {
            return run_starts_on_pages_of(array, low, end, comp_key);
        });
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace internal::detail

#endif  // TESSALOOM_ENGINE_MARKING_ROOM_HPP
