// Parallel work that nothing outside can cut short, and the copy that puts
// records back and cannot fail.
#ifndef TESSALOOM_PARTITION_WHOLE_TASKS_HPP
#define TESSALOOM_PARTITION_WHOLE_TASKS_HPP

#include <algorithm>
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "task_seam.hpp"

namespace internal::detail {

// Runs work, which starts parallel work of its own, so that cancelling the
// task group around it cannot cut that work short.  A part of the quicksort
// that throws cancels its siblings' groups, and a parallel loop cancelled
// there would return, as if done, with some of a step's records moved and
// others not.  work's own exceptions come through.  Isolated, too: a thread
// that waits inside work takes only work's tasks, not another part of the
// sort, a scan of millions of records or a whole subtree, which would hold
// work up until that was done.
template <typename Work>
void run_whole(const Work& work) {
    // A thread outside the task runtime gets its state on its first wait.
    task_seam::request();
    tbb::task_group_context own(tbb::task_group_context::isolated);
    tbb::task_group whole(own);
    whole.run_and_wait([&work] { tbb::this_task_arena::isolate(work); });
}

// Runs piece(begin, end) over [0, count) in parallel pieces of grain, and
// cannot fail: the task runtime may find no memory for the parallel run,
// or have run part of it when it throws; the calling thread then runs the
// whole of it, so piece must give the same bytes when run again.
template <typename Piece>
void in_pieces_surely(std::uint64_t count, std::uint64_t grain, const Piece& piece) noexcept {
    try {
        run_whole([&] {
            task_seam::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, grain),
                                    [&](const auto& part) { piece(part.begin(), part.end()); });
        });
    } catch (...) {
        piece(0, count);
    }
}

// Copies count records from `from` to `to`, in parallel pieces of grain,
// and cannot fail: it puts records back where an exception, or memory
// running out, has left them elsewhere.
template <typename Record>
void copy_surely(const Record* from, std::uint64_t count, Record* to, std::uint64_t grain) noexcept {
    in_pieces_surely(count, grain, [&](std::uint64_t begin, std::uint64_t end) {
        std::copy(from + begin, from + end, to + begin);
    });
}

// Writes value to to[0..count), in parallel pieces of grain, and cannot
// fail.
template <typename Record>
void fill_surely(Record* to, std::uint64_t count, const Record value, std::uint64_t grain) noexcept {
    in_pieces_surely(count, grain,
                     [&](std::uint64_t begin, std::uint64_t end) { std::fill(to + begin, to + end, value); });
}

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_WHOLE_TASKS_HPP
