// The three-way task-parallel quicksort: qsort3w and parallel_sort, and the
// counter depth of their partitioning steps.  Each step is the partition
// of three_way_partition.hpp.
#ifndef TESSALOOM_ENGINE_QUICKSORT_HPP
#define TESSALOOM_ENGINE_QUICKSORT_HPP

#include <atomic>
#include <cstdint>
#include <utility>

#include <tbb/task_group.h>

#include "task_seam.hpp"
#include "three_way_partition.hpp"

namespace internal {

// Partition counter: reset by every parallel_sort call and raised by the
// partitioning steps of each sort as it ends.  After a single sort it holds
// that sort's steps.  The run sorts of a stable sort overlap, and each
// resets it as it starts: afterwards it holds the steps of the sorts that
// ended after the last reset, which depends on how they were scheduled.  The
// updates are atomic so that no step of those is lost; nothing is ordered
// by the counter.
inline std::atomic<std::uint64_t> depth{0};

namespace detail {

// The partitioning steps of one sort, counted by its tasks and added to depth
// once, as the sort ends, also when it throws.  The run sorts of a stable
// sort run by the dozen at once, each taking hundreds of steps of a few
// records; raised step by step, depth's cache line went from core to core
// and took a third of their time.  Nothing reads depth before the sorts
// have returned, and a sort's count arrives whole, as if its steps had all
// been taken as it ended: one of the orders in which the steps of sorts that
// run at once may fall.  Its own cache line, as the sort's tasks raise it.
class alignas(64) step_count {
public:
    step_count() = default;
    step_count(const step_count&) = delete;
    step_count& operator=(const step_count&) = delete;
    ~step_count() {
        const std::uint64_t steps = steps_.load(std::memory_order_relaxed);
        if (steps != 0) depth.fetch_add(steps, std::memory_order_relaxed);
    }

    void raise() { steps_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> steps_{0};
};

// The partitioning steps of the closed range [low, high] and of its parts,
// without nesting: of the two parts of a step, the greater one is handed to
// pending as a task of its own when the lesser one is sorted here too, and
// the loop goes on with the other.  A chain of steps that each leave one
// part, as descending input gives, so stays on one thread and in its cache.
// The range starts in the array.  The part the loop goes on with stays
// where its step left it, with the counts that step made for it, so that
// the next step reads it once, as the nested steps do; a part handed to
// pending goes to the array first, as a task that is never started, when
// another throws, leaves its range as it is.  first_alone: whether nothing
// else of the sort runs beside the first step; the steps after it are
// alone for as long as each leaves one part.  first_in_play: the first
// step's in_play, as step_io says; each step hands on what it leaves
// (in_play_after).
template <typename Container, typename Compare>
struct unnested_steps {
    Container* array;
    step_copies<typename Container::value_type>* copies;
    step_count* steps;
    tbb::task_group* pending;
    Compare comp;
    std::uint64_t first_low;
    std::uint64_t first_high;
    bool first_alone;
    std::uint64_t first_in_play;

    void operator()() const {
        std::uint64_t low = first_low;
        std::uint64_t high = first_high;
        records_at at = records_at::array;
        try {
            walk_the_chain(low, high, at);
        } catch (...) {
            bring_to_array(*array, *copies, low, high, at);
            throw;
        }
        bring_to_array(*array, *copies, low, high, at);
    }

    // The loop's steps.  [low, high] and at: the range the loop holds and
    // where its records are, kept true as the loop goes on, also when it
    // throws.  On return the range holds at most one record, or only
    // records equivalent to the last step's pivot, in the array.
    void walk_the_chain(std::uint64_t& low, std::uint64_t& high, records_at& at) const {
        bool alone = first_alone;
        std::uint64_t in_play = first_in_play;
        block_counts counts;
        while (low < high) {
            steps->raise();
            step_io io{at, records_at::copy, std::move(counts), alone, in_play};
            const partition_bounds bounds = partition(*array, low, high, comp, *copies, io);
            io.rest.run();
            in_play = in_play_after(in_play, bounds.gt - bounds.lt + 1);
            const bool lesser_part = bounds.lesser_part(low);
            const bool greater_part = bounds.greater_part(high);
            const std::uint64_t greater_low = bounds.gt + 1;
            const std::uint64_t greater_high = high;
            at = bounds.parts;
            if (lesser_part) {
                high = bounds.lt - 1;
                counts = std::move(io.counts);
            } else if (greater_part) {
                low = greater_low;
                counts = std::move(io.greater_counts);
            } else {
                at = records_at::array;  // the range is all equivalent records, placed in the array
                return;
            }
            if (lesser_part && greater_part) {
                alone = false;
                records_at greater_at = bounds.parts;
                bring_to_array(*array, *copies, greater_low, greater_high, greater_at);
                task_seam::run(*pending, unnested_steps{array, copies, steps, pending, comp, greater_low,
                                                        greater_high, false, in_play});
            }
        }
    }
};

// Runs the lesser and the greater part of a step, and what the step left to
// do, as tasks of one group, and waits for them.  What the step left to do
// is done before this returns, also when a task throws or cannot be
// started, or the group is cancelled from outside before it starts: the
// records it places are in no other task's hands.
template <typename Lesser, typename Greater>
void run_parts(step_rest& rest, const Lesser& lesser, const Greater& greater) {
    try {
        tbb::task_group parts;
        if (rest) task_seam::run(parts, [&rest] { rest.run(); });
        task_seam::run(parts, lesser);
        task_seam::run(parts, greater);
        parts.wait();
    } catch (...) {
        rest.run();
        throw;
    }
    rest.run();
}

// Sorts the closed range [low, high] as qsort3w does, step for step on the
// same ranges, so with the same result and the same count in depth; but all
// its steps are tasks of one group, waited for once here, so the stack stays
// one step deep for any input.
template <typename Container, typename Compare>
void sort_without_nesting(Container& array, step_copies<typename Container::value_type>& copies, step_count& steps,
                          std::uint64_t low, std::uint64_t high, Compare comp, bool alone, std::uint64_t in_play) {
    tbb::task_group pending;
    task_seam::run(pending, unnested_steps<Container, Compare>{&array, &copies, &steps, &pending, comp, low, high,
                                                               alone, in_play});
    pending.wait();
}

// qsort3w's steps of [low, high] and of its parts, the parallel ones making
// their copies in copies.  at says where the range's records are, and is
// set to the array as soon as none of them are left in copies but in the
// hands of the range's parts.  On return, and when this throws, every
// record of the range is in the array: the records of a part that threw,
// or was never started, are put back from copies.  counts: the class counts
// of the range's blocks where the step before counted them, else empty.
// nesting counts the calls this one runs inside; past max_nesting the rest
// of the range is sorted without nesting deeper.  alone: whether nothing
// else of the sort runs beside this range's steps, and in_play: as step_io
// says.
template <typename Container, typename Compare>
void quicksort_steps(Container& array, step_copies<typename Container::value_type>& copies, step_count& steps,
                     std::uint64_t low, std::uint64_t high, Compare comp, unsigned nesting, records_at& at,
                     block_counts counts, bool alone, std::uint64_t in_play) {
    if (nesting >= max_nesting) {
        bring_to_array(array, copies, low, high, at);
        sort_without_nesting(array, copies, steps, low, high, comp, alone, in_play);
        return;
    }
    if (low >= high) {
        bring_to_array(array, copies, low, high, at);
        return;
    }
    steps.raise();
    // Only parallel_sort on an empty array gets here, with high wrapped around.
    if (array.empty()) return;

    // The parts may stay in the copies, where the records come from the array.
    step_io io{at, records_at::copy, std::move(counts), alone, in_play};
    const partition_bounds bounds = partition(array, low, high, comp, copies, io);
    at = records_at::array;
    const std::uint64_t parts_in_play = in_play_after(in_play, bounds.gt - bounds.lt + 1);
    records_at lesser_at = bounds.parts;
    records_at greater_at = bounds.parts;
    const bool lesser = bounds.lesser_part(low);
    const bool greater = bounds.greater_part(high);
    const bool part_alone = alone && !(lesser && greater);
    // A part whose sort threw, or was never started, the group cancelled
    // by a throw elsewhere, may have left its records in copies.
    auto bring_parts_back = [&] {
        if (lesser) bring_to_array(array, copies, low, bounds.lt - 1, lesser_at);
        if (greater) bring_to_array(array, copies, bounds.gt + 1, high, greater_at);
    };
    auto sort_lesser = [&] {
        if (lesser)
            quicksort_steps(array, copies, steps, low, bounds.lt - 1, comp, nesting + 1, lesser_at,
                            std::move(io.counts), part_alone, parts_in_play);
    };
    auto sort_greater = [&] {
        if (greater)
            quicksort_steps(array, copies, steps, bounds.gt + 1, high, comp, nesting + 1, greater_at,
                            std::move(io.greater_counts), part_alone, parts_in_play);
    };
    try {
        if (io.rest.before_parts()) io.rest.run();
        // A small range's parts are sorted on this thread, one after the
        // other: the same steps, without tasks that would cost more than
        // the steps themselves.
        if (high - low < parallel_parts_min_records) {
            io.rest.run();
            sort_lesser();
            sort_greater();
        } else {
            run_parts(io.rest, sort_lesser, sort_greater);
        }
    } catch (...) {
        bring_parts_back();
        throw;
    }
    bring_parts_back();
}

}  // namespace detail

// Sorts the closed range [low, high] of array by comp with a three-way
// quicksort: one partitioning step splits the range around its first record
// into lesser, equivalent and greater records, then the lesser and the
// greater part are sorted as two parallel tasks (below
// parallel_parts_min_records, one after the other).  Not stable.  Every step
// settles one equivalence class of comp, so a range holding k classes takes
// at most k steps.  A sort of the whole array has every thread, and so has
// a chain of steps that each leave one part from there.  copies: where the
// parallel steps copy the range's records, one for each of its positions;
// sorts that run at once on disjoint ranges may share them.
template <typename Container, typename Compare>
void qsort3w(Container& array, std::uint64_t low, std::uint64_t high, Compare comp,
             step_copies<typename Container::value_type>& copies) {
    detail::step_count steps;
    records_at at = records_at::array;
    const bool whole_array = low == 0 && high + 1 == array.size();
    // A sort of part of the array, as a run sort is, counts the whole
    // array in play too: other sorts may run beside it, on the rest.
    // Counted, its ranges can be taken to the step by idle cores, as the
    // last ranges of the run sorts of few keys are.
    detail::quicksort_steps(array, copies, steps, low, high, comp, 0, at, {}, whole_array, array.size());
}

// The same with copies of its own, which a sort of a whole array takes
// from those the last one kept, and keeps for the next.
template <typename Container, typename Compare>
void qsort3w(Container& array, std::uint64_t low, std::uint64_t high, Compare comp) {
    const bool whole_array = low == 0 && high + 1 == array.size();
    step_copies<typename Container::value_type> copies(low, high - low + 1, whole_array);
    qsort3w(array, low, high, comp, copies);
}

namespace detail {

// Resets depth and runs sort, which sorts one range, as the one task of a
// group in a context of its own, and waits for it: called from a task whose
// group is cancelled, as a sibling that throws cancels it, a group bound to
// that one would start none of the sort's tasks and return as if the range
// were sorted.
template <typename Sort>
void run_sort_isolated(const Sort& sort) {
    depth.store(0);
    tbb::task_group_context own(tbb::task_group_context::isolated);
    tbb::task_group group(own);
    task_seam::run(group, sort);
    group.wait();
}

}  // namespace detail

// Sorts the half-open range [start, end) of array by comp and resets depth
// first.  start < end <= array.size(), or start == end == 0 on an empty array
// (depth then reads 1), or start == end > 0 (nothing happens, depth reads 0).
template <typename Container, typename Compare>
void parallel_sort(Container& array, std::uint64_t start, std::uint64_t end, Compare comp) {
    detail::run_sort_isolated([&] { qsort3w(array, start, end - 1, comp); });
}

// The same with the copies given, as qsort3w's.
template <typename Container, typename Compare>
void parallel_sort(Container& array, std::uint64_t start, std::uint64_t end, Compare comp,
                   step_copies<typename Container::value_type>& copies) {
    detail::run_sort_isolated([&] { qsort3w(array, start, end - 1, comp, copies); });
}

}  // namespace internal

#endif  // TESSALOOM_ENGINE_QUICKSORT_HPP
