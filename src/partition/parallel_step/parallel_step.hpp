// The parallel partitioning step: the sequential scan's result, record for
// record, computed on many cores.  docs/parallel-step.md explains it with
// an example worked by hand; in short:
//
// The scan examines each position low+1..high once, in an order fixed by
// the records' classes alone: from the front, and after each greater
// record from the back, for as long as the records there are greater too.
// Cut the back, read from high down, into segments that each end at their
// first record that is not greater: the s-th greater record met at the
// front is followed by segment s.  Front and back meet at x0 = high - (the
// number of greater records), or one further when the record at x0 + 1 is
// greater (the last segment is then cut short).  Lesser records end at low,
// low+1, ... in examined order, greater ones at high, high-1, ..., each
// greater back record one place below where it stood and the greater front
// record that opens segment s at the segment's top place.  The records
// equivalent to the pivot end as equivalent_tape resolves them.  So the
// class counts of blocks tell every chunk of the front where its records
// go, and the chunks are walked in parallel.
//
// The phases, in the order the step runs them, each in the file numbered
// by it (2 and 3 share one):
//   1. count the classes per block, copying the range where the walk is to
//      write over it, unless the step before counted them    (1_count.hpp)
//   2. find where the front ends                              (2_plan.hpp)
//   3. plan the front's chunks, and where in the back their segments
//      start                                                  (2_plan.hpp)
//   4. find the parts' pivots, to count each part's classes for its own
//      step as the walk writes them                    (4_part_counts.hpp)
//   5. walk the chunks, writing lesser and greater records to their places
//      and listing the equivalent ones     (5_walk.hpp, 5_walk_back.hpp)
//   6. resolve the tape of equivalent records into the final queue, left
//      to the step's rest                          (6_equivalent_tape.hpp)
#ifndef TESSALOOM_PARTITION_PARALLEL_STEP_PARALLEL_STEP_HPP
#define TESSALOOM_PARTITION_PARALLEL_STEP_PARALLEL_STEP_HPP

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <tbb/parallel_invoke.h>

#include "partition/parallel_step/1_count.hpp"
#include "partition/parallel_step/6_equivalent_tape.hpp"
#include "partition/parallel_step/job.hpp"
#include "partition/parallel_step/4_part_counts.hpp"
#include "partition/memory.hpp"
#include "partition/parallel_step/2_plan.hpp"
#include "partition/step_io.hpp"
#include "partition/step_rule.hpp"
#include "partition/parallel_step/5_walk.hpp"
#include "partition/whole_tasks.hpp"
#include "task_seam.hpp"

namespace internal {
namespace detail {

// The phases of parallel_partition, as it describes them.
template <typename Container, typename Compare>
std::optional<partition_bounds> partition_in_phases(Container& array, std::uint64_t low, std::uint64_t high,
                                                    Compare comp, typename Container::value_type* copy,
                                                    step_io& io, std::uint64_t block) {
    using record = typename Container::value_type;
    using job_type = partition_job<record, Compare>;
    record* const in_array = &array[low];
    const record* const original = io.from == records_at::array ? in_array : copy;
    // The walk reads the range where it does not write, so where it writes
    // over the records themselves it reads a copy of them made as they are
    // counted.
    const bool over_original = io.from == io.to;
    const job_type job{over_original ? copy : original, low, high, original[0], comp, block};

    // Phase 1, unless the step before counted every block.  The reading of
    // the available memory for the tape's grant is taken meanwhile: it reads
    // files of the kernel's for 100-200 us, which on the step's own path
    // held up every step of a sort of millions of records.  The reading
    // keeps its own failure until the count is done: thrown inside the
    // invoke, it would cancel the count and could hide the comparison's
    // exception behind a std::bad_alloc, which stands the step back for
    // the scan.
    block_counts per_block;
    memory_reading reading;
    std::exception_ptr reading_failed;
    task_seam::request();
    tbb::parallel_invoke([&] { per_block = counts_of_blocks(job, original, over_original ? copy : nullptr, io); },
                         [&]() noexcept {
                             try {
                                 reading = read_available_memory();
                             } catch (...) {
                                 reading_failed = std::current_exception();
                             }
                         });
    if (reading_failed) std::rethrow_exception(reading_failed);
    const class_counts total = sum_of(per_block);
    auto grant = tape_grant<record>(total, still_available(reading));
    if (!grant) return std::nullopt;

    // Phases 2 and 3.
    walk_plan plan = plan_front(job, per_block, front_end(job, total));
    plan_back(job, per_block, plan);

    // Everything that can fail before the walk, so that nothing has moved
    // when it does: the tape and the rest's task (phase 6), and phase 4.
    // The equivalent records are listed where the queue goes among the
    // placed records, which the walk leaves free, and the tape rotates its
    // stretches in the same places of the records the step leaves behind,
    // which the parts' steps do not touch either.
    record* const placed = io.to == records_at::array ? in_array : copy;
    record* const left_behind = placed == in_array ? copy : in_array;
    auto tape = std::make_shared<equivalent_tape<record>>(total.equivalent + 1, 1 + total.not_greater(),
                                                          placed + total.less, left_behind + total.less);
    record* const queue_place = in_array + total.less;
    std::function<void()> place_queue = [tape, queue_place] { tape->copy_queue_to(queue_place); };
    // A step writes over its own records only where its parts stay in the
    // array too, and their steps, doing the same, count for themselves.
    // The parts' steps are weighed against what this one leaves in play.
    const std::uint64_t in_play = in_play_after(io.in_play, total.equivalent);
    std::optional<part_counting<job_type>> lesser_part =
        over_original ? std::nullopt
                      : lesser_part_counting(job, per_block, plan, total, placed, array.size(), in_play, io.alone);
    std::optional<part_counting<job_type>> greater_part =
        over_original ? std::nullopt
                      : greater_part_counting(job, plan, total, placed, array.size(), in_play, io.alone);

    // Phase 5.
    try {
        walk(job, plan, walk_output<record>{placed, tape->push_bits(), placed + total.less},
             parts_counting<job_type>{lesser_part ? &*lesser_part : nullptr, greater_part ? &*greater_part : nullptr});
    } catch (...) {
        // The walk has written part of the range when an allocation in it
        // fails, or the comparison throws.  Where that was the records
        // themselves, they are put back as they were.
        if (over_original) copy_surely(copy, high - low + 1, placed, block);
        throw;
    }
    if (lesser_part) io.counts = lesser_part->finish();
    if (greater_part) io.greater_counts = greater_part->finish();
    // A queue of more than the share that steps with fewer workers allow,
    // an eighth, as few keys give, is placed before the parts' steps start:
    // its tape then never holds its memory beside the tapes of the steps
    // below, which with three tapes of a quarter of their ranges would take
    // the sort past 8 bytes per record.  Such a tape keeps the cores busy by
    // itself.
    const bool long_queue = !equivalents_within(total, parallel_partition_max_equivalent_sixteenths);
    io.rest.leave(std::move(place_queue), std::move(grant), long_queue);
    return partition_bounds{low + total.less, high - total.greater, total.less > 0, total.greater > 0, io.to};
}

}  // namespace detail

// The same step as sequential_partition, with the same result record for
// record, computed in parallel; for large ranges.  copy: room for the
// range's records, copy[0] for the one at low.  The range's records are
// taken from where io.from says and its lesser and greater records are left
// where io.to says, not both in the copy; the equivalent ones always go to
// the array, placed by io.rest, which this leaves to do.  io.counts: as
// step_io says.  Extra memory beside the copy: the tape's, 5 bytes for
// each record equivalent to the pivot (the ring their order is resolved
// in) and a bit for each that is not greater (which tape places they
// take), until the rest has run, under a grant that the rest holds.
// Where the grant cannot be had, returns nothing once the classes are
// counted, with the records unchanged where they were.  If the
// step throws, so are they; where it reads the copy, the array's range may
// be overwritten.
template <typename Container, typename Compare>
std::optional<partition_bounds> parallel_partition(Container& array, std::uint64_t low, std::uint64_t high,
                                                   Compare comp, typename Container::value_type* copy,
                                                   step_io& io, std::uint64_t block = parallel_partition_block) {
    // Run whole, so isolated too: a thread that waited for the last pieces
    // of a phase and took another part of the sort held up the step, and
    // every step below it (docs/tuning.md).
    std::optional<partition_bounds> bounds;
    detail::run_whole([&] { bounds = detail::partition_in_phases(array, low, high, comp, copy, io, block); });
    return bounds;
}

}  // namespace internal

#endif  // TESSALOOM_PARTITION_PARALLEL_STEP_PARALLEL_STEP_HPP
