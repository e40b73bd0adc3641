// Ranges whose records are all equivalent to their pivot, found in
// parallel: a range of one key for the key sort, of one value for a run
// sort.  The scan settles such a range without moving a record, but in a
// pass on one core; the parallel step does not take it, as its tape would
// hold every record.
#ifndef TESSALOOM_PARTITION_ALL_EQUIVALENT_HPP
#define TESSALOOM_PARTITION_ALL_EQUIVALENT_HPP

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <tbb/blocked_range.h>

#include "partition/classes.hpp"
#include "partition/tuning.hpp"
#include "partition/whole_tasks.hpp"
#include "task_seam.hpp"

namespace internal::detail {

// Whether every record of [low, high] is equivalent to the pivot
// array[low], read in parallel pieces that stop as soon as any piece has
// found one that is not.  A comparison's exception comes through, as do
// the task runtime's.
template <typename Container, typename Compare>
bool every_record_equivalent(const Container& array, std::uint64_t low, std::uint64_t high, Compare comp) {
    using record = typename Container::value_type;
    const record* const records = &array[low];
    const record pivot = records[0];
    std::atomic<bool> other_found{false};
    run_whole([&] {
        task_seam::parallel_for(
            tbb::blocked_range<std::uint64_t>(1, high - low + 1, equivalence_check_records),
            [&](const tbb::blocked_range<std::uint64_t>& range) {
                for (std::uint64_t first = range.begin(); first < range.end(); first += equivalence_check_records) {
                    if (other_found.load(std::memory_order_relaxed)) return;
                    const std::uint64_t last = std::min(range.end(), first + equivalence_check_records);
                    // A 32-bit sum of the two comparisons, which both
                    // compilers vectorise: a 64-bit sum, or one of the
                    // class, took up to twice as long.
                    std::uint32_t others = 0;
                    for (std::uint64_t i = first; i < last; ++i) {
                        const record item = record_for_vectors(records, i);
                        others += static_cast<std::uint32_t>(comp(item, pivot)) |
                                  static_cast<std::uint32_t>(comp(pivot, item));
                    }
                    if (others != 0) other_found.store(true, std::memory_order_relaxed);
                }
            });
    });
    return !other_found.load();
}

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_ALL_EQUIVALENT_HPP
