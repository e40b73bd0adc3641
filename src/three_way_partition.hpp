// The three-way partitioning step of the quicksort, as the quicksort calls
// it: the sequential scan, or the parallel step that computes the same
// result, as the rule chooses.  Its parts, in partition/, in the order a
// reader meets them:
//
//   tuning.hpp           every tunable, and the settings in force
//   classes.hpp          where a record stands to the pivot; class counts;
//                        what a step leaves
//   select.hpp           choosing without a branch
//   scan/                the sequential scan
//     scan.hpp             its loops
//     lanes.hpp            the vector units, and which ones the processor has
//     vector_scan.hpp      the unit that runs the scan's batches, and the
//                          parallel step's work in vectors
//     vector_batches.hpp   the batches, the same on every unit
//     vector_walk.hpp      the walk's front items in vectors (phase 5)
//     vector_tape.hpp      the tape's places merged in vectors (phase 6)
//     avx2.hpp, avx512.hpp each unit's lanes
//   whole_tasks.hpp      parallel work nothing can cut short
//   all_equivalent.hpp   ranges of records all equivalent to the pivot
//   memory.hpp           the step's memory grants, and the copies the
//                        steps of one sort share
//   workers.hpp          the threads a step can count on
//   step_rule.hpp        the choice between the scan and the parallel step
//   step_io.hpp          what a step is handed and hands on
//   parallel_step/       the parallel step, its files numbered by phase
//     parallel_step.hpp    its idea, and its phases in the order they run
//     job.hpp              the job, the plan and the walk's output
//     1_count.hpp          1. class counts per block
//     2_plan.hpp           2. where the front ends; 3. the walk's plan
//     4_part_counts.hpp    4. the parts' pivots and counting
//     5_walk.hpp,
//     5_walk_back.hpp      5. the walk, and the back items it moves
//     6_equivalent_tape.hpp  6. the queue of equivalent records
#ifndef TESSALOOM_THREE_WAY_PARTITION_HPP
#define TESSALOOM_THREE_WAY_PARTITION_HPP

#include <cstdint>
#include <new>
#include <optional>

#include "partition/all_equivalent.hpp"
#include "partition/classes.hpp"
#include "partition/memory.hpp"
#include "partition/parallel_step/parallel_step.hpp"
#include "partition/scan/scan.hpp"
#include "partition/step_io.hpp"
#include "partition/step_rule.hpp"
#include "partition/tuning.hpp"
#include "partition/whole_tasks.hpp"

namespace internal {

// Puts the records of [low, high] into the array where at says they are in
// copies, and then says they are in the array; in parallel for a large
// range, run whole as the step is, and without fail, as it also runs on the
// way out of a part of the sort that threw.
template <typename Container>
void bring_to_array(Container& array, step_copies<typename Container::value_type>& copies, std::uint64_t low,
                    std::uint64_t high, records_at& at) noexcept {
    if (at == records_at::array) return;
    detail::copy_surely(copies.at(low), high - low + 1, &array[low], parallel_partition_block * walk_chunk_blocks);
    at = records_at::array;
}

namespace detail {

// Whether the step of [low, high] is settled, every record equivalent to
// the pivot, as a parallel read finds; where the task runtime has no memory
// for the read, the scan finds out.
template <typename Container, typename Compare>
bool settled_in_parallel(const Container& array, std::uint64_t low, std::uint64_t high, Compare comp) {
    try {
        return every_record_equivalent(array, low, high, comp);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace detail

// One partitioning step of [low, high], low < high, whose records are where
// io.from says: in parallel where choose_parallel_step says so, else by the
// scan, which works in the array.  Both give the same result.  The parallel
// step may leave placing the records equivalent to the pivot to io.rest,
// and holds its memory grant there until then.  It leaves the lesser and
// greater records where io.to says if they came from the array, and in the
// array otherwise.  It leaves the range's records unchanged when its memory
// cannot be granted or an allocation fails all the same, and the scan,
// which needs no memory, does the step instead.  A large range whose
// records are all equivalent to the pivot, which the parallel step does not
// take, is found so by a parallel read and left as it is.  io.counts: as
// step_io says; left empty by the scan.  The parallel step, and the scan
// of a long range, are counted while they run, for the rule to see
// whether the cores are idle (idle_cores_take).
template <typename Container, typename Compare>
partition_bounds partition(Container& array, std::uint64_t low, std::uint64_t high, Compare comp,
                           step_copies<typename Container::value_type>& copies, step_io& io) {
    if (io.from == records_at::copy) io.to = records_at::array;
    try {
        if (auto* const copy = choose_parallel_step(array, low, high, comp, copies, io)) {
            const detail::running step(&detail::parallel_steps_running);
            if (const auto bounds = parallel_partition(array, low, high, comp, copy, io)) return *bounds;
        }
    } catch (const std::bad_alloc&) {
        // Memory ran out all the same: the scan needs none.
    }
    io.counts.clear();
    io.greater_counts.clear();
    bring_to_array(array, copies, low, high, io.from);
    if (large_enough_to_check(high - low + 1, array.size(), io.alone, io.in_play) &&
        detail::settled_in_parallel(array, low, high, comp)) {
        return partition_bounds{low, high, false, false};
    }
    const bool long_scan = high - low + 1 >= idle_cores_scan_min_records;
    const detail::running scan(long_scan ? &detail::long_scans_running : nullptr);
    return sequential_partition(array, low, high, comp);
}

}  // namespace internal

#endif  // TESSALOOM_THREE_WAY_PARTITION_HPP
