// The stable sort: parallel_stable_sort, its five stages in the order they
// run, and what it costs in memory.  The key sort and the run sorts are the
// quicksort (quicksort.hpp); the marking of run starts is the device step
// (device_step.hpp), into the boundary-index vector (boundary_vector.hpp).
#ifndef TESSALOOM_ENGINE_PIPELINE_HPP
#define TESSALOOM_ENGINE_PIPELINE_HPP

#include <cstddef>
#include <cstdint>
#include <utility>

#include <CL/sycl.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "dpstd.hpp"
#include "engine/boundary_vector.hpp"
#include "engine/device_step.hpp"
#include "engine/marking_room.hpp"
#include "engine/quicksort.hpp"
#include "partition/memory.hpp"
#include "partition/whole_tasks.hpp"
#include "task_seam.hpp"

namespace internal {

// The most extra resident memory the stable sort holds at its peak, per
// record of the array, all its buffers together: the boundary-index
// vector's touched pages, the compaction's temporary and the partition's
// buffers.  Callers that check a run's memory before it starts count this.
constexpr std::uint64_t stable_sort_extra_bytes_per_record = 8;

// The stages of the stable sort, in the order they run.
enum class stable_sort_stage { alloc, key_sort, mark, compact, runs };

// Stage observer that does nothing: the stable sort as the drivers run it.
struct ignore_stages {
    void operator()(stable_sort_stage) const {}
};

namespace detail {

// The five stages, defined below the entry that runs them.
template <typename Container, typename CompareKey, typename CompareValue, typename StageObserver>
void stable_sort_stages(Container& array, cl::sycl::queue& device_queue, CompareKey comp_key,
                        CompareValue comp_value, StageObserver& stage_done);

}  // namespace detail

// Sorts array by comp_key and, within each run of records equivalent under
// comp_key, by comp_value; both comparators are strict weak orderings, and
// comp_key must be callable in SYCL device code.  Five stages, each finished
// before the next: the key sort, the marking of run starts on the device, the
// compaction of the marks into the list of run starts, the appending of the
// end of the last run, and the parallel sort of every run by value.
// stage_done(stage) is called as each stage ends (creating the boundary-index
// vector counts as a stage of its own, the appending as part of compaction),
// so that a benchmark can time them.
template <typename Container, typename CompareKey, typename CompareValue, typename StageObserver>
void parallel_stable_sort(Container& array, cl::sycl::queue device_queue, CompareKey comp_key,
                          CompareValue comp_value, StageObserver stage_done) {
    // Fewer than two records are already in order, and the device step needs
    // at least one adjacent pair.
    if (array.size() < 2) return;
    // Run whole: called from a task whose group is cancelled, the stages'
    // loops would otherwise return as if done, and the runs be sorted by
    // value across keys.
    detail::run_whole([&] { detail::stable_sort_stages(array, device_queue, comp_key, comp_value, stage_done); });
}

template <typename Container, typename CompareKey, typename CompareValue>
void parallel_stable_sort(Container& array, cl::sycl::queue device_queue, CompareKey comp_key,
                          CompareValue comp_value) {
    parallel_stable_sort(array, std::move(device_queue), comp_key, comp_value, ignore_stages{});
}

namespace detail {

// The five stages of parallel_stable_sort, on an array of at least two
// records.
template <typename Container, typename CompareKey, typename CompareValue, typename StageObserver>
void stable_sort_stages(Container& array, cl::sycl::queue& device_queue, CompareKey comp_key,
                        CompareValue comp_value, StageObserver& stage_done) {
    boundary_vector pv;
    pv.resize(array.size());
    pv[0] = 0;
    // Room for a copy of every record, which the parallel steps of the key
    // sort and of the run sorts share, the run sorts' ranges being
    // disjoint: taken once, by the first step that asks, from the copies the
    // last stable sort kept, and kept for the next.
    step_copies<typename Container::value_type> copies(0, array.size(), true);
    stage_done(stable_sort_stage::alloc);

    tbb::task_group key_sort;
    task_seam::run(key_sort, [&] { parallel_sort(array, 0, array.size(), comp_key, copies); });
    key_sort.wait();
    stage_done(stable_sort_stage::key_sort);

    make_room_for_the_marks(array, copies, comp_key,
                            stable_sort_extra_bytes_per_record * array.size() * marks_beside_copies_eighths / 8);
    mark_key_boundaries(array, pv, device_queue, comp_key);
    detail::read_fresh_boundary_storage_in_huge_pages(pv.data());
    stage_done(stable_sort_stage::mark);

    // pv[0] = 0 is the first run start and stays outside the range; every
    // other 0 marks "no run starts here".  A predicate that cannot throw
    // lets the oneTBB compaction keep few run starts in place, rather than
    // in a buffer beside pv, whose pages are all resident where keys are
    // dense.
    const auto run_starts_end = dpstd::remove_if(dpstd::execution::par_unseq, pv.begin() + 1, pv.end(),
                                                 [](std::size_t entry) noexcept { return entry == 0; });
    pv.resize(static_cast<std::size_t>(run_starts_end - pv.begin()));
    pv.push_back(array.size());
    // The pages the marking wrote past the run starts stay until pv is
    // released: given back now, with the mappings of the pages around
    // them, the next sort's compaction would fault all of those in again.
    // They are resident by now anyway, in place of the copies' pages
    // beside them where those would have held too much.
    stage_done(stable_sort_stage::compact);

    task_seam::parallel_for(
        tbb::blocked_range<std::size_t>(0, pv.size() - 1, 1),
        [&array, &pv, &comp_value, &copies](const tbb::blocked_range<std::size_t>& runs) {
            for (std::size_t i = runs.begin(); i != runs.end(); ++i) {
                parallel_sort(array, pv[i], pv[i + 1], comp_value, copies);
            }
        },
        tbb::auto_partitioner());
    stage_done(stable_sort_stage::runs);
}

}  // namespace detail

}  // namespace internal

#endif  // TESSALOOM_ENGINE_PIPELINE_HPP
