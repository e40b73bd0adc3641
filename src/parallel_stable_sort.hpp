// Sorting engine: a three-way task-parallel quicksort and the stable sort
// pipeline built on it, with its SYCL device step.
#ifndef TESSALOOM_PARALLEL_STABLE_SORT_HPP
#define TESSALOOM_PARALLEL_STABLE_SORT_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <CL/sycl.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "dpstd.hpp"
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

// --- quicksort -----------------------------------------------------------------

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
template <typename Container, typename Compare>
struct unnested_steps {
    Container* array;
    step_copies<typename Container::value_type>* copies;
    step_count* steps;
    tbb::task_group* pending;
    Compare comp;
    std::uint64_t first_low;
    std::uint64_t first_high;

    void operator()() const {
        std::uint64_t low = first_low;
        std::uint64_t high = first_high;
        while (low < high) {
            steps->raise();
            // Its parts stay in the array: a task of pending that is never
            // started, when another throws, leaves its range as it is.
            step_io io{records_at::array, records_at::array};
            const partition_bounds bounds = partition(*array, low, high, comp, *copies, io);
            io.rest.run();
            const bool lesser_part = bounds.lesser_part(low);
            const bool greater_part = bounds.greater_part(high);
            if (lesser_part && greater_part) {
                task_seam::run(*pending, unnested_steps{array, copies, steps, pending, comp, bounds.gt + 1, high});
            }
            if (lesser_part) {
                high = bounds.lt - 1;
            } else if (greater_part) {
                low = bounds.gt + 1;
            } else {
                return;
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
                          std::uint64_t low, std::uint64_t high, Compare comp) {
    tbb::task_group pending;
    task_seam::run(pending, unnested_steps<Container, Compare>{&array, &copies, &steps, &pending, comp, low, high});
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
// of the range is sorted without nesting deeper.
template <typename Container, typename Compare>
void quicksort_steps(Container& array, step_copies<typename Container::value_type>& copies, step_count& steps,
                     std::uint64_t low, std::uint64_t high, Compare comp, unsigned nesting, records_at& at,
                     block_counts counts) {
    if (nesting >= max_nesting) {
        bring_to_array(array, copies, low, high, at);
        sort_without_nesting(array, copies, steps, low, high, comp);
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
    step_io io{at, records_at::copy, std::move(counts)};
    const partition_bounds bounds = partition(array, low, high, comp, copies, io);
    at = records_at::array;
    records_at lesser_at = bounds.parts;
    records_at greater_at = bounds.parts;
    const bool lesser = bounds.lesser_part(low);
    const bool greater = bounds.greater_part(high);
    // A part whose sort threw, or was never started, the group cancelled
    // by a throw elsewhere, may have left its records in copies.
    auto bring_parts_back = [&] {
        if (lesser) bring_to_array(array, copies, low, bounds.lt - 1, lesser_at);
        if (greater) bring_to_array(array, copies, bounds.gt + 1, high, greater_at);
    };
    auto sort_lesser = [&] {
        if (lesser)
            quicksort_steps(array, copies, steps, low, bounds.lt - 1, comp, nesting + 1, lesser_at,
                            std::move(io.counts));
    };
    auto sort_greater = [&] {
        if (greater) quicksort_steps(array, copies, steps, bounds.gt + 1, high, comp, nesting + 1, greater_at, {});
    };
    try {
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
// at most k steps.
template <typename Container, typename Compare>
void qsort3w(Container& array, std::uint64_t low, std::uint64_t high, Compare comp) {
    step_copies<typename Container::value_type> copies(low, high - low + 1);
    detail::step_count steps;
    records_at at = records_at::array;
    detail::quicksort_steps(array, copies, steps, low, high, comp, 0, at, {});
}

// Sorts the half-open range [start, end) of array by comp and resets depth
// first.  start < end <= array.size(), or start == end == 0 on an empty array
// (depth then reads 1), or start == end > 0 (nothing happens, depth reads 0).
// The sort's tasks run in a context of their own: called from a task whose
// group is cancelled, as a sibling that throws cancels it, a group bound to
// that one would start none of them and return as if the range were sorted.
template <typename Container, typename Compare>
void parallel_sort(Container& array, std::uint64_t start, std::uint64_t end, Compare comp) {
    depth.store(0);
    tbb::task_group_context own(tbb::task_group_context::isolated);
    tbb::task_group sort(own);
    task_seam::run(sort, [&] { qsort3w(array, start, end - 1, comp); });
    sort.wait();
}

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

// The most work-items the device step submits one kernel with: some SYCL
// implementations refuse ranges beyond the largest int, so a larger array is
// marked by several submissions of the kernel, one after another.
constexpr std::size_t max_work_items_per_kernel = std::numeric_limits<int>::max();

// Device step of the stable sort: for an array already sorted by comp_key,
// with pv holding array.size() zeros, sets pv[i] = i for every i in
// [1, array.size()) where array[i - 1] and array[i] differ in comp_key, on the
// queue's device.  The array is only read.  Needs array.size() >= 2.
template <typename Container, typename BoundaryVector, typename CompareKey>
void mark_key_boundaries(Container& array, BoundaryVector& pv, cl::sycl::queue& device_queue,
                         CompareKey comp_key, std::size_t max_work_items = max_work_items_per_kernel) {
    using record = typename Container::value_type;
    namespace sycl = cl::sycl;
    const std::size_t pairs = array.size() - 1;
    {
        sycl::buffer<std::size_t, 1> pv_buf(pv.data(), sycl::range<1>(array.size()));
        sycl::buffer<record, 1> array_buf(array.data(), sycl::range<1>(array.size()));
        for (std::size_t piece_first = 0; piece_first < pairs; piece_first += max_work_items) {
            const std::size_t piece = std::min(max_work_items, pairs - piece_first);
            sycl::event marked = device_queue.submit([&](sycl::handler& cgh) {
                // mode write, not discard_write: the slots the kernel leaves
                // alone must keep the host's zeros.
                auto pv_acc = pv_buf.template get_access<sycl::access::mode::write>(cgh);
                auto array_acc = array_buf.template get_access<sycl::access::mode::read>(cgh);
                cgh.parallel_for<class partition_kernel>(
                    sycl::range<1>(piece), [comp_key, array_acc, pv_acc, piece_first](sycl::id<1> idx) {
                        const std::size_t left = piece_first + idx[0];
                        const record first = array_acc[left];
                        const record second = array_acc[left + 1];
                        if (comp_key(first, second) || comp_key(second, first)) {
                            pv_acc[left + 1] = left + 1;
                        }
                    });
            });
            marked.wait();
        }
        // Creating a host accessor blocks until the kernel's writes are
        // visible on the host; nothing is read through it.
        pv_buf.template get_access<sycl::access::mode::read>();
    }  // array_buf, then pv_buf: their contents are in the host storage now.
}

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

// The five stages of parallel_stable_sort, on an array of at least two
// records.
template <typename Container, typename CompareKey, typename CompareValue, typename StageObserver>
void stable_sort_stages(Container& array, cl::sycl::queue& device_queue, CompareKey comp_key,
                        CompareValue comp_value, StageObserver& stage_done) {
    boundary_vector pv;
    pv.resize(array.size());
    pv[0] = 0;
    stage_done(stable_sort_stage::alloc);

    tbb::task_group key_sort;
    task_seam::run(key_sort, [&array, &comp_key] { parallel_sort(array, 0, array.size(), comp_key); });
    key_sort.wait();
    stage_done(stable_sort_stage::key_sort);

    mark_key_boundaries(array, pv, device_queue, comp_key);
    // The compaction reads all of pv, of which the kernel wrote a few pages:
    // advised now, its untouched pages are read through the huge zero page,
    // one fault per 2 MiB rather than per 4 KiB.  Advised before the kernel
    // ran, every page it wrote would have been a whole huge page, zeroed.
    detail::advise_huge_pages(pv.data(), pv.size() * sizeof(std::size_t));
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
    detail::release_pages_past_entries(pv);
    stage_done(stable_sort_stage::compact);

    task_seam::parallel_for(
        tbb::blocked_range<std::size_t>(0, pv.size() - 1, 1),
        [&array, &pv, &comp_value](const tbb::blocked_range<std::size_t>& runs) {
            for (std::size_t i = runs.begin(); i != runs.end(); ++i) {
                parallel_sort(array, pv[i], pv[i + 1], comp_value);
            }
        },
        tbb::auto_partitioner());
    stage_done(stable_sort_stage::runs);
}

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

}  // namespace internal

#endif  // TESSALOOM_PARALLEL_STABLE_SORT_HPP
