// The threads the parallel step can count on, which both the choice of the
// step and the tape's ring weigh.
#ifndef TESSALOOM_PARTITION_WORKERS_HPP
#define TESSALOOM_PARTITION_WORKERS_HPP

#include <algorithm>
#include <cstddef>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "partition/tuning.hpp"

namespace internal {

// Threads the parallel step can count on: the arena's, within the limit a
// tbb::global_control sets.
inline unsigned partition_workers() {
    const auto arena = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return static_cast<unsigned>(std::min(arena, allowed));
}

// Whether there are so many workers that a step is weighed on their terms:
// a range alone or among few records in play, one with many records
// equivalent to its pivot, and the ring of its tape.
inline bool many_workers(unsigned workers) { return workers >= chain_step_min_workers; }

}  // namespace internal

#endif  // TESSALOOM_PARTITION_WORKERS_HPP
